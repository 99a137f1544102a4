#pragma once
// A timeline of a cloud record; only its JSON writer exists.

#include <QByteArray>
#include <QString>

#include <optional>

namespace zvservices {

struct ZVTimeline {
    QByteArray data;
    std::optional<qint64> identifier;
    QString record;
    std::optional<double> timestamp;
    std::optional<qint64> version;
    QString resource_uri;

    friend bool operator==(const ZVTimeline &, const ZVTimeline &) = default;
};

}  // namespace zvservices
