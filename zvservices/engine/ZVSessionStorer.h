#pragma once
// Runs the storing flow for one plugged-in module and keeps its record's fetch status.
//
// The full flow (storeSessions), in this order:
//   1. fetch status 1 (fetching), "OnDeviceSessionFetchStatusChanged";
//   2. the session-list command (device time 1 to 1 January 2100 local time, 5 retries);
//   3. each listed session's user is looked up in the users cache, one after another; a session
//      whose user the loaded cache does not know is neither saved nor listed (and an earlier
//      stored one leaves the record's list, not the store); with the users not loaded nothing is
//      skipped. New sessions get their header ("session.dat") with status 8 (not stored) and join
//      the record's list; sessions already stored get the module's listed record. The module's
//      own description of a session (pages, start and end) is what its header must say: a header
//      that says otherwise is written anew from the module (logged), and the session listed from
//      it takes the module's description (ZVSession::takeStoredFields);
//   4. "session_data.dat" files of an earlier version are encrypted into "session_data.enc",
//      status 12 with the percentage per page; the old file is deleted only once the session's
//      "session_data.enc" is whole and in place (after encrypting it, or once the session's data
//      has been copied from the module), and kept until then (and logged);
//   5. the status inquirer compares the record's sessions with the cloud;
//   6. stored sessions older than the module's earliest session (all of them when it lists none)
//      that are synced (5) or not stored (8) are removed from the store and the list, except a
//      session with a whole data file that is not already synced (its data is the only copy the
//      cloud will get); one pass of the storage cleaner; the list sorted newest first;
//      "OnSessionListChangedForDevice";
//   7. with storePages: storeSessionPages with the record's list; without: fetched (2).
// A session counts as stored only with a readable header, and its data only with a whole
// "session_data.enc" (ZVSessionRepositoryProtocol::settleDataFile): an unreadable header is
// written anew from the module's session, and a data file of the wrong size is removed, so that
// the session is copied again.
// storeSessionPages: oldest first, each session without a whole "session_data.enc", not marked
// crcCorruption or storeRefused (its last copy refused by the store: not copied again on its own,
// logged) and not in a final upload state (every given session with forceStoring) gets a
// page storer on the storer's serial queue ("ZVSessionFetcher queue"); with syncAfterStoring a
// session whose data is stored already (forced or not: a whole data file is never copied again)
// is handed to uploading at once (forced with forceStoring). Each page storer tells the
// storer its end through the completion the storer set when it queued it (the page storers'
// notifications are for the screens); a stored session's cloud status is checked again and, with
// syncAfterStoring, it is handed to uploading (forced with forceStoring). When every outcome is
// in, the fetch ends: failed (3) with the saving-failure text when any page storer failed or was
// cancelled, else fetched (2); at once when nothing was queued.
//
// A run reports its end exactly once ("OnDeviceSessionFetchStatusChanged" with status 2 or 3);
// the list failing (or an unexpected failure while handling it) ends it failed with the
// list-failure text. A storer keeps itself alive until its run has reported; its page storers
// run on to their ends even when everything else has let it go.
//
// The store: the storer's own file work (headers, the old data files, the removal of old
// sessions, which sessions lack their data) and its status checks go through the repository it
// was made with; the page storers and the data file writer use the local store on disk.
// Each session whose data the run is about to write is marked in the program's record of
// sessions being stored (setStoringSessions), from the queuing of its page storer (or the start
// of its old data file's encryption) to that store's end; uploads and status checks settle that
// session's files only then, while the run's other sessions go on to them at once.
//
// Threads: the storer's state, the record and its session list live on the main thread. Create
// the storer and call its methods there; every answer it waits for (the list, user look-ups,
// file work on background threads, the status checks, the page storers' completions) comes back
// to the main thread before it touches its state, and the main thread never waits: file work
// runs on background threads, where the repository is called too. Its notifications are posted
// for later delivery on the main thread (the migration's from its background thread).

#include "zvservices/engine/ZVCommand.h"
#include "zvservices/engine/ZVDeviceInfo.h"
#include "zvservices/engine/ZVOperationQueue.h"
#include "zvservices/engine/ZVSessionRepositoryProtocol.h"
#include "zvservices/engine/ZVSessionStoring.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace zvapiusb {
class ZorvalinCDCDevice;
}

