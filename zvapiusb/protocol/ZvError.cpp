/*
 * Builds an error's log text along its chain of causes, and derives new errors from an existing
 * one, either with a new context or wrapping it as the cause of a new error.
 */
#include "zvapiusb/protocol/ZvError.h"

#include <cinttypes>
#include <cstdio>

namespace zvapiusb {

std::string ZvError::description() const {
    char num[32];
    std::snprintf(num, sizeof num, "%" PRId64, code);
    std::string text = "Error Domain=" + domain + " Code=" + num + " \"" + message + "\"";
    if (!context.empty())
        text += " (" + context + ")";
    if (cause)
        text += "; caused by: " + cause->description();
    return text;
}

ZvError ZvError::withContext(std::string what) const {
    // The copy shares the same cause pointer.
    ZvError e = *this;
    e.context = std::move(what);
    return e;
}

ZvError ZvError::wrappedAs(std::string newDomain, int64_t newCode, std::string newMessage, std::string what) const {
    ZvError e;
    e.domain = std::move(newDomain);
    e.code = newCode;
    e.message = std::move(newMessage);
    e.context = std::move(what);
    // The cause is a copy of this error, so the chain does not depend on the original object
    // staying alive.
    e.cause = std::make_shared<const ZvError>(*this);
    return e;
}

}  // namespace zvapiusb
