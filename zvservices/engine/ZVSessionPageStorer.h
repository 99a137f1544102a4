#pragma once
// Copies one recorded session from a plugged-in module into the local store: reads its 512-byte
// SD pages one after another with page commands, feeds each page to the encrypted data file
// writer (ZVEncryptor) and to the library's session CRC check, and reports the outcome through
// the session's sync status and notifications.
//
// An operation (ZVOperation) of the session storer's serial queue. The creator sets the command
// factory, the local store, the session, the module and its record, queues it, and may cancel it
// at any time.
//
// One attempt: a writer and a CRC checker for the session, status 9 (storing), then one page
// command (5 retries) for each page from the session's start page to its end page, each asked
// from the answer to the previous one. After every page the session holds status 9 with the
// megabytes stored so far; that progress is posted ("OnSessionSyncStatusChanged") at a human
// rate: after the attempt's first page, then at most once every kProgressInterval, and always
// after its last page. The session counts as stored only when the CRC of its last page verifies
// and every write of the data file succeeded, including putting "session_data.enc" in place.
// When the CRC does not verify, the session is marked crcCorruption (also in its header) and a
// second, whole attempt follows; the mark stays when the second attempt passes. A copy counts
// only when the store takes it as the session's data (ZVSessionRepositoryProtocol::
// hasWholeDataFile): a session whose pages and page count disagree is not copied at all, and a
// put-in-place file the store does not take is removed; either ends failed with the session
// marked storeRefused (and the reason logged), so that nothing copies it again on its own.
//
// Exactly one end, each with the notifications in this order (delivered later on the main thread,
// the session as object):
//   stored     status 10  "OnSessionSyncStatusChanged", "OnSessionStoredSuccess"
//   failed     status 8   "OnSessionSyncStatusChanged", "OnSessionStoredFailed"
//   cancelled  status 11  "OnSessionSyncStatusChanged", "OnSessionStoredFailed"
// Each notification's userInfo also holds the session's status and progress as they were when it
// was posted (kZVPageStorerStatusKey, kZVPageStorerPercentageKey): the session itself may have
// moved on by the time an observer runs. The cause of a failure goes to the log only.
// The notifications are for the screens. Whoever queued the storer learns of its end through the
// completion it set (setCompletion): called once, on the main thread, after the end's
// notifications have been posted (an observer may not have run yet).
//
// Files: a failed or cancelled attempt removes its own "temp_session_data.enc"; a data file that
// did not pass is never put in place; an existing "session_data.enc" that this storer did not
// write is never touched (so storing a session whose data file exists ends failed, not stored).
// The session's store mark (setStoreMark) is let go at the end, once the files are final: who
// waits to settle the session's data file then finds what this storer left.
//
// Cancellation is seen before an attempt, before its first page request and at every page
// answer: a page command in flight completes first, and nothing is asked after the cancel.
//
// Threads: the queue's start() returns at once; each attempt is set up on one of the engine's
// worker threads (never the main thread), and every page answer is handled in place on the
// device object's worker (after a retry pause, on the main thread). The steps of one storer never
// overlap and touch nothing but its own state and its session (which has its own lock). The
// notifications are handed to the main thread and posted there through the notification
// centre's main-thread helper, so observers run later on the main thread, in posting order.

#include "zvservices/engine/ZVCommand.h"
#include "zvservices/engine/ZVOperationQueue.h"
#include "zvservices/engine/ZVSessionRepositoryProtocol.h"

#include "zvapiusb/device/ZorvalinSessionVerification.h"
#include "zvapiusb/protocol/ZvError.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zvapiusb {
class ZorvalinCDCDevice;
}

namespace zvservices {

class ZVCommandFactoryProtocol;
class ZVDeviceInfo;
class ZVEncryptor;

/// Codes of kZVSessionPageStorerErrorDomain.
enum ZVSessionPageStorerErrorCode : int32_t {
    /// An unexpected failure while setting up an attempt or handling a page.
    ZVSessionPageStorerErrorUnexpected = 1,
    /// The CRC did not verify on the second attempt.
    ZVSessionPageStorerErrorCrcInvalid = 2,
    /// The data file writer could not be set up (no key, no randomness, store errors).
    ZVSessionPageStorerErrorEncryptorUnavailable = 3,
    /// Writing the data file failed, or the finished file could not be put in place.
    ZVSessionPageStorerErrorWriteFailed = 4,
    /// The local store would refuse (or refused) the copy as the session's data: its size is not
    /// the one the session's page count makes.
    ZVSessionPageStorerErrorRefusedByStore = 5,
};

/// userInfo keys of the storers' session notifications: the status (int) and progress (double) posted.
inline constexpr char kZVPageStorerStatusKey[] = "syncStatus";
inline constexpr char kZVPageStorerPercentageKey[] = "percentage";

/// Code of kZVDeviceCommandErrorDomain: a page command failed after its retries.
inline constexpr int32_t ZVDeviceCommandErrorPageFetchFailed = 2;

class ZVSessionPageStorer : public ZVOperation, public ZVCommandDelegate {
public:
    /// Retries of each page command.
    static constexpr int32_t kPageRetries = 5;
    /// The shortest time between two progress notifications of an attempt (the first page's and
    /// the last page's are posted whatever the time).
    static constexpr std::chrono::milliseconds kProgressInterval{100};