namespace zvservices {

class ZVCommandFactoryProtocol;
class ZVDataLookup;
class ZVServiceProtocol;
class ZVSessionStatusInquirer;

/// What the storer asks of the device manager: uploading the sessions it hands over.
class ZVDeviceManagerSyncProtocol {
public:
    virtual ~ZVDeviceManagerSyncProtocol() = default;
    /// Uploads the session when it may be synced.
    virtual void syncSession(const std::shared_ptr<ZVSession> &session,
                             const std::shared_ptr<ZVDeviceInfo> &device) = 0;
    /// Uploads the session whatever its state.
    virtual void forceSyncSession(const std::shared_ptr<ZVSession> &session,
                                  const std::shared_ptr<ZVDeviceInfo> &device) = 0;
};

class ZVSessionStorer : public ZVSessionStoring,
                        public ZVCommandDelegate,
                        public std::enable_shared_from_this<ZVSessionStorer> {
public:
    /// A storer over that cloud client (held weakly, passed on to its status inquirer), that
    /// users cache (the process's when none is given; it must outlive the storer's run) and that
    /// local store (the engine's; also its status inquirer's and its page storers'). Throws
    /// std::invalid_argument without a store.
    static std::shared_ptr<ZVSessionStorer> create(const std::shared_ptr<ZVServiceProtocol> &service,
                                                   ZVDataLookup *users,
                                                   std::shared_ptr<ZVSessionRepositoryProtocol> repo);
    /// The device manager's storing runs: storers over that store, with those command pauses,
    /// each made for a run's request and context and started at once (the full flow, or the
    /// request's sessions only).
    static ZVSessionStorerFactory factory(std::shared_ptr<ZVSessionRepositoryProtocol> repo, ZVCommandTiming timing);
    ~ZVSessionStorer() override;
    ZVSessionStorer(const ZVSessionStorer &) = delete;
    ZVSessionStorer &operator=(const ZVSessionStorer &) = delete;

    /// After the list has been checked, store the data of the sessions that lack it ("Auto Store").
    bool storePages() const { return storePages_; }
    void setStorePages(bool v) { storePages_ = v; }
    /// Hand sessions to uploading ("Auto Sync").
    bool syncAfterStoring() const { return syncAfterStoring_; }
    void setSyncAfterStoring(bool v) { syncAfterStoring_ = v; }
    /// Store every given session, whatever its state.
    bool forceStoring() const { return forceStoring_; }
    void setForceStoring(bool v) { forceStoring_ = v; }
    bool receivedCallbackFromCommand() const { return receivedCallbackFromCommand_; }
    /// A successful list answer is being handled (until the page storers are queued).
    bool currentlyUpdatingSessions() const { return currentlyUpdatingSessions_; }

    const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &usbDevice() const { return usbDevice_; }
    void setUsbDevice(std::shared_ptr<zvapiusb::ZorvalinCDCDevice> device) { usbDevice_ = std::move(device); }
    const std::shared_ptr<ZVDeviceInfo> &deviceInfo() const { return deviceInfo_; }
    void setDeviceInfo(std::shared_ptr<ZVDeviceInfo> info) { deviceInfo_ = std::move(info); }
    /// Held weakly; also becomes the status inquirer's cloud client.
    void setService(const std::shared_ptr<ZVServiceProtocol> &service);
    /// Held weakly (the device manager owns it).
    void setCommandFactory(const std::shared_ptr<ZVCommandFactoryProtocol> &factory) { commandFactory_ = factory; }
    /// Held weakly: receives the sync hand-offs.
    void setDeviceMgr(const std::shared_ptr<ZVDeviceManagerSyncProtocol> &manager) { deviceMgr_ = manager; }
    /// Pauses of the list and page commands (tests shorten the retry pause).
    void setCommandTiming(ZVCommandTiming timing) { timing_ = timing; }
    /// Where the sessions this run is about to write are marked, from the moment a page storer
    /// is queued for one (or an old data file of it is encrypted) until that store has ended
    /// (none: nothing is marked).
    void setStoringSessions(std::shared_ptr<ZVStoringSessions> storing) { storing_ = std::move(storing); }

    /// The serial queue of the page storers.
    const std::shared_ptr<ZVOperationQueue> &queue() const { return queue_; }
    /// The module's sessions as the list command converted them (newest first).
    const ZVSessionList &sessionsInDevice() const { return sessionsInDevice_; }
    /// True from storeSessions or storeSessionPages until the run has reported its end.
    bool isRunning() const { return self_ != nullptr; }

    /// The full flow.
    void storeSessions();
    /// Queues page storers for the given sessions (see above).
    void storeSessionPages(std::vector<std::shared_ptr<ZVSession>> sessions);
    /// Cancels every queued and running page storer, and those this run would still queue: each
    /// ends cancelled, so the run ends failed.
    void cancelStoring() override;

    /// The session-list command's report.
    void onCommandExecuted(const std::shared_ptr<ZVCommand> &command,
                           const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &device, ZVCommandStatus status,
                           const ZVCommandResult &result) override;
    /// The texts of a failed fetch.
    static QString listFailureText();
    static QString savingFailureText();

private:
    ZVSessionStorer(const std::shared_ptr<ZVServiceProtocol> &service, ZVDataLookup *users,
                    std::shared_ptr<ZVSessionRepositoryProtocol> repo);

    /// What storeSessionPages makes of one session.
    enum class PageVerdict : uint8_t {
        Nothing,        ///< in a final upload state, marked crcCorruption, or its store failed
        StorePages,     ///< a page storer copies it from the module
        AlreadyStored,  ///< its data file is whole: it may go to uploading at once
    };
    /// The outcome of one page storer this run queued.
    enum class PageOutcome : uint8_t { Pending, Stored, Failed };

    struct SaveStep;
    QByteArray serialText() const;
    /// Runs file work on an engine worker; an exception leaving it ends the run failed with the text.
    void onWorker(std::function<void()> work, QString failureText);
    void holdUntilReported();
    void listAnswered(ZVCommandStatus status, const ZVCommandResult &result);
    void saveSessions(std::shared_ptr<SaveStep> step);
    void lookUpUser(std::shared_ptr<SaveStep> step, std::size_t index);
    void saveHeaders(std::shared_ptr<SaveStep> step);
    void sessionsSaved(const std::shared_ptr<SaveStep> &step);
    void statusChecked();
    void oldSessionsRemoved(const std::vector<std::shared_ptr<ZVSession>> &removed);
    void queuePageStorers(const std::vector<std::shared_ptr<ZVSession>> &sessions,
                          const std::vector<PageVerdict> &verdicts);
    void pageStorerEnded(const std::shared_ptr<ZVSession> &session, bool stored);
    void processSavingSessionsCompleted();
    void notifyFetchingCompleted();
    void notifyFetchingFailed(const QString &text);
    void postDevice(const char *name);

    bool storePages_ = false;
    bool syncAfterStoring_ = false;
    bool forceStoring_ = false;
    bool receivedCallbackFromCommand_ = false;
    bool currentlyUpdatingSessions_ = false;
    std::shared_ptr<zvapiusb::ZorvalinCDCDevice> usbDevice_;
    std::shared_ptr<ZVDeviceInfo> deviceInfo_;
    std::weak_ptr<ZVServiceProtocol> service_;
    std::weak_ptr<ZVCommandFactoryProtocol> commandFactory_;
    std::weak_ptr<ZVDeviceManagerSyncProtocol> deviceMgr_;
    std::shared_ptr<ZVOperationQueue> queue_;
    std::shared_ptr<ZVStoringSessions> storing_;
    /// Outcome of each page storer queued by this storer, by the session's start tick (a failed
    /// and a cancelled one both count as Failed).
    std::map<uint64_t, PageOutcome> storageInfoDic_;
    ZVSessionList sessionsInDevice_;
    std::shared_ptr<ZVSessionStatusInquirer> statusInquirer_;
    ZVDataLookup *users_;
    const std::shared_ptr<ZVSessionRepositoryProtocol> repo_;
    ZVCommandTiming timing_;

    bool fullFlow_ = false;                  ///< storeSessions was called
    bool reported_ = false;                  ///< the run has reported its end; it never reports again
    bool cancelled_ = false;                 ///< cancelStoring was called
    std::shared_ptr<ZVSessionStorer> self_;  ///< the run's hold on the storer
};

}  // namespace zvservices
