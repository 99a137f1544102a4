#pragma once
// Makes the module identify itself. Succeeds with nothing.

#include "zvservices/engine/ZVCommandCDC.h"

namespace zvservices {

class ZVCommandIdentify : public ZVCommandCDC {
public:
    ZVCommandIdentify();

protected:
    void executeInternal() override;
};

}  // namespace zvservices
