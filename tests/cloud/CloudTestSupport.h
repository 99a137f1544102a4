#pragma once
// Shared pieces of the cloud tests: the Qt application object, a waiter for asynchronous answers,
// and a fixture that runs one mock cloud per test program with fake account and settings stores.

#include "tests/support/mockcloud/FakeAccountStores.h"
#include "tests/support/mockcloud/MockCloud.h"
#include "zvservices/cloud/ZVNetworkThread.h"
#include "zvservices/cloud/ZVNetworkTime.h"
#include "zvservices/cloud/ZVService.h"

#include "zvconfig.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

// Readable QString values in assertion messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace zvtest {

// One QCoreApplication for the whole test program, made on the main thread before any test.
class QtAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "cloud_test";
            static char *argv[] = {name, nullptr};
            app_ = new QCoreApplication(argc, argv);
        }
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    QCoreApplication *app_ = nullptr;
};

inline ::testing::Environment *const kQtEnv = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

// Waits for one asynchronous answer (at most 20 s, so a broken test fails instead of hanging).
template <class T>
class Waiter {
public:
    void set(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
        if (!value_)
            value_ = std::move(value);
        cv_.notify_all();
    }
    T get() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return value_.has_value(); })) {
            ADD_FAILURE() << "no answer within 20 s";
            return T{};
        }
        return *value_;
    }
    int calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<T> value_;
    int calls_ = 0;
};

// The error of a result, or none; its value, or none (for assertions written on both).
template <class T>
zvservices::ZVServiceError errorOf(const zvapiusb::ZvResult<T> &r) {
    return r ? zvservices::ZVServiceError() : zvservices::ZVServiceError(r.error());
}
template <class T>
std::optional<T> valueOf(const zvapiusb::ZvResult<T> &r) {
    return r ? std::optional<T>(*r) : std::nullopt;
}

// True on a worker of the cloud client's pool, the one place its handlers run.
inline bool onCloudWorker() {
    return zvservices::ZVNetworkThread::instance().isWorkerThread() &&
           !zvservices::ZVNetworkThread::instance().isNetworkThread() &&
           QThread::currentThread() != QCoreApplication::instance()->thread();
}

struct Outcome {
    QByteArray body;
    zvservices::ZVServiceError error;
    bool onMainThread = false;
    bool onNetworkThread = false;
};

inline QJsonObject user(int id, const QString &first, const QString &username = {}, const QString &password = {}) {
    QJsonObject u{{"id", id},
                  {"first_name", first},
                  {"last_name", QStringLiteral("L%1").arg(id)},
                  {"username", username.isEmpty() ? QStringLiteral("user%1@example.org").arg(id) : username},
                  {"resource_uri", QStringLiteral("/api/user/%1/").arg(id)}};
    if (!password.isEmpty())
        u.insert("password", password);
    return u;
}

inline std::string json(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

inline QJsonArray parseArray(const std::string &text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).array();
}

// A file of the given size with a recognisable pattern; its bytes.
inline QByteArray writeDataFile(const QString &path, qint64 size) {
    QByteArray data(size, '\0');
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 251) & 0xff);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != size)
        ADD_FAILURE() << "cannot write " << path.toStdString();
    return data;
}

// The mock cloud and a client signed in to it, as a helper a fixture holds: one mock cloud per
// test suite (startMock and stopMock in the suite's hooks); reset() in each test's SetUp starts
// it from a clean log and no faults, with a signed-in coach (user 1, "coach@example.org" /
// "s3cret pw") and network time from the mock.
class MockCloudAccount {
public:
    static MockCloud *mock;

    static void startMock() {
        if (!mock) {
            mock = new MockCloud(zvconfig::kApiKey, zvconfig::kApiSecret, /*tls=*/true);
            ASSERT_TRUE(mock->ok()) << "the mock cloud did not start";
        }
    }
    static void stopMock() {
        delete mock;
        mock = nullptr;
    }

