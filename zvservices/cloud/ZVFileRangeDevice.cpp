/*
 * Implements the read-only stretch device: open checks the mode and the stretch, opens the file
 * and puts it at the stretch's start, seek maps a position in the stretch onto the file, and
 * readData reads on from the file's own position up to the stretch's end. length_ is set only by a
 * successful open, so seeks and reads depend on it.
 */
#include "zvservices/cloud/ZVFileRangeDevice.h"

#include <algorithm>

namespace zvservices {

ZVFileRangeDevice::ZVFileRangeDevice(ZVFileRange range, QObject *parent)
    : QIODevice(parent), range_(std::move(range)), file_(range_.path) {}

bool ZVFileRangeDevice::open(OpenMode mode) {
    if ((mode & ~QIODevice::Unbuffered) != QIODevice::ReadOnly) {
        setErrorString(QStringLiteral("The body file is read only"));
        return false;
    }
    // A length of -1 means up to the end of the file; any other negative value is refused.
    if (range_.offset < 0 || range_.length < -1) {
        setErrorString(
            QStringLiteral("Not a stretch of a file: offset %1, length %2").arg(range_.offset).arg(range_.length));
        return false;
    }
    if (!file_.open(QIODevice::ReadOnly)) {
        setErrorString(file_.errorString());
        return false;
    }
    const qint64 fileSize = file_.size();
    // Example: a 100-byte file, offset 30, length -1 gives length_ 70.
    length_ = range_.length < 0 ? fileSize - range_.offset : range_.length;
    // Example: offset 30 and length 80 on a 100-byte file fail, since 110 exceeds 100.
    if (length_ < 0 || range_.offset + length_ > fileSize || !file_.seek(range_.offset)) {
        setErrorString(QStringLiteral("%1 holds %2 bytes, fewer than the %3 to send from offset %4")
                           .arg(range_.path)
                           .arg(fileSize)
                           .arg(std::max<qint64>(length_, 0))
                           .arg(range_.offset));
        file_.close();
        return false;
    }
    return QIODevice::open(mode);
}

void ZVFileRangeDevice::close() {
    QIODevice::close();
    file_.close();
}

bool ZVFileRangeDevice::seek(qint64 pos) {
    // pos may equal length_, the end of the stretch, where the next read returns -1.
    if (pos < 0 || pos > length_ || !file_.seek(range_.offset + pos))
        return false;
    return QIODevice::seek(pos);
}

qint64 ZVFileRangeDevice::readData(char *data, qint64 maxSize) {
    // The file's own position is where the last read ended (or where seek put it).
    const qint64 left = range_.offset + length_ - file_.pos();
    if (left <= 0)
        return -1;  // the end of the stretch
    // The cap keeps a read from running past the stretch into the rest of the file.
    return file_.read(data, std::min(maxSize, left));
}

}  // namespace zvservices
