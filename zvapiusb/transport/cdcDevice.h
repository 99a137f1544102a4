#pragma once
// One module's CDC function (a serial port plus the USB identity found by discovery), and the
// manager that turns normal-mode appearances into opened cdcDevice objects.
//
// Threads: the delegate of a cdcDevice as stated at cdcDeviceProtocol. A cdcDeviceManager is fed
// discovery events on one thread (the main thread); it opens each appearance's node on a thread of
// its own, so the discovery's thread never waits for a node. Its subscribers are told of a
// connection on that opening thread and of a disconnection on the discovery's thread, never
// under the manager's lock; a device's disconnection is told only once its connection has been.

#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/transport/ModuleDiscovery.h"
#include "zvapiusb/transport/SerialConnect.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zvapiusb {

class cdcDevice;

/// Receiver of a cdcDevice's events (the device object of the module).
class ZVAPIUSB_EXPORT cdcDeviceProtocol {
public:
    virtual ~cdcDeviceProtocol() = default;
    /// Received bytes, on the port's reader thread (bytes read by a holder of reading are not
    /// passed here).
    virtual void cdcDeviceDidReceivedData(cdcDevice &device, const uint8_t *bytes, std::size_t length) = 0;
    /// The module is gone: on the thread that saw it (the main thread for a removal, the reader
    /// thread when the line hung up). Called at most once per cdcDevice.
    virtual void cdcDeviceDidDisconnect(cdcDevice &device) { (void)device; }
};

class ZVAPIUSB_EXPORT cdcDevice final : public SerialConnectProtocol, public std::enable_shared_from_this<cdcDevice> {
public:
    /// Opens the module's node at 115200 baud, trying a node that is busy for a moment again
    /// (SerialConnect::activate: not on the main thread); nullptr when it cannot be opened, with
    /// the reason (an errno value, 0 when unknown) in *openError when given.
    static std::shared_ptr<cdcDevice>
    cdcDeviceWithModule(const DiscoveredModule &module, SerialConnect::Options options = {}, int *openError = nullptr);
    /// Opens a given transport (tests, other byte streams); nullptr when it cannot be activated.
    static std::shared_ptr<cdcDevice> cdcDeviceWithTransport(std::shared_ptr<SerialTransport> port,
                                                             const DiscoveredModule &identity);
    ~cdcDevice() override;

    /// Closes the port and drops it.
    void terminate();
    /// The module has been removed: tells the delegate, then closes the port.
    void disconnected();
    /// With a new value: stores it, closes the port and opens it again.
    void setBaudrate(uint64_t baudrate);
    uint64_t baudrate() const;

    /// Writes one packet (SerialWriteStatus); SerialWritePortGone once closed.
    int sendSerialBytes(const uint8_t *bytes, std::size_t length);
    int sendData(const std::vector<uint8_t> &bytes) { return sendSerialBytes(bytes.data(), bytes.size()); }
    /// Reading by the calling thread in place of the port's reader thread (SerialTransport):
    /// while it is held, received bytes go to readHeldNow() and readHeldUntil() and not to the
    /// delegate.
    bool holdReading();
    void releaseReading();
    HeldRead readHeldNow(uint8_t *buffer, std::size_t capacity);
    HeldRead readHeldUntil(uint8_t *buffer, std::size_t capacity, int wakeFd,
                           std::chrono::steady_clock::time_point deadline);

    void setDelegate(std::weak_ptr<cdcDeviceProtocol> delegate);
    bool opened() const;

    uint32_t locationID() const { return identity_.locationID; }
    const std::string &deviceName() const { return identity_.deviceName; }
    const std::string &manufacturerName() const { return identity_.manufacturerName; }
    const std::string &serial() const { return identity_.serial; }
    uint16_t vendorID() const { return identity_.vendorID; }
    uint16_t productID() const { return identity_.productID; }
    /// The node path of the port.
    std::string portPath() const;
    /// The discovery entry this device was made for.
    const DiscoveredModule &module() const { return identity_; }
    /// "%s (0x%x) serial %s from %s (0x%x) at 0x%x".
    std::string description() const;

    // SerialConnectProtocol
    void SerialConnectDidReceivedData(SerialTransport &port, const uint8_t *bytes, std::size_t length) override;
    void SerialConnectDidHangUp(SerialTransport &port) override;

private:
    cdcDevice(std::shared_ptr<SerialTransport> port, DiscoveredModule identity);
    bool open();
    std::shared_ptr<cdcDeviceProtocol> delegate() const;
    std::shared_ptr<SerialTransport> port() const;
    void tellDisconnected();

    const DiscoveredModule identity_;
    mutable std::mutex mutex_;
    std::shared_ptr<SerialTransport> handle_;
    uint64_t baudrate_ = 115200;
    std::weak_ptr<cdcDeviceProtocol> delegate_;
    bool disconnectTold_ = false;
};

class cdcDeviceManager;

/// Subscriber of a cdcDeviceManager (the registry).
class ZVAPIUSB_EXPORT cdcDeviceManagerProtocol {
public:
    virtual ~cdcDeviceManagerProtocol() = default;
    virtual void cdcDeviceDidConnect(cdcDeviceManager &manager, const std::shared_ptr<cdcDevice> &device) = 0;
    virtual void cdcDeviceDidDisconnect(cdcDeviceManager &manager, const std::shared_ptr<cdcDevice> &device) = 0;
};

/// Keeps one opened cdcDevice per normal-mode appearance. Fed by the registry's discovery source
/// on the main thread.
class ZVAPIUSB_EXPORT cdcDeviceManager {
public:
    static std::unique_ptr<cdcDeviceManager> manager();
    ~cdcDeviceManager();

    void subscribe(cdcDeviceManagerProtocol *subscriber);
    void unsubscribe(cdcDeviceManagerProtocol *subscriber);
    /// Sets the ids that moduleAppeared() accepts.
    void configureVendor(int vendorID, int productID);
    /// Options of the ports it opens (attempts, pauses, write time-out, the open itself).
    void setPortOptions(SerialConnect::Options options);

    /// A normal-mode appearance: returns at once. Its node is opened on a thread of its own (a
    /// node busy for a moment is tried again there, within the port options' bounds); once open
    /// the device is listed and the subscribers are told, on that thread. A node that cannot be
    /// opened is logged with its path and the system's reason, and nothing is listed.
    void moduleAppeared(const DiscoveredModule &module);
    /// The appearance has gone. An open still under way is called off and its device is never
    /// listed; a listed device is unlisted, the subscribers are told, then the device.
    void moduleDisappeared(const DiscoveredModule &module);

    /// Closes every device, calls off the opens under way and forgets them. Returns once every
    /// opening thread has been joined (but the caller's own, when a subscriber calls this on one:
    /// a later terminate() or the destructor joins it, or the library's joiner when the manager is
    /// destroyed on it) and so has every thread stopped on itself so far (ThreadJoiner.h).
    void terminate();
    std::vector<std::shared_ptr<cdcDevice>> cdcDevices() const;
    int vendorID() const;
    int productID() const;

private:
    struct State;  // shared with the opening threads (one may outlive the manager that went on it)
    cdcDeviceManager();
    static void opened(const std::shared_ptr<State> &state, const DiscoveredModule &module, uint64_t ticket,
                       std::shared_ptr<cdcDevice> device, int openError);
    const std::shared_ptr<State> state_;
};

}  // namespace zvapiusb
