/*
 * Builds boot-loader command cores (a command byte, then a three-byte little-endian address and
 * further arguments where needed) and passes each to the transport hook, which sends it and, when
 * given a record, fills it with the answer. answerFromReport() turns a received report into such a
 * record. Each Core method checks the answer's kind byte and size before reading values out of it,
 * and returns kOk, kNoAnswer or the hook's own non-kOk result.
 */
#include "zvapiusb/firmware/TiBslCore.h"

#include "zvapiusb/protocol/CRC.h"

#include <algorithm>

namespace zvapiusb::tibsl {

std::uint16_t crcCcitt(const std::uint8_t *data, std::size_t length, std::uint16_t seed) {
    CRC crc;
    crc.setCrc(seed);
    crc.CRC_inputDataArray(data, length);
    return crc.crc();
}

int answerFromReport(bool exchanged, const std::vector<std::uint8_t> &report, std::vector<std::uint8_t> &record) {
    record.clear();
    if (!exchanged || report.size() <= 3 || report[0] != kReportId)
        return kNoAnswer;
    // report[1] counts the bytes after itself, so the record keeps the report id, length, kind and
    // payload.
    const std::uint8_t length = report[1];
    const std::uint8_t kind = report[2];
    if (kind == kAnswerMessage) {
        if (length <= 1)
            return kNoAnswer;
        // A message whose status byte is non-zero yields that status as the result, with record
        // left empty.
        if (report[3] != 0)
            return report[3];
    } else if (kind != kAnswerData) {
        return kNoAnswer;
    }
    // Example: length 5 in a 64-byte report gives end = min(64, 7, 255) = 7 bytes.
    const std::size_t end = std::min<std::size_t>({report.size(), std::size_t(length) + 2, 255});
    record.assign(report.begin(), report.begin() + end);
    return kOk;
}

namespace {
// Low byte first; bits above 23 are dropped.
void putAddress(std::vector<std::uint8_t> &core, std::uint32_t address) {
    core.push_back(std::uint8_t(address));
    core.push_back(std::uint8_t(address >> 8));
    core.push_back(std::uint8_t(address >> 16));
}
}  // namespace

Core::Core(TransportHook hook, std::size_t maxCoreLength)
    : Core(std::move(hook), [maxCoreLength] { return maxCoreLength; }) {}

// The length function is called on every maxFastBlockData() call, so a changed limit applies from
// the next rxDataBlockFast().
Core::Core(TransportHook hook, std::function<std::size_t()> maxCoreLength)
    : hook_(std::move(hook)), maxCoreLength_(std::move(maxCoreLength)) {}

std::size_t Core::maxFastBlockData() const {
    const std::size_t most = maxCoreLength_();
    // Four bytes of each core go to the command and address; the rest is rounded down to even.
    // Example: 261 gives 256; 4 or less gives 0.
    return most > 4 ? (most - 4) & ~std::size_t(1) : 0;
}

int Core::messageCommand(const std::vector<std::uint8_t> &core) {
    std::vector<std::uint8_t> record;
    const int result = hook_(core, &record);
    if (result != kOk)
        return result;
    // A command answered with data where a message was due is no acknowledgement.
    return record.size() >= 4 && record[2] == kAnswerMessage ? kOk : kNoAnswer;
}

int Core::rxPassword(const Password &password) {
    std::vector<std::uint8_t> core{kRxPassword};
    core.insert(core.end(), password.begin(), password.end());
    return messageCommand(core);
}

int Core::rxDataBlockFast(std::uint32_t address, const std::uint8_t *data, std::size_t length) {
    const std::size_t step = maxFastBlockData();
    if (step == 0)
        return kNoAnswer;
    // Example: step 256 and length 600 send 256, 256 and 88 bytes at address, address+256 and
    // address+512; length 0 sends nothing and returns kOk.
    for (std::size_t done = 0; done < length;) {
        const std::size_t n = std::min(step, length - done);
        std::vector<std::uint8_t> core{kRxDataBlockFast};
        putAddress(core, address + std::uint32_t(done));
        core.insert(core.end(), data + done, data + done + n);
        const int result = hook_(core, nullptr);
        if (result != kOk)
            return result;
        done += n;
    }
    return kOk;
}

int Core::loadPC(std::uint32_t address) {
    std::vector<std::uint8_t> core{kLoadPC};
    putAddress(core, address);
    return hook_(core, nullptr);
}

int Core::crcCheck(std::uint32_t address, std::uint16_t length, std::uint16_t *crc) {
    std::vector<std::uint8_t> core{kCrcCheck};
    putAddress(core, address);
    core.push_back(std::uint8_t(length));
    core.push_back(std::uint8_t(length >> 8));
    std::vector<std::uint8_t> record;
    const int result = hook_(core, &record);
    if (result != kOk)
        return result;
    // record[3] and record[4] are the CRC's low and high bytes; crc may be null to check the
    // answer only.
    if (record.size() < 5 || record[2] != kAnswerData)
        return kNoAnswer;
    if (crc)
        *crc = std::uint16_t(record[3] | record[4] << 8);
    return kOk;
}

int Core::txBslVersion(std::array<std::uint8_t, 4> *version) {
    std::vector<std::uint8_t> record;
    const int result = hook_({kTxBslVersion}, &record);
    if (result != kOk)
        return result;
    if (record.size() < 7 || record[2] != kAnswerData)
        return kNoAnswer;
    // The four version bytes follow the report id, length and kind bytes.
    if (version)
        std::copy(record.begin() + 3, record.begin() + 7, version->begin());
    return kOk;
}

int Core::massErase() { return messageCommand({kMassErase}); }

int Core::eraseSegment(std::uint32_t address) {
    std::vector<std::uint8_t> core{kEraseSegment};
    putAddress(core, address);
    return messageCommand(core);
}

}  // namespace zvapiusb::tibsl
