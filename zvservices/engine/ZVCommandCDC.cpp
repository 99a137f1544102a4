/*
 * Views the command's module as a normal-mode device and reads its serial from the module's
 * identity.
 */
#include "zvservices/engine/ZVCommandCDC.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"

#include <stdexcept>

namespace zvservices {

std::shared_ptr<zvapiusb::ZorvalinCDCDevice> ZVCommandCDC::getCDCDevice() const {
    // Null both when no module is set and when the module is of another type.
    return std::dynamic_pointer_cast<zvapiusb::ZorvalinCDCDevice>(device());
}

std::shared_ptr<zvapiusb::ZorvalinCDCDevice> ZVCommandCDC::requireCDCDevice() const {
    auto cdc = getCDCDevice();
    if (!cdc)
        throw std::invalid_argument("the command has no module in normal mode");
    return cdc;
}

QString ZVCommandCDC::getSerial() const {
    const auto cdc = getCDCDevice();
    if (!cdc)
        return QString();
    const auto identity = cdc->deviceInformations();
    // A module with no identity gives an empty serial rather than a failure.
    return identity ? QString::fromStdString(identity->serial()) : QString();
}

}  // namespace zvservices
