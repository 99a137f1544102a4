#pragma once
// Shared by the tests of storing sessions from an emulated module: the deployment key pair of the
// test program, the module's session list as the session-list command makes it, the pages of a
// session in the emulator's image, and a log of the notifications the storers post.

#include "tests/engine/EngineTestSupport.h"
#include "tests/support/fixtures/SdImageFixtures.h"
#include "tests/support/fixtures/SessionKeyFixtures.h"

#include "zvservices/engine/ZVCommandFactory.h"
#include "zvservices/engine/ZVCommandGetSessionList.h"
#include "zvservices/engine/ZVDeviceInfo.h"
#include "zvservices/engine/ZVEncryptor.h"
#include "zvservices/engine/ZVSessionPageStorer.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include <QObject>

#include <optional>

#include <memory>
#include <vector>

namespace enginetest {

/// The key pair of the test program (made once).
inline const zvfixtures::RsaKeyPair &storingKeyPair() {
    static const zvfixtures::RsaKeyPair pair = zvfixtures::generateRsaKeyPair(2048);
    return pair;
}

/// While alive, the data file writer uses the test program's public key, written into `folder`.
class StoringKey {
public:
    explicit StoringKey(const QString &folder) : path(folder + "/public.pem") {
        EXPECT_TRUE(zvfixtures::writeFixtureFile(path, storingKeyPair().publicKeyPem));
        use();
    }
    ~StoringKey() { zvservices::ZVEncryptor::setPublicKeyPath(QString()); }
    StoringKey(const StoringKey &) = delete;
    StoringKey &operator=(const StoringKey &) = delete;
    /// Makes it the key again (after a test pointed the writer elsewhere).
    void use() const { zvservices::ZVEncryptor::setPublicKeyPath(path); }

    const QString path;
};

/// Page retries without the 50 ms pause.
inline zvservices::ZVCommandTiming fastCommandTiming() {
    zvservices::ZVCommandTiming t;
    t.retryPause = std::chrono::milliseconds(1);
    return t;
}

/// The module's sessions as the session-list command converts them (newest first).
inline zvservices::ZVSessionList moduleSessions(PluggedModule &m) {
    auto command = zvservices::ZVCommandFactory().createGetSessionListCommand(zvapiusb::ZorvalinTime(1),
                                                                              zvapiusb::ZorvalinTime::distantFuture());
    auto recorder = std::make_shared<CommandRecorder>();
    command->setCommandDelegate(recorder);
    command->setDevice(m.device);
    command->execute();
    EXPECT_TRUE(waitFor([&] { return recorder->size() >= 1; }));
    const auto reports = recorder->reports();
    if (reports.empty() || reports[0].status != zvservices::ZVCommandStatusSucceeded)
        return {};
    return std::get<zvservices::ZVSessionList>(reports[0].result);
}

/// The SD pages the emulated module was asked for from its query number `from` on, in order.
inline std::vector<uint64_t> sdPagesAsked(const zvtest::ModuleEmulator &emulator, std::size_t from) {
    std::vector<uint64_t> out;
    const auto queries = emulator.receivedQueries();
    for (std::size_t i = from; i < queries.size(); ++i)
        if (queries[i].letter == 'G')
            out.push_back(zvtest::leValue(queries[i].parameters, 0, 4));
    return out;
}

/// The bytes of pages [first, last] of an SD image.
inline QByteArray imagePages(const std::vector<uint8_t> &image, uint64_t first, uint64_t last) {
    return QByteArray(reinterpret_cast<const char *>(image.data() + first * 512), qsizetype((last - first + 1) * 512));
}

/// One notification as an observer on the main thread received it.
struct Posted {
    QString name;
    std::shared_ptr<zvservices::ZVSession> session;  ///< the object, when it is a session
    int status = -1;                                 ///< the storers' posted session status (userInfo), -1 without one
    double percentage = -1;                          ///< the storers' posted progress (userInfo)
    int fetchStatus = -1;                            ///< a record's fetch status when delivered, -1 for other objects
    bool onMainThread = false;
};

/// Records the named notifications of the default centre while it lives.
class NotificationLog {
public:
    explicit NotificationLog(const std::vector<const char *> &names) {
        for (const char *name : names)
            zvservices::ZVNotificationCenter::defaultCenter().addObserver(
                QString::fromLatin1(name), &context_, [this](const zvservices::ZVNotification &n) {
                    Posted p;
                    p.name = n.name;
                    p.session = n.objectAs<zvservices::ZVSession>();
                    if (const auto info = n.objectAs<zvservices::ZVDeviceInfo>())
                        p.fetchStatus = info->fetchStatus();
                    p.status = n.userInfo.value(QString::fromLatin1(zvservices::kZVPageStorerStatusKey), -1).toInt();
                    p.percentage =
                        n.userInfo.value(QString::fromLatin1(zvservices::kZVPageStorerPercentageKey), -1.0).toDouble();
                    p.onMainThread = onMainThread();
                    posted_.push_back(p);
                });
    }
    const std::vector<Posted> &posted() const { return posted_; }
    std::size_t count(const char *name) const {
        std::size_t n = 0;
        for (const auto &p : posted_)
            n += p.name == QLatin1String(name);
        return n;
    }
    /// The statuses posted with "OnSessionSyncStatusChanged" for the session, in order.
    std::vector<int> statuses(const std::shared_ptr<zvservices::ZVSession> &session) const {
        std::vector<int> out;
        for (const auto &p : posted_)
            if (p.name == QLatin1String(zvservices::kOnSessionSyncStatusChanged) && p.session == session)
                out.push_back(p.status);
        return out;
    }
    /// The fetch statuses delivered with "OnDeviceSessionFetchStatusChanged", in order.
    std::vector<int> fetchStatuses() const {
        std::vector<int> out;
        for (const auto &p : posted_)
            if (p.name == QLatin1String(zvservices::kOnDeviceSessionFetchStatusChanged))
                out.push_back(p.fetchStatus);
        return out;
    }
    /// Index of the first notification with that name (posted().size() when none).
    std::size_t first(const char *name) const {
        std::size_t i = 0;
        while (i < posted_.size() && posted_[i].name != QLatin1String(name))
            ++i;
        return i;
    }
    /// Index of the last notification with that name (posted().size() when none).
    std::size_t last(const char *name) const {
        for (std::size_t i = posted_.size(); i-- > 0;)
            if (posted_[i].name == QLatin1String(name))
                return i;
        return posted_.size();
    }
    /// The names posted, in order.
    std::vector<QString> names() const {
        std::vector<QString> out;
        for (const auto &p : posted_)
            out.push_back(p.name);
        return out;
    }
    void clear() { posted_.clear(); }

private:
    std::vector<Posted> posted_;
    QObject context_;  // ends the observations first, with the log
};

}  // namespace enginetest
