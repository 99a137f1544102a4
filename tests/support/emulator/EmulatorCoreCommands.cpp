// The module's everyday commands: identity, revisions, battery, clock, default user, identify,
// erase, factory, diagnostic, status, recorder, charger and the SD card (ranges, pages, sums).

#include "tests/support/emulator/ModuleEmulator.h"

#include <algorithm>

namespace zvtest {

namespace {

using Q = EmulatedQuery;
using S = EmulatedModuleState;

// Copies the characters without a terminator; the CR that ends 'I' and '#' replies is added when
// the reply is framed.
std::vector<uint8_t> text(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Shared by the read-only commands: a SET gets error 0x0100, the same code the emulator answers
// for a letter with no handler, and a GET gets the payload, which framing pads or cuts to the
// table's reply length.
EmulatedReply getOnly(const Q &q, std::vector<uint8_t> payload) {
    return q.isSet() ? EmulatedReply::error(0x0100) : EmulatedReply::payloadOf(std::move(payload));
}

// A page that lies wholly or partly past the image answers as 512 bytes of 0xFF: with a 1536-byte
// image, page 2 is bytes 1024 to 1535, while page 3 would need bytes up to 2048 and so comes back
// all 0xFF.
std::vector<uint8_t> page(const S &s, uint64_t number) {
    std::size_t offset = std::size_t(number) * 512;
    if (offset + 512 > s.sdImage.size())
        return std::vector<uint8_t>(512, 0xFF);
    return std::vector<uint8_t>(s.sdImage.begin() + long(offset), s.sdImage.begin() + long(offset + 512));
}

// A range record: start time, end time (6 bytes each), start page, last page (uint32 each).
std::vector<uint8_t> rangeRecord(const S &s) {
    // last is one past the final recorded page: first 2 with 5 pages gives last 7, and the end
    // time is read from page 6.
    uint32_t first = s.recordedFirstPage, last = s.recordedFirstPage + s.recordedPageCount;
    std::vector<uint8_t> out = leBytes(leValue(page(s, first), 0, 6), 6);
    // With no recorded pages the end time is zero instead of reading page last - 1.
    auto end = leBytes(s.recordedPageCount ? leValue(page(s, last - 1), 0, 6) : 0, 6);
    out.insert(out.end(), end.begin(), end.end());
    auto a = leBytes(first, 4), b = leBytes(last, 4);
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Every ModuleEmulator runs this installer when it is built; a later setHandler for the same
// letter replaces these handlers, as corruptPageReads does for 'G'.
void installCoreCommands(ModuleEmulator &e) {
    e.setHandler('I', [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, text(s.info)); });
    e.setHandler('&', [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, s.rcInfo); });
    e.setHandler('9', [](ModuleEmulator &, S &s, const Q &q) {
        // SET: the module leaves for its own boot loader and never answers.
        return q.isSet() ? EmulatedReply::silent() : EmulatedReply::payloadOf(s.zvBslInfo);
    });
    e.setHandler('L', [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, {s.battery}); });
    e.setHandler('B', [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, leBytes(s.rawBattery, 2)); });
    e.setHandler('-', [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, {s.coreTemperature}); });
    e.setHandler('/', [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, leBytes(s.rawCoreTemperature, 2)); });
    // A SET stores the 6 parameter bytes as a little-endian value; missing bytes read as zero
    // because leValue stops at the end of the parameters.
    e.setHandler('H', [](ModuleEmulator &, S &s, const Q &q) {
        if (!q.isSet())
            return EmulatedReply::payloadOf(leBytes(s.clock, 6));
        s.clock = leValue(q.parameters, 0, 6);
        return EmulatedReply::empty();
    });
    e.setHandler('U', [](ModuleEmulator &, S &s, const Q &q) {
        if (!q.isSet())
            return EmulatedReply::payloadOf(leBytes(s.defaultUser, 4));
        s.defaultUser = uint32_t(leValue(q.parameters, 0, 4));
        return EmulatedReply::empty();
    });
    e.setHandler('~', [](ModuleEmulator &, S &s, const Q &q) {
        // Counted for GET and SET alike, although a SET is answered with an error.
        ++s.identifyCount;
        return getOnly(q, {});
    });
    e.setHandler('J', [](ModuleEmulator &, S &s, const Q &) {
        // Only the recorded page count is cleared, so 'Y' and the range commands then report
        // nothing recorded while 'G' still serves the image bytes.
        ++s.eraseCount;
        s.recordedPageCount = 0;
        return EmulatedReply::empty();
    });
    e.setHandler('R', [](ModuleEmulator &, S &s, const Q &) {
        // The only state a factory reset changes is the default user, which goes back to 0.
        ++s.factoryCount;
        s.defaultUser = 0;
        return EmulatedReply::empty();
    });
    e.setHandler('T', [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, leBytes(s.diagnostic, 2)); });
    e.setHandler('$', [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, s.coreInformation); });
    e.setHandler('^', [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, s.coreStatus); });
    e.setHandler('#', [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, text(s.bluetoothInfo)); });
    // Acknowledged without touching the state.
    e.setHandler('F', [](ModuleEmulator &, S &, const Q &) { return EmulatedReply::empty(); });
    e.setHandler('<', [](ModuleEmulator &, S &, const Q &) { return EmulatedReply::empty(); });
    // Sets the recording flag; 't' clears it; no handler in this file reads it.
    e.setHandler('s', [](ModuleEmulator &, S &s, const Q &) {
        s.recording = true;
        return EmulatedReply::empty();
    });
    e.setHandler('t', [](ModuleEmulator &, S &s, const Q &) {
        s.recording = false;
        return EmulatedReply::empty();
    });
    e.setHandler('C', [](ModuleEmulator &, S &s, const Q &q) {
        if (!q.isSet())
            return EmulatedReply::payloadOf({s.charger});
        // An empty parameter list sets the charger to 0 instead of reading a byte that is not
        // there.
        s.charger = q.parameters.empty() ? 0 : q.parameters[0];
        return EmulatedReply::empty();
    });
    e.setHandler('8', [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, s.currentFirmwareInfo); });
    // SD card.
    e.setHandler('G',
                 [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, page(s, leValue(q.parameters, 0, 4))); });
    // The sum of 512 bytes is at most 512 * 255 = 130560, so it fits the 4-byte reply; a page past
    // the image sums to exactly that.
    e.setHandler('+', [](ModuleEmulator &, S &s, const Q &q) {
        uint32_t sum = 0;
        for (uint8_t b : page(s, leValue(q.parameters, 0, 4)))
            sum += b;
        return getOnly(q, leBytes(sum, 4));
    });
    e.setHandler('Y', [](ModuleEmulator &, S &s, const Q &q) {
        // Playback parameters: start page and page count of the recorded area, then 64 bytes
        // the library does not read.
        std::vector<uint8_t> out = leBytes(s.recordedFirstPage, 4);
        auto n = leBytes(s.recordedPageCount, 4);
        out.insert(out.end(), n.begin(), n.end());
        // Pads with zeros after the 8 meaningful bytes up to the table's 72-byte GET reply.
        out.resize(72, 0);
        return getOnly(q, out);
    });
    // ',' and '.' ignore their parameters and answer the same 20-byte record (6 + 6 + 4 + 4).
    e.setHandler(',', [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, rangeRecord(s)); });
    e.setHandler('.', [](ModuleEmulator &, S &s, const Q &q) { return getOnly(q, rangeRecord(s)); });
}

}  // namespace

ZV_EMULATOR_COMMAND_SET(installCoreCommands);

}  // namespace zvtest
