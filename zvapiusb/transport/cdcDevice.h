#pragma once
// One module's CDC function (a serial port plus the USB identity found by discovery), and the
// manager that turns normal-mode appearances into opened cdcDevice objects.
//
// Threads: the delegate of a cdcDevice as stated at cdcDeviceProtocol; the subscribers of a
// cdcDeviceManager on the thread that delivers the discovery events (the main thread).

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
    /// Opens the module's node at 115200 baud; nullptr when it cannot be opened.
    static std::shared_ptr<cdcDevice> cdcDeviceWithModule(const DiscoveredModule &module,
                                                          SerialConnect::Options options = {});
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
    /// Options of the ports it opens (attempts, pauses, write time-out).
    void setPortOptions(SerialConnect::Options options);

    /// A normal-mode appearance: opens a cdcDevice, lists it and tells the subscribers.
    void moduleAppeared(const DiscoveredModule &module);
    /// The appearance has gone: unlists its device, tells the subscribers, then the device.
    void moduleDisappeared(const DiscoveredModule &module);

    /// Closes every device and forgets them.
    void terminate();
    std::vector<std::shared_ptr<cdcDevice>> cdcDevices() const;
    int vendorID() const { return vendorID_; }
    int productID() const { return productID_; }

private:
    cdcDeviceManager() = default;
    mutable std::mutex mutex_;
    std::vector<cdcDeviceManagerProtocol *> delegates_;
    std::vector<std::shared_ptr<cdcDevice>> devices_;
    SerialConnect::Options portOptions_;
    int vendorID_ = 0;
    int productID_ = 0;
    bool configured_ = false;
};

}  // namespace zvapiusb
