#include "zvapiusb/transport/cdcDevice.h"

#include "zvapiusb/transport/NodeOpen.h"
#include "zvapiusb/transport/ThreadJoiner.h"
#include "zvapiusb/transport/ZvLog.h"
#include "zvapiusb/transport/ZvQueuedCall.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <pthread.h>
#include <stop_token>
#include <system_error>
#include <thread>

namespace zvapiusb {

namespace {
void joinAll(std::vector<std::thread> &threads) {
    for (auto &t : threads)
        t.join();
}
}  // namespace

std::shared_ptr<cdcDevice> cdcDevice::cdcDeviceWithModule(const DiscoveredModule &module,
                                                          SerialConnect::Options options, int *openError) {
    const auto port = SerialConnect::serialConnectWithDeviceName(module.nodePath, std::move(options));
    auto device = cdcDeviceWithTransport(port, module);
    if (openError)
        *openError = device ? 0 : port->openError();
    return device;
}

std::shared_ptr<cdcDevice> cdcDevice::cdcDeviceWithTransport(std::shared_ptr<SerialTransport> port,
                                                             const DiscoveredModule &identity) {
    if (!port)
        return nullptr;
    std::shared_ptr<cdcDevice> device(new cdcDevice(std::move(port), identity));
    if (!device->open())
        return nullptr;
    return device;
}

cdcDevice::cdcDevice(std::shared_ptr<SerialTransport> port, DiscoveredModule identity)
    : identity_(std::move(identity)), handle_(std::move(port)) {}

cdcDevice::~cdcDevice() { terminate(); }

bool cdcDevice::open() {
    std::shared_ptr<SerialTransport> port;
    uint64_t rate;
    {
        std::lock_guard lock(mutex_);
        port = handle_;
        rate = baudrate_;
    }
    if (!port)
        return false;
    port->setDelegate(weak_from_this());
    port->setBaudrate(int(rate));
    return port->activate();
}

void cdcDevice::terminate() {
    std::shared_ptr<SerialTransport> port;
    {
        std::lock_guard lock(mutex_);
        port.swap(handle_);
    }
    if (port) {
        port->setDelegate({});
        port->desactivate();
    }
}

void cdcDevice::tellDisconnected() {
    {
        std::lock_guard lock(mutex_);
        if (disconnectTold_)
            return;
        disconnectTold_ = true;
    }
    if (auto d = delegate())
        d->cdcDeviceDidDisconnect(*this);
}

void cdcDevice::disconnected() {
    tellDisconnected();
    terminate();
}

void cdcDevice::setBaudrate(uint64_t baudrate) {
    std::shared_ptr<SerialTransport> port;
    {
        std::lock_guard lock(mutex_);
        if (baudrate == baudrate_)
            return;
        baudrate_ = baudrate;
        port = handle_;
    }
    if (port) {
        port->desactivate();
        port->setBaudrate(int(baudrate));
        port->activate();
    }
}

uint64_t cdcDevice::baudrate() const {
    std::lock_guard lock(mutex_);
    return baudrate_;
}

std::shared_ptr<SerialTransport> cdcDevice::port() const {
    std::lock_guard lock(mutex_);
    return handle_;
}

int cdcDevice::sendSerialBytes(const uint8_t *bytes, std::size_t length) {
    const auto p = port();
    return p ? p->sendSerialBytes(bytes, length) : SerialWritePortGone;
}

bool cdcDevice::holdReading() {
    const auto p = port();
    return p && p->holdReading();
}

void cdcDevice::releaseReading() {
    if (const auto p = port())
        p->releaseReading();
}

HeldRead cdcDevice::readHeldNow(uint8_t *buffer, std::size_t capacity) {
    // The port stays alive for the call even when the cdcDevice is terminated meanwhile.
    const auto p = port();
    return p ? p->readHeldNow(buffer, capacity) : HeldRead{HeldRead::Closed, 0};
}

HeldRead cdcDevice::readHeldUntil(uint8_t *buffer, std::size_t capacity, int wakeFd,
                                  std::chrono::steady_clock::time_point deadline) {
    const auto p = port();
    return p ? p->readHeldUntil(buffer, capacity, wakeFd, deadline) : HeldRead{HeldRead::Closed, 0};
}

void cdcDevice::setDelegate(std::weak_ptr<cdcDeviceProtocol> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<cdcDeviceProtocol> cdcDevice::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

bool cdcDevice::opened() const {
    const auto p = port();
    return p && p->activated();
}

std::string cdcDevice::portPath() const { return identity_.nodePath; }

std::string cdcDevice::description() const {
    char text[512];
    std::snprintf(text, sizeof text, "%s (0x%x) serial %s from %s (0x%x) at 0x%x", identity_.deviceName.c_str(),
                  unsigned(identity_.productID), identity_.serial.c_str(), identity_.manufacturerName.c_str(),
                  unsigned(identity_.vendorID), unsigned(identity_.locationID));
    return text;
}

void cdcDevice::SerialConnectDidReceivedData(SerialTransport &, const uint8_t *bytes, std::size_t length) {
    if (auto d = delegate())
        d->cdcDeviceDidReceivedData(*this, bytes, length);
}

void cdcDevice::SerialConnectDidHangUp(SerialTransport &) { tellDisconnected(); }

// ---------------------------------------------------------------------------------------------

struct cdcDeviceManager::State {
    mutable std::mutex mutex;
    // A device's connection is told on its opening thread while the discovery's thread may already
    // report it gone: its disconnection is told only once its connection has been (`told`).
    std::condition_variable told;
    std::map<const cdcDevice *, std::thread::id> telling;  // connections being told, and by whom
    cdcDeviceManager *owner = nullptr;                     // cleared when the manager goes
    std::vector<cdcDeviceManagerProtocol *> delegates;
    std::vector<std::shared_ptr<cdcDevice>> devices;
    // Appearances whose node is being opened, by key; the ticket tells a later appearance of the
    // same key from an earlier one that has gone.
    struct Opening {
        uint64_t ticket = 0;
        std::stop_source stop;
    };
    std::map<std::string, Opening> opening;
    uint64_t tickets = 0;
    // The opening threads, by number. Each marks itself ended as its last step; those that have
    // ended are joined when the next one starts or another one ends, the others at terminate().
    // A subscriber may end the manager on an opening thread, which cannot join itself: that thread
    // is left for the next join, or handed to the library's joiner when the manager goes on it.
    struct Opener {
        std::thread thread;
        bool ended = false;
    };
    std::map<uint64_t, Opener> openers;
    uint64_t openerNumbers = 0;
    SerialConnect::Options portOptions;
    int vendorID = 0;
    int productID = 0;
    bool configured = false;

    // Whether `device`'s connection is told, or being told by the calling thread itself (mutex held).
    bool connectionTold(const cdcDevice *device) const {
        const auto it = telling.find(device);
        return it == telling.end() || it->second == std::this_thread::get_id();
    }
    // The opening threads to join (mutex held): those that have ended, or all, never the caller's own.
    std::vector<std::thread> takeOpeners(bool all) {
        std::vector<std::thread> taken;
        for (auto it = openers.begin(); it != openers.end();) {
            if ((all || it->second.ended) && it->second.thread.get_id() != std::this_thread::get_id()) {
                taken.push_back(std::move(it->second.thread));
                it = openers.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }
    // The last step of opening thread `number`; joins the others that have ended.
    void openerEnded(uint64_t number) {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mutex);
            if (auto it = openers.find(number); it != openers.end())
                it->second.ended = true;
            ended = takeOpeners(false);
        }
        joinAll(ended);
    }
    ~State() {
        // Only an opening thread the manager went on can be left: it is ending.
        for (auto &[number, opener] : openers)
            ThreadJoiner::joinLater(std::move(opener.thread));
    }
    bool connectionsTold() const {
        return std::all_of(telling.begin(), telling.end(),
                           [](const auto &t) { return t.second == std::this_thread::get_id(); });
    }
};

std::unique_ptr<cdcDeviceManager> cdcDeviceManager::manager() {
    return std::unique_ptr<cdcDeviceManager>(new cdcDeviceManager());
}

cdcDeviceManager::cdcDeviceManager() : state_(std::make_shared<State>()) { state_->owner = this; }

cdcDeviceManager::~cdcDeviceManager() {
    terminate();  // no open is wanted any more, no connection is being told, the openers are joined
    std::vector<std::thread> own;
    {
        std::lock_guard lock(state_->mutex);
        state_->owner = nullptr;
        // Left by terminate(): the opening thread this runs on, if any. It is ending.
        for (auto &[number, opener] : state_->openers)
            own.push_back(std::move(opener.thread));
        state_->openers.clear();
    }
    for (auto &t : own)
        ThreadJoiner::joinLater(std::move(t));
}

void cdcDeviceManager::subscribe(cdcDeviceManagerProtocol *subscriber) {
    std::lock_guard lock(state_->mutex);
    auto &delegates = state_->delegates;
    if (subscriber && std::find(delegates.begin(), delegates.end(), subscriber) == delegates.end())
        delegates.push_back(subscriber);
}

void cdcDeviceManager::unsubscribe(cdcDeviceManagerProtocol *subscriber) {
    std::lock_guard lock(state_->mutex);
    auto &delegates = state_->delegates;
    delegates.erase(std::remove(delegates.begin(), delegates.end(), subscriber), delegates.end());
}

void cdcDeviceManager::configureVendor(int vendorID, int productID) {
    std::lock_guard lock(state_->mutex);
    if (state_->configured)
        zvLog("cdc manager already opened");
    state_->vendorID = vendorID;
    state_->productID = productID;
    state_->configured = true;
    zvLog("Looking for CDC devices matching vendor ID=0x%x and product ID=0x%x", unsigned(vendorID),
          unsigned(productID));
}

void cdcDeviceManager::setPortOptions(SerialConnect::Options options) {
    std::lock_guard lock(state_->mutex);
    state_->portOptions = std::move(options);
}

int cdcDeviceManager::vendorID() const {
    std::lock_guard lock(state_->mutex);
    return state_->vendorID;
}

int cdcDeviceManager::productID() const {
    std::lock_guard lock(state_->mutex);
    return state_->productID;
}

void cdcDeviceManager::moduleAppeared(const DiscoveredModule &module) {
    std::vector<std::thread> ended;
    std::string noThread;  // why no opening thread could be made
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->configured || module.mode != ModuleMode::Normal)
            return;
        if (module.vendorID != state_->vendorID || module.productID != state_->productID)
            return;
        ended = state_->takeOpeners(false);
        auto &opening = state_->opening[module.key];
        opening.stop.request_stop();  // an earlier open of the same appearance is not wanted any more
        opening = {++state_->tickets, std::stop_source()};
        const uint64_t ticket = opening.ticket;
        SerialConnect::Options options = state_->portOptions;
        options.openStop = opening.stop.get_token();
        const uint64_t number = ++state_->openerNumbers;
        // The open may be tried again for a while (a node busy for a moment): never on this thread.
        // Made under the lock, so that the thread is listed before it can end.
        try {
            state_->openers[number].thread =
                std::thread([state = state_, module, options = std::move(options), ticket, number]() mutable {
                    pthread_setname_np(pthread_self(), "zv.node.open");
                    zvRunLogged("Opening a module's node", [&] {
                        int error = 0;
                        auto device = cdcDevice::cdcDeviceWithModule(module, std::move(options), &error);
                        opened(state, module, ticket, std::move(device), error);
                    });
                    state->openerEnded(number);
                });
        } catch (const std::system_error &e) {
            state_->openers.erase(number);
            auto it = state_->opening.find(module.key);
            if (it != state_->opening.end() && it->second.ticket == ticket)
                state_->opening.erase(it);
            noThread = e.what();
        }
    }
    if (!noThread.empty())
        zvLogWarning("CDC Connection error - no thread to open %s: %s", module.nodePath.c_str(), noThread.c_str());
    joinAll(ended);
}

