/*
 * Finds recorder modules and reports them as they appear and vanish, from one of two sources
 * chosen in makeModuleDiscovery. The udev source matches tty and hidraw nodes against vendor and
 * product id rules through their parent USB device. It enumerates what is present and then follows
 * the udev monitor through a QSocketNotifier. The emulation source reads a text list of modules,
 * re-reads it when a QFileSystemWatcher sees the file or its folder change, and reports the
 * differences. Both keep the current set under a mutex, keyed by a string, and call the appeared
 * and disappeared handlers outside that lock.
 */
#include "zvapiusb/transport/ModuleDiscovery.h"

#include "zvapiusb/transport/UsbLocation.h"
#include "zvapiusb/transport/ZvLog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <libudev.h>
#include <map>
#include <mutex>
#include <sstream>

namespace zvapiusb {

// ---------------------------------------------------------------------------------------------
// udev

namespace {

// Reads a sysfs attribute as hexadecimal, keeping the low 16 bits, so "1d6b" gives 0x1d6b. A
// missing attribute, or text with no leading hex digit, gives 0.
uint16_t hexAttribute(udev_device *device, const char *name) {
    const char *text = udev_device_get_sysattr_value(device, name);
    if (!text)
        return 0;
    unsigned value = 0;
    std::string_view view(text);
    std::from_chars(view.data(), view.data() + view.size(), value, 16);
    return uint16_t(value);
}

std::string textAttribute(udev_device *device, const char *name) {
    const char *text = udev_device_get_sysattr_value(device, name);
    return text ? std::string(text) : std::string();
}

}  // namespace

// Normal modules are found as tty nodes and bootloader modules as hidraw nodes, both under
// kZorvalinVendorID, each with its own product id.
std::vector<UdevMatch> UdevModuleDiscovery::defaultMatches() {
    return {
        {"tty", kZorvalinVendorID, kZorvalinNormalProductID, ModuleMode::Normal, ModuleNode::SerialPort},
        {"hidraw", kZorvalinVendorID, kZorvalinBootLoaderProductID, ModuleMode::BootLoader, ModuleNode::HidRaw},
    };
}

struct UdevModuleDiscovery::Impl {
    std::vector<UdevMatch> matches;
    udev *context = nullptr;
    udev_monitor *monitor = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    Handler appeared, disappeared;
    mutable std::mutex mutex;
    // Keyed by syspath, which is all removed() reads from the event to find the entry.
    std::map<std::string, DiscoveredModule> tracked;  // by syspath

    // The module this node stands for, when a rule matches.
    bool describe(udev_device *node, DiscoveredModule &out) const {
        const char *subsystem = udev_device_get_subsystem(node);
        const char *devnode = udev_device_get_devnode(node);
        const char *syspath = udev_device_get_syspath(node);
        if (!subsystem || !devnode || !syspath)
            return false;
        // The ids and strings come from the enclosing USB device, not from the tty or hidraw node
        // itself. A node with no USB ancestor never matches.
        udev_device *usb = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device");
        if (!usb)
            return false;
        uint16_t vid = hexAttribute(usb, "idVendor"), pid = hexAttribute(usb, "idProduct");
        // The first rule with this subsystem and these ids wins; later rules are not tried.
        for (const auto &m : matches) {
            if (std::string_view(subsystem) != m.subsystem || vid != m.vendorID || pid != m.productID)
                continue;
            out.mode = m.mode;
            out.node = m.node;
            out.key = syspath;
            out.nodePath = devnode;
            out.locationID = zorvalinUSBLocationIDOfUdevDevice(node);
            out.vendorID = vid;
            out.productID = pid;
            out.deviceName = textAttribute(usb, "product");
            out.manufacturerName = textAttribute(usb, "manufacturer");
            out.serial = textAttribute(usb, "serial");
            return true;
        }
        return false;
    }

    void added(udev_device *node) {
        DiscoveredModule module;
        if (!describe(node, module))
            return;
        {
            std::lock_guard lock(mutex);
            // A node already tracked fires no second appeared. This covers a node seen by both
            // enumeration and monitor, or one reported again by bind or change.
            if (tracked.count(module.key))
                return;
            tracked[module.key] = module;
        }
        // The handler runs after the lock is released, so it can call modules() without
        // deadlocking on the non-recursive mutex.
        zvLog("Module appeared: %s at 0x%x", module.nodePath.c_str(), module.locationID);
        if (appeared)
            appeared(module);
    }

    void removed(udev_device *node) {
        const char *syspath = udev_device_get_syspath(node);
        if (!syspath)
            return;
        DiscoveredModule module;
        {
            std::lock_guard lock(mutex);
            // Only tracked nodes are reported; a remove for any other node is ignored.
            auto it = tracked.find(syspath);
            if (it == tracked.end())
                return;
            module = it->second;
            tracked.erase(it);
        }
        zvLog("Module disappeared: %s at 0x%x", module.nodePath.c_str(), module.locationID);
        if (disappeared)
            disappeared(module);
    }

