#pragma once
// Resets the module to its factory state. Succeeds with nothing.

#include "zvservices/engine/ZVCommandCDC.h"

namespace zvservices {

class ZVCommandReset : public ZVCommandCDC {
public:
    ZVCommandReset();

protected:
    void executeInternal() override;
};

}  // namespace zvservices
