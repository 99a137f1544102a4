/*
 * Erases the SD card and handles the answer only after the erase pause, through the base status
 * handling.
 */
#include "zvservices/engine/ZVCommandErase.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"

namespace zvservices {

ZVCommandErase::ZVCommandErase() : ZVCommandCDC(ZVCommandKind::Erase, "ZVCommandErase") {}

void ZVCommandErase::executeInternal() {
    auto device = requireCDCDevice();
    logSent();
    sendQuery<void>([&](auto cb) { return device->eraseSDCardAndNotify(std::move(cb)); }, &ZVCommandErase::answered);
}

void ZVCommandErase::answered(ZVCommandErase &self, const zvapiusb::ZorvalinResult<void> &result) {
    // Only the number goes into the timer's lambda, with no reference into the answer; on the main
    // thread, status 0 then succeeds and anything else takes the retry road.
    const int64_t status = result.status;
    self.after(self.timing().erasePause,
               [status](ZVCommand &command) { static_cast<ZVCommandErase &>(command).callback(status); });
}

}  // namespace zvservices
