// The core commands of TI's MSP430 USB boot loader (flash-based 5xx/6xx command set), spoken over any
// transport hook that carries one core command per HID report and hands back the answer report.
// Synchronous: every command blocks its caller while the hook waits for the answer; one thread at
// a time uses a Core; nothing calls back.
#pragma once

#include "zvapiusb/protocol/ZvApiExport.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zvapiusb::tibsl {

inline constexpr std::uint8_t kReportId = 0x3F;
inline constexpr std::uint8_t kAnswerData = 0x3A;
inline constexpr std::uint8_t kAnswerMessage = 0x3B;

enum Command : std::uint8_t {
    kRxDataBlock = 0x10,
    kRxPassword = 0x11,
    kEraseSegment = 0x12,
    kMassErase = 0x15,
    kCrcCheck = 0x16,
    kLoadPC = 0x17,
    kTxDataBlock = 0x18,
    kTxBslVersion = 0x19,
    kTxBufferSize = 0x1A,
    kRxDataBlockFast = 0x1B,
};

// Result of the transport hook and of every command: 0 success; 1 no usable answer (not sent, no
// answer, malformed answer); any other value the BSL's message code (e.g. 5 password error).
inline constexpr int kOk = 0;
inline constexpr int kNoAnswer = 1;

using Password = std::array<std::uint8_t, 32>;

// CRC-CCITT as the BSL's CRC CHECK computes it: polynomial 0x1021, most significant bit first, seeded
// with 0xFFFF, no final XOR ("123456789" gives 0x29B1).
ZVAPIUSB_EXPORT std::uint16_t crcCcitt(const std::uint8_t *data, std::size_t length, std::uint16_t seed = 0xFFFF);

// Applies the answer rules to one exchanged report. exchanged is false when the send or the wait for
// the answer failed. On acceptance the answer report, from its 0x3F to the end its length byte gives
// (at most 255 bytes), goes into record and the result is 0; otherwise record is emptied and the
// result is 1 or the BSL message code.
[[nodiscard]] ZVAPIUSB_EXPORT int answerFromReport(bool exchanged, const std::vector<std::uint8_t> &report,
                                                   std::vector<std::uint8_t> &record);

// Sends one core command; with record == nullptr no answer is awaited (0 when sent, else 1);
// otherwise the answer record is filled as answerFromReport does.
using TransportHook = std::function<int(const std::vector<std::uint8_t> &core, std::vector<std::uint8_t> *record)>;

class ZVAPIUSB_EXPORT Core {
public:
    // maxCoreLength: most bytes of one core command a report carries (report size minus 2).
    Core(TransportHook hook, std::size_t maxCoreLength);
    // The same, asked at each command: a device whose node is still being opened knows its report
    // size only once it is open.
    Core(TransportHook hook, std::function<std::size_t()> maxCoreLength);

    [[nodiscard]] int rxPassword(const Password &password);
    // Splits the bytes into RX DATA BLOCK FAST commands (no answers; an even number of bytes each).
    [[nodiscard]] int rxDataBlockFast(std::uint32_t address, const std::uint8_t *data, std::size_t length);
    // LOAD PC: the BSL leaves at once and sends no answer; 0 when the command went out.
    [[nodiscard]] int loadPC(std::uint32_t address);
    [[nodiscard]] int crcCheck(std::uint32_t address, std::uint16_t length, std::uint16_t *crc);
    [[nodiscard]] int txBslVersion(std::array<std::uint8_t, 4> *version);
    [[nodiscard]] int massErase();
    [[nodiscard]] int eraseSegment(std::uint32_t address);

    std::size_t maxFastBlockData() const;

private:
    int messageCommand(const std::vector<std::uint8_t> &core);

    TransportHook hook_;
    std::function<std::size_t()> maxCoreLength_;
};

}  // namespace zvapiusb::tibsl