    void onMonitorReadable() {
        udev_device *device = udev_monitor_receive_device(monitor);
        if (!device)
            return;
        const char *action = udev_device_get_action(device);
        std::string_view act(action ? action : "");
        // bind and change also go through added(). Their duplicates drop out by key, and a change
        // on an untracked matching node can add that node late.
        if (act == "add" || act == "bind" || act == "change")
            added(device);
        else if (act == "remove")
            removed(device);
        udev_device_unref(device);
    }

    void enumerate() {
        udev_enumerate *en = udev_enumerate_new(context);
        if (!en)
            return;
        for (const auto &m : matches)
            udev_enumerate_add_match_subsystem(en, m.subsystem);
        udev_enumerate_scan_devices(en);
        udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
            udev_device *device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            if (!device)
                continue;
            added(device);
            udev_device_unref(device);
        }
        udev_enumerate_unref(en);
    }

    void close() {
        // The notifier goes first, so no readable signal can reach onMonitorReadable after the
        // monitor is freed.
        notifier.reset();
        if (monitor)
            udev_monitor_unref(monitor);
        monitor = nullptr;
        if (context)
            udev_unref(context);
        context = nullptr;
    }
};

UdevModuleDiscovery::UdevModuleDiscovery(std::vector<UdevMatch> matches) : d(std::make_unique<Impl>()) {
    d->matches = std::move(matches);
}

UdevModuleDiscovery::~UdevModuleDiscovery() { stop(); }

void UdevModuleDiscovery::start(Handler appeared, Handler disappeared) {
    // Restarting drops the previous monitor, handlers and tracked set. No disappeared is sent for
    // modules that were tracked before.
    stop();
    d->appeared = std::move(appeared);
    d->disappeared = std::move(disappeared);
    d->context = udev_new();
    if (!d->context) {
        zvLogWarning("udev is not available; no module will be found");
        return;
    }
    // Monitor first, then enumerate, so nothing plugged in between is missed (duplicates of the
    // enumeration are ignored by key).
    d->monitor = udev_monitor_new_from_netlink(d->context, "udev");
    if (d->monitor) {
        for (const auto &m : d->matches)
            udev_monitor_filter_add_match_subsystem_devtype(d->monitor, m.subsystem, nullptr);
        // When receiving cannot be enabled, the monitor is dropped and enumeration becomes the
        // only source.
        if (udev_monitor_enable_receiving(d->monitor) != 0) {
            udev_monitor_unref(d->monitor);
            d->monitor = nullptr;
        }
    }
    if (!d->monitor)
        zvLogWarning("udev monitor unavailable; modules plugged in later will not be seen");
    d->enumerate();
    // Without a QCoreApplication there is no event loop to deliver notifier signals, so only the
    // enumeration above reports modules.
    if (d->monitor && QCoreApplication::instance()) {
        d->notifier = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(d->monitor), QSocketNotifier::Read);
        Impl *impl = d.get();
        // The raw Impl pointer stays valid as long as the connection does, because the notifier,
        // which Impl owns, is destroyed in close() before Impl can be.
        QObject::connect(d->notifier.get(), &QSocketNotifier::activated, [impl] { impl->onMonitorReadable(); });
    }
}

void UdevModuleDiscovery::stop() {
    d->close();
    d->appeared = nullptr;
    d->disappeared = nullptr;
    std::lock_guard lock(d->mutex);
    d->tracked.clear();
}

// Returns a copy that callers can use after the lock is released, in syspath order.
std::vector<DiscoveredModule> UdevModuleDiscovery::modules() const {
    std::lock_guard lock(d->mutex);
    std::vector<DiscoveredModule> out;
    for (const auto &[key, module] : d->tracked)
        out.push_back(module);
    return out;
}

// ---------------------------------------------------------------------------------------------
// emulation list

struct EmulatedModuleDiscovery::Impl {
    std::string listPath;
    Handler appeared, disappeared;
    std::unique_ptr<QFileSystemWatcher> watcher;
    mutable std::mutex mutex;
    std::vector<DiscoveredModule> tracked;
    bool started = false;
};

EmulatedModuleDiscovery::EmulatedModuleDiscovery(std::string listPath) : d(std::make_unique<Impl>()) {
    d->listPath = std::move(listPath);
}

EmulatedModuleDiscovery::~EmulatedModuleDiscovery() { stop(); }

