#pragma once
// The device manager's storing queue: at most one storing run per module, and at most one
// request waiting behind it.
//
//  - A request for a module with no run starts a run at once (a ZVSessionStoring made by the
//    storer factory, for the module found by its serial at that moment).
//  - A request made while the module's run goes on waits as the module's one pending request:
//    the flags of the waiting requests are OR-ed, their forced sessions added (a session counts
//    once, by identity or start). When the run ends, the pending request starts; when it holds
//    both a full flow and forced sessions, the full flow runs first and the forced sessions
//    follow as a run of their own.
//  - A run ends when its record's fetch status leaves "fetching" (runEnded, told by the device
//    manager from "OnDeviceSessionFetchStatusChanged"). Only the run working on that very record
//    ends so: an earlier run of the same module, on a record forgotten meanwhile, ends nothing.
//  - A pending request whose module is no longer plugged in when its turn comes is dropped
//    ("No device %@ found to store session").
//  - While an action (update, restore, recovery, erase) runs on the module (moduleBusy), no run
//    starts for it: a request waits as its pending request, and starts at resume() once the
//    action has ended and no run goes on.
//  - A request may name sessions whose data files are settled (what is left of a damaged one
//    removed, the settle hook) before its run starts: they are settled when its turn comes, the
//    module's slot held meanwhile, so that the run finds them settled. What is asked meanwhile
//    waits behind that settling like behind a run.
//  - Each run is given the program's record of the sessions being stored (ZVStoringSessions):
//    its page storers mark their sessions there, so that whatever else settles a session's data
//    file (an upload, a status check) waits for the store of that session, and only for it, never
//    for the module's run or for an action on the module.
//
// Each run reaches uploading and the cloud only through a gate of its own: the gate hands the
// run's stored sessions to the hand-over receiver and passes its cloud requests to the cloud
// client while it is open. The gate belongs to the account signed in when the run started: it is
// open while that account is signed in, closes when it signs out (accountSignedOut) and opens
// again when the same account signs in again (accountSignedIn); a run started signed out never
// opens. A closed gate passes its hand-overs to keepForAccount with the run's account, which
// keeps them for that account's next sign-in (a run started signed out drops them, logged: the
// sessions stay stored), and refuses every cloud request unsent, answering its handler on a cloud
// worker as the client answers; an open gate also refuses the cloud requests
// while the account's users are not loaded (usersLoaded), since until then nothing tells whose
// sessions the run holds. So a run that outlives its account hands nothing over and sends
// nothing with the next account's credentials.
//
// A run that cannot be made leaves nothing waiting behind it: the module's pending request
// starts in its place (or is dropped in turn), so no request stays pending without a run.
//
// Threads: made, used and destroyed on the main thread, like the device manager that owns it;
// its hooks are called there. A gate's cloud side may be called from any thread.

#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/engine/ZVDeviceInfo.h"
#include "zvservices/engine/ZVSessionStoring.h"
#include "zvservices/foundation/ZVSession.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace zvapiusb {
class ZorvalinCDCDevice;
}

namespace zvservices {

class ZVCommandFactoryProtocol;
class ZVDeviceManagerSyncProtocol;
class ZVStoringSessions;

class ZVStoreScheduler {
public:
    /// One store request for a module (its record names it, by serial).
    struct Request {
        std::shared_ptr<ZVDeviceInfo> record;
        /// The full flow (read the list, save, check, store), with the two flags below.
        bool fullFlow = false;
        bool storePages = false;
        bool syncAfterStoring = false;
        /// Sessions to store whatever their state, then to upload (a run of their own).
        std::vector<std::shared_ptr<ZVSession>> forcedSessions;
        /// Sessions whose data files are settled before the run starts.
        std::vector<std::shared_ptr<ZVSession>> settleFirst;
    };

