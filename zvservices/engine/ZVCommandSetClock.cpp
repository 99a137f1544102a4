/*
 * Sets the module's clock in two steps. executeInternal checks for a CDC module and asks the date
 * source for a date. dateArrived then runs from the source's answer: it fails without retry when
 * no valid date came, or converts the date and sends setRTC.
 */
#include "zvservices/engine/ZVCommandSetClock.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvservices/cloud/ZVNetworkTime.h"
#include "zvservices/foundation/ZVLogger.h"

#include <exception>

namespace zvservices {

ZVCommandSetClock::ZVCommandSetClock()
    : ZVCommandCDC(ZVCommandKind::SetClock, "ZVCommandSetClock"), dateSource_(networkTime()) {}

ZVNetworkDateSource ZVCommandSetClock::networkTime() {
    return [](std::function<void(std::optional<QDateTime>)> handler) {
        ZVNetworkTime::getNetworkDateAsync(std::move(handler));
    };
}

void ZVCommandSetClock::executeInternal() {
    requireCDCDevice();
    auto pending = awaitAnswer();
    // dateArrived runs only when claim() on the pending answer succeeds; the lambda holds the
    // pending object and reaches the command through it.
    dateSource_([pending](std::optional<QDateTime> date) {
        if (pending->claim())
            static_cast<ZVCommandSetClock &>(*pending->command()).dateArrived(date);  // raises nothing
    });
}

void ZVCommandSetClock::dateArrived(const std::optional<QDateTime> &date) {
    const QByteArray serialText = serial().toUtf8();
    if (!date || !date->isValid()) {
        ZVLOG("Unable to get network date, will not set clock on device");
        failWithoutRetry();
        return;
    }
    try {
        ZVLOG("Set Clock on device %s", serialText.constData());
        // The division is done in double so milliseconds survive: 1500 ms gives 1.5 seconds.
        const auto time = zvapiusb::ZorvalinTime::fromSecondsSince1970(double(date->toMSecsSinceEpoch()) / 1000.0);
        auto device = requireCDCDevice();
        sendQuery<void>([&](auto cb) { return device->setRTC(time, std::move(cb)); }, &baseAnswer<ZVCommandSetClock>);
    } catch (const std::exception &e) {
        ZVLOG("Unable to send set clock command for device : %s. Error: %s", serialText.constData(), e.what());
        onCommandFailed();
    }
}

}  // namespace zvservices
