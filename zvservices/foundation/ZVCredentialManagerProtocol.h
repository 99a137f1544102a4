#pragma once
// The signed-in account, as the cloud client, the engine and the screens see it.

#include "zvservices/foundation/ZVUser.h"

#include <QString>

#include <optional>

namespace zvservices {

class ZVCredentialManagerProtocol {
public:
    virtual ~ZVCredentialManagerProtocol() = default;

    /// The current user's user name; null without a current user.
    virtual QString getUsername() = 0;
    /// The account password; null when there is none (or it is empty).
    virtual QString getPassword() = 0;
    /// True when there is a password, a user name and a current user.
    virtual bool isUserSignedIn() = 0;
    /// Signs in: keeps the password and stores the user. False when the password could not be
    /// kept in the secret store (it then lasts only while the program runs) or the user could
    /// not be stored.
    virtual bool saveCredential(const ZVUser &user, const QString &password) = 0;
    /// Signs out: forgets the user and the password.
    virtual void deleteCredential() = 0;
    /// The signed-in user (read from the settings on first use); nothing when signed out.
    virtual std::optional<ZVUser> currentUser() = 0;
    /// Sets the cached user without storing anything.
    virtual void setCurrentUser(std::optional<ZVUser> user) = 0;
};

} // namespace zvservices
