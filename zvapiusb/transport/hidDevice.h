// One module in the TI USB boot loader, seen as a HID device: its identity, and output-report writes
// with an optional wait for the answer report. Input reports are read by a thread of the object's
// own and kept, oldest first, until the next write. A device made with an opener opens its node
// on that thread first (a node busy for a moment is tried again there), so whoever makes it never
// waits for the node; it is listed meanwhile, and opened() once the open has succeeded.
#pragma once

// Threads: HidDeviceDidDisconnect is called on the thread that calls disconnected(): the discovery
// thread, through hidDeviceManager::moduleDisappeared(). The node's open, and its failure's log
// line, on the device's own thread.

#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/transport/HidTransport.h"
#include "zvapiusb/transport/NodeOpen.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvapiusb {

class hidDevice;

// The delegate of a hidDevice.
class ZVAPIUSB_EXPORT HidDeviceProtocol {
public:
    virtual ~HidDeviceProtocol() = default;
    virtual void HidDeviceDidDisconnect(hidDevice *device) = 0;
};

// What discovery knows of a HID device.
struct ZVAPIUSB_EXPORT HidIdentity {
    std::uint32_t locationID = 0;
    std::uint16_t vendorID = 0;
    std::uint16_t productID = 0;
    std::string serial;
    std::string deviceName;        // USB product text
    std::string manufacturerName;  // USB manufacturer text
    std::string devnode;           // /dev/hidrawN or the emulation socket
};

class ZVAPIUSB_EXPORT hidDevice {
public:
    // Opens the node: the transport, or nullptr with errno telling why (0: no reason known).
    using Opener = std::function<std::unique_ptr<HidTransport>()>;

    // Takes the opened transport (nullptr when opening failed: the device is listed, not opened).
    hidDevice(std::unique_ptr<HidTransport> transport, HidIdentity identity);
    // Opens the node with `open` on the device's own thread, tried again as `retry` says while the
    // failure may clear; a node that cannot be opened is logged with its path and the reason.
    hidDevice(Opener open, HidIdentity identity, NodeOpenRetry retry);
    ~hidDevice();
    hidDevice(const hidDevice &) = delete;
    hidDevice &operator=(const hidDevice &) = delete;

    static std::shared_ptr<hidDevice> hidDeviceWithHandle(std::unique_ptr<HidTransport> transport,
                                                          HidIdentity identity);

    bool opened() const;
    // The node's open is still under way (a device made with an opener).
    bool opening() const;
    // The node was opened (it may have closed since).
    bool nodeOpened() const;
    // Why the node could not be opened: an errno value (0: it opened, is opening, or no reason is known).
    int openError() const;
    std::uint64_t lengthFeatureBuffer() const;
    std::uint64_t lengthInputBuffer() const;
    std::uint64_t lengthOutputBuffer() const;

    std::uint32_t locationID() const { return identity_.locationID; }
    std::uint16_t vendorID() const { return identity_.vendorID; }
    std::uint16_t productID() const { return identity_.productID; }
    const std::string &serial() const { return identity_.serial; }
    const std::string &deviceName() const { return identity_.deviceName; }
    const std::string &manufacturerName() const { return identity_.manufacturerName; }
    const HidIdentity &identity() const { return identity_; }

    // Most data bytes one output report carries after its id and length bytes (also at most 255).
    std::size_t maxReportData() const;

    // Sends [reportId, data length, data...] padded to the output report size. Data longer than a
    // report carries is refused. A failed send gives false. With response == nullptr nothing more is
    // awaited; otherwise the newest input report received after the send is moved into *response,
    // waiting at most the reply time-out for one; none in time gives false and leaves *response as it was.
    bool usbWriteReport(std::uint8_t reportId, const std::vector<std::uint8_t> &data,
                        std::vector<std::uint8_t> *response);

    // How long usbWriteReport waits for an answer report (5 s unless set).
    void setReplyTimeout(std::chrono::milliseconds timeout);

    // Tells the delegate that the device has gone.
    void disconnected();

    // Stops reading and closes the transport; opened() becomes false.
    void close();

    void setDelegate(std::weak_ptr<HidDeviceProtocol> delegate);
    std::shared_ptr<HidDeviceProtocol> delegate() const;

    // The input reports received since the last write, oldest first (a copy).
    std::vector<std::vector<std::uint8_t>> responseArray() const;

private:
    // Takes an opened transport: the reader thread reads from it (false when it has no reports).
    bool take(std::unique_ptr<HidTransport> transport);
    // On the device's own thread: opens the node; true when it is open.
    bool openNode(const Opener &open, NodeOpenRetry retry);
    void readerLoop();

    const HidIdentity identity_;
    HidReportSizes sizes_;                     // under mutex_ (set once the node is open)
    std::unique_ptr<HidTransport> transport_;  // set before opened_; read once opened_ was seen
    int stopFd_ = -1;
    std::thread reader_;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::vector<std::uint8_t>> responses_;
    bool opened_ = false;
    bool opening_ = false;
    bool nodeOpened_ = false;
    int openError_ = 0;
    bool gone_ = false;
    std::chrono::milliseconds replyTimeout_{5000};
    std::weak_ptr<HidDeviceProtocol> delegate_;
    std::mutex writeMutex_;
};

}  // namespace zvapiusb
