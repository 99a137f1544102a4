#pragma once
// One module in normal mode, reached through its CDC serial port.
//
// Every command becomes a ZorvalinUSBQuery that waits in the device's queue, is sent alone by the
// device's worker thread and is answered through the caller's callback with a status (0 or a
// negative ZorvalinErrorCode) and, for reads, a result. The caller never blocks.
//
// Threads:
//  - One worker thread per device runs the queries one at a time and writes each packet itself
//    (under the port's mutex). It also reads the reply itself: for as long as queries follow one
//    another it holds the port's reading (the port's reader thread leaves the line alone), and
//    after each packet it waits in poll on the line, the port's stop event and its own eventfd
//    (cancellation, closing) until the query's deadline, framing and matching what arrives under
//    the device lock. A reply thus wakes one thread, the one that goes on with the answer (and
//    asks the next page from it); it never spins. Answers are called on the worker thread,
//    except the session list (getSDRecordedSessionListWithTime), which is posted to the Qt main
//    thread when a QCoreApplication exists (without one it is called on the worker too).
//  - When no query follows at once, the worker hands reading back and the port's reader thread
//    frames and matches what the module sends unasked, and reports a hang-up. Where the worker
//    cannot hold reading (a transport that cannot hand it over, or a line that hung up during the
//    wait) the reader thread matches the reply instead, and the worker sleeps on a condition
//    variable with a predicate and a deadline; the answer is recorded under the lock that
//    predicate is checked under, so no wake-up is lost and a reply matched before the worker
//    waits is delivered at once.
//  - A reply answers only the query whose packet is on the wire and that is still unanswered.
//    Replies framed while no query waits (a chatty or noisy module) are dropped as they are framed,
//    counted (unsolicitedReplyCount) and logged one line per burst; what has arrived when a
//    packet is about to be written (what the decoder holds, and what waits on the line while the
//    worker holds reading) is dropped the same way. The line is read before a packet only when
//    something can wait there: after the reader thread had it, or unless the last exchange took
//    its own reply and nothing else; after such a clean exchange, what a module starts sending
//    unasked is read with the next reply, and before each packet from then on. Decoder warnings
//    and mismatching replies are logged at a limited rate.
//  - A late reply can still be on the wire when the next query is written: dropping what arrived
//    before the write cannot catch it. The module answers in order, one reply per packet it
//    received, so the device keeps, oldest first, the kinds of the packets that went out and
//    whose reply has not come (a query that timed out, or was cancelled after its packet went
//    out). A framed reply belongs to the oldest of these that it can answer (of its kind; an
//    error reply, of its direction) or, when none can, to the query in flight. Either way every
//    older packet has been answered or was never received: the module would have answered it
//    first. So a reply ends the wait for everything sent before the packet it is given to, and
//    the query in flight takes a reply only when no older packet of its kind (its direction, for
//    an error reply) waits for one. A packet the module never received thus waits only until the
//    module answers any later packet. Only the newest kUnansweredKept unanswered packets are
//    waited for (a reply that late is not expected any more).
//  - While packets are unanswered, the next query is preceded by a resynchronisation: a query
//    of a harmless kind with none of its packets unanswered (or, when every such kind has one,
//    the kind whose oldest unanswered packet is the newest), so that its answer settles the line
//    at once. When the module was heard during it but a packet of the query's kind still waits,
//    another one follows (kResyncAttempts in all). Should the module stay silent while a packet
//    of the query's kind waits, the query is failed with -4099 without being sent; once the
//    module answers again, the resynchronisation settles the line and every kind is sent again.
//    A cancel that lands while the query waits to be written (during the resynchronisation too)
//    ends it with -4097, unsent.
//  - When a packet is written, a partial reply the decoder holds is dropped, unless a late reply
//    may still be on its way: then it is kept, so that the late reply is framed whole and dropped
//    as the late reply it is (cut, its tail could be framed as another reply).
//  - An error reply gives the module's code negated (-256 .. -323); a code outside the module's
//    range gives ZorvalinErrorUnknownModuleCode, never one of the library's own statuses.
//  - When the port closes, the query in flight ends with -4098 and every query still queued is
//    answered with -4098 too: a caller whose command was accepted always gets exactly one answer.
//
// Callback convention: every command takes the ZorvalinCallback of its result type and is answered
// with (device, ZorvalinResult<T>): the status, and the value only when the status is 0 and the
// command reads something. There is no userinfo: a lambda captures what it needs.

