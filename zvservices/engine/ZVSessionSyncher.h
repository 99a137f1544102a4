#pragma once
// Uploads one stored session to the cloud: an operation that a module's device syncher runs on
// its serial queue, one session at a time.
//
// First the data file must be whole (256 + 512 × pageCount + 16 bytes,
// ZVSessionRepositoryProtocol::settleDataFile): any other is removed by the store, and without a
// whole data file the upload ends failed with code 2 (kErrorNotStored), nothing asked of the cloud
// and no record made. Then the session's record is looked up (exact device, exact start, exact
// user id written as an unsigned decimal); a complete record ends the upload at once, synced,
// with nothing sent; an incomplete one receives the data; otherwise (none, or only deleted ones)
// a record is created. Right before the first stretch the data file is asked again: one damaged
// meanwhile ends the upload the same way.
// "session_data.enc" is then sent in stretches of 5,242,880 bytes, in order, each streamed from
// the file as one request with "Content-Range: bytes <first>-<last>/<size>" (no part file is
// written; part files an earlier version left in the session's folder are deleted). Every
// stretch must be accepted (HTTP 200 to 399): the first one that is not ends the upload with its
// error, and nothing more is sent.
//
// Given a settling (settleDataFilesThrough; the program gives the device manager's), the upload
// has its data file settled there instead and waits for it: a store of this session under way
// ends first (a store of another session is no reason to wait), and the upload then only asks
// about what that store left. A cancel while it waits ends it at once.
//
// The session's status goes 3 (started), then 4 with the percentage of bytes sent (bytes of the
// finished stretches plus the bytes sent of the current one, over the file's size; 0 to 100,
// never falling back, announced when its whole number grows), then one of
//   5  synced: the session is marked already synced and its header rewritten
//   6  failed: syncErrorInformation "Failed Syncing. Please try again. Error details: <message>"
//      and the error's code and domain (ZVIsUnauthorizedError tells the cloud's Unauthorized)
//   7  cancelled
// each announced with "OnSessionSyncStatusChanged" (object: the session). A whole data file is
// never changed.
//
// Threads: create, start and cancel may be called from any thread. Every status of the session
// is set on the main thread (where the status check sets its own, so neither overwrites the
// other) and announced there; the cloud's answers arrive on its worker pool and each step hops to
// where it belongs; nothing blocks the main thread. cancel() cancels the request in flight
// through its network task; the upload then ends with 7 (an upload whose last stretch was
// already accepted ends synced). `finished` runs on the main thread once, right after the final
// status has been set (its notification is delivered just after). An operation keeps itself
// alive until it has finished. Needs a QCoreApplication.

#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/engine/ZVSessionRepositoryProtocol.h"
#include "zvservices/engine/ZVSessionUpload.h"
#include "zvservices/foundation/ZVRecord.h"
#include "zvservices/foundation/ZVRecordFilter.h"
#include "zvservices/foundation/ZVSession.h"

#include "zvapiusb/protocol/ZvError.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zvservices {

class ZVSessionSyncher : public ZVSessionUpload, public std::enable_shared_from_this<ZVSessionSyncher> {
public:
    /// Bytes of one request's stretch; the last one holds the rest.
    static constexpr qint64 kPartSize = 5'242'880;
    /// Codes of the syncher's own errors ("com.drelmontlabs.sessionsyncher"): an unexpected
    /// failure, and a session without a whole data file.
    static constexpr int64_t kErrorUnexpected = 1;
    static constexpr int64_t kErrorNotStored = 2;

    using Finished = std::function<void()>;
    using RecordHandler = std::function<void(const zvapiusb::ZvResult<std::optional<ZVRecord>> &)>;

    /// An upload of the session through that cloud client (held weakly: its owner keeps it) and
    /// that local store (the engine's). Throws std::invalid_argument without a store.
    static std::shared_ptr<ZVSessionSyncher> create(const std::shared_ptr<ZVServiceProtocol> &service,
                                                    std::shared_ptr<ZVSession> session,
                                                    std::shared_ptr<ZVSessionRepositoryProtocol> repo);
    /// The device synchers' uploads: synchers over that store, settling through what the device
    /// manager gives.
    static ZVSettlingUploadFactory factory(std::shared_ptr<ZVSessionRepositoryProtocol> repo);

