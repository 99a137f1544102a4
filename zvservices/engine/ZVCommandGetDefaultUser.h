#pragma once
// Reads the module's default user. Succeeds with the module's answer as the library gives it
// (int64_t).

#include "zvservices/engine/ZVCommandCDC.h"

namespace zvservices {

class ZVCommandGetDefaultUser : public ZVCommandCDC {
public:
    ZVCommandGetDefaultUser();

protected:
    void executeInternal() override;

private:
    static void answered(ZVCommandGetDefaultUser &self, const zvapiusb::ZorvalinResult<int64_t> &result);
};

}  // namespace zvservices
