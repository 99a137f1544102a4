#pragma once
// The base of every command that talks to a module in normal mode.

#include "zvapiusb/device/ZorvalinResult.h"
#include "zvservices/engine/ZVCommand.h"

#include <exception>
#include <functional>

namespace zvapiusb {
class ZorvalinCDCDevice;
}

namespace zvservices {

class ZVCommandCDC : public ZVCommand {
public:
    /// device() as a normal-mode module (nullptr when it is not one).
    std::shared_ptr<zvapiusb::ZorvalinCDCDevice> getCDCDevice() const;
    /// The serial of the module's identity.
    QString getSerial() const override;

protected:
    using ZVCommand::ZVCommand;
    /// The normal-mode module, or an exception (a command made without one is a programming error).
    std::shared_ptr<zvapiusb::ZorvalinCDCDevice> requireCDCDevice() const;

    /// Sends one query: `send` hands the callback to the library and says whether it was taken;
    /// `handle` receives the answer once, on the answering thread, with this command. A refused
    /// call takes the refusal road.
    template <class T, class Self>
    void sendQuery(const std::function<bool(zvapiusb::ZorvalinCallback<T>)> &send,
                   void (*handle)(Self &self, const zvapiusb::ZorvalinResult<T> &result)) {
        auto pending = awaitAnswer();
        zvapiusb::ZorvalinCallback<T> cb = [pending, handle](const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &,
                                                             const zvapiusb::ZorvalinResult<T> &result) {
            if (!pending->claim())
                return;
            auto &self = static_cast<Self &>(*pending->command());
            try {
                handle(self, result);
            } catch (const std::exception &e) {
                self.answerHandlingFailed(e.what());
            }
        };
        if (!send(std::move(cb)))
            refused(pending);
    }
    /// The base answer handling of a status-only query.
    template <class Self>
    static void baseAnswer(Self &self, const zvapiusb::ZorvalinResult<void> &result) {
        self.callback(result.status);
    }
};

}  // namespace zvservices
