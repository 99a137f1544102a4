#include "zvapiusb/protocol/ZvError.h"

#include <cinttypes>
#include <cstdio>

namespace zvapiusb {

std::string ZvError::description() const {
    char num[32];
    std::snprintf(num, sizeof num, "%" PRId64, code);
    return "Error Domain=" + domain + " Code=" + num + " \"" + message + "\"";
}

} // namespace zvapiusb
