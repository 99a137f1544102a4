#include "zvservices/engine/ZVSessionStatusInquirer.h"

#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace zvservices {

using zvapiusb::ZorvalinTime;

namespace {

// A session's match key: its start in ticks and its user id.
using MatchKey = std::pair<uint64_t, qint64>;

std::optional<MatchKey> keyOf(const ZVSession &session) {
    const std::optional<ZorvalinTime> start = session.start();
    const std::optional<qint64> user = session.userId();
    if (!start || !user)
        return std::nullopt;
    return MatchKey{start->ticks(), *user};
}

std::optional<MatchKey> keyOf(const ZVRecord &record) {
    if (!record.startTimestamp || !record.user || !record.user->identifier)
        return std::nullopt;
    return MatchKey{record.startTimestamp->ticks(), *record.user->identifier};
}

}  // namespace

// One check, alive until its completion has run.
struct ZVSessionStatusInquirer::Check : std::enable_shared_from_this<Check> {
    struct Module {
        QString serial;
        std::vector<size_t> members;  // indexes into sessions
        std::optional<ZorvalinTime> oldest;
        std::optional<ZorvalinTime> newest;
        std::optional<QList<ZVRecord>> records;  // nothing: no look-up, or it failed
    };

    std::vector<std::shared_ptr<ZVSession>> sessions;
    std::vector<Finding> findings;
    std::vector<Module> modules;
    std::shared_ptr<ZVSessionRepositoryProtocol> repo;
    ZVDataFileSettling settling;
    Completion completion;

    std::mutex mutex;
    int pendingLookups = 0;

    void group() {
        std::map<QString, size_t> bySerial;
        for (size_t i = 0; i < sessions.size(); ++i) {
            const QString serial = sessions[i]->deviceSerial();
            auto [it, added] = bySerial.emplace(serial, modules.size());
            if (added)
                modules.push_back(Module{serial, {}, {}, {}, {}});
            Module &m = modules[it->second];
            m.members.push_back(i);
            if (const std::optional<ZorvalinTime> start = sessions[i]->start()) {
                if (!m.oldest || *start < *m.oldest)
                    m.oldest = *start;
                if (!m.newest || *start > *m.newest)
                    m.newest = *start;
            }
        }
    }

    // A look-up has answered (on a cloud worker); the last one goes on to the files.
    void lookupDone(size_t module, const ZVServiceProtocol::Result<QList<ZVRecord>> &result) {
        {
            std::lock_guard lock(mutex);
            if (result)
                modules[module].records = *result;
            if (--pendingLookups > 0)
                return;
        }
        examine();
    }

    // The data files are settled first where they are to be settled outside any store (the
    // settling given); then the files are only asked about.
    void examine() {
        if (settling) {
            std::vector<std::shared_ptr<ZVSession>> looked;
            for (const auto &session : sessions)
                if (!isRunning(session->syncStatus()))
                    looked.push_back(session);
            if (!looked.empty()) {
                settling(std::move(looked),
                         [self = shared_from_this()] { ZVRunOnWorker([self] { self->examineFiles(true); }); });
                return;
            }
        }
        examineFiles(false);
    }

    // On a worker: the matching records and which data files exist, then the statuses on the main thread.
    void examineFiles(bool settled) {
        findings.assign(sessions.size(), Finding{});
        try {
            for (const Module &m : modules) {
                std::map<MatchKey, ZVRecordStatus> first;
                if (m.records) {
                    for (const ZVRecord &record : *m.records) {
                        if (const std::optional<MatchKey> key = keyOf(record))
                            first.emplace(*key, record.status);  // keeps the first record of a key
                    }
                }
                for (size_t i : m.members)
                    examineSession(m, i, first, settled);
            }
        } catch (const std::exception &e) {
            // The check still ends; what it could not finish looking at stays as it is.
            ZVLOG("An exception occurred during the cloud status check; the sessions keep their status. Exception: %s",
                  e.what());
            for (Finding &f : findings)
                f.skipped = true;
        }
        ZVRunOnMainThread([self = shared_from_this()] { self->apply(); });
    }

