#pragma once
// One module in normal mode, reached through its CDC serial port.
//
// Every command becomes a ZorvalinUSBQuery that waits in the device's queue, is sent alone by the
// device's worker thread and is answered through the caller's callback with a status (0 or a
// negative ZorvalinErrorCode) and, for reads, a result. The caller never blocks.
//
// Threads:
//  - One worker thread per device runs the queries one at a time, writes each packet itself
//    (under the port's mutex) and waits with a predicate and a deadline for the reply, an error
//    reply, cancellation or the loss of the port. Answers are called on the worker thread, except
//    the session list (getSDRecordedSessionListWithTime), which is posted to the Qt main thread
//    when a QCoreApplication exists.
//  - The port's reader thread frames replies and matches them under the device lock; it signals
//    the worker under that lock, so no wake-up is lost and a reply matched before the worker
//    waits is delivered at once.
//  - Before each query's packet is written, whatever the decoder still holds (late replies of
//    earlier queries, partial bytes) is dropped and logged, so a late reply is never taken as the
//    answer to the next query.
//  - When the port closes, the query in flight ends with -4098 and every query still queued is
//    answered with -4098 too: a caller whose command was accepted always gets exactly one answer.
//
// Callback convention: (device, status, result, userinfo). `result` is empty unless status is 0
// and the command reads something; its type per command is listed with the command.

#include "zvapiusb/device/ZorvalinUSBDevice.h"
#include "zvapiusb/protocol/ZorvalinRecords.h"
#include "zvapiusb/protocol/ZorvalinSDSessionInformation.h"
#include "zvapiusb/protocol/ZorvalinTime.h"
#include "zvapiusb/protocol/ZorvalinUSBDecoder.h"
#include "zvapiusb/protocol/ZorvalinUSBQuery.h"
#include "zvapiusb/transport/cdcDevice.h"

#include <any>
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

namespace zvapiusb {

class ZorvalinCDCDevice;

/// The answer of a command: (device, status, result, userinfo).
using ZorvalinDeviceCallback = std::function<void(const std::shared_ptr<ZorvalinCDCDevice> &device, int64_t status,
                                                  const std::any &result, const std::any &userinfo)>;

struct ZorvalinCDCDeviceOptions {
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
    /// How long the worker watches for a reply before it sleeps on the condition (0: never).
    std::chrono::microseconds replySpin{100};
};

class ZorvalinCDCDevice final : public ZorvalinUSBDevice,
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
    /// or until the timeout (false). Not to be called from a device callback.
    bool waitUntilClosed(std::chrono::milliseconds timeout);
    /// Sets the cancelled mark and wakes the worker: the query in flight ends with -4097.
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

