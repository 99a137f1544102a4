/*
 * Flashes the package at the set path onto a normal-mode module.
 */
#include "zvservices/engine/ZVCommandFirmwareUpdate.h"

namespace zvservices {

ZVCommandFirmwareUpdate::ZVCommandFirmwareUpdate()
    : ZVCommandCDC(ZVCommandKind::FirmwareUpdate, "ZVCommandFirmwareUpdate") {}

void ZVCommandFirmwareUpdate::executeInternal() {
    // Called only for its exception.
    requireCDCDevice();
    startFlash(firmwareFilePath_, "firmware");
}

}  // namespace zvservices
