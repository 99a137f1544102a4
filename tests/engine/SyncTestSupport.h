#pragma once
// Shared pieces of the tests of the status check, the rebuild, the upload and the storer: the
// local store in a temporary data home (LocalStore, which a fixture holds beside the mock cloud's
// MockCloudAccount) and a recorder of "OnSessionSyncStatusChanged" on the main thread.

#include "tests/cloud/CloudTestSupport.h"
#include "tests/engine/HoldingStore.h"
#include "tests/support/systemfakes/LogRecorder.h"
#include "tests/support/testutils/EventLoopWait.h"

#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/foundation/ZVSession.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace zvtest {

using zvapiusb::ZorvalinTime;

// A start time: 2023-11-14 22:13:20 UTC plus the given seconds and ticks.
inline uint64_t startTicks(uint64_t seconds, uint64_t ticks = 0) { return (1'700'000'000ull + seconds) * 256 + ticks; }

// A session as the store keeps it: serial, start, user, and a page count.
inline std::shared_ptr<zvservices::ZVSession> makeSyncSession(const QString &serial, uint64_t start, qint64 userId,
                                                              uint64_t pageCount = 4) {
    auto s = std::make_shared<zvservices::ZVSession>();
    s->setDeviceSerial(serial);
    s->setStart(ZorvalinTime(start));
    s->setEnd(ZorvalinTime(start + 600 * 256));
    s->setStartPage(100);
    s->setEndPage(100 + pageCount - 1);
    s->setPageCount(pageCount);
    s->setUserId(userId);
    s->setApplicationId(QStringLiteral("APP-1"));
    QByteArray data(64, '\0');
    data[0] = char(0x5A);
    s->setData(data);
    s->setSoftwareProtocol(3);
    s->setSoftwareUid(QStringLiteral("SWUID"));
    s->setDeviceUid(QStringLiteral("DEVUID"));
    s->setFirmwareRev(QStringLiteral("1.2.3"));
    return s;
}

// A record as the mock cloud keeps it: its start in ticks, the module, the user, the status text.
inline QJsonObject recordJson(int id, uint64_t start, const QString &serial, qint64 userId, const QString &status) {
    return QJsonObject{
        {"id", id},
        {"start", double(start)},
        {"end", double(start + 600 * 256)},
        {"device", QStringLiteral("/api/device/%1/").arg(serial)},
        {"user", QJsonObject{{"id", double(userId)}, {"resource_uri", QStringLiteral("/api/user/%1/").arg(userId)}}},
        {"resource_uri", QStringLiteral("/api/record/%1/").arg(id)},
        {"status", status}};
}

// Every "OnSessionSyncStatusChanged" while alive: the session, its status and percentage as
// delivered, and whether it came on the main thread.
class SyncStatusLog {
public:
    struct Entry {
        std::shared_ptr<zvservices::ZVSession> session;
        zvservices::ZVSessionSyncStatus status;
        double percentage;
        bool onMainThread;
    };

    SyncStatusLog() {
        zvservices::ZVNotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(zvservices::kOnSessionSyncStatusChanged), &context_,
            [this](const zvservices::ZVNotification &n) {
                auto s = n.objectAs<zvservices::ZVSession>();
                // The status as posted (the session itself may have moved on since).
                const QVariant posted = n.userInfo.value(QStringLiteral("syncStatus"));
                const QVariant postedPercent = n.userInfo.value(QStringLiteral("percentage"));
                entries.push_back(Entry{s,
                                        posted.isValid() ? zvservices::ZVSessionSyncStatus(posted.toInt())
                                        : s              ? s->syncStatus()
                                                         : zvservices::ZVSessionSyncStatusNone,
                                        postedPercent.isValid() ? postedPercent.toDouble()
                                        : s                     ? s->percentage()
                                                                : -1.0,
                                        QThread::currentThread() == QCoreApplication::instance()->thread()});
            });
    }

    // The statuses delivered for one session, in order.
    std::vector<int> statusesOf(const std::shared_ptr<zvservices::ZVSession> &session) const {
        std::vector<int> out;
        for (const Entry &e : entries)
            if (e.session == session)
                out.push_back(e.status);
        return out;
    }
    bool allOnMainThread() const {
        for (const Entry &e : entries)
            if (!e.onMainThread)
                return false;
        return true;
    }

    std::vector<Entry> entries;

private:
    QObject context_;
};

// The local store in a new temporary folder, as a helper a fixture holds and hands to the
// components it tests (repository); and the store's files of a session.
class LocalStore {
public:
    LocalStore() { EXPECT_TRUE(home_.isValid()); }
    LocalStore(const LocalStore &) = delete;
    LocalStore &operator=(const LocalStore &) = delete;

    /// The temporary folder; the store's root is below it.
    QString home() const { return home_.path(); }

    // Writes the session's header into the store.
    void store(const zvservices::ZVSession &session) {
        const auto added = repo.addSession(session);
        ASSERT_TRUE(added.ok()) << added.error().description();
    }
    QString dataFilePath(const zvservices::ZVSession &session) {
        return repo.getSessionDataFilePath(session).value_or(QString());
    }
    QString folderOf(const zvservices::ZVSession &session) {
        return repo.getDirectoryPathForSession(session).value_or(QString());
    }
    // Puts bytes as the session's "session_data.enc" (creating its folder).
    void writeData(const zvservices::ZVSession &session, const QByteArray &bytes) {
        ASSERT_FALSE(repo.createDirectoryForSession(session).value_or(QString()).isEmpty());
        QFile f(dataFilePath(session));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    // Puts a whole "session_data.enc" for the session's page count: 256 + 512 x pageCount + 16
    // bytes of a pattern (the store looks at the size only). Returns the bytes.
    QByteArray writeWholeData(const zvservices::ZVSession &session) {
        const std::optional<qint64> size = zvservices::ZVSessionFileRepository::wholeDataFileSize(session);
        EXPECT_TRUE(size.has_value()) << "the session has no page count";
        QByteArray bytes(size.value_or(0), '\0');
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 7 + i / 251) & 0xFF);
        writeData(session, bytes);
        return bytes;
    }
    bool hasData(const zvservices::ZVSession &session) { return QFile::exists(dataFilePath(session)); }
    // The session's header as the store reads it back (null when unreadable or missing).
    std::shared_ptr<zvservices::ZVSession> storedHeader(const zvservices::ZVSession &session) {
        QFile f(repo.getSessionFilePath(session).value_or(QString()));
        if (!f.open(QIODevice::ReadOnly))
            return nullptr;
        return zvservices::ZVSessionFileRepository::convertToSession(f.readAll()).value_or(nullptr);
    }

private:
    QTemporaryDir home_;

public:
    /// The store, as the components under test take it.
    const std::shared_ptr<zvservices::ZVSessionFileRepository> repository =
        std::make_shared<zvservices::ZVSessionFileRepository>(home_.path() + "/ZvServices/DATA/DEV");
    zvservices::ZVSessionFileRepository &repo = *repository;
};

// The store on disk (below root), except that one of its operations throws: a store that fails in a way
// nobody planned for.
class ThrowingStore : public zvservices::ZVSessionFileRepository {
public:
    enum class Op { SettleDataFile, DoesSessionExist };
    struct Unplanned {};  // not a std::exception
    ThrowingStore(const QString &root, Op op, bool standard)
        : ZVSessionFileRepository(root), op_(op), standard_(standard) {}
    zvapiusb::ZvResult<bool> settleDataFile(const zvservices::ZVSession &session) override {
        if (op_ == Op::SettleDataFile)
            fail();
        return ZVSessionFileRepository::settleDataFile(session);
    }
    zvapiusb::ZvResult<bool> doesSessionExist(const zvservices::ZVSession &session) override {
        if (op_ == Op::DoesSessionExist)
            fail();
        return ZVSessionFileRepository::doesSessionExist(session);
    }

private:
    void fail() const {
        if (standard_)
            throw std::runtime_error("the store broke");
        throw Unplanned{};
    }
    const Op op_;
    const bool standard_;
};

}  // namespace zvtest