    // --- commands: false (and nothing queued) when the port is not open -------------------------
    bool getRTCAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});                 ///< ZorvalinTime
    bool setRTC(ZorvalinTime date, ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool getDefaultUserAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});         ///< int64_t
    bool setDefaultUser(uint32_t user, ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool getBatteryInformationsAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {}); ///< ZorvalinBatteryInformations
    bool getBatteryValueAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});        ///< uint64_t
    bool getCoreTemperatureAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});     ///< uint64_t
    bool getCoreTemperatureValueAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});///< uint64_t
    bool getBluetoothInformation(ZorvalinDeviceCallback cb, std::any userinfo = {});         ///< ZorvalinBluetoothInformation
    bool getCoreDeviceInformation(ZorvalinDeviceCallback cb, std::any userinfo = {});        ///< ZorvalinCoreDeviceInformation
    bool getCoreDeviceStatus(ZorvalinDeviceCallback cb, std::any userinfo = {});             ///< ZorvalinCoreDeviceStatus
    bool identifyAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool performDiagnosticAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});      ///< ZorvalinDiagnostic; 60 s
    bool eraseSDCardAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});            ///< 20 s
    bool resetToFactoryDefaultAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool restartAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool enterBSLAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool enterZVBSLAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});             ///< always -4099 or -4098
    /// std::shared_ptr<ZorvalinPartitionInformation> (nothing when the reply lacks the descriptor mark)
    bool getFWPartitionInfoAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool getFlaggedPartitionAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});    ///< uint64_t
    bool startRecorderAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool stopRecorderAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool getChargerStatusAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});       ///< bool
    bool setChargerStatus(char status, ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool openPartition(uint8_t partition, ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool closePartitionAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool getPartitionAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});           ///< uint64_t
    bool getPartitionSizeAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});       ///< uint64_t
    bool tellPartitionAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});          ///< uint64_t
    bool seekPartition(uint32_t page, ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool readPartitionAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});          ///< std::vector<uint8_t>
    bool erasePartitionAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});
    /// false unless exactly 32 bytes.
    bool writePartition(const std::vector<uint8_t> &bytes, ZorvalinDeviceCallback cb, std::any userinfo = {});
    bool getSDCardPage(uint64_t page, ZorvalinDeviceCallback cb, std::any userinfo = {});    ///< std::vector<uint8_t>
    bool getSDCardPageChkSum(uint64_t page, ZorvalinDeviceCallback cb, std::any userinfo = {}); ///< uint64_t
    bool findRecordWithTime(ZorvalinTime date, ZorvalinDeviceCallback cb, std::any userinfo = {});  ///< ZorvalinSDRange
    bool listRecordAndNotify(ZorvalinDeviceCallback cb, std::any userinfo = {});                  ///< ZorvalinSDRange
    bool getSDCardRangeWithTime(ZorvalinTime from, ZorvalinTime to, ZorvalinDeviceCallback cb,
                                std::any userinfo = {});                                        ///< ZorvalinSDRange
    /// The session-list walk: std::vector<ZorvalinSDSessionInformation>, newest first, answered on
    /// the main thread. Each walk has its own state, so walks never disturb each other.
    bool getSDRecordedSessionListWithTime(ZorvalinTime from, ZorvalinTime to, ZorvalinDeviceCallback cb,
                                          std::any userinfo = {});

    /// Queues a prepared query (its callback in `selector` as a ZorvalinDeviceCallback).
    bool _queueQuery(std::shared_ptr<ZorvalinUSBQuery> query);
    /// The result object of an answered query (empty for SETs, failures and types without one).
    static std::any _responseFromQuery(const ZorvalinUSBQuery &query);
    /// The first min(length, 8) bytes as a little-endian signed number.
    static int64_t _numberWithData(const std::vector<uint8_t> &bytes);
    /// Posts a callback to the main thread (directly called when there is no QCoreApplication).
    void _notifyCaller(const ZorvalinDeviceCallback &cb, int64_t status, std::any response, std::any userinfo);

    // cdcDeviceProtocol
    void cdcDeviceDidReceivedData(cdcDevice &device, const uint8_t *bytes, std::size_t length) override;
    void cdcDeviceDidDisconnect(cdcDevice &device) override;

private:
    explicit ZorvalinCDCDevice(std::shared_ptr<cdcDevice> port, Options options);
    bool command(int32_t direction, int32_t type, std::vector<uint8_t> parameters, ZorvalinDeviceCallback cb,
                 std::any userinfo);
    void _openPort();
    void _closePort();
    void _getZorvalinInformations();
    void workerLoop();
    void executeQuery(const std::shared_ptr<ZorvalinUSBQuery> &query);
    void _respondQuery(ZorvalinUSBQuery &query, int64_t forcedStatus = 1);
    void matchReplies();
    std::chrono::microseconds waitFor(double tableSeconds) const;

    const Options options_;
    std::shared_ptr<cdcDevice> zorvalinPort_;  // identity stays readable after closing

    mutable std::mutex lock_;  // the device lock
    std::condition_variable cv_;
    bool portOpened_ = false;
    bool cancelled_ = false;
    bool workerStarted_ = false;
    bool workerEnded_ = false;
    std::atomic<bool> wakeUp_{false};  // set with every signal of cv_ (watched while spinning)
    std::shared_ptr<ZorvalinUSBQuery> query_;
    std::deque<std::shared_ptr<ZorvalinUSBQuery>> queue_;
    ZorvalinUSBDecoder decoder_;
    std::optional<ZorvalinInformations> deviceInformations_;
    std::optional<ZorvalinInformations> tempInfo_;
    std::thread worker_;
};

} // namespace zvapiusb