    static std::shared_ptr<ZVSessionPageStorer> create();

    /// Held weakly: the session storer (or the device manager) owns it.
    void setCommandFactory(const std::shared_ptr<ZVCommandFactoryProtocol> &factory) { commandFactory_ = factory; }
    /// The local store the data file and the session's header are written to (the engine's).
    void setRepository(std::shared_ptr<ZVSessionRepositoryProtocol> repo) { repo_ = std::move(repo); }
    void setSession(std::shared_ptr<ZVSession> session) { session_ = std::move(session); }
    const std::shared_ptr<ZVSession> &session() const { return session_; }
    void setDevice(std::shared_ptr<zvapiusb::ZorvalinCDCDevice> device) { device_ = std::move(device); }
    const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device() const { return device_; }
    /// The module's record: kept for whoever made the storer, never read or written here.
    void setDeviceInfo(std::shared_ptr<ZVDeviceInfo> info) { deviceInfo_ = std::move(info); }
    const std::shared_ptr<ZVDeviceInfo> &deviceInfo() const { return deviceInfo_; }
    /// Pauses of the page commands (tests shorten the retry pause).
    void setCommandTiming(ZVCommandTiming timing) { timing_ = timing; }

    /// How a storer ended.
    enum class End { Stored, Failed, Cancelled };
    /// Called once with the end, on the main thread (see above). Set before the storer is queued.
    void setCompletion(std::function<void(End)> completion) { completion_ = std::move(completion); }
    /// What marks the session as being stored (ZVStoringSessions::mark), held from before the
    /// storer is queued until its end, once its files are final. Set before the storer is queued.
    void setStoreMark(std::shared_ptr<const void> mark) { storeMark_ = std::move(mark); }

    /// Posts `name` for later delivery on the main thread with the session as object and the
    /// status and progress in userInfo (the page storer's notifications and the data file
    /// migration's).
    static void postSessionNotification(const char *name, const std::shared_ptr<ZVSession> &session,
                                        ZVSessionSyncStatus status, double percentage);

    /// The page command's report (on the device object's worker, or where the command failed).
    void onCommandExecuted(const std::shared_ptr<ZVCommand> &command,
                           const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &device, ZVCommandStatus status,
                           const ZVCommandResult &result) override;

protected:
    ZVSessionPageStorer() = default;
    /// Hands the first attempt to an engine worker (or ends at once when cancelled while queued).
    void main() override;

private:
    QString serial() const;
    void runAttemptOnPool();
    void attempt();
    void getPage(uint64_t pageNumber);
    void handlePage(uint64_t pageNumber, const std::vector<uint8_t> &page);
    void lastPageHandled();
    void onFailedOperation(const zvapiusb::ZvError &error);
    /// Ends failed: the store would not keep the copy (why), and the session is marked storeRefused.
    void refused(const QString &why);
    void onCancelStoreOperation();
    /// Gives up the attempt's writer: removes its temporary file, and a final file it put in place.
    void dropWriter(const char *onWhat);
    void end(End how);
    void unexpected(const char *where, const char *what, std::optional<uint64_t> page = std::nullopt);

    void notifySessionStoringStart();
    /// Sets the progress and posts it when due (the last page's always).
    void notiySessionStoringProgress(float megabytes, bool last);
    void setStatusAndPost(ZVSessionSyncStatus status, double percentage);
    void post(const char *name, ZVSessionSyncStatus status, double percentage);

    std::weak_ptr<ZVCommandFactoryProtocol> commandFactory_;
    std::shared_ptr<ZVSession> session_;
    std::shared_ptr<zvapiusb::ZorvalinCDCDevice> device_;
    std::shared_ptr<ZVDeviceInfo> deviceInfo_;
    ZVCommandTiming timing_;
    std::function<void(End)> completion_;
    std::shared_ptr<const void> storeMark_;

    // The chain's own state: touched by one step at a time.
    std::chrono::steady_clock::time_point startStoringDate_;
    uint64_t totalPageCount_ = 0;
    int32_t currentRetry_ = 0;
    int64_t currentCrcValue_ = zvapiusb::ZorvalinSessionVerificationIncomplete;
    std::shared_ptr<ZVSessionRepositoryProtocol> repo_;
    std::unique_ptr<ZVEncryptor> encryptor_;
    std::unique_ptr<zvapiusb::ZorvalinSessionVerification> crcChecker_;
    std::optional<std::chrono::steady_clock::time_point> progressPosted_;  // the attempt's last progress post
    QString pageCommandSerial_;  // the module's serial as the attempt's first page command read it
    std::atomic<bool> ended_{false};
};

}  // namespace zvservices