void cdcDeviceManager::opened(const std::shared_ptr<State> &state, const DiscoveredModule &module, uint64_t ticket,
                              std::shared_ptr<cdcDevice> device, int openError) {
    bool wanted = false;
    cdcDeviceManager *owner = nullptr;
    std::vector<cdcDeviceManagerProtocol *> subscribers;
    {
        std::lock_guard lock(state->mutex);
        auto it = state->opening.find(module.key);
        wanted = it != state->opening.end() && it->second.ticket == ticket;
        if (wanted) {
            state->opening.erase(it);
            if (device) {
                state->devices.push_back(device);
                state->telling[device.get()] = std::this_thread::get_id();
                subscribers = state->delegates;
                owner = state->owner;
            }
        }
    }
    if (!wanted) {
        // Unplugged (or plugged in again, or the manager ended) while the node was being opened.
        if (device)
            device->terminate();
        return;
    }
    if (!device) {
        zvLogWarning("CDC Connection error - could not open the module at 0x%x: %s", unsigned(module.locationID),
                     nodeOpenFailure(module.nodePath, openError).c_str());
        return;
    }
    // Told, also when a subscriber throws: an unplug or terminate() waiting for it goes on.
    struct Told {
        const std::shared_ptr<State> &state;
        const cdcDevice *device;
        ~Told() {
            {
                std::lock_guard lock(state->mutex);
                state->telling.erase(device);
            }
            state->told.notify_all();
        }
    } told{state, device.get()};
    for (auto *s : subscribers)
        s->cdcDeviceDidConnect(*owner, device);
}

