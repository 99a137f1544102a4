#pragma once
// The signed-in account: the user's cloud record as JSON under "UserJson" in the settings, and
// the password in the desktop's keyring only (never in the settings).
//
// The keyring is never waited for. The stored password is read once, asynchronously, when the
// manager is made (if a user is stored); a sign-in keeps the new password in memory at once and
// writes it to the keyring in the background. Every question is answered from what is known:
// until the first read has answered, getPassword() is null and isUserSignedIn() false (use
// whenPasswordKnown to learn when that changes). When no keyring answers, the outcome is kept
// (the password lasts while the program runs; nothing is asked again) and the log says so once.

#include "zvservices/foundation/ZVCredentialManagerProtocol.h"
#include "zvservices/foundation/ZVSecretStore.h"

#include "zvapiusb/protocol/ZvError.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zvservices {

class ZVCredentialManager : public ZVCredentialManagerProtocol {
public:
    /// The key of the password in the secret store.
    static constexpr char kPasswordKey[] = "account-password";

    /// What the keyring's last answer said.
    enum class KeyringState {
        Unknown,      ///< not asked yet, or no answer yet
        Available,    ///< it answered (with or without a password)
        Unavailable,  ///< no keyring: the password is not kept past this run
    };

    /// Starts reading the stored password when a user is stored.
    explicit ZVCredentialManager(std::shared_ptr<ZVSecretStore> secretStore);

    QString getUsername() override;
    QString getPassword() override;
    bool isUserSignedIn() override;
    [[nodiscard]] zvapiusb::ZvResult<void> saveCredential(const ZVUser &user, const QString &password) override;
    [[nodiscard]] zvapiusb::ZvResult<void> deleteCredential() override;
    std::optional<ZVUser> currentUser() override;
    void setCurrentUser(std::optional<ZVUser> user) override;
    void whenPasswordKnown(std::function<void()> handler) override;

    /// Makes user the current user and stores its JSON under "UserJson". When the JSON cannot be
    /// written or stored, the key is removed and the reason returned.
    [[nodiscard]] zvapiusb::ZvResult<void> updateUserProfile(const ZVUser &user);

    KeyringState keyringState() const;

private:
    // What the keyring's answers change; shared with the handlers given to the store, which
    // may answer after the manager is gone.
    struct Password {
        std::mutex mutex;
        bool known = false;       // the read at start has answered (or nothing to read)
        QString value;            // null: none
        uint64_t generation = 0;  // advanced by every sign-in and sign-out
        KeyringState keyring = KeyringState::Unknown;
        bool noKeyringLogged = false;
        std::vector<std::function<void()>> waiters;
    };
    static void noteKeyring(const std::shared_ptr<Password> &state, ZVSecretStore::Status status);
    // Sets the password as known and runs the waiters (outside the lock).
    static void settle(const std::shared_ptr<Password> &state, std::unique_lock<std::mutex> &lock);

    std::shared_ptr<ZVSecretStore> secretStore_;
    std::shared_ptr<Password> password_ = std::make_shared<Password>();
    std::mutex userMutex_;
    std::optional<ZVUser> currentUser_;
};

}  // namespace zvservices
