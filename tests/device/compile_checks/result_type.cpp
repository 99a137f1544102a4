// Built by the device tests twice: as it is, it must compile; with ZV_WRONG_RESULT_TYPE, a
// callback that expects another result type than the command's must not.

#include "zvapiusb/device/ZorvalinCDCDevice.h"

#include <string>

using namespace zvapiusb;

bool askBattery(ZorvalinCDCDevice &device) {
#ifdef ZV_WRONG_RESULT_TYPE
    using Wrong = std::string;
    return device.getBatteryValueAndNotify(
        [](const std::shared_ptr<ZorvalinCDCDevice> &, const ZorvalinResult<Wrong> &) {});
#else
    return device.getBatteryValueAndNotify(
        [](const std::shared_ptr<ZorvalinCDCDevice> &, const ZorvalinResult<uint64_t> &) {});
#endif
}
