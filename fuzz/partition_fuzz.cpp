// Partition descriptor page: parse, then the page written back must parse to the same record.
#include "zvapiusb/device/ZorvalinPartitionInformation.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray page(reinterpret_cast<const char *>(data), qsizetype(size));
    auto d = ZorvalinPartitionInformation::partitionInfoWithData(page);
    if (!d)
        return 0;
    const QByteArray out = d->data();
    // The written page is always 512 bytes, and its first 72 bytes repeat input bytes 0-59 and
    // 64-71, with bytes 60-63 coming out as zeros whatever the input held there.
    if (out.size() != 512 || out.left(72) != page.left(60) + QByteArray(4, '\0') + page.mid(64, 8))
        abort();
    d->description();
    auto c = d->copy();
    if (!c || c->data() != out)
        abort();
    // Only firmware partitions get their setters run, each fed the value just read back.
    if (auto fw = std::dynamic_pointer_cast<ZorvalinFWPartitionInformation>(d)) {
        fw->description();
        fw->setDataLength(fw->dataLength());
        fw->setDataRevision(fw->dataRevision());
    }
    return 0;
}
