/*
 * Writes a user id as decimal text into new drag data and reads it back.
 */
#include "zvservices/ui/ZVUserDragData.h"

#include <QMimeData>

namespace zvservices {

QMimeData *ZVUserDragData::make(qint64 userId) {
    auto *data = new QMimeData;
    data->setData(mimeType(), QByteArray::number(userId));
    return data;
}

std::optional<qint64> ZVUserDragData::userId(const QMimeData *data) {
    // Null data, or data without the type, gives nothing.
    if (!data || !data->hasFormat(mimeType()))
        return std::nullopt;
    bool ok = false;
    const qint64 id = data->data(mimeType()).toLongLong(&ok);
    // A payload such as "12a" fails to parse and gives nothing rather than 0.
    if (!ok)
        return std::nullopt;
    return id;
}

// Negative ids are refused, and so is every id from 0xFFFFFFFF up.
bool ZVUserDragData::isAssignableToModule(qint64 userId) { return userId >= 0 && userId < qint64(0xFFFFFFFF); }

}  // namespace zvservices
