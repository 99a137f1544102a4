#include "zvservices/engine/ZVStoreScheduler.h"

#include "zvservices/cloud/ZVNetworkThread.h"
#include "zvservices/cloud/ZVServiceErrors.h"
#include "zvservices/engine/ZVSessionStorer.h"
#include "zvservices/foundation/ZVLogger.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

namespace zvservices {

// What one storing run reaches uploading and the cloud through: the hand-overs of its stored
// sessions and its cloud requests (the status checks). It is open while the account under which
// the run began is signed in; the sign-out closes it and that account's next sign-in opens it
// again. While closed, hand-overs go to the keeper with the run's account, to wait for that
// account's next sign-in (without an account they are dropped: the sessions stay stored), and
// every cloud request is refused without being sent, its
// handler answered on a cloud worker as the client answers; while the account's users are not
// loaded, the cloud requests are refused the same way. Opened and closed on the main thread; the
// cloud side may be called from any thread.
class ZVStoreScheduler::Gate : public ZVDeviceManagerSyncProtocol, public ZVServiceProtocol {
public:
    using Keeper = decltype(Hooks::keepForAccount);
    Gate(std::weak_ptr<ZVDeviceManagerSyncProtocol> uploading, Keeper keeper, std::weak_ptr<ZVServiceProtocol> service,
         QString serial, QString account, std::function<bool()> usersLoaded)
        : uploading_(std::move(uploading)), keeper_(std::move(keeper)), service_(std::move(service)),
          serial_(std::move(serial)), account_(std::move(account)), usersLoaded_(std::move(usersLoaded)),
          open_(!account_.isEmpty()) {}

    const QString &account() const { return account_; }
    void close() { open_.store(false); }
    void open() { open_.store(!account_.isEmpty()); }

    // Hand-overs (main thread).
    void syncSession(const std::shared_ptr<ZVSession> &session, const std::shared_ptr<ZVDeviceInfo> &device) override {
        handOver(session, device, false);
    }
    void forceSyncSession(const std::shared_ptr<ZVSession> &session,
                          const std::shared_ptr<ZVDeviceInfo> &device) override {
        handOver(session, device, true);
    }

    // The cloud, while open.
    void authenticate(const QString &username, const QString &password, UserHandler handler) override {
        if (const auto service = cloud(handler))
            service->authenticate(username, password, std::move(handler));
    }
    void getTeams(TeamsHandler handler) override {
        if (const auto service = cloud(handler))
            service->getTeams(std::move(handler));
    }
    void getAthletes(UsersHandler handler) override {
        if (const auto service = cloud(handler))
            service->getAthletes(std::move(handler));
    }
    void getRecordsByFilter(const ZVRecordFilter &filter, RecordPageHandler handler) override {
        if (const auto service = cloud(handler))
            service->getRecordsByFilter(filter, std::move(handler));
    }
    void createRecord(const ZVRecord &record, CreateRecordHandler handler) override {
        if (const auto service = cloud(handler))
            service->createRecord(record, std::move(handler));
    }
    void createUploadRecordRequest(const ZVRecord &record, const QString &recordDataFile, uint64_t totalFileSize,
                                   UploadRequestHandler handler) override {
        if (const auto service = cloud(handler))
            service->createUploadRecordRequest(record, recordDataFile, totalFileSize, std::move(handler));
    }
    void createUploadRecordRequest(const ZVRecord &record, const ZVFileRange &range, uint64_t totalFileSize,
                                   UploadRequestHandler handler) override {
        if (const auto service = cloud(handler))
            service->createUploadRecordRequest(record, range, totalFileSize, std::move(handler));
    }
    std::shared_ptr<ZVNetworkTask> sendUploadRequest(const ZVUrlRequest &request, UploadProgress progress,
                                                     UploadHandler handler) override {
        if (const auto service = cloud(handler))
            return service->sendUploadRequest(request, std::move(progress), std::move(handler));
        return std::make_shared<ZVNetworkTask>();
    }

private:
    void handOver(const std::shared_ptr<ZVSession> &session, const std::shared_ptr<ZVDeviceInfo> &device, bool force) {
        const auto uploading = uploading_.lock();
        if (!uploading || !session)
            return;
        if (!open_.load()) {
            if (account_.isEmpty() || !keeper_) {
                ZVLOG("(%s)-Session [%s] stays stored: nobody was signed in when it was stored", qPrintable(serial_),
                      qPrintable(session->description()));
                return;
            }
            ZVLOG("(%s)-Session [%s] was stored after its account signed out: it is handed over when that account "
                  "signs in again",
                  qPrintable(serial_), qPrintable(session->description()));
            keeper_(account_, session, device, force);
            return;
        }
        if (force)
            uploading->forceSyncSession(session, device);
        else
            uploading->syncSession(session, device);
    }
    /// The cloud client while the gate is open and the client lives; else nothing, and the
    /// handler is answered with a cancelled request on a cloud worker.
    template <class Handler>
    std::shared_ptr<ZVServiceProtocol> cloud(Handler &handler) const {
        const bool open = open_.load();
        const bool usersLoaded = open && (!usersLoaded_ || usersLoaded_());
        const auto service = usersLoaded ? service_.lock() : nullptr;
        if (service)
            return service;
        zvapiusb::ZvError refused = ZVMakeServiceError(kZVNetworkErrorDomain, ZVNetworkErrorCancelled,
                                                       QStringLiteral("The request was cancelled"));
        refused = refused.withContext(!open          ? "storing sessions for an account that has signed out"
                                      : !usersLoaded ? "storing sessions while the account's users are not loaded"
                                                     : "storing sessions without a cloud client");
        ZVNetworkThread::instance().runOnWorker([handler = std::move(handler), refused] { handler(refused); });
        return nullptr;
    }

