#pragma once
// The engine's coordinator of modules (see ZVDeviceManagerProtocol.h for the operations).
//
// It keeps one record per known module serial, also for unplugged modules and for modules known
// only from the local store, and reconciles the records with the device library's two lists
// (normal mode, boot-loader mode) on every list change, while a user is signed in:
//  - a module whose record was connected and is no longer listed: the record becomes disconnected
//    (battery -1, "N/A") and its storing and uploads are cancelled. A record that was already
//    disconnected is left alone, so a plug event never cancels the upload of a module unplugged
//    earlier;
//  - a newly plugged-in module: its record is built or refreshed and connected; battery, clock and
//    default user are read once; its sessions are stored ("Auto Store") and uploaded ("Auto Sync");
//    the boot-loader record of the same USB location is dropped;
//  - a module in boot-loader mode marks the record of its USB location as in recovery; when there
//    is none, a record "0x%X" is made and recovered at once with the newest downloaded package;
//  - every record gets a device syncher; "OnDeviceListChanged" is posted; the battery is read
//    every 300 s while any module is in normal mode.
// The machine is kept awake while one or more modules are in normal mode (signed in or not).
// Whoever follows a module whatever the sign-in (a module's long action waiting for it to come
// back) is told of each change of the library's lists by "OnPluggedModulesChanged", also while
// nobody is signed in: one notice per change, in order, each with the modules as that change left
// them, however late the main thread gets to them (pluggedModules() reads the lists as they are
// now). The lists as they stand when the device manager starts watching them count as a change:
// the modules plugged in before it was made are announced, kept awake for and, signed in,
// reconciled like any other.
// Records follow the modules' appearances: a module that left and came back between two looks
// of the main thread is a new appearance, so its record is disconnected (its storing and
// uploads cancelled) and connected again (read, stored) as if the main thread had seen both.
//
// Module actions: one at a time per module (see ZVDeviceManagerProtocol.h). From an update,
// restore, recovery or erase until its result, the module takes no other command, and the
// manager's own traffic to it (battery reads, the reads of a module plugged in meanwhile, the
// re-sync on a network change, storing runs) waits and goes on once the result has come. The
// hold is a ZVModuleActionHold: what the manager wants of a module goes through its whenFree,
// which runs it at once on a free module, so nothing is kept for a module no action holds.
//
// Storing: one storer runs per module. A store request made while one runs (a manual sync, an
// erase's re-read, a forced sync of a session without data) waits as the module's one pending
// request: flags OR-ed, forced sessions added; it starts when the running storer's fetch status
// ends it. Only the storer that ended is forgotten. The queue is the manager's ZVStoreScheduler.
//
// Signing out stops the battery timer, cancels every upload, ends each device syncher (which
// posts "OnDeviceSyncDone" unless it did for its last run) and forgets the records; running
// storers go on until they end. The next sign-in rebuilds the records from the local store.
// A storer belongs to the account it was started under: it reaches uploading and the cloud
// only through a gate of its own, which the sign-out closes and the same account's next sign-in
// opens again. A storer still running after that keeps what it stores and sends nothing with
// another account's credentials; what it hands over meanwhile waits for its own account.
//
// Uploads and the cloud status checks go only for the sessions of the signed-in account's own
// users: until that account's users are loaded nothing of the local store is handed over for
// upload, looked up or created on the cloud. What asks meanwhile (a hand-over, a manual sync,
// the status checks of the first update and of the network's return) waits in the users gate
// (ZVUsersGate), one entry per session and kind of work (one manual sync per module); the users
// are loaded again with a growing, capped delay while the account stays signed in, and at once at
// the next plug-in, manual sync and network change; accountUsersProblem() says why they could not
// be loaded. Once they are loaded the waiting work goes on for the sessions of the account's own
// users; the others leave the records' lists and stay stored. A sign-out keeps what waits: it
// goes on once the same account has signed in again and its records and users are loaded, never
// under another account.
//
// A manual sync (and the network's return) looks at the data file of every session it would
// upload: a session without a whole data file is stored again when its module is plugged in (a
// failed or cancelled one forced) and uploaded after storing; with its module away it is marked
// not stored and nothing is sent. For a plugged module, what is left of a damaged data file is
// removed by the storing request that copies the session again, before its run starts (the
// request's settleFirst); the sessions of a module that is away are settled as uploads settle
// theirs. A session whose last copy the store refused (ZVSession::storeRefused) is copied again
// only by a manual sync, never by the network's return.
//
// Uploads and cloud status checks settle a session's data file through dataFileSettling(): each
// session once no store of that very session is queued or running (ZVStoringSessions), looked at
// right before its file is settled; never behind its module's storing run or an action on the
// module.
//
// Threads: made, used and destroyed on the main thread. The library's list changes, command
// results, store and upload ends reach it as hand-overs to the main thread, which owns every
// table; nothing here takes a lock or blocks.

