// Fuzzes the reply decoder. The input is read as chunks, again and again: a length byte below
// 0xF8 followed by up to that many stream bytes, or a byte from 0xF8 up followed by two bytes
// (k, v) standing for the byte v repeated 8k + 1 times (long runs from short inputs). The chunks are fed one by one
// (decoding after each) into one decoder and all at once into another; both must frame the same replies, keep the same
// bytes, drop the same bytes and give the same warnings (one line each), and every reply must agree with the command
// table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zvapiusb/protocol/ZorvalinCommandTable.h"
#include "zvapiusb/protocol/ZorvalinUSBDecoder.h"

using namespace zvapiusb;

namespace {
void check(bool ok) {
    if (!ok)
        std::abort();
}

void checkReply(const ZorvalinUSBResponse &r) {
    const auto *cmd = zorvalinCommandForType(r.type);
    check(cmd != nullptr && cmd->letter != 0);
    const int expected = cmd->replyLength(r.direction);
    check(expected != kZorvalinPayloadInvalid);
    if (expected == kZorvalinPayloadToCR) {
        check(r.parameter.size() <= std::size_t(kZorvalinMaxVariablePayload));
        for (uint8_t b : r.parameter)
            check(b != kZorvalinPacketEnd);
    } else {
        check(r.parameter.size() == std::size_t(expected));
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Made once: a fresh 64 KiB ring per input costs more than the decoding itself.
    static ZorvalinUSBDecoder &chunked = *new ZorvalinUSBDecoder;
    static ZorvalinUSBDecoder &whole = *new ZorvalinUSBDecoder;
    chunked.reset();
    whole.reset();
    static std::vector<std::string> chunkedWarnings, wholeWarnings;
    chunkedWarnings.clear();
    wholeWarnings.clear();
    chunked.setWarningHandler([](const char *line) { chunkedWarnings.emplace_back(line); });
    whole.setWarningHandler([](const char *line) { wholeWarnings.emplace_back(line); });
    const uint64_t chunkedDropped = chunked.droppedByteCount(), wholeDropped = whole.droppedByteCount();
    std::vector<uint8_t> stream;
    std::vector<ZorvalinUSBResponse> replies;

    std::vector<uint8_t> run;
    size_t pos = 0;
    constexpr size_t kMaxStream = 4096;  // keeps every input cheap; runs still cross the 1 KiB cap
    while (pos < size && stream.size() < kMaxStream) {
        const uint8_t header = data[pos++];
        std::span<const uint8_t> chunk;
        if (header >= 0xF8 && size - pos >= 2) {
            run.assign(size_t(data[pos]) * 8 + 1, data[pos + 1]);
            pos += 2;
            chunk = run;
        } else {
            size_t n = header;
            if (n > size - pos)
                n = size - pos;
            chunk = std::span<const uint8_t>(data + pos, n);
            pos += n;
        }
        stream.insert(stream.end(), chunk.begin(), chunk.end());
        chunked.insertDataInBuffer(chunk);
        chunked.decode();
        // Take replies at varying moments, as the device layer does.
        if (header % 2 == 0)
            while (auto r = chunked.getResponseMessage())
                replies.push_back(std::move(*r));
    }
    for (auto &r : chunked.getAllResponseMessage())
        replies.push_back(std::move(r));

    whole.insertDataInBuffer(stream);
    whole.decode();
    const auto wholeReplies = whole.getAllResponseMessage();
    chunked.flushWarnings();
    whole.flushWarnings();

    for (const auto &r : replies)
        checkReply(r);
    if (stream.size() < ZorvalinUSBDecoder::kBufferSize - 1) {  // no overrun in either
        check(replies == wholeReplies);
        check(chunked.bufferedByteCount() == whole.bufferedByteCount());
        check(chunkedWarnings == wholeWarnings);
        check(chunked.droppedByteCount() - chunkedDropped == whole.droppedByteCount() - wholeDropped);
    }
    for (const auto &line : chunkedWarnings)
        check(line.find('\n') == std::string::npos);
    return 0;
}
