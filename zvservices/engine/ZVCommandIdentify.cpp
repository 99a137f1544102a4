/*
 * Sends the identify request to the CDC module and passes the library's answer to baseAnswer for
 * reporting.
 */
#include "zvservices/engine/ZVCommandIdentify.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"

namespace zvservices {

ZVCommandIdentify::ZVCommandIdentify() : ZVCommandCDC(ZVCommandKind::Identify, "ZVCommandIdentify") {}

void ZVCommandIdentify::executeInternal() {
    auto device = requireCDCDevice();
    sendQuery<void>([&](auto cb) { return device->identifyAndNotify(std::move(cb)); }, &baseAnswer<ZVCommandIdentify>);
}

}  // namespace zvservices