void cdcDeviceManager::moduleDisappeared(const DiscoveredModule &module) {
    bool wasOpening = false;
    std::shared_ptr<cdcDevice> device;
    std::vector<cdcDeviceManagerProtocol *> subscribers;
    {
        std::unique_lock lock(state_->mutex);
        auto opening = state_->opening.find(module.key);
        if (opening != state_->opening.end()) {
            opening->second.stop.request_stop();
            state_->opening.erase(opening);
            wasOpening = true;
        }
        const auto listed = [&] {
            auto &devices = state_->devices;
            return std::find_if(devices.begin(), devices.end(),
                                [&](const auto &d) { return d->module().key == module.key; });
        };
        if (auto it = listed(); it != state_->devices.end()) {
            // Just opened: its connection is told first (the subscribers make its device object).
            const cdcDevice *fresh = it->get();
            state_->told.wait(lock, [&] { return state_->connectionTold(fresh); });
        }
        if (auto it = listed(); it != state_->devices.end()) {
            device = *it;
            state_->devices.erase(it);
            subscribers = state_->delegates;
        }
    }
    if (!device) {
        if (wasOpening)
            zvLog("CDC module at 0x%x (%s) removed before its node was opened", unsigned(module.locationID),
                  module.nodePath.c_str());
        else if (module.mode == ModuleMode::Normal)
            zvLog("CDC Disconnection error - Untracked device removed 0x%x !?!?!?", module.locationID);
        return;
    }
    for (auto *s : subscribers)
        s->cdcDeviceDidDisconnect(*this, device);
    device->disconnected();
}

void cdcDeviceManager::terminate() {
    std::vector<std::shared_ptr<cdcDevice>> devices;
    std::vector<std::thread> openers;
    {
        std::unique_lock lock(state_->mutex);
        state_->configured = false;
        for (auto &[key, opening] : state_->opening)
            opening.stop.request_stop();
        state_->opening.clear();  // no connection is told from here on
        state_->told.wait(lock, [&] { return state_->connectionsTold(); });
        openers = state_->takeOpeners(true);
        devices.swap(state_->devices);
    }
    // The openers stop at once now (their opens are called off and list nothing): joined, none is
    // left using what the manager's owner gave it.
    joinAll(openers);
    for (auto &d : devices)
        d->terminate();
    // A thread stopped on itself so far (a port closed from its reader's own callback) is joined too.
    ThreadJoiner::joinHandedOver();
}

std::vector<std::shared_ptr<cdcDevice>> cdcDeviceManager::cdcDevices() const {
    std::lock_guard lock(state_->mutex);
    return state_->devices;
}

}  // namespace zvapiusb
