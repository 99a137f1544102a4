#pragma once
// Finding modules: one interface, three sources.
//  - UdevModuleDiscovery: libudev enumeration at start, then a monitor whose fd sits on a
//    QSocketNotifier of the thread that called start() (the main thread). Normal mode is a "tty"
//    node whose USB device is 0x2047:0x0836; boot-loader mode is a "hidraw" node whose USB device
//    is 0x2047:0x0200.
//  - EmulatedModuleDiscovery: the modules listed in the file named by ZV_EMULATED_MODULES
//    (see its class comment); the file is watched, so editing it plugs and unplugs modules.
//  - Tests provide their own source (tests/support) that plugs and unplugs emulated modules.
// Every source reports appearances and disappearances of both modes on the thread that called
// start(); start() itself reports the modules already present before it returns. The handlers
// must not wait on that thread (the main thread): whoever opens a module's node does it elsewhere.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zvapiusb {

enum class ModuleMode {
    Normal,      ///< the CDC serial port of the packet protocol
    BootLoader,  ///< the TI USB boot loader (HID)
};

enum class ModuleNode {
    SerialPort,  ///< a tty (or pty) node path
    HidRaw,      ///< a /dev/hidraw node path
    HidSocket,   ///< a unix socket path standing in for a HID device (emulation)
};

/// USB ids of the module.
constexpr uint16_t kZorvalinVendorID = 0x2047;
constexpr uint16_t kZorvalinNormalProductID = 0x0836;
constexpr uint16_t kZorvalinBootLoaderProductID = 0x0200;

/// One appearance of a module.
struct ZVAPIUSB_EXPORT DiscoveredModule {
    ModuleMode mode = ModuleMode::Normal;
    ModuleNode node = ModuleNode::SerialPort;
    std::string key;          ///< stable identity of this appearance (sysfs path or emulation entry)
    std::string nodePath;     ///< what to open: /dev/ttyACM0, /dev/hidraw3, a pty or socket path
    uint32_t locationID = 0;  ///< see UsbLocation.h
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    std::string deviceName;        ///< USB product string
    std::string manufacturerName;  ///< USB manufacturer string
    std::string serial;            ///< USB serial number string
};

class ZVAPIUSB_EXPORT ModuleDiscovery {
public:
    using Handler = std::function<void(const DiscoveredModule &)>;
    virtual ~ModuleDiscovery() = default;
    /// Reports the modules present through `appeared` before returning, then keeps watching and
    /// reports later changes on the calling thread's event loop. A second start() restarts.
    virtual void start(Handler appeared, Handler disappeared) = 0;
    /// Stops watching; no handler is called after it returns.
    virtual void stop() = 0;
    /// The appearances currently tracked.
    virtual std::vector<DiscoveredModule> modules() const = 0;
    /// A short name for logs ("udev", "emulated", ...).
    virtual std::string name() const = 0;
};

/// The program's source: EmulatedModuleDiscovery when ZV_EMULATED_MODULES is set (logged),
/// UdevModuleDiscovery otherwise.
ZVAPIUSB_EXPORT std::unique_ptr<ModuleDiscovery> makeModuleDiscovery();

/// One rule of the udev source: a node of `subsystem` whose USB device has these ids.
struct ZVAPIUSB_EXPORT UdevMatch {
    const char *subsystem;
    uint16_t vendorID;
    uint16_t productID;
    ModuleMode mode;
    ModuleNode node;
};

class ZVAPIUSB_EXPORT UdevModuleDiscovery final : public ModuleDiscovery {
public:
    /// The module's two appearances (tty 2047:0836, hidraw 2047:0200).
    static std::vector<UdevMatch> defaultMatches();
    explicit UdevModuleDiscovery(std::vector<UdevMatch> matches = defaultMatches());
    ~UdevModuleDiscovery() override;
    void start(Handler appeared, Handler disappeared) override;
    void stop() override;
    std::vector<DiscoveredModule> modules() const override;
    std::string name() const override { return "udev"; }

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

/// Modules listed in a text file, one a line: "<mode> <path> <location id>", where mode is
/// "normal" (path: a serial/pty node) or "bootloader" (path: a unix socket standing in for the
/// HID device), and the location id is a number (0x prefix for hexadecimal). Blank lines and
/// lines starting with '#' are ignored; malformed lines are logged and skipped.
class ZVAPIUSB_EXPORT EmulatedModuleDiscovery final : public ModuleDiscovery {
public:
    explicit EmulatedModuleDiscovery(std::string listPath);
    ~EmulatedModuleDiscovery() override;
    void start(Handler appeared, Handler disappeared) override;
    void stop() override;
    std::vector<DiscoveredModule> modules() const override;
    std::string name() const override { return "emulated"; }
    /// Reads the list again and reports the differences (also run when the file changes).
    void rescan();
    /// Parses a list text (exposed for tests).
    static std::vector<DiscoveredModule> parseList(const std::string &text);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace zvapiusb
