#pragma once
// One recorded session as the module lists it: its id record, its first and last page and
// their times, and the plausibility flags computed from them.
//
// Every check of "implausible" compares against a "now" (device time). Each operation that
// computes flags takes it as a parameter defaulting to the current time, so tests can fix it.
//
// Threads: value types and pure functions; no callbacks. A record may be copied to any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zvapiusb/protocol/ZorvalinTime.h"
#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/protocol/zorvk_recordersessionid.h"

namespace zvapiusb {

/// Four one-byte flags, in this order.
struct ZVAPIUSB_EXPORT ZorvalinCorruptionStatus {
    uint8_t startTimeCorruption = 0;           ///< the start time is implausible
    uint8_t endTimeCorruption = 0;             ///< the end time is implausible
    uint8_t sessionIDCorruption = 0;           ///< the first page lacks the session marker 0x63 0xD0
    uint8_t sessionIDTimestampCorruption = 0;  ///< the id record's timestamp is implausible
    friend bool operator==(const ZorvalinCorruptionStatus &, const ZorvalinCorruptionStatus &) = default;
};
static_assert(sizeof(ZorvalinCorruptionStatus) == 4);

/// A session id record with its derived texts and numbers. Immutable value.
class ZVAPIUSB_EXPORT ZorvalinSessionInformation {
public:
    /// Wraps the id record (sessionInformationWithStructure / initWithStructure).
    explicit ZorvalinSessionInformation(const zorvk_recordersessionid_t &structure) : structure_(structure) {}
    /// Same as the constructor.
    static ZorvalinSessionInformation sessionInformationWithStructure(const zorvk_recordersessionid_t &s) {
        return ZorvalinSessionInformation(s);
    }

    /// The id record, by value.
    zorvk_recordersessionid_t structure() const { return structure_; }
    /// devid as text up to its first zero byte.
    std::string deviceUID() const;
    /// sw_uid as text up to its first zero byte.
    std::string applicationUID() const;
    /// user_uid.
    uint32_t userUID() const { return structure_.user_uid; }
    /// sw_protocol.
    uint32_t softwareProtocol() const { return structure_.sw_protocol; }
    /// The date of the id record's timestamp.
    ZorvalinTime startTimestamp() const { return ZorvalinTime::dateWithZorvalinTime(structure_.timestamp); }
    /// The firmware version, by value.
    zorvk_firmware_t firmware() const { return structure_.firmware; }
    /// "%u.%u.%u" of major, minor, subminor.
    std::string stringFirmware() const;
    /// "Start Timestamp: <date> (<raw>)\tDevice: ..\tUser: ..\tApplication: ..\tSoftware Protocol: ..\tFirmware: .."
    std::string description() const;

    friend bool operator==(const ZorvalinSessionInformation &, const ZorvalinSessionInformation &) = default;

private:
    zorvk_recordersessionid_t structure_;
};

/// One listed session. Copy construction and assignment copy every field exactly;
/// copy() is the record's own copy operation, which computes the flags again.
class ZVAPIUSB_EXPORT ZorvalinSDSessionInformation {
public:
    /// An empty record: zero id record, flags clear, no times and no page addresses.
    ZorvalinSDSessionInformation() : sessionInformation_(zorvk_recordersessionid_t{}) {}
    /// A record around an id record (initWithSessionID): flags cleared, then
    /// sessionIDTimestampCorruption set when the id record's timestamp is implausible at now.
    explicit ZorvalinSDSessionInformation(const zorvk_recordersessionid_t &sessionID,
                                          ZorvalinTime now = ZorvalinTime::now());

    /// The record built from the first page of a session (initWithFirstSessionPage): the id record
    /// from bytes 16-79, sessionIDTimestampCorruption from its timestamp, sessionIDCorruption when
    /// bytes 10-11 are not 0x63 0xD0. Nothing for a page shorter than 80 bytes (an empty one included).
    static std::optional<ZorvalinSDSessionInformation>
    sessionInformationsWithFirstSessionPage(std::span<const uint8_t> page, ZorvalinTime now = ZorvalinTime::now());

    /// The record's copy operation (copyWithZone): a record around the same id record with the same
    /// times and page addresses set through the setters, so every flag is computed again at now and
    /// sessionIDCorruption is clear.
    ZorvalinSDSessionInformation copy(ZorvalinTime now = ZorvalinTime::now()) const;

    /// The four flags, by value.
    ZorvalinCorruptionStatus corruptionStatus() const { return corruptionStatus_; }
    /// The id record with its derived values.
    const ZorvalinSessionInformation &sessionInformation() const { return sessionInformation_; }
    /// Time of the session's first page; nothing until set.
    std::optional<ZorvalinTime> startTime() const { return startTime_; }
    /// Time of the session's last page; nothing until set.
    std::optional<ZorvalinTime> endTime() const { return endTime_; }
    /// Number of the session's first page; nothing until set.
    std::optional<uint64_t> startPageAddress() const { return startPageAddress_; }
    /// Number of the session's last page; nothing until set.
    std::optional<uint64_t> endPageAddress() const { return endPageAddress_; }

    /// Sets the start time and startTimeCorruption (implausible at now; no time counts as implausible).
    void setStartTime(std::optional<ZorvalinTime> t, ZorvalinTime now = ZorvalinTime::now());
    /// Sets the end time and endTimeCorruption (implausible at now; no time counts as implausible).
    void setEndTime(std::optional<ZorvalinTime> t, ZorvalinTime now = ZorvalinTime::now());
    /// Sets the first page number.
    void setStartPageAddress(std::optional<uint64_t> page) { startPageAddress_ = page; }
    /// Sets the last page number.
    void setEndPageAddress(std::optional<uint64_t> page) { endPageAddress_ = page; }

    /// Any of the four flags set.
    bool isCorrupted() const;
    /// Same as isCorrupted().
    bool corrupted() const { return isCorrupted(); }
    /// end - start + 1; nothing when either address is missing or the end is below the start.
    std::optional<uint64_t> pageCount() const;
    /// "Start Time: '..'\tEnd Time: '..'\tStart Page: '..'\tEnd Page: '..'\tStart Session Date: '..'\t
    /// User:%u\t\tFirmware: ..\tCorruption: YES|NO"; missing values print "(null)".
    std::string description() const;

    friend bool operator==(const ZorvalinSDSessionInformation &, const ZorvalinSDSessionInformation &) = default;

private:
    ZorvalinCorruptionStatus corruptionStatus_;
    ZorvalinSessionInformation sessionInformation_;
    std::optional<ZorvalinTime> startTime_;
    std::optional<uint64_t> startPageAddress_;
    std::optional<ZorvalinTime> endTime_;
    std::optional<uint64_t> endPageAddress_;
};

}  // namespace zvapiusb
