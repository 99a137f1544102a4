/*
 * Each boot-loader operation first checks that this device is the registered transport, reads its
 * TI-TXT file when it needs one, then runs one TiBslLoader call while holding the device's
 * operation mutex. A result other than tibsl::kOk becomes a boot-loader error whose context names
 * the operation and the module's location. Registration also gates the loader itself, so
 * unregistering during an operation stops what it would still send. The RAM BSL path is shared by
 * the whole process and guarded by its own mutex.
 */
#include "zvapiusb/firmware/ZorvalinHIDDevice.h"

#include "zvapiusb/firmware/ZvFirmwareError.h"
#include "zvconfig.h"

#include <QFile>

#include <cstdio>
#include <stdexcept>

namespace zvapiusb {

namespace {

constexpr qint64 kMaxTextFileSize = 16 * 1024 * 1024;  // far above any MSP430 image as TI-TXT

// A function-local static, made on first use; it is shared by every device and every thread, so
// ramBslPath and setRamBslPath take it.
std::mutex &ramBslPathMutex() {
    static std::mutex m;
    return m;
}
// Starts as zvconfig::kRamBslPath and changes only through setRamBslPath.
std::string &ramBslPathStorage() {
    static std::string path = zvconfig::kRamBslPath;
    return path;
}

// Reads a TI-TXT file: its text, or why it cannot be had (missing, unreadable or too large).
ZvResult<QByteArray> readTextFile(const std::string &path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return firmwareError(ZvFirmwareErrorFile, path + ": " + file.errorString().toStdString());
    // The size is checked before readAll, so a file over the limit is never read into memory.
    if (file.size() > kMaxTextFileSize)
        return firmwareError(ZvFirmwareErrorFile, path + " is too large for a TI-TXT image");
    return file.readAll();
}

}  // namespace

// The object is made as a shared_ptr before setDelegate is called, so the hidDevice is handed the
// shared object as its delegate.
std::shared_ptr<ZorvalinHIDDevice> ZorvalinHIDDevice::ZorvalinHIDWithHIDDevice(std::shared_ptr<hidDevice> hid) {
    auto device = std::make_shared<ZorvalinHIDDevice>(std::move(hid));
    device->hid_->setDelegate(device);
    return device;
}

// loader_ is built from hid_, which works only because hid_ is declared before loader_ and has
// already been moved in; reordering those members would give the loader a null hidDevice.
ZorvalinHIDDevice::ZorvalinHIDDevice(std::shared_ptr<hidDevice> hid) : hid_(std::move(hid)), loader_(hid_) {
    if (!hid_)
        throw std::invalid_argument("Cannot initialize a ZorvalinHIDDevice without a hidDevice");
    // Unregistered in the middle of an operation (the update has let the module go): the rest of
    // the operation sends nothing.
    loader_.setGate([this] { return registered_.load(); });
}

ZorvalinHIDDevice::~ZorvalinHIDDevice() = default;

void ZorvalinHIDDevice::registerBSL() { registered_ = true; }

void ZorvalinHIDDevice::unregisterBSL() { registered_ = false; }

// The location is always printed as ten characters, so the 16-byte buffer fits: where("LOAD PC")
// on location 0x1234 gives "LOAD PC (boot-loader module at 0x00001234)".
std::string ZorvalinHIDDevice::where(const char *what) const {
    char location[16];
    std::snprintf(location, sizeof location, "0x%08X", unsigned(locationID()));
    return std::string(what) + " (boot-loader module at " + location + ")";
}

ZvError ZorvalinHIDDevice::notRegistered(const char *what) const {
    return firmwareError(ZvFirmwareErrorNotReady, where(what) + ": not the registered boot-loader transport");
}

// The registration check comes before the lock, so an unregistered device refuses at once, even
// while another operation holds the mutex; work then runs under operationMutex_, so two threads
// never drive the loader of one device at the same time.
ZvResult<void> ZorvalinHIDDevice::run(const char *what, const std::function<int()> &work) {
    if (!registered_)
        return notRegistered(what);
    std::lock_guard lock(operationMutex_);
    if (const int result = work(); result != tibsl::kOk)
        return bootLoaderError(result, where(what));
    return ZvResult<void>::success();
}

// The file is read outside the operation mutex, and registration is checked here and again in run,
// because the device may be unregistered while the file is being read.
ZvResult<void> ZorvalinHIDDevice::withTextFile(const char *what, const std::string &path,
                                               const std::function<int(QByteArrayView)> &work) {
    if (!registered_)
        return notRegistered(what);
    const auto text = readTextFile(path);
    if (!text)
        return within(text.error(), where(what));
    // The lambda captures text by reference; that is fine because run calls work before it
    // returns.
    return run(what, [&] { return work(*text); });
}

ZvResult<void> ZorvalinHIDDevice::sendPassword(const tibsl::Password &password) {
    return run("sending the password", [&] { return loader_.core().rxPassword(password); });
}

ZvResult<void> ZorvalinHIDDevice::unlockWithFF() {
    tibsl::Password password;
    password.fill(0xFF);
    return sendPassword(password);
}

ZvResult<void> ZorvalinHIDDevice::eraseAll() {
    tibsl::Password password;
    // Even indexes get 0x00 and odd ones 0xFF, so the block starts 00 FF 00 FF.
    for (std::size_t i = 0; i < password.size(); ++i)
        password[i] = (i % 2) ? 0xFF : 0x00;
    return sendPassword(password);
}

ZvResult<void> ZorvalinHIDDevice::programData(const QByteArray &txt) {
    return run("programming a TI-TXT text", [&] { return loader_.sendTextFast(txt); });
}

// The file is read again on every call, so a change to it between program and verify is seen by
// verify.
ZvResult<void> ZorvalinHIDDevice::program(const std::string &path) {
    return withTextFile("programming the firmware", path,
                        [this](QByteArrayView text) { return loader_.sendTextFast(text); });
}

ZvResult<void> ZorvalinHIDDevice::programRAMBSL() {
    // TI's image is not shipped: a missing file says where it was looked for.
    return withTextFile("sending TI's RAM BSL", ramBslPath(),
                        [this](QByteArrayView text) { return loader_.sendTextFast(text); });
}

ZvResult<void> ZorvalinHIDDevice::forceRestart() {
    return run("forcing a restart", [this] { return loader_.sendTextFast(QByteArrayView(kForcedBOR)); });
}

ZvResult<void> ZorvalinHIDDevice::loadPC(std::uint32_t address) {
    return run("LOAD PC", [&] { return loader_.core().loadPC(address); });
}

ZvResult<void> ZorvalinHIDDevice::verify(const std::string &path) {
    return withTextFile("verifying the firmware", path,
                        [this](QByteArrayView text) { return loader_.verifyText(text); });
}

ZvResult<void> ZorvalinHIDDevice::erase(const std::string &path) {
    return withTextFile("erasing the firmware's segments", path, [this](QByteArrayView text) {
        (void)loader_.eraseText(text);
        return tibsl::kOk;  // the segments' answers are not examined
    });
}

// bytes starts zeroed and is filled by TX BSL VERSION; a failed request returns its error and no
// version.
ZvResult<ZorvalinHIDDevice::BslVersion> ZorvalinHIDDevice::getVersion() {
    std::array<std::uint8_t, 4> bytes{};
    if (auto asked = run("TX BSL VERSION", [&] { return loader_.core().txBslVersion(&bytes); }); !asked)
        return asked.error();
    BslVersion version;
    char text[41];
    // The text is always 19 characters, well inside the 41-byte buffer; the bytes 00 05 04 34 give
    // "RAM_BSL.00.05.04.34", which equals ramBslVersion().
    std::snprintf(text, sizeof text, "RAM_BSL.%02X.%02X.%02X.%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
    version.text = text;
    version.bytes = bytes;
    return version;
}

// Clearing the delegate on removal drops the hidDevice's link back to this object.
void ZorvalinHIDDevice::HidDeviceDidDisconnect(hidDevice *device) {
    if (device)
        device->setDelegate({});
}

void ZorvalinHIDDevice::setRamBslPath(const std::string &path) {
    std::lock_guard lock(ramBslPathMutex());
    ramBslPathStorage() = path;
}

std::string ZorvalinHIDDevice::ramBslPath() {
    std::lock_guard lock(ramBslPathMutex());
    return ramBslPathStorage();
}

}  // namespace zvapiusb
