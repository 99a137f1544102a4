/*
 * Looks up and sets a request's headers. Header names compare case-insensitively throughout.
 * setHeader updates the first match in place, keeping its position, or appends one; header and
 * hasHeader both go through zvHeaderValue; carriesCredentials checks each name against the fixed
 * list in zvIsCredentialHeader.
 */
#include "zvservices/cloud/ZVUrlRequest.h"

namespace zvservices {

// Only the first header with a matching name is overwritten; a later duplicate, appended to
// headers directly, keeps its old value.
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
    // The found flag is read because header() alone cannot tell a present header whose value is
    // null from an absent one.
    zvHeaderValue(headers, name, &found);
    return found;
}

bool ZVUrlRequest::carriesCredentials() const {
    for (const auto &h : headers) {
        if (zvIsCredentialHeader(h.first))
            return true;
    }
    return false;
}

bool zvIsCredentialHeader(const QByteArray &name) {
    for (const char *credential :
         {"Authorization", "Proxy-Authorization", "Cookie", "X-ZORVAPIKEY", "X-ZORVAPISIGNATURE"}) {
        if (name.compare(credential, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Linear scan in list order: the first match wins, and a miss returns a null array.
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
