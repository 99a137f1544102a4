/*
 * Builds one log-file line from a message: its local time to the millisecond, its kernel thread
 * id, a tab, then its text.
 */
#include "zvservices/foundation/ZVLogMessageFormatter.h"

namespace zvservices {

QString ZVLogMessageFormatter::formatLogMessage(const ZVLogMessage &message) const {
    return QLatin1Char('[') + message.time.toString(QStringLiteral("yyyy/MM/dd HH:mm:ss:zzz")) + QStringLiteral("] [") +
           QString::number(message.threadId) + QStringLiteral("] \t") + message.text;
}

}  // namespace zvservices
