#pragma once
// The engine as the program runs it (ZVAppEngine over the real device manager), on a registry of
// emulated modules that the caller owns, with the device list as the device tab; and the mock
// cloud's account for it. For the device screens' end-to-end tests and screenshots.

#include "tests/support/systemfakes/DeviceManagerSetup.h"

#include "zvservices/engine/ZVDeviceManager.h"
#include "zvservices/ui/ZVAppEngine.h"
#include "zvservices/ui/ZVZorvalinListViewController.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <memory>
#include <string>

namespace zvtest {

/// The signed-in account "casey@example.org" / "s3cret pw" (user 1) sees the athletes 11 Ada
/// Byron, 12 Ben Carter and 13 Zoë Åberg; its teams are Red (Ada, Ben) and Blue (Ben, Zoë).
inline std::string emulatedCloudState() {
    const auto user = [](int id, const QString &first, const QString &last) {
        return QJsonObject{{"id", id},
                           {"first_name", first},
                           {"last_name", last},
                           {"username", QStringLiteral("%1@example.org").arg(first.toLower())},
                           {"resource_uri", QStringLiteral("/api/user/%1/").arg(id)}};
    };
    const QJsonObject coach = user(1, "Casey", "Coach");
    QJsonObject coachWithPassword = coach;
    coachWithPassword["password"] = "s3cret pw";
    const QJsonObject ada = user(11, "Ada", "Byron");
    const QJsonObject ben = user(12, "Ben", "Carter");
    const QJsonObject zoe = user(13, QString::fromUtf8("Zoë"), QString::fromUtf8("Åberg"));
    QJsonArray permissions;
    for (const QJsonObject &u : {ada, ben, zoe})
        permissions.append(QJsonObject{{"user_allowed", coach}, {"user_target", u}});
    const QJsonObject state{{"users", QJsonArray{coachWithPassword, ada, ben, zoe}},
                            {"permissions", permissions},
                            {"teams", QJsonArray{QJsonObject{{"name", "Red"}, {"members", QJsonArray{ada, ben}}},
                                                 QJsonObject{{"name", "Blue"}, {"members", QJsonArray{ben, zoe}}}}}};
    return QJsonDocument(state).toJson(QJsonDocument::Compact).toStdString();
}

class EmulatedEngine : public zvservices::ZVAppEngine {
public:
    struct Hooks {
        /// The device manager's settings (the registry of emulated modules among them).
        DeviceManagerSetup options;
        /// Told of the device manager once made, and of the device tab once made.
        std::function<void(const std::shared_ptr<zvservices::ZVDeviceManager> &)> madeManager;
        std::function<void(zvservices::ZVZorvalinListViewController *)> madeList;
        /// The detail screen's maker; the real detail when empty.
        zvservices::ZVZorvalinListViewController::DetailFactory detailFactory;
    };

    explicit EmulatedEngine(Hooks hooks) : hooks_(std::move(hooks)) {}

    void createDeviceManager(const std::shared_ptr<zvservices::ZVServiceProtocol> &service,
                             const std::shared_ptr<zvservices::ZVCredentialManagerProtocol> &credentialMgr,
                             const std::shared_ptr<zvservices::ZVPreferencesManagerProtocol> &prefMgr) override {
        manager_ = zvservices::ZVDeviceManager::create(hooks_.options.complete());
        manager_->setService(service);
        manager_->setCredMgr(credentialMgr);
        manager_->setPrefMgr(prefMgr);
        service_ = service;
        credentialMgr_ = credentialMgr;
        prefMgr_ = prefMgr;
        if (hooks_.madeManager)
            hooks_.madeManager(manager_);
    }
    void updateDeviceList(DeviceListCompletion completion) override {
        manager_->updateDeviceList([completion](const zvapiusb::ZvError &error) { completion(error); });
    }
    zvservices::ZVBaseViewController *makeZorvalinListViewController() override {
        auto *list = new zvservices::ZVZorvalinListViewController;
        list->setService(service_);
        list->setCredentialMgr(credentialMgr_);
        list->setPrefMgr(prefMgr_);
        if (hooks_.detailFactory)
            list->setDetailFactory(hooks_.detailFactory);
        list->setDeviceMgr(manager_);
        if (hooks_.madeList)
            hooks_.madeList(list);
        return list;
    }
    bool isSynching() override { return manager_ && manager_->isSynching(); }

private:
    Hooks hooks_;
    std::shared_ptr<zvservices::ZVDeviceManager> manager_;
    std::weak_ptr<zvservices::ZVServiceProtocol> service_;
    std::weak_ptr<zvservices::ZVCredentialManagerProtocol> credentialMgr_;
    std::weak_ptr<zvservices::ZVPreferencesManagerProtocol> prefMgr_;
};

}  // namespace zvtest
