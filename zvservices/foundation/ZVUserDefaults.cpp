#include "zvservices/foundation/ZVUserDefaults.h"

#include <QDir>

namespace zvservices {

QString ZVUserDefaults::configHome() {
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!config.isEmpty() && QDir::isAbsolutePath(config))
        return config;
    return QDir::homePath() + QStringLiteral("/.config");
}

QString ZVUserDefaults::settingsFilePath() { return configHome() + QStringLiteral("/ZvServices/ZvServices.conf"); }

std::unique_ptr<QSettings> ZVUserDefaults::open() {
    // On this platform the native format is the INI format; the explicit path follows the
    // environment of the moment instead of the one QSettings saw first.
    return std::make_unique<QSettings>(settingsFilePath(), QSettings::IniFormat);
}

bool ZVUserDefaults::synchronize(QSettings &settings) {
    settings.sync();
    return settings.status() == QSettings::NoError;
}

}  // namespace zvservices
