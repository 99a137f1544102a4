/*
 * Recovers a boot-loader module: executeInternal checks that device() casts to a
 * ZorvalinHIDDevice, then starts the shared flash with the firmware path under the label
 * "recover".
 */
#include "zvservices/engine/ZVCommandHIdRecover.h"

#include "zvapiusb/firmware/ZorvalinHIDDevice.h"
#include "zvservices/foundation/ZVHelper.h"

#include <stdexcept>

namespace zvservices {

ZVCommandHIdRecover::ZVCommandHIdRecover() : ZVCommand(ZVCommandKind::HIdRecover, "ZVCommandHIdRecover") {}

std::shared_ptr<zvapiusb::ZorvalinHIDDevice> ZVCommandHIdRecover::getHidDevice() const {
    return std::dynamic_pointer_cast<zvapiusb::ZorvalinHIDDevice>(device());
}

QString ZVCommandHIdRecover::getSerial() const {
    const auto hid = getHidDevice();
    return hid ? ZVHelper::getSerialForHID(uint32_t(hid->locationID())) : QString();
}

void ZVCommandHIdRecover::executeInternal() {
    // Throwing here, before startFlash, means nothing is flashed when device() is missing or is
    // not a boot-loader module.
    if (!getHidDevice())
        throw std::invalid_argument("the command has no module in boot-loader mode");
    startFlash(firmwareFilePath_, "recover");
}

}  // namespace zvservices
