// TI-TXT reader, alone and while building the main processor's image.
#include "zvapiusb/firmware/TITextReader.h"
#include "zvapiusb/firmware/ZorvalinFirmwareFile.h"

#include <QtGlobal>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        return true;
    }();
    (void)quiet;
    // Inputs above 1 << 18 bytes are skipped.
    if (size > 1 << 18)
        return 0;
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    TITextReader reader(text);
    TITextBlock block;
    // The block limit is 8 times the first byte plus 1; e.g. a first byte of 3 gives 25, so limits
    // run from 1 to 2041.
    size_t limit = size ? size_t(data[0]) * 8 + 1 : 1024;
    while (reader.moreDataToRead()) {
        if (reader.readTI_TextFile(block, limit) != 0)
            break;
        // Whatever the limit, no block read may exceed kMaxBlockBytes.
        if (block.data.size() > TITextReader::kMaxBlockBytes)
            abort();
    }
    // The fuzz text, with a fixed line appended, is the only text given; a built main image must
    // be exactly 0x1C000 bytes.
    auto f = ZorvalinFirmwareFile::zffWithTxtFile(text + "\n@FFFE\n", {});
    if (f) {
        f.value().setRevision("1.0.7");
        const auto bin = f->bin();
        if (bin && bin->size() != 0x1C000)
            abort();
    }
    return 0;
}
