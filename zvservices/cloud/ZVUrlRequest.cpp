#include "zvservices/cloud/ZVUrlRequest.h"

namespace zvservices {

void ZVUrlRequest::setHeader(const QByteArray &name, const QByteArray &value) {
    for (auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second = value;
            return;
        }
    }
    headers.append({name, value});
}

QByteArray ZVUrlRequest::header(const QByteArray &name) const { return zvHeaderValue(headers, name); }

bool ZVUrlRequest::hasHeader(const QByteArray &name) const {
    bool found = false;
    zvHeaderValue(headers, name, &found);
    return found;
}

QByteArray zvHeaderValue(const ZVHeaderList &headers, const QByteArray &name, bool *found) {
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            if (found)
                *found = true;
            return h.second;
        }
    }
    if (found)
        *found = false;
    return {};
}

}  // namespace zvservices
