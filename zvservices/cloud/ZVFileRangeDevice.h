#pragma once
// A read-only device over a stretch of a file (ZVFileRange): what the network thread streams a
// request's body from. Random access within the stretch, so the body can be sent again from its
// start (a redirect, a retried connection) without holding it in memory.

#include "zvservices/cloud/ZVUrlRequest.h"

#include <QFile>
#include <QIODevice>

namespace zvservices {

class ZVFileRangeDevice : public QIODevice {
public:
    explicit ZVFileRangeDevice(ZVFileRange range, QObject *parent = nullptr);

    /// Opens the file read-only; false (with errorString()) when it cannot be opened or ends
    /// before the stretch does, or the stretch is not a valid one.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return length_; }
    bool seek(qint64 pos) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    ZVFileRange range_;
    QFile file_;
    qint64 length_ = 0;
};

}  // namespace zvservices