    /// What the scheduler works with.
    struct Hooks {
        /// Makes and starts a run; nullptr when none could be made.
        ZVSessionStorerFactory storers;
        /// Given to every run.
        std::shared_ptr<ZVCommandFactoryProtocol> commandFactory;
        /// The module in normal mode with that serial, or nullptr when it is not plugged in.
        std::function<std::shared_ptr<zvapiusb::ZorvalinCDCDevice>(const QString &serial)> findModule;
        /// True while an action runs on the module with that serial (empty: never).
        std::function<bool(const QString &serial)> moduleBusy;
        /// The signed-in account (its user name, lower case), empty while nobody is signed in: a
        /// run's gate belongs to the account signed in when it started.
        std::function<QString()> account;
        /// True while the signed-in account's users are loaded (any thread).
        std::function<bool()> usersLoaded;
        /// Receives the hand-overs of the runs whose gate is open (held weakly).
        std::weak_ptr<ZVDeviceManagerSyncProtocol> uploading;
        /// Where the runs mark the sessions they store (none: they mark nothing).
        std::shared_ptr<ZVStoringSessions> storing;
        /// Settles the sessions' data files off the main thread and then calls done on the main
        /// thread (also when settling failed). Without it nothing is settled first.
        std::function<void(std::vector<std::shared_ptr<ZVSession>> sessions, std::function<void()> done)> settle;
        /// Receives the hand-overs of the runs whose gate is closed, with the account the run
        /// belongs to (session, record, forced); none: they are dropped.
        std::function<void(const QString &account, const std::shared_ptr<ZVSession> &session,
                           const std::shared_ptr<ZVDeviceInfo> &record, bool force)>
            keepForAccount;
    };

    explicit ZVStoreScheduler(Hooks hooks);
    ~ZVStoreScheduler();
    ZVStoreScheduler(const ZVStoreScheduler &) = delete;
    ZVStoreScheduler &operator=(const ZVStoreScheduler &) = delete;

    /// The cloud client the gates of runs started from now on pass requests to (held weakly).
    void setService(const std::shared_ptr<ZVServiceProtocol> &service) { service_ = service; }

    /// Starts a run for the request, or makes it (part of) the module's pending request. A request
    /// that stores nothing (no full flow, no forced session) is dropped.
    void submit(Request request);
    /// The record's fetch status has changed: a status other than "fetching" ends the run working
    /// on this record, and the module's pending request starts (unless an action runs on it).
    void runEnded(const std::shared_ptr<ZVDeviceInfo> &record);
    /// Starts the pending request of every module that has no run and no action running.
    void resume();
    /// Drops the module's pending request and cancels its run (which still ends through its record).
    void cancel(const QString &serial);
    /// The same for every module.
    void cancelAll();
    /// The signed-in account has gone: the gates of the runs going on close, and the pending
    /// requests (made for that account's records) are dropped. The runs go on to their ends.
    void accountSignedOut();
    /// An account has signed in: the gates of the runs going on that belong to it open again.
    void accountSignedIn(const QString &account);

    /// True while the module has a run or a pending request that stores.
    bool isStoring(const QString &serial) const;
    /// True while any module has a run or a pending request that stores.
    bool isStoring() const;

private:
    class Gate;
    struct Run {
        std::shared_ptr<ZVSessionStoring> storer;  ///< null while the request's sessions are settled
        std::shared_ptr<ZVDeviceInfo> record;      ///< the record the run works on
        std::shared_ptr<Gate> gate;                ///< the run's way to uploading and to the cloud
        Request afterSettling;                     ///< what starts once the sessions are settled
        uint64_t settling = 0;                     ///< the settling step under way (0: none)
    };

    void start(Request request);
    void startRun(Request request);
    void waitBehindRun(Request request, const char *why);
    bool moduleBusy(const QString &serial) const { return hooks_.moduleBusy && hooks_.moduleBusy(serial); }
    void settled(const QString &serial, uint64_t step);
    /// Starts the module's pending request, if it has one.
    void startPending(const QString &serial);
    static void merge(Request &into, Request from);
    static bool stores(const Request &request) { return request.fullFlow || !request.forcedSessions.empty(); }

    const Hooks hooks_;
    std::weak_ptr<ZVServiceProtocol> service_;
    std::map<QString, Run> runs_;         ///< serial -> the module's run
    std::map<QString, Request> pending_;  ///< serial -> the module's pending request
    uint64_t lastSettling_ = 0;
    /// Lets a settling step's end know whether the scheduler is still there.
    std::shared_ptr<ZVStoreScheduler *> self_ = std::make_shared<ZVStoreScheduler *>(this);
};

}  // namespace zvservices
