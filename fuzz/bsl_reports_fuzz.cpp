// A HID report descriptor and an answer report from one input: the first byte chooses the split.
#include "zvapiusb/firmware/TiBslCore.h"
#include "zvapiusb/transport/HidTransport.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t split = std::size_t(data[0]) * (size - 1) / 255;
    const std::uint8_t *rest = data + 1;
    (void)zvapiusb::hidReportSizesFromDescriptor(rest, split);
    const std::vector<std::uint8_t> report(rest + split, rest + (size - 1));
    std::vector<std::uint8_t> record;
    const int result = zvapiusb::tibsl::answerFromReport(true, report, record);
    if (result == 0 && (record.size() > 255 || record.size() > report.size()))
        __builtin_trap();
    if (result != 0 && !record.empty())
        __builtin_trap();
    return 0;
}