    void examineSession(const Module &m, size_t i, const std::map<MatchKey, ZVRecordStatus> &first, bool settled) {
        const ZVSession &session = *sessions[i];
        Finding &f = findings[i];
        f.lookupSucceeded = m.records.has_value();
        if (const std::optional<MatchKey> key = keyOf(session)) {
            if (auto it = first.find(*key); it != first.end())
                f.record = it->second;
        }
        if (isRunning(session.syncStatus())) {
            // Its store or upload owns its files, and this check never looked at them: apply()
            // leaves the session alone even when that store or upload has ended meanwhile.
            f.skipped = true;
            return;
        }
        try {
            // Only a whole data file counts; one that is not whole is removed on the way.
            const zvapiusb::ZvResult<bool> whole =
                settled ? repo->hasWholeDataFile(session) : repo->settleDataFile(session);
            f.dataFileExists = whole.value_or(false);
            if (!whole.ok())
                ZVLOG("(%s)-Error in feth session file path. Session:[%s]. Error:%s", qPrintable(m.serial),
                      qPrintable(session.description()), whole.error().description().c_str());
        } catch (const std::exception &e) {
            // Nothing is known of its files: it keeps its status.
            ZVLOG("(%s)-An exception occurred while checking the data file of session [%s]; its status stays. "
                  "Exception: %s",
                  qPrintable(m.serial), qPrintable(session.description()), e.what());
            f.skipped = true;
        }
    }

    // On the main thread: every status at once, so none is set meanwhile by a running store or upload.
    void apply() {
        struct Cleanup {
            std::shared_ptr<ZVSession> session;
            bool rewriteHeader;
            bool deleteData;
        };
        std::vector<Cleanup> cleanups;
        ZVNotificationCenter &center = ZVNotificationCenter::defaultCenter();
        for (size_t i = 0; i < sessions.size(); ++i) {
            const std::shared_ptr<ZVSession> &session = sessions[i];
            const Finding &f = findings[i];
            if (f.skipped || isRunning(session->syncStatus()))
                continue;
            const bool wasSynced = session->alreadySynced();
            session->setSyncStatus(statusFor(f, wasSynced));
            if (f.record && (*f.record == ZVRecordStatusComplete || *f.record == ZVRecordStatusDeleted)) {
                session->setAlreadySynced(true);
                if (!wasSynced || f.dataFileExists)
                    cleanups.push_back(Cleanup{session, !wasSynced, f.dataFileExists});
            }
            center.postNotificationOnMainThreadName(QString::fromLatin1(kOnSessionSyncStatusChanged), session);
        }
        if (cleanups.empty()) {
            finish();
            return;
        }
        ZVRunOnWorker([self = shared_from_this(), cleanups = std::move(cleanups)] {
            for (const Cleanup &c : cleanups) {
                // The cloud holds the session: a failure here leaves a file that the next check
                // removes, nothing more.
                try {
                    if (c.rewriteHeader)
                        (void)self->repo->updateSession(*c.session);
                    if (c.deleteData)
                        (void)self->repo->deleteDataForSession(*c.session);
                } catch (const std::exception &e) {
                    ZVLOG("(%s)-An exception occurred while marking session [%s] synced in the store. Exception: %s",
                          qPrintable(c.session->deviceSerial()), qPrintable(c.session->description()), e.what());
                }
            }
            self->finish();
        });
    }

    // Queued behind the status notifications, on the main thread.
    void finish() {
        ZVRunOnMainThread([self = shared_from_this()] {
            if (self->completion)
                self->completion();
        });
    }
};