    /// Starts the upload (once; later calls do nothing). An upload cancelled before it started
    /// ends at once with 7.
    void start(Finished finished = {}) override;
    /// Cancels the upload: the request in flight is cancelled and the upload ends with 7.
    void cancel() override;
    /// The data file is settled through that (a store of this session under way ends first), and
    /// then only asked whether it is whole. Set before start.
    void settleDataFilesThrough(ZVDataFileSettling settling);

    bool isExecuting() const { return executing_.load(); }
    bool isFinished() const { return finished_.load(); }
    bool isCancelled() const { return cancelled_.load(); }
    const std::shared_ptr<ZVSession> &session() const { return session_; }
    /// Once finished: the failure that ended the upload; nothing after success or a cancel.
    std::optional<zvapiusb::ZvError> error() const;

    /// The session's record on the cloud: the answer's first complete record, else its first
    /// incomplete one, else nothing (none, or only deleted ones). handler runs on a worker of
    /// the cloud client's pool.
    void findRecord(RecordHandler handler);
    /// The filter of findRecord: exact device, exact start and exact user.
    static ZVRecordFilter findRecordFilter(const ZVSession &session);
    /// A user id as the cloud writes it: unsigned decimal (an id read as a negative 32-bit
    /// number is the unsigned 32-bit one).
    static QString userIdText(qint64 userId);
    /// The stretches of a data file of that size, in order.
    static std::vector<ZVFileRange> partsOf(const QString &dataFile, qint64 size);
    /// Deletes the regular files named "part_<n>_<first>_<last>.dat" in a folder; how many.
    static int removePartFiles(const QString &folder);

private:
    ZVSessionSyncher(const std::shared_ptr<ZVServiceProtocol> &service, std::shared_ptr<ZVSession> session,
                     std::shared_ptr<ZVSessionRepositoryProtocol> repo);

    enum class End { Synced, Failed, Cancelled };

    // Steps, each on the thread named.
    void run();                                                                        // main
    void checkData();                                                                  // worker
    void dataChecked(const QString &dataFile, const zvapiusb::ZvResult<bool> &whole);  // worker
    void onRecord(const zvapiusb::ZvResult<std::optional<ZVRecord>> &found);           // main
    void createRecord();                                                               // main
    void startSyncing(const ZVRecord &record);                                         // worker
    void sendPart(size_t index);                                                       // worker
    void onPartSent(size_t index, const zvapiusb::ZvResult<ZVUploadResult> &sent);     // worker
    void onProgress(size_t index, int64_t bytesSent);                                  // worker
    void succeed();                                                                    // worker
    void end(End how, std::optional<zvapiusb::ZvError> error = std::nullopt);          // any: finishes on main
    void finishOnMain(End how, std::optional<zvapiusb::ZvError> error);                // main
    void setStatus(ZVSessionSyncStatus status, double percentage);                     // main
    template <class Fn>
    void onMain(Fn &&fn);
    template <class Fn>
    void onWorker(Fn &&fn);
    template <class Fn>
    void guarded(const char *step, Fn &&fn);
    zvapiusb::ZvError unexpected(const QString &what) const;
    zvapiusb::ZvError notStored(const QString &dataFile) const;
    /// The data file's path; without one, the upload ends failed with the store's error.
    std::optional<QString> dataFileOrEnd();
    QString serial() const;

    std::weak_ptr<ZVServiceProtocol> service_;
    const std::shared_ptr<ZVSession> session_;
    const std::shared_ptr<ZVSessionRepositoryProtocol> repo_;

    std::atomic<bool> started_{false};
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> waitingForSettling_{false};
    ZVDataFileSettling settling_;  ///< set before start
    bool ended_ = false;           // main thread
    Finished finishedHandler_;
    std::chrono::steady_clock::time_point startSyncDate_;

    // The upload, touched by one step at a time.
    ZVRecord recordUploading_;
    std::vector<ZVFileRange> parts_;
    qint64 sessionDataFileSize_ = 0;
    qint64 bytesOfFinishedParts_ = 0;
    int lastPercent_ = -1;

    mutable std::mutex mutex_;  // guards task_ and error_
    std::shared_ptr<ZVNetworkTask> task_;
    std::optional<zvapiusb::ZvError> error_;
};

}  // namespace zvservices
