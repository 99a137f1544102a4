#pragma once
// Test-only seams of SerialConnect. Product code does not include this header.

#include "zvapiusb/transport/SerialConnect.h"

#include <functional>
#include <utility>

namespace zvapiusb {

class SerialConnectTesting {
public:
    /// Called on the port's reader thread each time its poll returns, before it reads, with
    /// whether the poll saw the line readable: a reader held back here lets a test hand reading
    /// over and back meanwhile. Set before the port is activated.
    static void setReaderPolled(SerialConnect &port, std::function<void(bool lineReadable)> hook) {
        port.readerPolled_ = std::move(hook);
    }
};

}  // namespace zvapiusb
