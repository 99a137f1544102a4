#include "zvservices/cloud/ZVCloudLog.h"

#include "zvservices/foundation/ZVLogger.h"

#include <syslog.h>

namespace zvservices {

void ZVCloudLog::log(const QString &message) {
    if (ZVLogger::isOn())
        ZVLogger::sharedInstance().log(message);
}

void ZVCloudLog::systemLog(const QString &message) {
    const QByteArray text = message.toUtf8();
    ::syslog(LOG_DEBUG, "%s", text.constData());
}

}  // namespace zvservices
