#pragma once
// The signed-in account: the user's cloud record as JSON under "UserJson" in the settings, and
// the password in the secret store only (never in the settings). The password is read from the
// secret store once and then kept in memory until sign-out.

#include "zvservices/foundation/ZVCredentialManagerProtocol.h"
#include "zvservices/foundation/ZVSecretStore.h"

#include "zvapiusb/protocol/ZvError.h"

#include <memory>
#include <mutex>
#include <optional>

namespace zvservices {

class ZVCredentialManager : public ZVCredentialManagerProtocol {
public:
    /// The key of the password in the secret store.
    static constexpr char kPasswordKey[] = "account-password";

    explicit ZVCredentialManager(std::shared_ptr<ZVSecretStore> secretStore);

    QString getUsername() override;
    QString getPassword() override;
    bool isUserSignedIn() override;
    bool saveCredential(const ZVUser &user, const QString &password) override;
    void deleteCredential() override;
    std::optional<ZVUser> currentUser() override;
    void setCurrentUser(std::optional<ZVUser> user) override;

    /// Makes user the current user and stores its JSON under "UserJson". When the JSON cannot be
    /// written or stored, the key is removed and false is returned with *error set.
    bool updateUserProfile(const ZVUser &user, zvapiusb::ZvError *error = nullptr);

private:
    std::shared_ptr<ZVSecretStore> secretStore_;
    std::mutex mutex_;
    std::optional<ZVUser> currentUser_;
    // The password as last read or saved: nothing = not read yet; a null text = none.
    std::optional<QString> password_;
};

} // namespace zvservices
