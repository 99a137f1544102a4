/*
 * Exercises ZorvalinUSBDecoder, which takes raw bytes into a ring buffer, frames replies from them
 * on decode, and reports dropped or broken input through a warning handler. The helpers feed a
 * stream in chunks, decoding after each chunk and flushing warnings at the end. feedEveryWay
 * insists that whole, byte-by-byte and randomly split feeds frame the same replies and raise the
 * same warnings. The tests then cover the protocol's framing edge cases, the exact warning texts,
 * partial replies, the cap on text replies and overrun of the ring.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zvapiusb/protocol/ZorvalinCommandTable.h"
#include "zvapiusb/protocol/ZorvalinUSBDecoder.h"

using namespace zvapiusb;
using Bytes = std::vector<uint8_t>;

namespace {
Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
// Joins the parts in order into one stream.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Everything a feed produced: the framed replies, the warning lines in order, and the bytes still
// buffered.
struct Outcome {
    std::vector<ZorvalinUSBResponse> replies;
    std::vector<std::string> warnings;
    uint64_t leftover = 0;
};

// Feeds the stream in chunks cut at the given offsets, decoding after each chunk.
Outcome feed(const Bytes &stream, std::vector<std::size_t> cuts, bool silent = false) {
    ZorvalinUSBDecoder d;
    Outcome out;
    if (silent)
        d.setWarningHandler({});
    else
        d.setWarningHandler([&](const char *line) { out.warnings.emplace_back(line); });
    cuts.push_back(stream.size());
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        d.insertDataInBuffer(std::span(stream).subspan(from, to - from));
        d.decode();
        from = to;
    }
    // Dropped bytes are reported as one line per run even across chunks, so the last run's line
    // may still be pending until this flush.
    d.flushWarnings();
    out.replies = d.getAllResponseMessage();
    out.leftover = d.bufferedByteCount();
    return out;
}

// The same stream fed whole, byte by byte and split at random points must give the same outcome.
Outcome feedEveryWay(const Bytes &stream) {
    const Outcome whole = feed(stream, {});
    std::vector<std::size_t> each;
    // Cuts after every byte, so each byte arrives as its own chunk.
    for (std::size_t i = 1; i < stream.size(); ++i)
        each.push_back(i);
    const Outcome single = feed(stream, each);
    EXPECT_EQ(single.replies, whole.replies);
    EXPECT_EQ(single.warnings, whole.warnings);
    EXPECT_EQ(single.leftover, whole.leftover);
    // With no one listening, garbage is skipped in runs: the framing must not change.
    const Outcome silent = feed(stream, each, true);
    // Warnings are not compared here, because the silent feed records none.
    EXPECT_EQ(silent.replies, whole.replies);
    EXPECT_EQ(silent.leftover, whole.leftover);
    // Twenty seeded splits, each offset cut with odds of one in seven. This is skipped for a
    // one-byte stream, where no cut is possible.
    for (unsigned seed = 1; seed <= 20 && stream.size() > 1; ++seed) {
        std::mt19937 rng(seed);
        std::vector<std::size_t> cuts;
        for (std::size_t i = 1; i < stream.size(); ++i)
            if (rng() % 7 == 0)
                cuts.push_back(i);
        const Outcome split = feed(stream, cuts);
        EXPECT_EQ(split.replies, whole.replies) << "seed " << seed;
        EXPECT_EQ(split.warnings, whole.warnings) << "seed " << seed;
    }
    return whole;
}

ZorvalinUSBResponse reply(int32_t type, int32_t direction, Bytes parameter = {}) {
    ZorvalinUSBResponse r;
    r.type = type;
    r.direction = direction;
    r.parameter = std::move(parameter);
    return r;
}

std::size_t countStarting(const std::vector<std::string> &lines, const std::string &prefix) {
    std::size_t n = 0;
    // rfind at position 0 matches only when the line begins with the prefix.
    for (const auto &l : lines)
        n += l.rfind(prefix, 0) == 0;
    return n;
}

// Bytes dropped as invalid starts: the sum of the counts of the (coalesced) invalid-start warnings.
std::size_t invalidStartBytes(const std::vector<std::string> &lines) {
    std::size_t n = 0;
    for (const auto &l : lines)
        if (l.rfind("Warning: Invalid start of packet", 0) == 0)
            n += std::stoul(l.substr(l.find('(') + 1));
    return n;
}
}  // namespace

TEST(Decoder, FramesTheProtocolsEdgeCasesIdenticallyHoweverTheStreamIsSplit) {
    // A full 512-byte page payload of varied bytes.
    Bytes page(512);
    for (std::size_t i = 0; i < page.size(); ++i)
        page[i] = uint8_t(i * 7);
    page[0] = page[100] = page[511] = 0x0D;  // CRs inside a fixed payload
    // Each case gives the expected replies, the number of bytes dropped as invalid starts, and the
    // number of missing-end warnings.
    struct Case {
        const char *what;
        Bytes stream;
        std::vector<ZorvalinUSBResponse> replies;
        std::size_t invalidStarts, missingEnds;
    };
    // In the missing-end case, '?L' expects one byte then CR but finds 0x07, so only '?' goes with
    // a missing-end warning. 'L', 0x05 and 0x07 then go as invalid starts, 3 bytes, before '?L'
    // 0x85 CR frames. In the invalid GET/SET cases the start and the letter are dropped and the
    // final CR stays as the last lone byte. So '!G' with 512 zeros and CR drops 514 of its 515
    // bytes.
    const Case cases[] = {
        {"page with CRs inside", cat({bytes("?G"), page, {0x0D}}), {reply(1, 0, page)}, 0, 0},
        {"SET answer without payload", bytes("!H\r"), {reply(9, 1)}, 0, 0},
        {"text to CR",
         bytes("?IZV-M1,ZV0001,1,2,00112233445\r"),
         {reply(7, 0, bytes("ZV-M1,ZV0001,1,2,00112233445"))},
         0,
         0},
        {"empty text", bytes("?I\r"), {reply(7, 0)}, 0, 0},
        {"stray byte first", cat({{0x00}, bytes("!H\r")}), {reply(9, 1)}, 1, 0},
        {"missing end of a fixed reply",
         cat({bytes("?L"), {0x05, 0x07}, bytes("?L"), {0x85, 0x0D}}),
         {reply(10, 0, {0x85})},
         3,
         1},
        {"error reply", cat({bytes("?E"), {0x05, 0x01, 0x0D}}), {reply(34, 0, {0x05, 0x01})}, 0, 0},
        {"GET start with J is invalid", bytes("?J\r"), {}, 2, 0},
        {"SET start with G is invalid", cat({bytes("!G"), Bytes(512), {0x0D}}), {}, 514, 0},
        {"SET start with 9 is invalid", bytes("!9\r"), {}, 2, 0},
        {"several replies in a row",
         cat({bytes("?L"), {100, 0x0D}, bytes("!U\r"), bytes("?U"), {1, 2, 3, 4, 0x0D}, bytes("!J\r")}),
         {reply(10, 0, {100}), reply(17, 1), reply(17, 0, {1, 2, 3, 4}), reply(0, 1)},
         0,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // feedEveryWay compares all the split variants first, then the whole-stream outcome is
        // checked against the case.
        const Outcome o = feedEveryWay(c.stream);
        EXPECT_EQ(o.replies, c.replies);
        EXPECT_EQ(invalidStartBytes(o.warnings), c.invalidStarts);
        EXPECT_EQ(countStarting(o.warnings, "Warning: Good start of packet, but EOP not found"), c.missingEnds);
    }
}

TEST(Decoder, WarningTextsOneLineEachAndOnePerRunOfGarbage) {
    const Outcome o = feed(cat({{0x00, 0x41}, bytes("?L"), {0x05, 0x07}}), {});
    // The run 00 41 is one warning; the missing end its own; then the run "L", 05 until the stream ends.
    EXPECT_EQ(o.warnings, (std::vector<std::string>{
                              "Warning: Invalid start of packet <0x00 0x41> (2 bytes dropped)",
                              "Warning: Good start of packet, but EOP not found <0x3F 0x4C ... 0x07>",
                              "Warning: Invalid start of packet <0x4C 0x05> (2 bytes dropped)",
                          }));
    // A megabyte of noise without a single valid start is one warning, whatever the chunking.
    Bytes noise(1 << 20);
    std::mt19937 rng(7);
    for (auto &b : noise) {
        b = uint8_t(rng());
        // Start bytes are replaced by 0, so no byte can begin a reply.
        if (b == '?' || b == '!')
            b = 0;
    }
    std::vector<std::size_t> cuts;
    // Chunks of 4096 bytes: getting a single warning shows that the dropped run carries across
    // chunk boundaries.
    for (std::size_t i = 4096; i < noise.size(); i += 4096)
        cuts.push_back(i);
    const Outcome n = feed(noise, cuts);
    ASSERT_EQ(n.warnings.size(), 1u);
    EXPECT_EQ(invalidStartBytes(n.warnings), noise.size() - 1) << "the last byte waits for a second";
    EXPECT_TRUE(n.replies.empty());
}

TEST(Decoder, WaitsForTheRestOfAReply) {
    ZorvalinUSBDecoder d;
    d.setWarningHandler({});
    // A fresh decoder holds nothing.
    EXPECT_FALSE(d.holdsPartialReply());
    d.insertDataInBuffer(bytes("?"));
    d.decode();
    EXPECT_TRUE(d.holdsPartialReply()) << "a start character alone";
    d.insertDataInBuffer(bytes("Isome text"));
    // decode returns false while the text reply still has no CR.
    EXPECT_FALSE(d.decode());
    EXPECT_TRUE(d.holdsPartialReply());
    EXPECT_FALSE(d.messageAvailable());
    EXPECT_FALSE(d.getResponseMessage());
    EXPECT_TRUE(d.getAllResponseMessage().empty());
    d.insertDataInBuffer(bytes(" more\r?G"));
    // The CR completes the text reply, so decode reports a new reply, and the trailing '?G'
    // becomes a partial page.
    EXPECT_TRUE(d.decode());
    EXPECT_FALSE(d.decode());  // nothing new
    const auto r = d.getResponseMessage();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parameter, bytes("some text more"));
    EXPECT_EQ(d.bufferedByteCount(), 2u);  // "?G" waits for its page
    EXPECT_TRUE(d.holdsPartialReply());
    // reset returns true here and discards everything buffered.
    EXPECT_TRUE(d.reset());
    EXPECT_EQ(d.bufferedByteCount(), 0u);
    EXPECT_FALSE(d.holdsPartialReply());
    // Garbage that waits for one more byte to be judged is no reply's start.
    d.insertDataInBuffer(bytes("xyz\x01"));
    d.decode();
    // Some of these bytes stay buffered to be judged with what follows, yet they do not count as a
    // partial reply.
    EXPECT_GT(d.bufferedByteCount(), 0u);
    EXPECT_FALSE(d.holdsPartialReply());
}

TEST(Decoder, AVariableReplyWithoutEndDoesNotStallTheStream) {
    // Text replies may carry up to kZorvalinMaxVariablePayload bytes before their CR.
    const Bytes atCap(kZorvalinMaxVariablePayload, 'a');
    const Bytes overCap(kZorvalinMaxVariablePayload + 1, 'a');
    // At the cap the reply is framed.
    auto o = feedEveryWay(cat({bytes("?I"), atCap, {0x0D}}));
    ASSERT_EQ(o.replies.size(), 1u);
    EXPECT_EQ(o.replies[0].parameter, atCap);
    // Past the cap the start is dropped and a following reply is still framed.
    o = feedEveryWay(cat({bytes("?I"), overCap, {0x0D}, bytes("?L"), {0x64, 0x0D}}));
    EXPECT_EQ(o.replies, std::vector<ZorvalinUSBResponse>{reply(10, 0, {0x64})});
    // One cap warning is expected for the dropped start.
    EXPECT_EQ(countStarting(o.warnings, "Warning: Good start of packet, but no EOP within 1024 bytes"), 1u);
    // A start never followed by CR: later replies keep coming, far beyond the ring's size.
    ZorvalinUSBDecoder d;
    d.setWarningHandler({});
    // This '?I' is never followed by a CR before the cap, so it must be given up for later replies
    // to frame. Each round adds 4000 noise bytes and one '?L' reply.
    d.insertDataInBuffer(bytes("?I"));
    const Bytes noise(4000, 'x');
    std::size_t framed = 0;
    for (int round = 0; round < 40; ++round) {
        d.insertDataInBuffer(noise);
        d.insertDataInBuffer(cat({bytes("?L"), {0x10, 0x0D}}));
        d.decode();
        framed += d.getAllResponseMessage().size();
    }
    // Every round frames its reply, and almost nothing is left buffered after more than 160000
    // bytes in all.
    EXPECT_EQ(framed, 40u);
    EXPECT_LT(d.bufferedByteCount(), 8u);
}

TEST(Decoder, AFullRingDropsTheExcessWithAWarning) {
    ZorvalinUSBDecoder d;
    std::vector<std::string> warnings;
    d.setWarningHandler([&](const char *l) { warnings.emplace_back(l); });
    d.insertDataInBuffer(bytes("?I"));
    // Adding kBufferSize bytes on top of the two already held overflows the ring.
    d.insertDataInBuffer(Bytes(ZorvalinUSBDecoder::kBufferSize, 'x'));
    // The ring keeps one slot free, so it holds one byte less than its size.
    EXPECT_EQ(d.bufferedByteCount(), ZorvalinUSBDecoder::kBufferSize - 1);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Buffer overrunned!!!");
    d.decode();
    EXPECT_EQ(d.bufferedByteCount(), 1u);  // all garbage dropped; a last lone byte waits for a second
}
