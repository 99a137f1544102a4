#pragma once
// A firmware flash that starts and then waits for the test: given as the command executor's
// flasher, it accepts each flash at once and keeps the update's delegate, so the engine's update
// runs until the test ends it (finish), however long the test takes meanwhile. Like the firmware
// update, it answers on the main thread and never inside the flash call. For tests that link the
// engine.

#include "zvservices/engine/ZVCommand.h"

#include "zvapiusb/firmware/ZorvalinFirmwareUpdate.h"
#include "zvapiusb/protocol/ZorvalinError.h"

#include <memory>
#include <string>
#include <vector>

namespace zvtest {

class HeldFirmwareFlash {
public:
    /// The executor's flasher (the flash object must outlive the executor's commands).
    zvservices::ZVFirmwareFlasher flasher() {
        return [this](const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &, const std::string &packagePath,
                      std::shared_ptr<zvapiusb::ZorvalinFirmwareUpdateProtocol> delegate) {
            packages.push_back(packagePath);
            running_.push_back(std::move(delegate));
            return zvapiusb::ZvResult<void>::success();
        };
    }
    /// Flashes started and not finished yet.
    std::size_t running() const { return running_.size(); }
    /// Ends the oldest running flash (main thread).
    void finish(bool success) {
        if (running_.empty())
            return;
        const auto delegate = running_.front();
        running_.erase(running_.begin());
        if (success)
            delegate->firmwareUpdateComplete(nullptr, zvapiusb::ZvResult<void>::success());
        else
            delegate->firmwareUpdateComplete(
                nullptr, zvapiusb::ZvError(zvapiusb::kZorvalinDeviceErrorDomain, -1, "The test failed the flash."));
    }

    /// The package of every flash started, in order.
    std::vector<std::string> packages;

private:
    std::vector<std::shared_ptr<zvapiusb::ZorvalinFirmwareUpdateProtocol>> running_;
};

}  // namespace zvtest
