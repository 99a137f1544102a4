#pragma once
// The application's settings, as the cloud client, the engine and the screens see them.

#include <QString>

namespace zvservices {

class ZVPreferencesManagerProtocol {
public:
    virtual ~ZVPreferencesManagerProtocol() = default;

    virtual bool getAllowLog() = 0;
    virtual void setAllowLog(bool allow) = 0;
    virtual bool isAutoStartSet() = 0;
    virtual bool getAutoStart() = 0;
    virtual void setAutoStart(bool autoStart) = 0;
    virtual bool isAutoSyncSet() = 0;
    virtual bool getAutoSync() = 0;
    virtual void setAutoSync(bool autoSync) = 0;
    virtual bool isAutoStoreSet() = 0;
    virtual bool getAutoStore() = 0;
    virtual void setAutoStore(bool autoStore) = 0;
    virtual bool getAutoUpdate() = 0;
    virtual void setAutoUpdate(bool autoUpdate) = 0;
    virtual QString getServerFileUrl() = 0;
    virtual void setServerFileUrl(const QString &url) = 0;
    virtual void resetServerFileUrl() = 0;
    virtual QString getServerUrl() = 0;
    /// An address that ZVHelper::isAllowedServerUrl refuses is not stored.
    virtual void setServerUrl(const QString &url) = 0;
    virtual void resetServerUrl() = 0;
    virtual QString getApiVersion() = 0;
    virtual void setApiVersion(const QString &version) = 0;
    virtual void resetApiVersion() = 0;
};

}  // namespace zvservices