ZVSessionStatusInquirer::ZVSessionStatusInquirer(const std::shared_ptr<ZVServiceProtocol> &service,
                                                 std::shared_ptr<ZVSessionRepositoryProtocol> repo,
                                                 ZVDataFileSettling settling)
    : service_(service), repo_(std::move(repo)), settling_(std::move(settling)) {
    if (!repo_)
        throw std::invalid_argument("a status check needs the local store");
}

bool ZVSessionStatusInquirer::isRunning(ZVSessionSyncStatus status) {
    return status == ZVSessionSyncStatusSyncStarted || status == ZVSessionSyncStatusSyncing ||
           status == ZVSessionSyncStatusStoring || status == ZVSessionSyncStatusEncrypting;
}

ZVSessionSyncStatus ZVSessionStatusInquirer::statusFor(const Finding &finding, bool alreadySynced) {
    if (finding.record) {
        if (*finding.record == ZVRecordStatusComplete || *finding.record == ZVRecordStatusDeleted)
            return ZVSessionSyncStatusSynced;
        return finding.dataFileExists ? ZVSessionSyncStatusReadyToSync : ZVSessionSyncStatusNotStored;
    }
    if (alreadySynced)
        return ZVSessionSyncStatusSynced;
    if (finding.dataFileExists)
        return ZVSessionSyncStatusReadyToSync;
    return finding.lookupSucceeded ? ZVSessionSyncStatusNotStored : ZVSessionSyncStatusUnavailable;
}

ZVRecordFilter ZVSessionStatusInquirer::filterFor(const QString &serial, ZorvalinTime from, ZorvalinTime to) {
    ZVRecordFilter filter;
    filter.exact_device = serial;
    filter.greatherThanOrEqual_startTimestamp = from;
    filter.lessThanOrEqual_startTimestamp = to;
    filter.limit = kPageLimit;
    return filter;
}

void ZVSessionStatusInquirer::getRemoteSessionsForDevice(const QString &serial, ZorvalinTime from, ZorvalinTime to,
                                                         RecordsHandler handler) {
    const std::shared_ptr<ZVServiceProtocol> service = service_.lock();
    if (!service) {
        ZVRunOnWorker([handler = std::move(handler), serial] {
            handler(zvapiusb::ZvError(kZVServiceErrorDomain, ZVServiceErrorNoInternet,
                                      "There is no cloud client to ask.",
                                      ("looking up the cloud records of " + serial).toStdString()));
        });
        return;
    }
    // The paged search needs the client until its last page: the handler keeps it.
    service->getAllRecordsByFilter(
        filterFor(serial, from, to),
        [service, handler = std::move(handler)](const ZVServiceProtocol::Result<QList<ZVRecord>> &r) { handler(r); });
}

void ZVSessionStatusInquirer::updateSessionsStatusAsync(std::vector<std::shared_ptr<ZVSession>> sessions,
                                                        Completion completion) {
    auto check = std::make_shared<Check>();
    std::erase(sessions, nullptr);
    check->sessions = std::move(sessions);
    check->repo = repo_;
    check->settling = settling_;
    check->completion = std::move(completion);
    if (check->sessions.empty()) {
        check->finish();
        return;
    }
    check->group();
    std::vector<size_t> lookups;
    for (size_t i = 0; i < check->modules.size(); ++i) {
        if (check->modules[i].oldest)
            lookups.push_back(i);
    }
    check->pendingLookups = int(lookups.size());
    if (lookups.empty()) {
        ZVRunOnWorker([check] { check->examine(); });
        return;
    }
    for (size_t i : lookups) {
        const Check::Module &m = check->modules[i];
        const ZorvalinTime to(m.newest->ticks() + ZorvalinTime::kTicksPerSecond);
        getRemoteSessionsForDevice(
            m.serial, *m.oldest, to,
            [check, i](const ZVServiceProtocol::Result<QList<ZVRecord>> &r) { check->lookupDone(i, r); });
    }
}

}  // namespace zvservices
