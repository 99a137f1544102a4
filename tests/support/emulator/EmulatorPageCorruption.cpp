/*
 * Injects a transient SD read fault into the emulator. corruptPageReads stores a 16-byte knob in
 * the state's extra map and replaces the 'G' page reader with one that checks it. While the knob's
 * count of reads left is above zero, each read of the chosen page gets one byte changed.
 * corruptedPageReads reads back how many reads were altered.
 */
#include "tests/support/emulator/EmulatorPageCorruption.h"

namespace zvtest {

namespace {

// Kept in the state's free map: the page, the reads still to corrupt, the reads corrupted.
constexpr char kKey[] = "corruptPageReads";

}  // namespace

// The knob holds the page as 8 bytes, then reads left and reads done as 4 bytes each, all
// little-endian; each call overwrites it, so the done count restarts at 0.
void corruptPageReads(ModuleEmulator &emulator, uint64_t page, int times) {
    emulator.withState([&](EmulatedModuleState &s) {
        auto bytes = leBytes(page, 8);
        auto left = leBytes(uint64_t(times), 4), done = leBytes(0, 4);
        bytes.insert(bytes.end(), left.begin(), left.end());
        bytes.insert(bytes.end(), done.begin(), done.end());
        s.extra[kKey] = bytes;
    });
    emulator.setHandler('G', [](ModuleEmulator &, EmulatedModuleState &s, const EmulatedQuery &q) {
        if (q.isSet())
            return EmulatedReply::error(0x0100);
        const uint64_t number = leValue(q.parameters, 0, 4);
        const std::size_t offset = std::size_t(number) * 512;
        std::vector<uint8_t> out(512, 0xFF);
        if (offset + 512 <= s.sdImage.size())
            out.assign(s.sdImage.begin() + long(offset), s.sdImage.begin() + long(offset + 512));
        auto &knob = s.extra[kKey];
        // Only the page number from the first 4 parameter bytes is compared, and a knob of any
        // other size never corrupts; with times 2, reads one and two of the page are altered (left
        // 2 to 1 to 0, done 0 to 1 to 2) and the third is clean.
        if (knob.size() == 16 && leValue(knob, 0, 8) == number && leValue(knob, 8, 4) > 0) {
            out[100] ^= 0x5A;  // inside the record area, which the session CRC covers
            const auto left = leBytes(leValue(knob, 8, 4) - 1, 4), done = leBytes(leValue(knob, 12, 4) + 1, 4);
            std::copy(left.begin(), left.end(), knob.begin() + 8);
            std::copy(done.begin(), done.end(), knob.begin() + 12);
        }
        return EmulatedReply::payloadOf(std::move(out));
    });
}

// Answers 0 when no knob of the expected size is stored.
int corruptedPageReads(ModuleEmulator &emulator) {
    int done = 0;
    emulator.withState([&](EmulatedModuleState &s) {
        const auto it = s.extra.find(kKey);
        if (it != s.extra.end() && it->second.size() == 16)
            done = int(leValue(it->second, 12, 4));
    });
    return done;
}

}  // namespace zvtest
