#pragma once
// The line form of the log files: "[yyyy/MM/dd HH:mm:ss:SSS] [thread id] \tmessage".

#include "zvservices/foundation/ZVLogger.h"

namespace zvservices {

class ZVLogMessageFormatter {
public:
    virtual ~ZVLogMessageFormatter() = default;
    /// The line for one message, without the line feed.
    virtual QString formatLogMessage(const ZVLogMessage &message) const;
};

}  // namespace zvservices