    const std::weak_ptr<ZVDeviceManagerSyncProtocol> uploading_;
    const Keeper keeper_;
    const std::weak_ptr<ZVServiceProtocol> service_;
    const QString serial_;
    const QString account_;
    const std::function<bool()> usersLoaded_;
    std::atomic<bool> open_;
};

ZVStoreScheduler::ZVStoreScheduler(Hooks hooks) : hooks_(std::move(hooks)) {}

ZVStoreScheduler::~ZVStoreScheduler() = default;

void ZVStoreScheduler::submit(Request request) {
    if (!request.record || !stores(request))
        return;
    const QString serial = request.record->serial();
    if (runs_.count(serial))
        waitBehindRun(std::move(request), "Sessions are being stored; this request waits for the end of that run");
    else if (moduleBusy(serial))
        waitBehindRun(std::move(request), "An action runs on the module; this storing request waits for its end");
    else
        start(std::move(request));
}

void ZVStoreScheduler::merge(Request &into, Request from) {
    if (from.record && (!into.record || stores(from)))
        into.record = from.record;
    into.fullFlow = into.fullFlow || from.fullFlow;
    into.storePages = into.storePages || from.storePages;
    into.syncAfterStoring = into.syncAfterStoring || from.syncAfterStoring;
    const auto add = [](std::vector<std::shared_ptr<ZVSession>> &list, const std::shared_ptr<ZVSession> &session) {
        const bool listed = std::any_of(list.begin(), list.end(),
                                        [&](const auto &s) { return s == session || s->start() == session->start(); });
        if (!listed)
            list.push_back(session);
    };
    for (const auto &session : from.forcedSessions)
        add(into.forcedSessions, session);
    for (const auto &session : from.settleFirst)
        add(into.settleFirst, session);
}

void ZVStoreScheduler::waitBehindRun(Request request, const char *why) {
    const QString serial = request.record->serial();
    merge(pending_[serial], std::move(request));
    ZVLOG("(%s)-%s", qPrintable(serial), why);
}

void ZVStoreScheduler::start(Request request) {
    const QString serial = request.record->serial();
    if (!stores(request))
        return;
    if (!request.settleFirst.empty() && hooks_.settle) {
        // The module's slot is held while the sessions are settled: no run of the module starts
        // meanwhile, and the request's own run starts only after.
        std::vector<std::shared_ptr<ZVSession>> sessions = std::move(request.settleFirst);
        request.settleFirst.clear();
        const uint64_t step = ++lastSettling_;
        Run &run = runs_[serial];
        run.record = request.record;
        run.afterSettling = std::move(request);
        run.settling = step;
        hooks_.settle(std::move(sessions), [alive = std::weak_ptr<ZVStoreScheduler *>(self_), serial, step] {
            if (const auto self = alive.lock())
                (*self)->settled(serial, step);
        });
        return;
    }
    startRun(std::move(request));
}

void ZVStoreScheduler::startRun(Request request) {
    const QString serial = request.record->serial();
    const auto usb = hooks_.findModule(serial);
    if (!usb) {
        ZVLOG("No device %s found to store session", qPrintable(serial));
        return;
    }
    if (request.fullFlow && !request.forcedSessions.empty()) {
        // The forced sessions follow the full run as a run of their own.
        Request forced;
        forced.record = request.record;
        forced.forcedSessions = std::move(request.forcedSessions);
        merge(pending_[serial], std::move(forced));  // beside whatever already waits
        request.forcedSessions.clear();
    }
    ZVSessionStoringRequest run;
    run.usbDevice = usb;
    run.deviceInfo = request.record;
    if (request.fullFlow) {
        run.storePages = request.storePages;
        run.syncAfterStoring = request.syncAfterStoring;
    } else {
        run.forceStoring = true;
        run.syncAfterStoring = true;
        run.sessionPages = request.forcedSessions;
    }
    auto gate = std::make_shared<Gate>(hooks_.uploading, hooks_.keepForAccount, service_, serial,
                                       hooks_.account ? hooks_.account() : QString(), hooks_.usersLoaded);
    ZVSessionStoringContext context;
    context.commandFactory = hooks_.commandFactory;
    context.service = gate;
    context.deviceMgr = gate;
    context.storing = hooks_.storing;
    auto storer = hooks_.storers(run, context);
    if (!storer) {
        ZVLOG("(%s)-The session storer could not be made", qPrintable(serial));
        // Nothing would ever start what waits for this run: it starts now (or is dropped in turn).
        startPending(serial);
        return;
    }
    runs_[serial] = Run{std::move(storer), request.record, std::move(gate), Request(), 0};
}

void ZVStoreScheduler::settled(const QString &serial, uint64_t step) {
    const auto run = runs_.find(serial);
    if (run == runs_.end() || run->second.settling != step)
        return;
    Request next = std::move(run->second.afterSettling);
    runs_.erase(run);
    // What waited meanwhile goes with it, after it.
    if (const auto pending = pending_.find(serial); pending != pending_.end()) {
        merge(next, std::move(pending->second));
        pending_.erase(pending);
    }
    if (!next.record || !stores(next))
        return;  // cancelled, or its account signed out, while the sessions were settled
    if (moduleBusy(serial))
        waitBehindRun(std::move(next), "An action runs on the module; this storing request waits for its end");
    else
        start(std::move(next));
}

void ZVStoreScheduler::startPending(const QString &serial) {
    const auto pending = pending_.find(serial);
    if (pending == pending_.end())
        return;
    Request next = std::move(pending->second);
    pending_.erase(pending);
    start(std::move(next));
}

void ZVStoreScheduler::runEnded(const std::shared_ptr<ZVDeviceInfo> &record) {
    if (!record)
        return;
    const ZVDeviceFetchStatus status = record->fetchStatus();
    if (status == ZVDeviceFetchStatusFetching)
        return;
    const QString serial = record->serial();
    const auto run = runs_.find(serial);
    // Only the run that ended is forgotten: the one working on this very record.
    if (run == runs_.end() || run->second.record != record || !run->second.storer)
        return;
    if (status != ZVDeviceFetchStatusFetched)
        ZVLOG("There was an error fetching sessions on device %s. Will not sync sessions", qPrintable(serial));
    runs_.erase(run);
    if (!moduleBusy(serial))
        startPending(serial);
}

void ZVStoreScheduler::resume() {
    std::vector<QString> ready;
    for (const auto &[serial, request] : pending_)
        if (!runs_.count(serial) && !moduleBusy(serial))
            ready.push_back(serial);
    for (const auto &serial : ready)
        startPending(serial);
}

void ZVStoreScheduler::cancel(const QString &serial) {
    // A settling step under way still ends (it only removes what can never become whole, and puts
    // back what was moved aside); nothing is stored after it.
    pending_.erase(serial);
    const auto run = runs_.find(serial);
    if (run == runs_.end())
        return;
    if (run->second.storer)
        run->second.storer->cancelStoring();
    else
        run->second.afterSettling = Request();
}

void ZVStoreScheduler::cancelAll() {
    std::set<QString> serials;
    for (const auto &[serial, run] : runs_)
        serials.insert(serial);
    for (const auto &[serial, request] : pending_)
        serials.insert(serial);
    for (const QString &serial : serials)
        cancel(serial);
}

void ZVStoreScheduler::accountSignedOut() {
    // The runs go on to their end, but what they store is no longer this account's to hand over
    // or to ask the cloud about; what waited for them belonged to the records just forgotten.
    for (auto &[serial, run] : runs_) {
        if (run.gate)
            run.gate->close();
        else
            run.afterSettling = Request();  // settling: it ends, and nothing is stored after it
    }
    pending_.clear();
}

void ZVStoreScheduler::accountSignedIn(const QString &account) {
    if (account.isEmpty())
        return;
    for (const auto &[serial, run] : runs_) {
        if (!run.gate || run.gate->account() != account)
            continue;  // settling, or another account's
        ZVLOG("(%s)-The account of the storing run going on has signed in again: its sessions go on to uploading",
              qPrintable(serial));
        run.gate->open();
    }
}

bool ZVStoreScheduler::isStoring(const QString &serial) const {
    const auto run = runs_.find(serial);
    if (run != runs_.end() && (run->second.storer || stores(run->second.afterSettling)))
        return true;
    return pending_.count(serial) > 0;
}

bool ZVStoreScheduler::isStoring() const {
    for (const auto &[serial, run] : runs_)
        if (isStoring(serial))
            return true;
    return !pending_.empty();
}

}  // namespace zvservices
