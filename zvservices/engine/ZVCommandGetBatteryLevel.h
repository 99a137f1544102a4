#pragma once
// Reads the module's battery level. Succeeds with the level (int64_t, percent as the module
// reports it).

#include "zvservices/engine/ZVCommandCDC.h"

namespace zvapiusb {
class ZorvalinBatteryInformations;
}

namespace zvservices {

class ZVCommandGetBatteryLevel : public ZVCommandCDC {
public:
    ZVCommandGetBatteryLevel();

protected:
    void executeInternal() override;

private:
    static void getBatteryLevelCallback(ZVCommandGetBatteryLevel &self,
                                        const zvapiusb::ZorvalinResult<zvapiusb::ZorvalinBatteryInformations> &result);
};

}  // namespace zvservices
