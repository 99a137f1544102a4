#include "zvservices/foundation/ZVCredentialManager.h"

#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVModelBuilder.h"
#include "zvservices/foundation/ZVUserDefaults.h"

namespace zvservices {

namespace {

const QString kUserJson = QStringLiteral("UserJson");
// Older versions kept an encrypted password here; it is removed whenever the account is written.
const QString kLegacyPassword = QStringLiteral("ep");

} // namespace

ZVCredentialManager::ZVCredentialManager(std::shared_ptr<ZVSecretStore> secretStore)
    : secretStore_(std::move(secretStore)) {}

std::optional<ZVUser> ZVCredentialManager::currentUser() {
    {
        std::lock_guard lock(mutex_);
        if (currentUser_)
            return currentUser_;
    }
    const QVariant stored = ZVUserDefaults::open()->value(kUserJson);
    if (!stored.isValid())
        return std::nullopt;
    const auto user = ZVModelBuilder::buildUserFromJson(stored.toString().toUtf8());
    if (!user) {
        ZVLOG("Error in building model for logged in user. %s", user.error().description().c_str());
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    currentUser_ = *user;
    return *user;
}

void ZVCredentialManager::setCurrentUser(std::optional<ZVUser> user) {
    std::lock_guard lock(mutex_);
    currentUser_ = std::move(user);
}

QString ZVCredentialManager::getUsername() {
    const std::optional<ZVUser> user = currentUser();
    return user ? user->username : QString();
}

QString ZVCredentialManager::getPassword() {
    if (getUsername().isNull())
        return QString();
    {
        std::lock_guard lock(mutex_);
        if (password_)
            return password_->isEmpty() ? QString() : *password_;
    }
    const ZVSecretStore::ReadResult read = secretStore_->readSecret(QString::fromLatin1(kPasswordKey));
    QString password;
    if (read.status == ZVSecretStore::Status::Ok)
        password = read.secret;
    else if (read.status == ZVSecretStore::Status::Unavailable)
        return QString();  // not remembered: the service may answer next time
    std::lock_guard lock(mutex_);
    if (!password_)  // a sign-in or sign-out meanwhile wins
        password_ = password;
    return password_->isEmpty() ? QString() : *password_;
}

bool ZVCredentialManager::isUserSignedIn() {
    return !getPassword().isEmpty() && !getUsername().isEmpty() && currentUser().has_value();
}

bool ZVCredentialManager::saveCredential(const ZVUser &user, const QString &password) {
    const ZVSecretStore::Status status = secretStore_->writeSecret(QString::fromLatin1(kPasswordKey), password);
    if (status != ZVSecretStore::Status::Ok)
        ZVLOG("The password could not be kept in the secret store; it lasts until the program ends");
    {
        std::lock_guard lock(mutex_);
        password_ = password;
    }
    {
        const auto s = ZVUserDefaults::open();
        s->remove(kLegacyPassword);
    }
    zvapiusb::ZvError error;
    const bool stored = updateUserProfile(user, &error);
    return stored && status == ZVSecretStore::Status::Ok;
}

bool ZVCredentialManager::updateUserProfile(const ZVUser &user, zvapiusb::ZvError *error) {
    setCurrentUser(user);
    const auto written = ZVModelBuilder::buildJsonFromUser(user);
    zvapiusb::ZvError writeError = written ? zvapiusb::ZvError{} : written.error();
    const QString json = written ? *written : QString();
    const auto s = ZVUserDefaults::open();
    if (json.isNull())
        s->remove(kUserJson);
    else
        s->setValue(kUserJson, json);
    s->remove(kLegacyPassword);
    const bool synced = ZVUserDefaults::synchronize(*s);
    if (json.isNull() || !synced) {
        if (!json.isNull())
            writeError = zvapiusb::ZvError{kZVModelErrorDomain, ZVModelErrorJsonWrite,
                                           "The settings file could not be written"};
        ZVLOG("Failed to store the signed-in user: %s", writeError.description().c_str());
        if (error)
            *error = writeError;
        return false;
    }
    return true;
}

void ZVCredentialManager::deleteCredential() {
    {
        std::lock_guard lock(mutex_);
        currentUser_.reset();
        password_ = QString();
    }
    {
        const auto s = ZVUserDefaults::open();
        s->remove(kUserJson);
        s->remove(kLegacyPassword);
        if (!ZVUserDefaults::synchronize(*s))
            ZVLOG("Failed to remove the signed-in user from the settings");
    }
    if (secretStore_->deleteSecret(QString::fromLatin1(kPasswordKey)) != ZVSecretStore::Status::Ok)
        ZVLOG("The password could not be removed from the secret store");
}

} // namespace zvservices
