/*
 * Gives a query its cleanup, its reply deadline, and the text used to log it and its parameter
 * bytes.
 */
#include "zvapiusb/protocol/ZorvalinUSBQuery.h"

namespace zvapiusb {

void ZorvalinUSBQuery::clean() {
    target.reset();
    userinfo.reset();
    response.clear();
    // shrink_to_fit releases the vectors' capacity as well as their contents. selector is left in
    // place.
    response.shrink_to_fit();
    parameters.clear();
    parameters.shrink_to_fit();
}

std::chrono::steady_clock::time_point
ZorvalinUSBQuery::dateFromTimeout(std::chrono::steady_clock::time_point now) const {
    using namespace std::chrono;
    // A zero or negative time-out gives a deadline of now. For example, 2.0 s gives now + 2 s,
    // with duration_cast truncating to the clock's tick.
    const double t = timeout > 0 ? timeout : 0.0;
    return now + duration_cast<steady_clock::duration>(duration<double>(t));
}

std::string zorvalinDataDescription(const std::vector<uint8_t> &bytes) {
    if (bytes.empty())
        return "(null)";
    static const char digits[] = "0123456789abcdef";
    std::string out = "<";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Inserts a space before every fourth byte after the first, so {0a,0b,0c,0d,0e} becomes
        // "<0a0b0c0d 0e>".
        if (i && i % 4 == 0)
            out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    out += '>';
    return out;
}

std::string ZorvalinUSBQuery::description() const {
    return std::string("<") + (direction == ZorvalinQueryDirectionSet ? "SET" : "GET") + "-" +
           zorvalinQueryTypeName(type) + ">: " + zorvalinDataDescription(parameters);
}

}  // namespace zvapiusb
