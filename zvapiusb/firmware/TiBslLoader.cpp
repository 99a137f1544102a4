/*
 * Drives the MSP430 USB boot loader over a shared hidDevice. The constructor binds a tibsl::Core
 * to this loader's usbWrite as its transport and to the device's report capacity. Each text
 * operation walks a TI-TXT text block by block through forEachBlock and issues one core command
 * per block. Any non-zero command result ends the walk and is returned.
 */
#include "zvapiusb/firmware/TiBslLoader.h"

#include "zvapiusb/firmware/TITextReader.h"
#include "zvapiusb/transport/hidDevice.h"

namespace zvapiusb {

namespace {
constexpr std::uint32_t kAddressLimit = 0x100000;  // MSP430X: 20-bit addresses
constexpr std::size_t kVerifyBlock = 5000;
constexpr std::size_t kEraseBlock = 512;
}  // namespace

// Both hooks capture this, so the Core stays bound to this object. With no device the core length
// is 0.
TiBslLoader::TiBslLoader(std::shared_ptr<hidDevice> hid)
    : hid_(std::move(hid)), core_([this](const std::vector<std::uint8_t> &core,
                                         std::vector<std::uint8_t> *record) { return usbWrite(core, record); },
                                  [this] { return hid_ ? hid_->maxReportData() : 0; }) {}

int TiBslLoader::usbWrite(const std::vector<std::uint8_t> &core, std::vector<std::uint8_t> *record) {
    // The gate is consulted before every report, so clearing it stops a running walk at its next
    // block.
    if (!hid_ || (gate_ && !gate_()))
        return tibsl::kNoAnswer;
    // Without a record, success means only that the report went out; no answer is read.
    if (!record)
        return hid_->usbWriteReport(tibsl::kReportId, core, nullptr) ? tibsl::kOk : tibsl::kNoAnswer;
    std::vector<std::uint8_t> report;
    const bool exchanged = hid_->usbWriteReport(tibsl::kReportId, core, &report);
    return tibsl::answerFromReport(exchanged, report, *record);
}

namespace {

// Walks the blocks of a TI-TXT text; stops at the first non-zero result of fn.
template <typename Fn>
int forEachBlock(QByteArrayView text, std::size_t limit, Fn fn) {
    TITextReader reader(text);
    TITextBlock block;
    while (reader.moreDataToRead()) {
        // A reader error gives 1, which is the same code as a missing answer.
        if (reader.readTI_TextFile(block, limit) != 0)
            return tibsl::kNoAnswer;
        // Blocks with no bytes send nothing.
        if (block.data.empty())
            continue;
        // This is written as a subtraction so that address plus size cannot overflow. For example,
        // address 0xFFFF0 with 0x20 bytes gives 0x20 > 0x10, so the block is rejected.
        if (block.address >= kAddressLimit || block.data.size() > kAddressLimit - block.address)
            return tibsl::kNoAnswer;
        if (const int result = fn(block); result != tibsl::kOk)
            return result;
    }
    return tibsl::kOk;
}

}  // namespace

int TiBslLoader::sendTextFast(QByteArrayView text) {
    return forEachBlock(text, TITextReader::kMaxBlockBytes, [this](const TITextBlock &b) {
        return core_.rxDataBlockFast(b.address, b.data.data(), b.data.size());
    });
}

int TiBslLoader::verifyText(QByteArrayView text) {
    return forEachBlock(text, kVerifyBlock, [this](const TITextBlock &b) {
        std::uint16_t device = 0;
        if (const int result = core_.crcCheck(b.address, std::uint16_t(b.data.size()), &device); result != tibsl::kOk)
            return result;
        // -1 cannot be a BSL message code or 1, so a CRC mismatch stays distinguishable.
        return device == tibsl::crcCcitt(b.data.data(), b.data.size()) ? tibsl::kOk : -1;
    });
}

int TiBslLoader::eraseText(QByteArrayView text) {
    return forEachBlock(text, kEraseBlock, [this](const TITextBlock &b) { return core_.eraseSegment(b.address); });
}

}  // namespace zvapiusb
