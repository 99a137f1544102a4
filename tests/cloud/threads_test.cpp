// Where every asynchronous call of the cloud client answers: on a worker of the client's pool,
// never on the main thread (which starts them all here) and never on the network thread. One
// row per public asynchronous call, with its success and, where it has one at once, its
// failure path.

#include "tests/cloud/CloudTestSupport.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/cloud/ZVSerialQueue.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <map>

using namespace zvservices;
using namespace zvtest;

namespace {

// Collects, per call, whether its handler ran on a cloud worker.
class ThreadProbe {
public:
    // The callback a handler calls; the name must be unique.
    std::function<void()> expect(const std::string &name) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++expected_;
        return [this, name] {
            const bool worker = onCloudWorker();
            std::lock_guard<std::mutex> lock(mutex_);
            if (!seen_.count(name))
                seen_[name] = worker;
            cv_.notify_all();
        };
    }
    std::map<std::string, bool> wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [this] { return int(seen_.size()) == expected_; }))
            << seen_.size() << " of " << expected_ << " handlers ran";
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, bool> seen_;
    int expected_ = 0;
};

}  // namespace

TEST_F(CloudTest, EveryHandlerArrivesOnACloudWorker) {
    ASSERT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    setCoachAndRecord42();
    QTemporaryDir dir;
    const QString dataFile = dir.filePath("session_data.enc");
    writeDataFile(dataFile, 4096);
    ZVRecord existing;
    existing.resource_uri = QStringLiteral("/api/record/42/");
    ZVRecord fresh;
    fresh.startTimestamp = zvapiusb::ZorvalinTime(512);
    fresh.device = QStringLiteral("/api/device/ABC/");
    fresh.userUri = QStringLiteral("/api/user/1/");

    // A request to send, made beforehand.
    Waiter<std::optional<ZVUrlRequest>> built;
    service->createUploadRecordRequest(existing, ZVFileRange{dataFile, 0, 4096}, 4096,
                                       [&built](const auto &r) { built.set(valueOf(r)); });
    const std::optional<ZVUrlRequest> upload = built.get();
    ASSERT_TRUE(upload);

    ThreadProbe probe;
    service->authenticate("coach@example.org", "s3cret pw", [done = probe.expect("authenticate")](auto &) { done(); });
    service->authenticate("coach@example.org", "wrong",
                          [done = probe.expect("authenticate refused")](auto &) { done(); });
    service->getAthletes([done = probe.expect("getAthletes")](auto &) { done(); });
    service->getTeams([done = probe.expect("getTeams")](auto &) { done(); });
    service->getRecordsByFilter(ZVRecordFilter{}, [done = probe.expect("getRecordsByFilter")](auto &) { done(); });
    service->getAllRecordsByFilter(ZVRecordFilter{},
                                   [done = probe.expect("getAllRecordsByFilter")](auto &) { done(); });
    service->createRecord(fresh, [done = probe.expect("createRecord")](auto &) { done(); });
    service->createUploadRecordRequest(
        existing, QStringLiteral("/tmp/part_0_0_9.dat"), 10,
        [done = probe.expect("createUploadRecordRequest part file")](auto &) { done(); });
    service->createUploadRecordRequest(existing, QStringLiteral("/tmp/no-part-name.dat"), 10,
                                       [done = probe.expect("createUploadRecordRequest refused")](auto &) { done(); });
    service->createUploadRecordRequest(existing, ZVFileRange{dataFile, 0, 10}, 4096,
                                       [done = probe.expect("createUploadRecordRequest range")](auto &) { done(); });
    service->createUploadRecordRequest(
        existing, ZVFileRange{dataFile, 0, 0}, 4096,
        [done = probe.expect("createUploadRecordRequest bad range")](auto &) { done(); });
    (void)service->sendUploadRequest(
        *upload, [done = probe.expect("sendUploadRequest progress")](int64_t, int64_t) { done(); },
        [done = probe.expect("sendUploadRequest")](auto &) { done(); });
    service->isAppCompatible([done = probe.expect("isAppCompatible")](auto &) { done(); });
    service->sendAsync(service->buildRequest(QStringLiteral("team"), "GET", QString(), QString()),
                       [done = probe.expect("sendAsync")](auto &) { done(); });
    service->setApiKey(service->buildRequest(QStringLiteral("team"), "GET", QString(), QString()),
                       [done = probe.expect("setApiKey")](const ZVUrlRequest &) { done(); });
    ZVNetworkTime::getNetworkDateAsync([done = probe.expect("getNetworkDateAsync")](auto) { done(); });
    ZVNetworkTime::readNetworkDate([done = probe.expect("readNetworkDate")](auto &) { done(); });
    ZVUrlRequest plain;
    plain.url = QUrl(QString::fromStdString(mock->timeHostUrl()));
    plain.method = "HEAD";
    ZVNetworkThread::instance().send(plain, [done = probe.expect("ZVNetworkThread::send")](auto &) { done(); });
    ZVNetworkThread::instance().runOnWorker([done = probe.expect("ZVNetworkThread::runOnWorker")] { done(); });
    ZVSerialQueue::create()->async([done = probe.expect("ZVSerialQueue::async")] { done(); });

    ZVDataLookup lookup(service);
    lookup.findUserById(1, [done = probe.expect("ZVDataLookup::findUserById")](auto &) { done(); });
    lookup.getTeams([done = probe.expect("ZVDataLookup::getTeams")](auto &) { done(); });
    lookup.loadUsers([done = probe.expect("ZVDataLookup::loadUsers")](auto &) { done(); });
    lookup.loadTeams([done = probe.expect("ZVDataLookup::loadTeams")](auto &) { done(); });
    ZVDataLookup withoutCloud;
    withoutCloud.findUserById(
        1, [done = probe.expect("ZVDataLookup::findUserById without a cloud client")](auto &) { done(); });

    for (const auto &[name, onWorker] : probe.wait())
        EXPECT_TRUE(onWorker) << name;

    // Answered from the loaded lists.
    ThreadProbe cached;
    lookup.findUserById(1, [done = cached.expect("ZVDataLookup::findUserById, loaded")](auto &) { done(); });
    lookup.getTeams([done = cached.expect("ZVDataLookup::getTeams, loaded")](auto &) { done(); });
    lookup.loadUsers([done = cached.expect("ZVDataLookup::loadUsers, loaded")](auto &) { done(); });
    for (const auto &[name, onWorker] : cached.wait())
        EXPECT_TRUE(onWorker) << name;
}

