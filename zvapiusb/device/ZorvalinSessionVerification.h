#pragma once
// The page-by-page CRC check of a listed session. Pages are fed in order from the session's
// first page; the CRC covers bytes 10-511 of every page up to the byte before the session's CRC
// packet, which must start in the record area of one of the last two pages.
//
// Threads: no callbacks; a verifier is used by one thread at a time.

#include "zvapiusb/protocol/CRC.h"
#include "zvapiusb/protocol/ZorvalinSDSessionInformation.h"
#include "zvapiusb/protocol/ZvApiExport.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zvapiusb {

enum ZorvalinSessionVerificationResult : int64_t {
    ZorvalinSessionVerificationIncomplete = 0,
    ZorvalinSessionVerificationPassed = 1,
};

class ZVAPIUSB_EXPORT ZorvalinSessionVerification {
public:
    ZorvalinSessionVerification() = default;
    /// One process-wide verifier (the application makes its own instances instead).
    static ZorvalinSessionVerification &sharedInstance();

    /// Takes the session and resets.
    void setSession(const ZorvalinSDSessionInformation &session);
    /// currentPage = the session's first page, no held page, a new accumulator.
    void reset();
    /// 0 for every page before the last; at the last page 1 (passed), -4608 (no CRC packet) or
    /// -4609 (mismatch). Throws std::logic_error("Configure session first") without a session.
    int64_t feedPage(std::span<const uint8_t> page);
    uint16_t crcValue() const { return crc_.crc(); }
    uint64_t currentPage() const { return currentPage_; }
    const std::optional<ZorvalinSDSessionInformation> &session() const { return session_; }

    /// The sum of all bytes (0 for none).
    static uint64_t pageChkSum(std::span<const uint8_t> bytes);

private:
    uint64_t currentPage_ = 0;
    std::optional<ZorvalinSDSessionInformation> session_;
    CRC crc_;
    std::optional<std::vector<uint8_t>> previousPage_;
};

}  // namespace zvapiusb
