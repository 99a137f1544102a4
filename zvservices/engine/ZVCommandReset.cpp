/*
 * Sends the factory-reset request to the CDC module, calling logSent first, and passes the
 * library's answer to baseAnswer for reporting.
 */
#include "zvservices/engine/ZVCommandReset.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"

namespace zvservices {

ZVCommandReset::ZVCommandReset() : ZVCommandCDC(ZVCommandKind::Reset, "ZVCommandReset") {}

void ZVCommandReset::executeInternal() {
    auto device = requireCDCDevice();
    logSent();
    sendQuery<void>([&](auto cb) { return device->resetToFactoryDefaultAndNotify(std::move(cb)); },
                    &baseAnswer<ZVCommandReset>);
}

}  // namespace zvservices
