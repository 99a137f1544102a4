// Reply framing throughput. A module streams 512-byte page replies; the serial reader hands the
// bytes over in chunks of whatever size the port delivered, and each chunk is framed at once.
#include <benchmark/benchmark.h>

#include <vector>

#include "zvapiusb/protocol/ZorvalinUSBDecoder.h"

using namespace zvapiusb;

namespace {
std::vector<uint8_t> pageReplies(int count) {
    std::vector<uint8_t> stream;
    for (int p = 0; p < count; ++p) {
        stream.push_back('?');
        stream.push_back('G');
        for (int i = 0; i < 512; ++i)
            stream.push_back(uint8_t(i * 31 + p));  // includes CR bytes inside the payload
        stream.push_back(0x0D);
    }
    return stream;
}

void BM_FramePages(benchmark::State &state) {
    const auto stream = pageReplies(64);
    const std::size_t chunk = std::size_t(state.range(0));
    ZorvalinUSBDecoder decoder;
    decoder.setWarningHandler({});
    for (auto _ : state) {
        std::size_t framed = 0;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const std::size_t n = std::min(chunk, stream.size() - at);
            decoder.insertDataInBuffer(std::span(stream).subspan(at, n));
            decoder.decode();
            while (auto r = decoder.getResponseMessage())
                framed += r->parameter.size();
        }
        benchmark::DoNotOptimize(framed);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_FramePages)->Arg(1)->Arg(64)->Arg(515)->Arg(4096);

void BM_SkipGarbage(benchmark::State &state) {
    std::vector<uint8_t> garbage(16384);
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = uint8_t(i % 61 + 0x40);  // never a start character
    ZorvalinUSBDecoder decoder;
    decoder.setWarningHandler({});
    for (auto _ : state) {
        decoder.insertDataInBuffer(garbage);
        decoder.decode();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(garbage.size()));
}
BENCHMARK(BM_SkipGarbage);
}  // namespace

BENCHMARK_MAIN();
