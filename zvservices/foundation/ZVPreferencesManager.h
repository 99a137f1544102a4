#pragma once
// The application's settings over the per-user settings file. Nothing is kept in memory: every
// getter reads the file, every setter writes and synchronises it at once.
//
// Keys: "Allow Log" (default on), "Auto Start", "Auto Sync", "Auto Store" (default off),
// "Fw File Url" and "Server Url" (the build's addresses, stored at first read), "Api Version"
// (default "4.2.0", not stored). For tests and emulated runs, ZV_SERVER_URL and ZV_FW_FILE_URL
// in the environment replace the two addresses for the run only: an override is answered by
// the getters but never stored, and leaves what the settings hold untouched. The server address
// follows ZVHelper::isAllowedServerUrl (https, plain http only to this machine): setServerUrl
// stores no other. A ZV_SERVER_URL that breaks the rule is logged and still answered, never
// replaced by the stored or built-in address: the cloud client refuses it and says why, so
// nothing meant for a test server goes to another. The automatic update check keeps its flag and interval in the
// group "SoftwareUpdate". "Auto Start" also writes or removes the XDG autostart entry that starts
// ZvServicesHelper at login.

#include "zvservices/foundation/ZVPreferencesManagerProtocol.h"

namespace zvservices {

class ZVPreferencesManager : public ZVPreferencesManagerProtocol {
public:
    /// helperPath: the program the autostart entry starts; empty for ZvServicesHelper next to
    /// this program (or on the PATH when it is not there).
    explicit ZVPreferencesManager(QString helperPath = QString());

    bool getAllowLog() override;
    void setAllowLog(bool allow) override;
    bool isAutoStartSet() override;
    bool getAutoStart() override;
    void setAutoStart(bool autoStart) override;
    bool isAutoSyncSet() override;
    bool getAutoSync() override;
    void setAutoSync(bool autoSync) override;
    bool isAutoStoreSet() override;
    bool getAutoStore() override;
    void setAutoStore(bool autoStore) override;
    bool getAutoUpdate() override;
    void setAutoUpdate(bool autoUpdate) override;
    QString getServerFileUrl() override;
    void setServerFileUrl(const QString &url) override;
    void resetServerFileUrl() override;
    QString getServerUrl() override;
    void setServerUrl(const QString &url) override;
    void resetServerUrl() override;
    QString getApiVersion() override;
    void setApiVersion(const QString &version) override;
    void resetApiVersion() override;

    /// The automatic update check interval in seconds (0 when never set).
    int getAutoUpdateInterval();

    /// $XDG_CONFIG_HOME/autostart/<application id>.desktop.
    static QString autostartEntryPath();
    /// The addresses in force when no settings store is at hand: the run's override, else the
    /// build's default.
    static QString defaultServerUrl();
    static QString defaultServerFileUrl();
    /// The run's override (ZV_SERVER_URL / ZV_FW_FILE_URL), or a null text. An override that
    /// the address rule refuses is answered all the same (and logged): whoever sends to it
    /// refuses it and says why.
    static QString serverUrlOverride();
    static QString serverFileUrlOverride();

private:
    bool readBool(const char *key, bool fallback);
    bool hasKey(const char *key);
    void write(const char *key, const QVariant &value);
    void remove(const char *key);
    QString storedAddress(const char *key, const QString &override, const QString &fallback);
    bool writeAutostartEntry(bool enabled);

    QString helperPath_;
};

}  // namespace zvservices
