#pragma once
// Log lines of the cloud client: ordinary lines go through the shared logger (and so obey the
// "Allow Log" switch); header dumps go straight to the system log, with credential values masked
// before they get here.

#include <QString>

namespace zvservices {

class ZVCloudLog {
public:
    static void log(const QString &message);
    static void systemLog(const QString &message);
};

}  // namespace zvservices
