/*
 * Turns a recorder session's id record and page data into listed session records.
 * ZorvalinSessionInformation wraps the id record and renders its fields as text.
 * ZorvalinSDSessionInformation adds the session's start and end times, its page addresses and four
 * corruption flags. The constructor, the first-page factory and the two time setters each set
 * their flags against a caller-supplied now, so each flag reflects the now used when it was last
 * written. isCorrupted, pageCount and description read the stored values and compute nothing new.
 */
#include "zvapiusb/protocol/ZorvalinSDSessionInformation.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "zvapiusb/protocol/ZorvalinStrings.h"

namespace zvapiusb {

namespace {
// Absent values print "(null)" so every column of description() still has text.
std::string orNull(const std::optional<ZorvalinTime> &t) { return t ? t->description() : "(null)"; }
std::string orNull(const std::optional<uint64_t> &n) { return n ? std::to_string(*n) : "(null)"; }
// A missing time is judged as tick 0, that is 1970-01-01.
bool implausible(const std::optional<ZorvalinTime> &t, ZorvalinTime now) {
    return zorvalinTimeIsImplausible(t ? t->zorvalinTime() : 0, now);
}
}  // namespace

std::string ZorvalinSessionInformation::deviceUID() const { return stringWithDeviceUID(structure_.devid); }
std::string ZorvalinSessionInformation::applicationUID() const { return stringWithApplicationUID(structure_.sw_uid); }

std::string ZorvalinSessionInformation::stringFirmware() const {
    // snprintf truncates instead of overflowing if the three numbers need more than 15 characters.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u", unsigned(structure_.firmware.major), unsigned(structure_.firmware.minor),
                  unsigned(structure_.firmware.subminor));
    return buf;
}

std::string ZorvalinSessionInformation::description() const {
    char raw[32];
    // The raw tick count is printed beside the date, so a timestamp of 256 shows as "1970-01-01
    // 00:00:01 +0000 (256)".
    std::snprintf(raw, sizeof raw, "%" PRIu64, structure_.timestamp);
    return "Start Timestamp: " + startTimestamp().description() + " (" + raw + ")\t" + "Device: " + deviceUID() + "\t" +
           "User: " + std::to_string(userUID()) + "\t" + "Application: " + applicationUID() + "\t" +
           "Software Protocol: " + std::to_string(softwareProtocol()) + "\t" + "Firmware: " + stringFirmware();
}

ZorvalinSDSessionInformation::ZorvalinSDSessionInformation(const zorvk_recordersessionid_t &sessionID, ZorvalinTime now)
    : sessionInformation_(sessionID) {
    // The raw timestamp is judged as it stands, so the 64-bit all-ones value is passed unchanged
    // and not as its distant-future date.
    corruptionStatus_.sessionIDTimestampCorruption = zorvalinTimeIsImplausible(sessionID.timestamp, now) ? 1 : 0;
}

std::optional<ZorvalinSDSessionInformation>
ZorvalinSDSessionInformation::sessionInformationsWithFirstSessionPage(std::span<const uint8_t> page, ZorvalinTime now) {
    // The id record must fit wholly inside the page; a shorter page yields no record at all, not a
    // flagged one.
    if (page.size() < kZorvalinSessionIDOffset + kZorvalinSessionIDSize)
        return std::nullopt;
    // Zero-initialised so any field the parser leaves untouched reads as zero.
    zorvk_recordersessionid_t id{};
    zorvk_recordersessionid_withpar(page.data() + kZorvalinSessionIDOffset, kZorvalinSessionIDSize, &id);
    ZorvalinSDSessionInformation info(id, now);
    const bool marker = std::memcmp(page.data() + kZorvalinSessionMarkerOffset, kZorvalinSessionMarker,
                                    sizeof kZorvalinSessionMarker) == 0;
    // Any difference in the marker bytes sets the flag; the parsed id record is kept anyway.
    info.corruptionStatus_.sessionIDCorruption = marker ? 0 : 1;
    return info;
}

ZorvalinSDSessionInformation ZorvalinSDSessionInformation::copy(ZorvalinTime now) const {
    // Building from the stored id record recomputes sessionIDTimestampCorruption at the new now.
    ZorvalinSDSessionInformation c(sessionInformation_.structure(), now);
    // Going through the setters recomputes both time flags at now; the page addresses carry no
    // flag.
    c.setStartTime(startTime_, now);
    c.setEndTime(endTime_, now);
    c.setStartPageAddress(startPageAddress_);
    c.setEndPageAddress(endPageAddress_);
    return c;
}

void ZorvalinSDSessionInformation::setStartTime(std::optional<ZorvalinTime> t, ZorvalinTime now) {
    startTime_ = t;
    corruptionStatus_.startTimeCorruption = implausible(t, now) ? 1 : 0;
}

void ZorvalinSDSessionInformation::setEndTime(std::optional<ZorvalinTime> t, ZorvalinTime now) {
    endTime_ = t;
    corruptionStatus_.endTimeCorruption = implausible(t, now) ? 1 : 0;
}

bool ZorvalinSDSessionInformation::isCorrupted() const {
    const auto &c = corruptionStatus_;
    return c.startTimeCorruption || c.endTimeCorruption || c.sessionIDCorruption || c.sessionIDTimestampCorruption;
}

std::optional<uint64_t> ZorvalinSDSessionInformation::pageCount() const {
    // A reversed range gives nothing instead of a wrapped unsigned count.
    if (!startPageAddress_ || !endPageAddress_ || *endPageAddress_ < *startPageAddress_)
        return std::nullopt;
    // Both ends are inclusive: pages 10 to 12 give 3, and equal addresses give 1.
    return *endPageAddress_ - *startPageAddress_ + 1;
}

std::string ZorvalinSDSessionInformation::description() const {
    char user[16];
    // The user id is printed with %u directly after "User:" with no space.
    std::snprintf(user, sizeof user, "%u", unsigned(sessionInformation_.userUID()));
    return "Start Time: '" + orNull(startTime_) + "'\tEnd Time: '" + orNull(endTime_) + "'\tStart Page: '" +
           orNull(startPageAddress_) + "'\tEnd Page: '" + orNull(endPageAddress_) + "'\tStart Session Date: '" +
           sessionInformation_.startTimestamp().description() + "'\tUser:" + user +
           "\t\tFirmware: " + sessionInformation_.stringFirmware() + "\tCorruption: " + (isCorrupted() ? "YES" : "NO");
}

}  // namespace zvapiusb