// Parses lines of the form "<normal|bootloader> <path> <location id>". Blank lines, and lines
// whose first word starts with '#', are skipped without a warning, and words after the location
// are ignored. The location is decimal, or hexadecimal after a 0x prefix followed by at least one
// digit, and it must be used up entirely: "0x10" gives 16, while "16abc" and a bare "0x" fail.
std::vector<DiscoveredModule> EmulatedModuleDiscovery::parseList(const std::string &text) {
    std::vector<DiscoveredModule> out;
    std::istringstream in(text);
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        std::istringstream fields(line);
        std::string mode, path, location;
        if (!(fields >> mode) || mode[0] == '#')
            continue;
        fields >> path >> location;
        uint32_t id = 0;
        bool ok = !path.empty() && !location.empty();
        if (ok) {
            const char *b = location.data(), *e = b + location.size();
            int base = 10;
            if (location.size() > 2 && location[0] == '0' && (location[1] == 'x' || location[1] == 'X')) {
                b += 2;
                base = 16;
            }
            auto [end, ec] = std::from_chars(b, e, id, base);
            ok = ec == std::errc() && end == e;
        }
        DiscoveredModule m;
        if (ok && mode == "normal") {
            m.mode = ModuleMode::Normal;
            m.node = ModuleNode::SerialPort;
            m.productID = kZorvalinNormalProductID;
        } else if (ok && mode == "bootloader") {
            m.mode = ModuleMode::BootLoader;
            m.node = ModuleNode::HidSocket;
            m.productID = kZorvalinBootLoaderProductID;
        } else {
            zvLogWarning("Emulated module list, line %d is not \"<normal|bootloader> <path> <location id>\"",
                         lineNumber);
            continue;
        }
        m.vendorID = kZorvalinVendorID;
        m.nodePath = path;
        m.locationID = id;
        // The key ties identity to all three fields: "normal /tmp/a 0x10" becomes "normal /tmp/a
        // 16". Changing any field is therefore reported as one module gone and another appeared.
        m.key = mode + " " + path + " " + std::to_string(id);
        m.deviceName = "Emulated module";
        m.manufacturerName = "Emulation";
        out.push_back(std::move(m));
    }
    return out;
}

void EmulatedModuleDiscovery::start(Handler appeared, Handler disappeared) {
    stop();
    d->appeared = std::move(appeared);
    d->disappeared = std::move(disappeared);
    // rescan does nothing until start sets this flag and again after stop clears it.
    d->started = true;
    zvLog("Modules are taken from the emulation list %s", d->listPath.c_str());
    rescan();
    if (QCoreApplication::instance()) {
        d->watcher = std::make_unique<QFileSystemWatcher>();
        QString file = QString::fromStdString(d->listPath);
        // Watching the folder too catches the list being created after start, or replaced by
        // rename, which a watch on the file alone would miss.
        d->watcher->addPath(QFileInfo(file).absolutePath());
        d->watcher->addPath(file);
        // Captures this, which outlives the watcher because stop(), run by the destructor, resets
        // the watcher first.
        auto react = [this, file](const QString &) {
            if (!d->watcher->files().contains(file) && QFileInfo::exists(file))
                d->watcher->addPath(file);  // replaced by rename: watch the new file
            rescan();
        };
        QObject::connect(d->watcher.get(), &QFileSystemWatcher::fileChanged, react);
        QObject::connect(d->watcher.get(), &QFileSystemWatcher::directoryChanged, react);
    }
}

void EmulatedModuleDiscovery::stop() {
    d->watcher.reset();
    d->started = false;
    d->appeared = nullptr;
    d->disappeared = nullptr;
    std::lock_guard lock(d->mutex);
    d->tracked.clear();
}

void EmulatedModuleDiscovery::rescan() {
    if (!d->started)
        return;
    // A missing or unreadable list reads as empty text, so every tracked module is reported gone.
    std::ifstream file(d->listPath);
    std::stringstream text;
    if (file)
        text << file.rdbuf();
    std::vector<DiscoveredModule> now = parseList(text.str());
    std::vector<DiscoveredModule> gone, added;
    {
        std::lock_guard lock(d->mutex);
        auto has = [](const std::vector<DiscoveredModule> &list, const std::string &key) {
            for (const auto &m : list)
                if (m.key == key)
                    return true;
            return false;
        };
        // Diffs by key. Tracked entries missing from the new list are gone; new keys are added
        // once, even if listed twice; kept entries keep their stored copy and order ahead of the
        // new ones.
        for (const auto &m : d->tracked)
            if (!has(now, m.key))
                gone.push_back(m);
        for (const auto &m : now)
            if (!has(d->tracked, m.key) && !has(added, m.key))
                added.push_back(m);
        std::vector<DiscoveredModule> next;
        for (const auto &m : d->tracked)
            if (has(now, m.key))
                next.push_back(m);
        next.insert(next.end(), added.begin(), added.end());
        d->tracked = std::move(next);
    }
    // Handlers run after the lock is released, disappearances before appearances. So a module
    // whose line changed is removed before its new form appears.
    for (const auto &m : gone)
        if (d->disappeared)
            d->disappeared(m);
    for (const auto &m : added)
        if (d->appeared)
            d->appeared(m);
}

std::vector<DiscoveredModule> EmulatedModuleDiscovery::modules() const {
    std::lock_guard lock(d->mutex);
    return d->tracked;
}

// A non-empty ZV_EMULATED_MODULES names the list file and replaces udev discovery entirely. If it
// is unset or empty, udev discovery runs with the default rules.
std::unique_ptr<ModuleDiscovery> makeModuleDiscovery() {
    const char *list = std::getenv("ZV_EMULATED_MODULES");
    if (list && *list)
        return std::make_unique<EmulatedModuleDiscovery>(list);
    return std::make_unique<UdevModuleDiscovery>();
}

}  // namespace zvapiusb