    void reset() {
        ASSERT_TRUE(mock && mock->ok());
        ASSERT_TRUE(mock->reset());
        ::setenv("ZV_TIME_HOST_URL", mock->timeHostUrl().c_str(), 1);
        zvservices::ZVNetworkTime::setTimeoutMs(15000);
        coach = user(1, QStringLiteral("Casey"), QStringLiteral("coach@example.org"), QStringLiteral("s3cret pw"));
        setState(QJsonObject{{"users", QJsonArray{coach}}});
        creds = std::make_shared<FakeCredentials>();
        creds->username = QStringLiteral("coach@example.org");
        creds->password = QStringLiteral("s3cret pw");
        zvservices::ZVUser u;
        u.identifier = 1;
        u.username = creds->username;
        u.email = creds->username;
        u.firstName = QStringLiteral("Casey");
        u.uri = QStringLiteral("/api/user/1/");
        creds->user = u;
        prefs = std::make_shared<FakePreferences>();
        prefs->serverUrl = QString::fromStdString(mock->serverUrl());
        service = zvservices::ZVService::create();
        service->setCredentialMgr(creds);
        service->setPrefMgr(prefs);
    }

    void setState(const QJsonObject &state) { ASSERT_TRUE(mock->setState(json(state))); }
    // The coach and one record, 42 (of module ABC), on the cloud.
    void setCoachAndRecord42() {
        setState(QJsonObject{
            {"users", QJsonArray{coach}},
            {"records",
             QJsonArray{QJsonObject{
                 {"id", 42}, {"start", 256}, {"device", "/api/device/ABC/"}, {"resource_uri", "/api/record/42/"}}}}});
    }
    void addRoute(const QJsonObject &route) { ASSERT_TRUE(mock->addRoute(json(route))); }
    // The API requests the mock received (network-time requests left out).
    QJsonArray log() {
        QJsonArray api;
        for (const auto &v : parseArray(mock->requestLog())) {
            if (v.toObject()["path"].toString().startsWith("/api/"))
                api.append(v);
        }
        return api;
    }

    // Sends one request through the request layer and waits for its outcome.
    Outcome send(const QString &path, const QByteArray &method = "GET", const QString &query = QString()) {
        auto waiter = std::make_shared<Waiter<Outcome>>();
        zvservices::ZVUrlRequest request = service->buildRequest(path, method, QString(), query);
        service->sendAsync(request, [waiter](const zvapiusb::ZvResult<QByteArray> &r) {
            Outcome o{r ? *r : QByteArray(), errorOf(r),
                      QThread::currentThread() == QCoreApplication::instance()->thread(),
                      zvservices::ZVNetworkThread::instance().isNetworkThread()};
            waiter->set(o);
        });
        return waiter->get();
    }

    // reset(), and no record on the cloud either (none of an earlier test).
    void resetWithNoRecords() {
        ASSERT_NO_FATAL_FAILURE(reset());
        setRecords({});
    }
    // The coach and these records on the cloud.
    void setRecords(const QJsonArray &records) {
        setState(QJsonObject{{"users", QJsonArray{coach}}, {"records", records}});
    }
    // The API requests of a method whose path starts with prefix, in order.
    std::vector<QJsonObject> requests(const QString &method, const QString &prefix) {
        std::vector<QJsonObject> out;
        for (const auto &v : log()) {
            const QJsonObject e = v.toObject();
            if (e["method"].toString() == method && e["path"].toString().startsWith(prefix))
                out.push_back(e);
        }
        return out;
    }
    // The cloud's records as the mock keeps them.
    QJsonArray cloudRecords() { return parseArray(mock->records()); }

    QJsonObject coach;
    std::shared_ptr<FakeCredentials> creds;
    std::shared_ptr<FakePreferences> prefs;
    std::shared_ptr<zvservices::ZVService> service;
};

inline MockCloud *MockCloudAccount::mock = nullptr;

// The cloud tests' fixture: the mock cloud account's members at hand, reset for each test.
class CloudTest : public ::testing::Test, protected MockCloudAccount {
protected:
    static void SetUpTestSuite() { startMock(); }
    static void TearDownTestSuite() { stopMock(); }
    void SetUp() override { reset(); }
};

}  // namespace zvtest
