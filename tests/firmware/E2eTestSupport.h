// End-to-end support: a discovery source the test drives, plugging the module emulator (normal mode)
// and the boot-loader simulator (boot-loader mode) in and out at chosen location ids.
#pragma once

#include "zvapiusb/transport/ModuleDiscovery.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <map>
#include <mutex>

namespace e2etest {

// Events are delivered on the application's thread, later, like udev's monitor; start() reports the
// modules already plugged in before it returns.
class FakeModuleDiscovery final : public zvapiusb::ModuleDiscovery {
public:
    struct Shared {
        std::mutex m;
        std::map<std::string, zvapiusb::DiscoveredModule> modules;
        Handler appeared, disappeared;
        bool running = false;
    };

    FakeModuleDiscovery() : shared_(std::make_shared<Shared>()) {}
    ~FakeModuleDiscovery() override { stop(); }

    void start(Handler appeared, Handler disappeared) override
    {
        std::vector<zvapiusb::DiscoveredModule> present;
        {
            std::lock_guard lock(shared_->m);
            shared_->appeared = std::move(appeared);
            shared_->disappeared = std::move(disappeared);
            shared_->running = true;
            for (const auto &[key, m] : shared_->modules)
                present.push_back(m);
        }
        for (const auto &m : present)
            shared_->appeared(m);
    }
    void stop() override
    {
        std::lock_guard lock(shared_->m);
        shared_->running = false;
    }
    std::vector<zvapiusb::DiscoveredModule> modules() const override
    {
        std::lock_guard lock(shared_->m);
        std::vector<zvapiusb::DiscoveredModule> out;
        for (const auto &[key, m] : shared_->modules)
            out.push_back(m);
        return out;
    }
    std::string name() const override { return "fake"; }

    // The handle tests keep (the registry owns the source itself).
    std::shared_ptr<Shared> handle() const { return shared_; }

    static void plug(const std::shared_ptr<Shared> &s, zvapiusb::DiscoveredModule m)
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [s, m] {
            Handler h;
            {
                std::lock_guard lock(s->m);
                s->modules[m.key] = m;
                if (s->running)
                    h = s->appeared;
            }
            if (h)
                h(m);
        }, Qt::QueuedConnection);
    }
    static void unplug(const std::shared_ptr<Shared> &s, const std::string &key)
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [s, key] {
            Handler h;
            zvapiusb::DiscoveredModule m;
            {
                std::lock_guard lock(s->m);
                auto it = s->modules.find(key);
                if (it == s->modules.end())
                    return;
                m = it->second;
                s->modules.erase(it);
                if (s->running)
                    h = s->disappeared;
            }
            if (h)
                h(m);
        }, Qt::QueuedConnection);
    }

private:
    std::shared_ptr<Shared> shared_;
};

inline zvapiusb::DiscoveredModule appearance(bool normal, const std::string &key, const std::string &path,
                                             std::uint32_t location)
{
    zvapiusb::DiscoveredModule m;
    m.mode = normal ? zvapiusb::ModuleMode::Normal : zvapiusb::ModuleMode::BootLoader;
    m.node = normal ? zvapiusb::ModuleNode::SerialPort : zvapiusb::ModuleNode::HidSocket;
    m.key = key;
    m.nodePath = path;
    m.locationID = location;
    m.vendorID = zvapiusb::kZorvalinVendorID;
    m.productID = normal ? zvapiusb::kZorvalinNormalProductID : zvapiusb::kZorvalinBootLoaderProductID;
    return m;
}

// A module in normal mode on the emulator's pty.
inline zvapiusb::DiscoveredModule normalModule(const std::string &key, const std::string &ptyPath, std::uint32_t location)
{
    return appearance(true, key, ptyPath, location);
}

// A module in TI's boot loader; the key doubles as its node name.
inline zvapiusb::DiscoveredModule bootLoaderModule(const std::string &key, std::uint32_t location)
{
    return appearance(false, key, key, location);
}

}  // namespace e2etest
