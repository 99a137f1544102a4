#pragma once
// Sets the module's clock to network time. The date comes from an asynchronous source (network
// time unless another is set); without a date the command fails at once and nothing is sent.
// Succeeds with nothing.

#include "zvservices/engine/ZVCommandCDC.h"

#include <QDateTime>

#include <functional>
#include <optional>

namespace zvservices {

/// Asks for a date and answers once, on any thread, with the date or nothing.
using ZVNetworkDateSource = std::function<void(std::function<void(std::optional<QDateTime>)>)>;

class ZVCommandSetClock : public ZVCommandCDC {
public:
    ZVCommandSetClock();

    /// ZVNetworkTime::getNetworkDateAsync.
    static ZVNetworkDateSource networkTime();
    void setDateSource(ZVNetworkDateSource source) { dateSource_ = std::move(source); }

protected:
    void executeInternal() override;

private:
    void dateArrived(const std::optional<QDateTime> &date);

    ZVNetworkDateSource dateSource_;
};

}  // namespace zvservices
