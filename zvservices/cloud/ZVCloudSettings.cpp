#include "zvservices/cloud/ZVCloudSettings.h"

#include "zvconfig.h"

#include <cstdlib>

namespace zvservices {

namespace {

QString fromEnvironment(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    if (v && *v)
        return QString::fromUtf8(v);
    return QString::fromUtf8(fallback);
}

}  // namespace

QString ZVCloudSettings::timeHostUrl() { return fromEnvironment("ZV_TIME_HOST_URL", zvconfig::kTimeHostUrl); }

QByteArray ZVCloudSettings::apiKey() { return QByteArray(zvconfig::kApiKey); }

QByteArray ZVCloudSettings::apiSecret() { return QByteArray(zvconfig::kApiSecret); }

}  // namespace zvservices