#include "zvapiusb/device/ZorvalinResult.h"
#include "zvapiusb/device/ZorvalinUSBDevice.h"
#include "zvapiusb/protocol/ZorvalinRecords.h"
#include "zvapiusb/protocol/ZorvalinSDSessionInformation.h"
#include "zvapiusb/protocol/ZorvalinTime.h"
#include "zvapiusb/protocol/ZorvalinUSBDecoder.h"
#include "zvapiusb/protocol/ZorvalinUSBQuery.h"
#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/transport/ZvLog.h"
#include "zvapiusb/transport/cdcDevice.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class ZorvalinPartitionInformation;

namespace zvapiusb {

struct ZVAPIUSB_EXPORT ZorvalinCDCDeviceOptions {
    /// How long a query with the given table time-out (seconds) really waits. Default: as given.
    /// Tests shorten it; the query keeps the table value in its `timeout`.
    std::function<std::chrono::microseconds(double tableSeconds)> timeoutPolicy;
    /// Called on the worker when a query starts, before its packet is written (tests).
    std::function<void(const ZorvalinUSBQuery &)> queryObserver;
    /// Called once on the worker when the identity chain has ended: the identity, or nothing
    /// when the Info query failed. Set before the chain starts, so it cannot be missed.
    std::function<void(const std::shared_ptr<ZorvalinCDCDevice> &, const std::optional<ZorvalinInformations> &)>
        identityObserver;
    /// Queue the three identity queries at creation (default yes).
    bool readIdentity = true;
};

class ZVAPIUSB_EXPORT ZorvalinCDCDevice final : public ZorvalinUSBDevice,
                                                public cdcDeviceProtocol,
                                                public std::enable_shared_from_this<ZorvalinCDCDevice> {
public:
    using Options = ZorvalinCDCDeviceOptions;

    /// The device object of an opened port: opens the port to itself and queues the identity
    /// queries. A null port is a programming error (std::invalid_argument).
    static std::shared_ptr<ZorvalinCDCDevice> ZorvalinCDCDeviceWithCDCDevice(std::shared_ptr<cdcDevice> port,
                                                                             Options options = {});
    ~ZorvalinCDCDevice() override;
    ZorvalinCDCDevice(const ZorvalinCDCDevice &) = delete;
    ZorvalinCDCDevice &operator=(const ZorvalinCDCDevice &) = delete;

    /// Closes the port and drops it (queued and running queries end with -4098).
    void terminate();
    /// Waits until the worker has answered everything and ended after the port closed (true),
    /// or until the timeout (false). On this device's own worker (from one of its callbacks) it
    /// returns false at once: the worker cannot end while it waits.
    bool waitUntilClosed(std::chrono::milliseconds timeout);
    /// True on this device's worker thread (in one of its callbacks).
    bool isOwnWorkerThread() const;
    /// Sets the cancelled mark and wakes the worker: the query being executed ends with -4097 (one
    /// whose packet is not written yet, during the resynchronisation before it too, is not sent).
    bool cancelQuery();

    int32_t locationID() const override;
    std::string deviceName() const override;
    std::string manufacturerName() const override;
    std::string serial() const override;
    uint16_t vendorID() const override;
    uint16_t productID() const override;
    bool connected() const override;
    std::string portPath() const;
    /// The identity, once the identity chain has read it.
    std::optional<ZorvalinInformations> deviceInformations() const;
    /// Replies dropped so far because no query waited for them.
    uint64_t unsolicitedReplyCount() const;

    // --- commands: false (and nothing queued) when the port is not open ---------------------------
    // Each answers exactly once, on the device's worker thread (the session list: on the main
    // thread), with ZorvalinResult<T> of the type in its callback: the value is set only when
    // the status is 0. A missing callback runs the query and answers no one.
    bool getRTCAndNotify(ZorvalinCallback<ZorvalinTime> cb);
    bool setRTC(ZorvalinTime date, ZorvalinCallback<void> cb);
    /// The reply read as a little-endian signed number (its first 8 bytes at most).
    bool getDefaultUserAndNotify(ZorvalinCallback<int64_t> cb);
    bool setDefaultUser(uint32_t user, ZorvalinCallback<void> cb);
    bool getBatteryInformationsAndNotify(ZorvalinCallback<ZorvalinBatteryInformations> cb);
    bool getBatteryValueAndNotify(ZorvalinCallback<uint64_t> cb);
    bool getCoreTemperatureAndNotify(ZorvalinCallback<uint64_t> cb);
    bool getCoreTemperatureValueAndNotify(ZorvalinCallback<uint64_t> cb);
    bool getBluetoothInformation(ZorvalinCallback<ZorvalinBluetoothInformation> cb);
    bool getCoreDeviceInformation(ZorvalinCallback<ZorvalinCoreDeviceInformation> cb);
    bool getCoreDeviceStatus(ZorvalinCallback<ZorvalinCoreDeviceStatus> cb);
    bool identifyAndNotify(ZorvalinCallback<void> cb);
    /// Waits up to 60 s.
    bool performDiagnosticAndNotify(ZorvalinCallback<ZorvalinDiagnostic> cb);
    /// Waits up to 20 s.
    bool eraseSDCardAndNotify(ZorvalinCallback<void> cb);
    bool resetToFactoryDefaultAndNotify(ZorvalinCallback<void> cb);
    bool restartAndNotify(ZorvalinCallback<void> cb);
    bool enterBSLAndNotify(ZorvalinCallback<void> cb);
    /// The module leaves without a reply: always -4099 or -4098.
    bool enterZVBSLAndNotify(ZorvalinCallback<void> cb);
    /// The descriptor of the running firmware (no value when the reply lacks the descriptor mark).
    bool getFWPartitionInfoAndNotify(ZorvalinCallback<std::shared_ptr<ZorvalinPartitionInformation>> cb);
    bool getFlaggedPartitionAndNotify(ZorvalinCallback<uint64_t> cb);
    bool startRecorderAndNotify(ZorvalinCallback<void> cb);
    bool stopRecorderAndNotify(ZorvalinCallback<void> cb);
    bool getChargerStatusAndNotify(ZorvalinCallback<bool> cb);
    bool setChargerStatus(char status, ZorvalinCallback<void> cb);
    bool openPartition(uint8_t partition, ZorvalinCallback<void> cb);
    bool closePartitionAndNotify(ZorvalinCallback<void> cb);
    bool getPartitionAndNotify(ZorvalinCallback<uint64_t> cb);
    bool getPartitionSizeAndNotify(ZorvalinCallback<uint64_t> cb);
    bool tellPartitionAndNotify(ZorvalinCallback<uint64_t> cb);
    bool seekPartition(uint32_t page, ZorvalinCallback<void> cb);
    /// One 512-byte partition page.
    bool readPartitionAndNotify(ZorvalinCallback<std::vector<uint8_t>> cb);
    bool erasePartitionAndNotify(ZorvalinCallback<void> cb);
    /// false unless exactly 32 bytes.
    bool writePartition(const std::vector<uint8_t> &bytes, ZorvalinCallback<void> cb);
    /// One 512-byte SD page (the page number's low 32 bits go on the wire).
    bool getSDCardPage(uint64_t page, ZorvalinCallback<std::vector<uint8_t>> cb);
    bool getSDCardPageChkSum(uint64_t page, ZorvalinCallback<uint64_t> cb);
    bool findRecordWithTime(ZorvalinTime date, ZorvalinCallback<ZorvalinSDRange> cb);
    bool listRecordAndNotify(ZorvalinCallback<ZorvalinSDRange> cb);
    bool getSDCardRangeWithTime(ZorvalinTime from, ZorvalinTime to, ZorvalinCallback<ZorvalinSDRange> cb);
    /// The session-list walk: the sessions newest first, answered on the main thread (see the top
    /// of this file). Each walk has its own state, so walks never disturb each other.
    bool getSDRecordedSessionListWithTime(ZorvalinTime from, ZorvalinTime to,
                                          ZorvalinCallback<std::vector<ZorvalinSDSessionInformation>> cb);

    /// Queues a prepared query, answered with its status only (on the worker thread).
    bool _queueQuery(std::shared_ptr<ZorvalinUSBQuery> query, ZorvalinCallback<void> cb);
    /// The first min(length, 8) bytes as a little-endian signed number.
    static int64_t _numberWithData(const std::vector<uint8_t> &bytes);
    /// Hands the result to the callback on the main thread later (directly, on this thread, when
    /// there is no QCoreApplication or this is the main thread). Nothing when cb is empty.
    template <class T>
    void _notifyCaller(const ZorvalinCallback<T> &cb, ZorvalinResult<T> result) {
        if (cb)
            postToMainThread([self = shared_from_this(), cb, result = std::move(result)] { cb(self, result); });
    }

    // cdcDeviceProtocol
    void cdcDeviceDidReceivedData(cdcDevice &device, const uint8_t *bytes, std::size_t length) override;
    void cdcDeviceDidDisconnect(cdcDevice &device) override;

private:
    explicit ZorvalinCDCDevice(std::shared_ptr<cdcDevice> port, Options options);
    /// Answers one query: (device, status as the caller sees it, the answered query).
    using Responder =
        std::function<void(const std::shared_ptr<ZorvalinCDCDevice> &, int64_t, const ZorvalinUSBQuery &)>;
    struct QueuedQuery {
        std::shared_ptr<ZorvalinUSBQuery> query;
        Responder respond;
    };
    /// Reads a GET reply's payload as T (nothing when it cannot be read).
    template <class T>
    using Reader = std::optional<T> (*)(const ZorvalinUSBQuery &);

    bool enqueue(int32_t direction, int32_t type, std::vector<uint8_t> parameters, Responder respond);
    template <class T>
    bool get(int32_t type, std::vector<uint8_t> parameters, Reader<T> read, ZorvalinCallback<T> cb);
    bool statusOnly(int32_t direction, int32_t type, std::vector<uint8_t> parameters, ZorvalinCallback<void> cb);
    static Responder statusResponder(ZorvalinCallback<void> cb);
    void postToMainThread(std::function<void()> call);
    void _openPort();
    void _closePort();
    void _getZorvalinInformations();
    void workerLoop();
    /// A kind of query: direction and type.
    struct QueryKind {
        int32_t direction;
        int32_t type;
        friend bool operator==(const QueryKind &, const QueryKind &) = default;
    };
    /// How long dropped replies are counted before the count is logged.
    static constexpr std::chrono::seconds kBurstReport{1};

    /// How one packet exchange went, besides the query's status.
    struct Exchange {
        bool sent = false;     ///< the packet went out (perhaps in part)
        bool replied = false;  ///< the query's own reply (or error reply) was taken, even if cancelled after
    };
    /// Unanswered packets waited for at the most; older ones are given up.
    static constexpr std::size_t kUnansweredKept = 4096;
    /// Resynchronisations before one query at the most, while the module is heard.
    static constexpr int kResyncAttempts = 3;

    void executeQuery(QueuedQuery &entry);
    Exchange transact(ZorvalinUSBQuery &query, bool sync);
    /// Sends a resynchronisation; true when the module was heard meanwhile.
    bool resynchronise();
    /// Position of the oldest unanswered packet of the kind, or -1 (under the device lock).
    std::ptrdiff_t oldestUnansweredLocked(QueryKind kind) const;
    /// Gives a framed reply to the oldest unanswered packet it can answer, and ends the wait for
    /// every packet before it (under the device lock): false when none can take it.
    bool settleLocked(QueryKind kind);
    /// Keeps the query's packet as unanswered when its reply may still come.
    void noteUnanswered(const ZorvalinUSBQuery &query, const Exchange &exchange);
    void noteUnsolicited();
    void reportDropped(bool now);
    void _respondQuery(QueuedQuery &entry, int64_t forcedStatus = 1);
    /// Matches the framed replies (under the device lock); true when the query in flight was answered.
    bool matchReplies();
    /// Frames and matches received bytes (under the device lock); as matchReplies().
    bool receivedLocked(const uint8_t *bytes, std::size_t length);
    /// Worker: reads what has arrived while it holds reading, without waiting.
    void takeWaitingBytes();
    /// Worker: hands reading back to the port's reader thread.
    void releaseReading();
    /// Wakes the worker wherever it waits (under the device lock).
    void wakeWorker();
    std::chrono::microseconds waitFor(double tableSeconds) const;

    const Options options_;
    std::shared_ptr<cdcDevice> zorvalinPort_;  // identity stays readable after closing

    mutable std::mutex lock_;  // the device lock
    std::condition_variable cv_;
    const int wakeFd_;             // eventfd: cancellation or closing, for a worker waiting in poll
    bool holdingReading_ = false;  // worker only: it reads the port in place of the reader thread
    // Worker only: the last exchange took its own reply and nothing else (no other reply, no
    // garbage, no partial reply, no late reply pending). Then nothing can wait on the line before
    // the next packet but what a module sends unasked, which the next reply's read takes in.
    bool lineQuiet_ = false;
    std::array<uint8_t, 4096> readBuffer_{};  // worker only
    bool portOpened_ = false;
    bool cancelled_ = false;
    bool workerStarted_ = false;
    bool workerEnded_ = false;
    ZorvalinUSBQuery *query_ = nullptr;  // the query whose packet is on the wire, owned by the worker
    bool syncing_ = false;               // query_ is a resynchronisation
    std::deque<QueryKind> unanswered_;   // packets sent whose reply may still come, oldest first
    uint64_t unsolicitedReplies_ = 0;
    uint64_t repliesFramed_ = 0;  // every reply framed so far
    uint64_t burstReplies_ = 0, burstBytes_ = 0;
    std::chrono::steady_clock::time_point burstStart_;
    ZvLogLimiter decoderLog_, moduleLog_;
    std::deque<QueuedQuery> queue_;
    ZorvalinUSBDecoder decoder_;
    std::optional<ZorvalinInformations> deviceInformations_;
    std::optional<ZorvalinInformations> tempInfo_;
    std::mutex joinMutex_;  // guards joining worker_ (waitUntilClosed may be called from several threads)
    std::thread worker_;
};

}  // namespace zvapiusb
