#pragma once
// The per-user settings file of the application: QSettings in the native (INI) format at
// $XDG_CONFIG_HOME/ZvServices/ZvServices.conf. Open one object per call or per thread and
// synchronise after every write.

#include <QSettings>
#include <QString>

#include <memory>

namespace zvservices {

class ZVUserDefaults {
public:
    ZVUserDefaults() = delete;

    /// $XDG_CONFIG_HOME, or $HOME/.config when it is unset or not absolute.
    static QString configHome();
    /// Path of the settings file.
    static QString settingsFilePath();
    /// A fresh settings object over the settings file.
    static std::unique_ptr<QSettings> open();
    /// Writes the settings to disk now; false when that failed.
    [[nodiscard]] static bool synchronize(QSettings &settings);
};

}  // namespace zvservices
