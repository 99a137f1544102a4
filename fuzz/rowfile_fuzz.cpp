// Row-file reader, alone and while building the second processor's image.
#include "zvapiusb/firmware/RowFileReader.h"
#include "zvapiusb/firmware/ZorvalinFirmwareFile.h"

#include <QtGlobal>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        return true;
    }();
    (void)quiet;
    // Inputs above 1 << 18 bytes (256 KiB) are skipped.
    if (size > 1 << 18)
        return 0;
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    RowFileReader reader(text);
    QByteArrayView line;
    RowFileHeader header;
    RowFileRow row;
    bool first = true;
    while (reader.readLine(line) == RowFileReader::Line) {
        // Line one is parsed as the header and every later line as row data; a row that parses
        // (returns 0) must hold exactly its length in bytes.
        if (first)
            (void)RowFileReader::parseHeader(line, header);
        else if (RowFileReader::parseRowData(line, row) == 0 && row.data.size() != row.length)
            abort();
        first = false;
    }
    // The fuzz text goes in second, behind a fixed first text; an empty input becomes one space.
    auto f = ZorvalinFirmwareFile::zffWithTxtFile("@FFFE\n00 84\nq\n", text.isEmpty() ? QByteArray(" ") : text);
    if (f) {
        const auto cy = f->cybin();
        // Image size plus start address must equal 0x20000.
        if (cy && quint64(cy->size()) + f->cybinAddr() != 0x20000)
            abort();
    }
    return 0;
}
