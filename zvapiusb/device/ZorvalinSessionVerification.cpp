/*
 * Checks a session's CRC as its pages arrive in order. feedPage holds each page back by one and
 * adds its record area to the CRC only when the next page comes, so the last two pages reach the
 * last call uncovered. There they are joined, the CRC packet is searched for in them, and only the
 * bytes before it are added. setSession or reset must come first.
 */
#include "zvapiusb/device/ZorvalinSessionVerification.h"

#include "zvapiusb/protocol/ZorvalinError.h"

#include <mutex>
#include <stdexcept>

namespace zvapiusb {

namespace {
constexpr std::size_t kRecordArea = 10;
constexpr std::size_t kPacketSize = 8;

std::span<const uint8_t> recordArea(std::span<const uint8_t> page) {
    // A page of 10 bytes or fewer has no record area and adds nothing.
    return page.size() > kRecordArea ? page.subspan(kRecordArea) : std::span<const uint8_t>();
}
}  // namespace

ZorvalinSessionVerification &ZorvalinSessionVerification::sharedInstance() {
    static ZorvalinSessionVerification instance;
    return instance;
}

void ZorvalinSessionVerification::setSession(const ZorvalinSDSessionInformation &session) {
    session_ = session;
    reset();
}

void ZorvalinSessionVerification::reset() {
    currentPage_ = session_ && session_->startPageAddress() ? *session_->startPageAddress() : 0;
    previousPage_.reset();
    crc_ = CRC();
}

int64_t ZorvalinSessionVerification::feedPage(std::span<const uint8_t> page) {
    if (!session_)
        throw std::logic_error("Configure session first");
    // p is this page's number; later pages count on from it.
    const uint64_t p = currentPage_++;
    const auto last = session_->endPageAddress();
    // Without an end page address no page is the last, so every call returns Incomplete.
    if (!last || p != *last) {
        if (previousPage_) {
            crc_.CRC_inputData(recordArea(*previousPage_));
            previousPage_->assign(page.begin(), page.end());  // the held page's buffer is reused
        } else {
            previousPage_.emplace(page.begin(), page.end());
        }
        return ZorvalinSessionVerificationIncomplete;
    }
    std::vector<uint8_t> d;
    // For a one-page session nothing is held, so d is that page's record area alone.
    if (previousPage_) {
        auto a = recordArea(*previousPage_);
        d.assign(a.begin(), a.end());
    }
    auto b = recordArea(page);
    d.insert(d.end(), b.begin(), b.end());
    previousPage_.reset();
    const std::size_t n = d.size();
    if (n < kPacketSize)
        return ZorvalinErrorNoSessionCRC;
    // The packet is the first place with at least its 8 bytes left, its two marker bytes and a
    // zero byte after it (unless it ends the data); the CRC covers every byte before it.
    std::size_t i = 0;
    for (;; ++i) {
        // n is at least 8 here, so this never underflows; it also keeps d[i + 7] in range.
        if (n - i < kPacketSize)
            return ZorvalinErrorNoSessionCRC;
        if (d[i] == 0x63 && (d[i + 1] & 0xF7) == 0xF2 && (n - i == kPacketSize || d[i + kPacketSize] == 0))
            break;
    }
    crc_.CRC_inputDataArray(d.data(), i);
    // The packet's bytes 6 and 7 hold the CRC, low byte first.
    const uint16_t packetCrc = uint16_t(d[i + 6] | (d[i + 7] << 8));
    return packetCrc == crc_.crc() ? int64_t(ZorvalinSessionVerificationPassed)
                                   : int64_t(ZorvalinErrorSessionCRCMismatch);
}

uint64_t ZorvalinSessionVerification::pageChkSum(std::span<const uint8_t> bytes) {
    uint64_t sum = 0;
    for (uint8_t b : bytes)
        sum += b;
    return sum;
}

}  // namespace zvapiusb
