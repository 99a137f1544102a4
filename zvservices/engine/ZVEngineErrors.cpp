/*
 * Builds an engine error value, carrying the Qt message as the error's standard string.
 */
#include "zvservices/engine/ZVEngineErrors.h"

namespace zvservices {

zvapiusb::ZvError ZVMakeError(const char *domain, int64_t code, const QString &message) {
    return zvapiusb::ZvError{domain, code, message.toStdString()};
}

}  // namespace zvservices
