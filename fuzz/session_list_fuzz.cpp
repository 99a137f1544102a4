// Listed sessions made from arbitrary first pages (marker, 64-byte id record), times, page numbers
// and "now" (so every combination of the four corruption flags occurs), converted into sessions
// with an arbitrary module firmware revision. Checks what the conversion promises.
//
// Input: [count (1)] [revision length (1)] [revision bytes] then per session:
//   [first page bytes 0-79 (80)] [start (6)] [end (6)] [start page (4)] [end page (4)]
//   [presence bits (1)] [now (6)]

#include "zvapiusb/protocol/ZorvalinSDSessionInformation.h"
#include "zvservices/engine/ZVCommandGetSessionList.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

using namespace zvapiusb;

namespace {

// Hands out the input front to back; take yields the next n bytes and advances, or fails and
// leaves the input as it was when fewer than n remain.
struct Reader {
    const uint8_t *data;
    std::size_t size;
    bool take(std::size_t n, const uint8_t **out) {
        if (size < n)
            return false;
        *out = data;
        data += n;
        size -= n;
        return true;
    }
    // Reads n bytes as a little-endian number, e.g. bytes 01 02 give 0x0201 = 513.
    uint64_t le(const uint8_t *p, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= uint64_t(p[i]) << (8 * i);
        return v;
    }
};

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    Reader in{data, size};
    const uint8_t *p = nullptr;
    if (!in.take(2, &p))
        return 0;
    // At most 8 sessions and a revision of at most 11 bytes, whatever the two header bytes hold.
    const std::size_t count = p[0] % 9;
    const std::size_t revisionLength = p[1] % 12;
    const uint8_t *revision = nullptr;
    if (!in.take(revisionLength, &revision))
        return 0;
    const QString firmware = QString::fromUtf8(reinterpret_cast<const char *>(revision), qsizetype(revisionLength));

    std::vector<ZorvalinSDSessionInformation> listed;
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t *page = nullptr, *fields = nullptr;
        // Each session needs 80 page bytes and 27 field bytes; a short tail ends the list, so it
        // may hold fewer than count entries.
        if (!in.take(80, &page) || !in.take(27, &fields))
            break;
        // Fields: start time 0-5, end time 6-11, start page 12-15, end page 16-19, presence bits
        // 20, now 21-26.
        const ZorvalinTime now(in.le(fields + 21, 6));
        auto entry = ZorvalinSDSessionInformation::sessionInformationsWithFirstSessionPage(std::span(page, 80), now);
        // Any 80 bytes must give an entry.
        check(entry.has_value());
        const uint8_t presence = fields[20];
        // Presence bits 1, 2, 4 and 8 choose which of the four values are set and the rest are
        // cleared; e.g. 0x05 sets the start time and start page only.
        entry->setStartTime(presence & 1 ? std::optional(ZorvalinTime(in.le(fields, 6))) : std::nullopt, now);
        entry->setEndTime(presence & 2 ? std::optional(ZorvalinTime(in.le(fields + 6, 6))) : std::nullopt, now);
        entry->setStartPageAddress(presence & 4 ? std::optional(in.le(fields + 12, 4)) : std::nullopt);
        entry->setEndPageAddress(presence & 8 ? std::optional(in.le(fields + 16, 4)) : std::nullopt);
        listed.push_back(*entry);
    }

    const auto sessions =
        zvservices::ZVCommandGetSessionList::sessionsFromListedSessions(listed, "ZV0000000000000042", firmware);
    // The conversion may drop sessions but never adds any.
    check(sessions.size() <= listed.size());
    const bool ownFirmware = firmware.contains(QLatin1Char('.'));
    for (const auto &s : sessions) {
        const auto source = s->zvSession();
        check(source.has_value());
        check(!source->isCorrupted() || source->corruptionStatus().startTimeCorruption);
        // A kept session never has equal start and end pages, an absent one counting as 0.
        check(source->startPageAddress().value_or(0) != source->endPageAddress().value_or(0));
        check(s->corrupted() == source->isCorrupted());
        check(s->data().size() == 64);
        check(s->softwareUid().size() <= 10 && s->deviceUid().size() <= 32);
        check(s->userId() == qint64(source->sessionInformation().userUID()));
        check(s->pageCount() == source->pageCount());
        // A revision holding a dot must come out with exactly two dots; any other revision is kept
        // unchanged.
        check(ownFirmware ? s->firmwareRev().count(QLatin1Char('.')) == 2 : s->firmwareRev() == firmware);
        check(s->deviceSerial() == "ZV0000000000000042");
    }
    return 0;
}
