#pragma once
// One request to a module in normal mode, on its way through a device object: what to send
// (direction, type, parameters), how long to wait (timeout), and, once answered, the status and
// the reply payload. The device layer keeps the caller's answer route in target, selector and
// userinfo; the query only holds them (they stay alive until clean()).
//
// Threads: a plain record; no callbacks of its own. The device layer hands it between its worker
// and the port's reader thread under its lock.

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zvapiusb/protocol/ZorvalinCommandTable.h"
#include "zvapiusb/protocol/ZvApiExport.h"

namespace zvapiusb {

class ZVAPIUSB_EXPORT ZorvalinUSBQuery {
public:
    /// A new query: direction GET, type 0, status 0 (pending), no parameters or response,
    /// no target/selector/userinfo, time-out 2.0 s.
    ZorvalinUSBQuery() = default;
    /// Same as the constructor.
    static ZorvalinUSBQuery query() { return ZorvalinUSBQuery(); }
    // Copying copies every field (target, selector, userinfo, timeout, direction, type, status,
    // parameters, response); moving moves them.

    /// 0 GET, 1 SET.
    int32_t direction = ZorvalinQueryDirectionGet;
    /// The command type (see ZorvalinQueryType).
    int32_t type = ZorvalinQueryTypeEraseAll;
    /// 0 pending, 1 answered, negative: failure (a ZorvalinErrorCode).
    int64_t status = 0;
    /// The parameter bytes of the packet; empty means none.
    std::vector<uint8_t> parameters;
    /// The payload of the matched reply; empty means none.
    std::vector<uint8_t> response;
    /// The receiver of the answer, kept alive until clean() (the device layer chooses its type).
    std::any target;
    /// What the device layer calls to answer (the device layer chooses its type, e.g. a std::function).
    std::any selector;
    /// Handed back to the receiver untouched; released by clean().
    std::any userinfo;
    /// Reply time-out in seconds.
    double timeout = kZorvalinDefaultTimeout;

    /// Drops target, userinfo, response and parameters (done once the query has been answered).
    void clean();
    /// True once the status is no longer 0.
    bool completed() const { return status != 0; }
    /// The deadline of the reply: now plus the time-out.
    std::chrono::steady_clock::time_point
    dateFromTimeout(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
    /// The packet to write: start character, letter, parameters, CR. Nothing when the type has
    /// no letter (Page Burst, the error reply, unknown numbers).
    std::optional<std::vector<uint8_t>> packet() const { return zorvalinQueryPacket(direction, type, parameters); }
    /// "<GET|SET-name>: <parameters>" — the parameters as "<0a0b0c0d 0e>" or "(null)" when there
    /// are none; the name is "Unknown" for type 34 and numbers that are no type.
    std::string description() const;
};

/// Bytes as "<0a0b0c0d 0e0f>" (lowercase hex, a space after every 4 bytes); "(null)" when empty.
ZVAPIUSB_EXPORT std::string zorvalinDataDescription(const std::vector<uint8_t> &bytes);

}  // namespace zvapiusb
