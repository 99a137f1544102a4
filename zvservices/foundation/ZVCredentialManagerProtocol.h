#pragma once
// The signed-in account, as the cloud client, the engine and the screens see it. Every call
// answers from memory and returns at once: none waits for the desktop's keyring.

#include "zvservices/foundation/ZVUser.h"

#include "zvapiusb/protocol/ZvError.h"

#include <QString>

#include <functional>
#include <optional>

namespace zvservices {

class ZVCredentialManagerProtocol {
public:
    virtual ~ZVCredentialManagerProtocol() = default;

    /// The current user's user name; null without a current user.
    virtual QString getUsername() = 0;
    /// The account password; null when there is none (or it is empty), and while the stored
    /// password is still being read (see whenPasswordKnown).
    virtual QString getPassword() = 0;
    /// True when there is a password, a user name and a current user.
    virtual bool isUserSignedIn() = 0;
    /// Signs in: keeps the password (in memory at once, in the keyring in the background) and
    /// stores the user. Fails when the user could not be stored; a keyring that cannot keep the
    /// password only means the password lasts while the program runs.
    [[nodiscard]] virtual zvapiusb::ZvResult<void> saveCredential(const ZVUser &user, const QString &password) = 0;
    /// Signs out: forgets the user and the password. Fails when the settings could not be written.
    [[nodiscard]] virtual zvapiusb::ZvResult<void> deleteCredential() = 0;
    /// The signed-in user (read from the settings on first use); nothing when signed out.
    virtual std::optional<ZVUser> currentUser() = 0;
    /// Sets the cached user without storing anything.
    virtual void setCurrentUser(std::optional<ZVUser> user) = 0;
    /// Runs handler once the stored password is known (read from the keyring, or made known by
    /// a sign-in or sign-out): at once on the caller's thread when it is already, else on the
    /// thread that delivers the keyring's answer. Keep it short; move to your own thread.
    virtual void whenPasswordKnown(std::function<void()> handler) = 0;
};

}  // namespace zvservices