namespace {

// Settings whose reads throw when told to: the server address (read while a request is formed)
// or the API version (read while it is signed, once network time has answered).
class ThrowingPreferences : public FakePreferences {
public:
    std::atomic<bool> throwOnServerUrl{false};
    std::atomic<bool> throwOnApiVersion{false};

    QString getServerUrl() override {
        if (throwOnServerUrl)
            throw std::runtime_error("the settings file is unreadable");
        return FakePreferences::getServerUrl();
    }
    QString getApiVersion() override {
        if (throwOnApiVersion)
            throw std::runtime_error("the settings file is unreadable");
        return FakePreferences::getApiVersion();
    }
};

}  // namespace

// What throws on the cloud client's workers is logged and the workers carry on: an operation
// whose own work throws still answers, once, with the failure; a handler that throws takes
// nothing else down; a queue's next task still runs.
TEST_F(CloudTest, WorkThatThrowsStillEndsItsRequestWithAFailure) {
    auto throwing = std::make_shared<ThrowingPreferences>();
    throwing->serverUrl = prefs->serverUrl;
    service->setPrefMgr(throwing);
    const auto expectUnhandled = [](const ZVServiceError &e) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->domain, kZVServiceErrorDomain);
        EXPECT_EQ(e->code, ZVServiceErrorUnhandledException);
        EXPECT_NE(e->message.find("the settings file is unreadable"), std::string::npos) << e->message;
    };

    // Forming the request throws.
    throwing->throwOnServerUrl = true;
    Waiter<ZVServiceError> teams;
    service->getTeams([&teams](const auto &r) { teams.set(errorOf(r)); });
    expectUnhandled(teams.get());
    Waiter<ZVServiceError> signIn;
    service->authenticate("coach@example.org", "s3cret pw", [&signIn](const auto &r) { signIn.set(errorOf(r)); });
    expectUnhandled(signIn.get());
    throwing->throwOnServerUrl = false;

    // Signing throws, after network time answered on another worker.
    throwing->throwOnApiVersion = true;
    Waiter<ZVServiceError> records;
    service->getRecordsByFilter(ZVRecordFilter{}, [&records](const auto &r) { records.set(errorOf(r)); });
    expectUnhandled(records.get());
    Waiter<ZVServiceError> sent;
    service->sendAsync(service->buildRequest(QStringLiteral("team"), "GET", QString(), QString()),
                       [&sent](const auto &r) { sent.set(errorOf(r)); });
    expectUnhandled(sent.get());
    throwing->throwOnApiVersion = false;
    EXPECT_TRUE(log().isEmpty());

    // A handler that throws is answered once, and the client goes on.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto thrown = std::make_shared<Waiter<bool>>();
    service->getTeams([calls, thrown](const auto &) {
        ++*calls;
        thrown->set(true);
        throw std::runtime_error("the caller's own fault");
    });
    EXPECT_TRUE(thrown->get());
    auto queue = ZVSerialQueue::create();
    Waiter<bool> next;
    queue->async([] { throw std::runtime_error("a task's own fault"); });
    queue->async([&next] { next.set(true); });
    EXPECT_TRUE(next.get());
    Waiter<bool> worker;
    ZVNetworkThread::instance().runOnWorker([] { throw 42; });
    ZVNetworkThread::instance().runOnWorker([&worker] { worker.set(true); });
    EXPECT_TRUE(worker.get());
    Waiter<ZVServiceError> after;
    service->getTeams([&after](const auto &r) { after.set(errorOf(r)); });
    EXPECT_FALSE(after.get());
    EXPECT_EQ(calls->load(), 1);
    EXPECT_EQ(teams.calls() + signIn.calls() + records.calls() + sent.calls(), 4);
}
