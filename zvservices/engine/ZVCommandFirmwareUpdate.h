#pragma once
// Updates the firmware of a module in normal mode with a firmware package, through the shared
// firmware update (the module's own boot loader where both firmwares allow it, else TI's). Reports
// the update's progress numbers unchanged (ZVCommandStatusInProgress, a float), then one final
// report, both on the main thread where the update calls its delegate. Succeeds with nothing.

#include "zvservices/engine/ZVCommandCDC.h"

namespace zvservices {

class ZVCommandFirmwareUpdate : public ZVCommandCDC {
public:
    ZVCommandFirmwareUpdate();

    const QString &firmwareFilePath() const { return firmwareFilePath_; }
    void setFirmwareFilePath(const QString &v) { firmwareFilePath_ = v; }

protected:
    void executeInternal() override;

private:
    QString firmwareFilePath_;
};

}  // namespace zvservices
