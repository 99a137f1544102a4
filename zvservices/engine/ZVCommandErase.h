#pragma once
// Erases the module's SD card. The answer is handled after the erase pause (the module settles), on the main thread.
// Succeeds with nothing.

#include "zvservices/engine/ZVCommandCDC.h"

namespace zvservices {

class ZVCommandErase : public ZVCommandCDC {
public:
    ZVCommandErase();

protected:
    void executeInternal() override;

private:
    static void answered(ZVCommandErase &self, const zvapiusb::ZorvalinResult<void> &result);
};

}  // namespace zvservices
