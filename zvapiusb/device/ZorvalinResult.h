#pragma once
// The answer of a normal-mode device command: a status and, for a read that succeeded, its value
// in the command's own type. A command method takes the ZorvalinCallback of its result type, so
// a callback expecting another type does not compile.
//
// Threads: plain values; the callback arrives on the thread its command states.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zvapiusb {

class ZorvalinCDCDevice;

/// status: 0 or a negative ZorvalinErrorCode. value: set only when status is 0 and the command
/// reads something (and its reply could be read as that type).
template <class T>
struct ZorvalinResult {
    int64_t status = 0;
    std::optional<T> value;
    bool ok() const { return status == 0; }
};

/// The answer of a command that reads nothing: the status only.
template <>
struct ZorvalinResult<void> {
    int64_t status = 0;
    bool ok() const { return status == 0; }
};

/// The callback of a command whose result type is T (void: status only).
template <class T>
using ZorvalinCallback = std::function<void(const std::shared_ptr<ZorvalinCDCDevice> &, const ZorvalinResult<T> &)>;

}  // namespace zvapiusb
