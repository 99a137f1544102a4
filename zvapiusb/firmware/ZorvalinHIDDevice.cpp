#include "zvapiusb/firmware/ZorvalinHIDDevice.h"

#include "zvapiusb/transport/ZvLog.h"
#include "zvconfig.h"

#include <QFile>

#include <cstdio>
#include <stdexcept>

namespace zvapiusb {

namespace {

constexpr qint64 kMaxTextFileSize = 16 * 1024 * 1024;  // far above any MSP430 image as TI-TXT

std::mutex &ramBslPathMutex()
{
    static std::mutex m;
    return m;
}
std::string &ramBslPathStorage()
{
    static std::string path = zvconfig::kRamBslPath;
    return path;
}

// Reads a TI-TXT file; false (with the reason logged) when it is missing, unreadable or too large.
bool readTextFile(const std::string &path, QByteArray &text)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        zvLog("Cannot open %s: %s", path.c_str(), file.errorString().toUtf8().constData());
        return false;
    }
    if (file.size() > kMaxTextFileSize) {
        zvLog("%s is too large for a TI-TXT image", path.c_str());
        return false;
    }
    text = file.readAll();
    return true;
}

}  // namespace

std::shared_ptr<ZorvalinHIDDevice> ZorvalinHIDDevice::ZorvalinHIDWithHIDDevice(std::shared_ptr<hidDevice> hid)
{
    auto device = std::make_shared<ZorvalinHIDDevice>(std::move(hid));
    device->hid_->setDelegate(device);
    return device;
}

ZorvalinHIDDevice::ZorvalinHIDDevice(std::shared_ptr<hidDevice> hid)
    : hid_(std::move(hid)), loader_(hid_), nodeOpened_(hid_ && hid_->opened())
{
    if (!hid_)
        throw std::invalid_argument("Cannot initialize a ZorvalinHIDDevice without a hidDevice");
    // Unregistered in the middle of an operation (the update has let the module go): the rest of
    // the operation sends nothing.
    loader_.setGate([this] { return registered_.load(); });
}

ZorvalinHIDDevice::~ZorvalinHIDDevice() = default;

void ZorvalinHIDDevice::registerBSL()
{
    registered_ = true;
}

void ZorvalinHIDDevice::unregisterBSL()
{
    registered_ = false;
}

bool ZorvalinHIDDevice::sendPassword(const tibsl::Password &password)
{
    if (!registered_)
        return false;
    std::lock_guard lock(operationMutex_);
    return loader_.core().rxPassword(password) == tibsl::kOk;
}

bool ZorvalinHIDDevice::unlockWithFF()
{
    tibsl::Password password;
    password.fill(0xFF);
    return sendPassword(password);
}

bool ZorvalinHIDDevice::eraseAll()
{
    tibsl::Password password;
    for (std::size_t i = 0; i < password.size(); ++i)
        password[i] = (i % 2) ? 0xFF : 0x00;
    return sendPassword(password);
}

bool ZorvalinHIDDevice::programData(const QByteArray &txt)
{
    if (!registered_)
        return false;
    std::lock_guard lock(operationMutex_);
    return loader_.sendTextFast(txt) == tibsl::kOk;
}

bool ZorvalinHIDDevice::program(const std::string &path)
{
    if (!registered_)
        return false;
    QByteArray text;
    return readTextFile(path, text) && programData(text);
}

bool ZorvalinHIDDevice::programRAMBSL()
{
    if (!registered_)
        return false;
    const std::string path = ramBslPath();
    QByteArray text;
    if (!readTextFile(path, text)) {
        zvLog("TI's RAM BSL image is not installed at %s; it cannot be sent", path.c_str());
        return false;
    }
    return programData(text);
}

bool ZorvalinHIDDevice::forceRestart()
{
    return programData(QByteArray(kForcedBOR));
}

bool ZorvalinHIDDevice::loadPC(std::uint32_t address)
{
    if (!registered_)
        return false;
    std::lock_guard lock(operationMutex_);
    return loader_.core().loadPC(address) == tibsl::kOk;
}

bool ZorvalinHIDDevice::withTextFile(const std::string &path, const std::function<int(QByteArrayView)> &work)
{
    if (!registered_)
        return false;
    QByteArray text;
    if (!readTextFile(path, text))
        return false;
    std::lock_guard lock(operationMutex_);
    return work(text) == tibsl::kOk;
}

bool ZorvalinHIDDevice::verify(const std::string &path)
{
    return withTextFile(path, [this](QByteArrayView text) { return loader_.verifyText(text); });
}

bool ZorvalinHIDDevice::erase(const std::string &path)
{
    return withTextFile(path, [this](QByteArrayView text) {
        loader_.eraseText(text);
        return tibsl::kOk;  // the segments' answers are not examined
    });
}

bool ZorvalinHIDDevice::getVersion(BslVersion *version)
{
    if (!registered_)
        return false;
    std::array<std::uint8_t, 4> bytes{};
    {
        std::lock_guard lock(operationMutex_);
        if (loader_.core().txBslVersion(&bytes) != tibsl::kOk)
            return false;
    }
    if (version) {
        char text[41];
        std::snprintf(text, sizeof text, "RAM_BSL.%02X.%02X.%02X.%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
        version->text = text;
        version->bytes = bytes;
    }
    return true;
}

void ZorvalinHIDDevice::HidDeviceDidDisconnect(hidDevice *device)
{
    if (device)
        device->setDelegate({});
}

void ZorvalinHIDDevice::setRamBslPath(const std::string &path)
{
    std::lock_guard lock(ramBslPathMutex());
    ramBslPathStorage() = path;
}

std::string ZorvalinHIDDevice::ramBslPath()
{
    std::lock_guard lock(ramBslPathMutex());
    return ramBslPathStorage();
}

}  // namespace zvapiusb