#include "zvservices/engine/SleepManager.h"
#include "zvservices/engine/ZVDeviceCommandExecutor.h"
#include "zvservices/engine/ZVDeviceManagerProtocol.h"
#include "zvservices/engine/ZVDeviceSyncher.h"
#include "zvservices/engine/ZVModuleActionHold.h"
#include "zvservices/engine/ZVReachability.h"
#include "zvservices/engine/ZVSessionRepositoryProtocol.h"
#include "zvservices/engine/ZVSessionStorer.h"
#include "zvservices/engine/ZVSessionStoring.h"
#include "zvservices/engine/ZVSessionUpload.h"
#include "zvservices/engine/ZVStoreScheduler.h"
#include "zvservices/engine/ZVStoringSessions.h"
#include "zvservices/engine/ZVUsersGate.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;

namespace zvapiusb {
class ZorvalinHIDDevice;
class ZorvalinUSBDeviceManager;
}  // namespace zvapiusb

namespace zvservices {

/// Rebuilds the records of modules known from the local store; done runs on the main thread with
/// the records or the error (the cloud's Unauthorized among them).
using ZVLocalStoreRebuild =
    std::function<void(std::function<void(const zvapiusb::ZvResult<std::vector<ZVDeviceInfo>> &records)> done)>;

/// Brings the sessions' sync status in line with the cloud, through the device manager's cloud
/// client at the time of the call, settling data files through `settling` (the device manager's
/// dataFileSettling: each session once no store of it goes on); done (optional) runs on the main
/// thread once every status is final.
using ZVSessionStatusCheck = std::function<void(const std::shared_ptr<ZVServiceProtocol> &service,
                                                std::vector<std::shared_ptr<ZVSession>> sessions,
                                                std::function<void()> done, const ZVDataFileSettling &settling)>;

/// What the device manager works with. Its maker builds them (ZVEngine for the program; a test
/// its own) and gives every one: the device manager makes none of them itself.
struct ZVDeviceManagerOptions {
    /// The device library's registry. Must outlive the device manager.
    zvapiusb::ZorvalinUSBDeviceManager *registry = nullptr;
    /// Keeps the machine awake (true) or lets it sleep again (false); when empty, the device
    /// manager registers itself with `sleepManager` or unregisters. One of the two is given.
    std::function<void(bool keepAwake)> keepAwake;
    std::shared_ptr<SleepManager> sleepManager;
    /// Network reachability.
    std::shared_ptr<ZVReachability> reachability;
    /// Runs the module commands; the device manager subscribes to its results.
    std::shared_ptr<ZVDeviceCommandExecutor> commandExecutor;
    /// Makes the commands of the session storers.
    std::shared_ptr<ZVCommandFactory> commandFactory;
    /// Battery read interval while a module is in normal mode.
    std::chrono::milliseconds batteryInterval{std::chrono::seconds(300)};
    /// The local store (whether a session's data file is whole, before an upload).
    std::shared_ptr<ZVSessionRepositoryProtocol> repository;
    /// The newest downloaded firmware package's path (empty when none).
    std::function<QString()> firmwareFile;
    /// Makes and starts session storers.
    ZVSessionStorerFactory storers;
    /// Makes the uploads of the device synchers.
    ZVSettlingUploadFactory uploads;
    /// Rebuilds the records from the local store.
    ZVLocalStoreRebuild rebuild;
    /// The cloud status check of the first update and of the network's return.
    ZVSessionStatusCheck statusCheck;
    /// The signed-in account's users.
    ZVAccountUsers users;
    /// The pauses before the users are loaded again after a failed load, while work waits for
    /// them: one more try after each, the last pause repeated while the account stays signed in.
    std::vector<std::chrono::milliseconds> usersRetryDelays{std::chrono::seconds(10), std::chrono::seconds(30),
                                                            std::chrono::seconds(90), std::chrono::seconds(270)};
};

class ZVDeviceManager : public ZVDeviceManagerProtocol,
                        public ZVDeviceManagerSyncProtocol,
                        public std::enable_shared_from_this<ZVDeviceManager> {
public:
    using Options = ZVDeviceManagerOptions;

    /// Made on the main thread: subscribes to its executor's results, observes "OnSignIn",
    /// "OnSignOut", "OnDeviceSessionFetchStatusChanged" and "OnReachabilityChanged", and watches
    /// the library's lists. The record table stays empty until the first updateDeviceList.
    /// Throws std::invalid_argument when a member of options is missing.
    static std::shared_ptr<ZVDeviceManager> create(Options options);
    ~ZVDeviceManager() override;
    ZVDeviceManager(const ZVDeviceManager &) = delete;
    ZVDeviceManager &operator=(const ZVDeviceManager &) = delete;

    // ZVDeviceManagerProtocol
    void updateDeviceList(DeviceListCompletion completion) override;
    void updateDeviceList() override;
    std::vector<DeviceRecord> getDevices() override;
    std::vector<ZVPluggedModule> pluggedModules() override;
    [[nodiscard]] CommandResult identifyDevice(const DeviceRecord &device) override;
    [[nodiscard]] CommandResult eraseDevice(const DeviceRecord &device) override;
    [[nodiscard]] CommandResult resetDevice(const DeviceRecord &device) override;
    [[nodiscard]] CommandResult updateDevice(const DeviceRecord &device, const QString &firmwareFile) override;
    [[nodiscard]] CommandResult recoverDevice(const DeviceRecord &device, const QString &firmwareFile) override;
    [[nodiscard]] CommandResult assignDefaultUserToDevice(const DeviceRecord &device, uint64_t userId) override;
    [[nodiscard]] CommandResult getDefaultUserForDevice(const DeviceRecord &device) override;
    void subscribeToCommandNotification(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate) override;
    void unSubscribeToCommandNotification(const std::shared_ptr<ZVDeviceCommandDelegate> &delegate) override;
    void syncAllDevices() override;
    void cancelAll() override;
    void sync(const DeviceRecord &device) override;
    void cancelSync(const DeviceRecord &device) override;
    void cancelStoring(const DeviceRecord &device) override;
    bool isDeviceSynching(const DeviceRecord &device) override;
    bool isSynching() override;
    bool isStoringSessionsForDevice(const DeviceRecord &device) override;
    bool isStoringSessions() override;
    bool isDeviceRecovering(const DeviceRecord &device) override;
    bool isDeviceActionRunning(const DeviceRecord &device) override;
    void syncSession(const SessionRecord &session, const DeviceRecord &device) override;
    void forceSyncSession(const SessionRecord &session, const DeviceRecord &device) override;
    std::shared_ptr<ZVServiceProtocol> service() const override { return service_.lock(); }
    void setService(const std::shared_ptr<ZVServiceProtocol> &service) override;
    std::shared_ptr<ZVCredentialManagerProtocol> credMgr() const override { return credMgr_.lock(); }
    void setCredMgr(const std::shared_ptr<ZVCredentialManagerProtocol> &credMgr) override { credMgr_ = credMgr; }
    std::shared_ptr<ZVPreferencesManagerProtocol> prefMgr() const override { return prefMgr_.lock(); }
    void setPrefMgr(const std::shared_ptr<ZVPreferencesManagerProtocol> &prefMgr) override { prefMgr_ = prefMgr; }
    std::shared_ptr<ZVSessionRepositoryProtocol> localStore() const override { return repository_; }
    QString accountUsersProblem() const override { return usersGate_->problem(); }

    /// Starts a storer for the record's module when it is plugged in (or makes it the module's
    /// pending request while one runs); logs "No device %@ found to store session" otherwise.
    void storeSessionsForDevice(const DeviceRecord &device, bool storePages, bool syncAfterStore);

    /// Settles sessions' data files, each once no store of that session goes on (a page storer
    /// queued or running for it, or the encryption of its old data file): a store of another
    /// session, of the same module or not, is no reason to wait. What it returns may be called on
    /// any thread; done runs once, on the main thread, when every session is settled. It outlives
    /// the manager. Given to the uploads and the status checks it makes.
    ZVDataFileSettling dataFileSettling() const;

    /// True when a record's module is plugged in, in normal or boot-loader mode.
    bool isAnyDeviceConnected();
    /// The module's device syncher, if it has one.
    std::shared_ptr<ZVDeviceSyncher> deviceSyncher(const QString &serial) const;
    const std::shared_ptr<ZVDeviceCommandExecutor> &commandExecutor() const { return commandExecutor_; }
    bool isBatteryTimerStarted() const { return batteryTimerStarted_; }
    bool isUpdatingDeviceList() const { return isUpdatingDeviceList_; }

private:
    class CommandResults;
    class BusWatch;

    explicit ZVDeviceManager(Options options);
    /// The steps of start-up, in their order.
    void start();
    void makeStoreScheduler(const std::weak_ptr<ZVDeviceManager> &weak);
    void observeNotifications(const std::weak_ptr<ZVDeviceManager> &weak);
    void watchLibraryLists(const std::weak_ptr<ZVDeviceManager> &weak);

    // The library's lists.
    using NormalModeModules = std::vector<std::shared_ptr<zvapiusb::ZorvalinCDCDevice>>;
    using BootLoaderModules = std::vector<std::shared_ptr<zvapiusb::ZorvalinHIDDevice>>;
    /// Handles the changes of the library's lists that the watch holds, in their order.
    void onLibraryListsChanged();
    void applySleepRule(std::size_t normalModeModules);
    /// "OnPluggedModulesChanged" with the modules as one change of the library's lists left them.
    void announcePluggedModules(const NormalModeModules &cdc, const BootLoaderModules &hid);
    static ZVPluggedModules modulesOn(const NormalModeModules &cdc, const BootLoaderModules &hid);
    void reconcile();
    // The steps of a reconciliation, in their order.
    void disconnectUnpluggedModules(const NormalModeModules &cdc);
    void connectNormalModeModules(const NormalModeModules &cdc);
    void connectModule(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device, const QString &serial,
                       DeviceRecord record);
    void markBootLoaderModules(const BootLoaderModules &hid);
    void giveRecordsSynchers();
    void onLocalStoreRebuilt(uint64_t generation, const DeviceListCompletion &completion,
                             const zvapiusb::ZvResult<std::vector<ZVDeviceInfo>> &records);

    // Look-ups.
    std::shared_ptr<zvapiusb::ZorvalinCDCDevice> findUsbDevice(const QString &serial) const;
    DeviceRecord recordFor(const QString &serial) const;
    /// Logs "No device %@ found to send <command> command" and answers "Device %@ not found".
    CommandResult notFound(const DeviceRecord &device, const char *command) const;
    /// The module actions, held one at a time per module from their start to their result.
    using ModuleAction = ZVModuleActionHold::Action;
    using RunningAction = ZVModuleActionHold::Running;
    /// Sends to the record's module in normal mode, or says why not (not found, or busy with an
    /// action); `action` is held from now until its result.
    CommandResult sendToModule(const DeviceRecord &device, const char *command,
                               const std::function<void(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &)> &send,
                               std::optional<ModuleAction> action = std::nullopt);
    bool signedIn() const;

    // Uploading.
    /// byHand: asked for by the user (SYNC), not by the network's return.
    void manualSync(const DeviceRecord &device, bool byHand);
    /// Hands the sessions to the module's syncher once the account's users are loaded (a run
    /// with nothing to upload ends at once, as a manual sync's).
    void uploadSessions(const QString &serial, std::vector<std::shared_ptr<ZVSession>> sessions);
    /// Whether the session's data file is whole (a question only); the store's error when its
    /// path cannot be formed or the file cannot be examined.
    zvapiusb::ZvResult<bool> hasWholeData(const ZVSession &session) const;
    /// Settles the data files of these sessions on a worker; done then runs on the main thread.
    static void settleDataFiles(const std::shared_ptr<ZVSessionRepositoryProtocol> &repository,
                                std::vector<std::shared_ptr<ZVSession>> sessions, std::function<void()> done);
    /// True when something is at the session's data file path (a question only).
    bool hasDataFile(const ZVSession &session) const;
    /// The session of the record now listed under the serial with the session's start (the
    /// session itself when none is).
    std::shared_ptr<ZVSession> listedSession(const QString &serial, const std::shared_ptr<ZVSession> &session) const;
    void onReachabilityChanged();
    /// The cloud status check of these sessions, once the account's users are loaded and only for
    /// the sessions of its users; done (optional) runs when it has ended, or at once when it waits.
    void checkStatuses(std::vector<std::shared_ptr<ZVSession>> sessions, std::function<void()> done);

    // The signed-in account's users (the gate is ZVUsersGate).
    void makeUsersGate();
    /// Runs work now when the account's users are loaded; else it waits under key and a load starts.
    void whenUsersLoaded(const QString &key, std::function<void()> work) {
        usersGate_->whenLoaded(key, std::move(work));
    }
    bool isAccountsSession(const ZVSession &session) const { return usersGate_->isAccountsSession(session); }
    /// A plug-in, a manual sync, the network's return or the records rebuilt: waiting work runs, or
    /// the users are loaded again at once.
    void retryUsers() { usersGate_->retry(); }
    /// Hands the stored session over to its module's syncher once that account's users are loaded
    /// (one waiting entry per session and kind), to the session listed then.
    void handOver(const QString &account, const QString &serial, const SessionRecord &session, bool force);
    /// Runs then once the sessions' cloud status is known: at once, or after a status check of
    /// those that have none yet (listed anew, or the cloud could not be asked).
    void afterStatusKnown(const std::vector<SessionRecord> &sessions, std::function<void()> then);
    /// Takes the sessions of users the account does not know out of the records' lists.
    void unlistOtherUsersSessions();
    /// The signed-in account as a storing run's gate knows it (lower-case user name), empty when
    /// nobody is signed in.
    QString accountKey() const;

    // Results of the module commands (main thread).
    void onBatteryLevel(const QString &serial, int32_t level);
    void onDefaultUser(const QString &serial, bool success, uint64_t userId);
    void onEraseCompleted(const QString &serial, bool success);
    void onRecoverCompleted(int32_t locationId);

    // One action at a time per module (the hold: moduleActions_).
    /// The action running on the module with that serial or at that USB location (0: none).
    const RunningAction *runningAction(const QString &serial, int32_t locationId) const {
        return moduleActions_.running(serial, locationId);
    }
    /// The action running on the module with that serial, found at its place on the bus.
    const RunningAction *runningActionOn(const QString &serial) const;
    /// "Device %@ is busy: its ... is still running", logged with the command refused.
    CommandResult busy(const QString &serial, const RunningAction &running, const char *command) const;
    /// Battery, clock and default user of a module newly plugged in.
    void readPluggedModule(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device);
    /// The module the record with that serial is connected with (that appearance of it on the
    /// bus); nullptr while the record is not connected or that appearance has gone.
    std::shared_ptr<zvapiusb::ZorvalinCDCDevice> connectedModule(const QString &serial) const;

    // Battery timer.
    void startBatteryTimer();
    void stopBatteryTimer();
    void onBatteryTimer();

    void onSignIn();
    void onSignOut();

    Options options_;
    zvapiusb::ZorvalinUSBDeviceManager *registry_ = nullptr;
    std::shared_ptr<ZVReachability> reachability_;
    std::shared_ptr<ZVSessionRepositoryProtocol> repository_;

    bool batteryTimerStarted_ = false;
    bool isUpdatingDeviceList_ = false;
    std::weak_ptr<ZVServiceProtocol> service_;
    std::weak_ptr<ZVCredentialManagerProtocol> credMgr_;
    std::weak_ptr<ZVPreferencesManagerProtocol> prefMgr_;
    /// serial -> record; nothing before the first update and after a sign-out.
    std::optional<std::map<QString, DeviceRecord>> deviceInfoMap_;
    /// Bumped by every sign-out and every rebuild, so a late rebuild answer is recognised.
    uint64_t tableGeneration_ = 0;
    std::unique_ptr<QTimer> batteryTimer_;
    std::shared_ptr<ZVDeviceCommandExecutor> commandExecutor_;
    std::shared_ptr<CommandResults> commandResults_;
    std::map<QString, std::shared_ptr<ZVDeviceSyncher>> deviceSyncher_;
    /// The session storers: one run per module, one request waiting behind it.
    /// The sessions whose store is under way (marked by the storing runs).
    const std::shared_ptr<ZVStoringSessions> storingSessions_ = ZVStoringSessions::create();
    std::unique_ptr<ZVStoreScheduler> storeScheduler_;
    /// The actions running on the modules, and the engine's own work waiting for their ends.
    /// Actions ending start first what the store scheduler kept meanwhile, then what waited here.
    ZVModuleActionHold moduleActions_{[this] { storeScheduler_->resume(); }};
    /// serial -> the device object its connected record was connected with (its appearance).
    std::map<QString, std::weak_ptr<zvapiusb::ZorvalinCDCDevice>> recordModules_;
    std::shared_ptr<ZVCommandFactory> commandFactory_;

    /// What waits for the signed-in account's users.
    std::shared_ptr<ZVUsersGate> usersGate_;
    /// True once the records of this sign-in have been rebuilt from the local store.
    bool recordsRebuilt_ = false;

    int registryObserver_ = 0;
    std::shared_ptr<BusWatch> busWatch_;
    std::vector<ZVNotificationCenter::Token> observers_;
};

}  // namespace zvservices
