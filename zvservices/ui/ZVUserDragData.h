#pragma once
// What an athlete dragged onto a module carries: the athlete's user id, as decimal text under
// the type "application/x-zvservices-user-id". The id travels, not a row: a list that is reloaded
// or filtered during the drag cannot change whom the drop assigns.
//
// A module keeps its default user in 32 bits, and all 32 bits set mean "no user": only ids from 0
// to 0xFFFFFFFE can be written to a module.

#include <QString>

#include <cstdint>
#include <optional>

class QMimeData;

namespace zvservices {

inline constexpr char kZVUserIdMimeType[] = "application/x-zvservices-user-id";

class ZVUserDragData {
public:
    ZVUserDragData() = delete;

    static QString mimeType() { return QString::fromLatin1(kZVUserIdMimeType); }
    /// New drag data carrying the id (the caller owns it).
    static QMimeData *make(qint64 userId);
    /// The id a drag carries; nothing when it carries none or something that is not a number.
    static std::optional<qint64> userId(const QMimeData *data);
    /// True for an id that a module can keep as its default user.
    static bool isAssignableToModule(qint64 userId);
};

}  // namespace zvservices
