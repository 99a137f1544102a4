#pragma once
// The paging block ("meta") of a cloud list response.

#include <QString>

#include <optional>

namespace zvservices {

struct ZVGetMetaData {
    std::optional<qint64> limit;
    QString next;  ///< request path of the next page; null when the cloud gives none
    std::optional<qint64> offset;
    QString previous;  ///< request path of the previous page; null when the cloud gives none
    std::optional<qint64> totalCount;

    friend bool operator==(const ZVGetMetaData &, const ZVGetMetaData &) = default;
};

}  // namespace zvservices
