/*
 * Keeps the signed-in account. The user record is cached in memory and backed by JSON in the
 * settings. The password lives in a shared Password state that the secret store's handlers reach
 * through weak pointers. The constructor starts one asynchronous keyring read; sign-in and
 * sign-out bump the state's generation so that a late read is ignored, then settle the state so
 * queued whenPasswordKnown handlers run. Settings writes are synchronous and report failure, while
 * keyring answers only record whether a keyring responded.
 */
#include "zvservices/foundation/ZVCredentialManager.h"

#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVModelBuilder.h"
#include "zvservices/foundation/ZVUserDefaults.h"

namespace zvservices {

namespace {

const QString kUserJson = QStringLiteral("UserJson");
// Older versions kept an encrypted password here; it is removed whenever the account is written.
const QString kLegacyPassword = QStringLiteral("ep");

// Builds the model-domain JSON-write error used when the settings could not be synchronised; what
// becomes the error's context.
zvapiusb::ZvError settingsNotWritten(const char *what) {
    return zvapiusb::ZvError{kZVModelErrorDomain, ZVModelErrorJsonWrite, "The settings file could not be written",
                             what};
}

}  // namespace

ZVCredentialManager::ZVCredentialManager(std::shared_ptr<ZVSecretStore> secretStore)
    : secretStore_(std::move(secretStore)) {
    // The lock is held while checking for a stored user, so that when there is none the state is
    // settled at once and every later whenPasswordKnown handler runs immediately.
    std::unique_lock lock(password_->mutex);
    if (!ZVUserDefaults::open()->contains(kUserJson)) {
        settle(password_, lock);  // nobody to read a password for
        return;
    }
    // Unlocked before asking the store, because its handler takes this same mutex; a store that
    // answered on the calling thread would otherwise block on it.
    lock.unlock();
    // The handler holds only a weak pointer, so an answer arriving after the manager is destroyed
    // finds nothing and returns.
    std::weak_ptr<Password> weak = password_;
    secretStore_->readSecret(QString::fromLatin1(kPasswordKey), [weak](const ZVSecretStore::ReadResult &read) {
        const std::shared_ptr<Password> state = weak.lock();
        if (!state)
            return;
        // The keyring state is recorded even when the answer below is then discarded.
        noteKeyring(state, read.status);
        std::unique_lock lock(state->mutex);
        if (state->known || state->generation != 0)
            return;  // a sign-in or sign-out meanwhile wins
        // Any status other than Ok leaves the password null, yet the state is still settled so
        // that waiters run.
        state->value = read.status == ZVSecretStore::Status::Ok ? read.secret : QString();
        settle(state, lock);
    });
}

// Waiters are swapped out under the lock and run after unlocking, so a waiter may call getPassword
// or whenPasswordKnown without deadlocking; the caller's lock is left unlocked on return.
void ZVCredentialManager::settle(const std::shared_ptr<Password> &state, std::unique_lock<std::mutex> &lock) {
    state->known = true;
    std::vector<std::function<void()>> waiters;
    waiters.swap(state->waiters);
    lock.unlock();
    for (auto &w : waiters)
        w();
}

// Only Unavailable marks the keyring as missing, and any other status counts as an answer; the log
// line is written once per state and outside the lock.
void ZVCredentialManager::noteKeyring(const std::shared_ptr<Password> &state, ZVSecretStore::Status status) {
    bool logNow = false;
    {
        std::lock_guard lock(state->mutex);
        if (status == ZVSecretStore::Status::Unavailable) {
            state->keyring = KeyringState::Unavailable;
            logNow = !state->noKeyringLogged;
            state->noKeyringLogged = true;
        } else {
            state->keyring = KeyringState::Available;
        }
    }
    if (logNow)
        ZVLOG("No keyring answered: the account password is not kept and lasts only while the program runs");
}

ZVCredentialManager::KeyringState ZVCredentialManager::keyringState() const {
    std::lock_guard lock(password_->mutex);
    return password_->keyring;
}

void ZVCredentialManager::whenPasswordKnown(std::function<void()> handler) {
    {
        std::lock_guard lock(password_->mutex);
        // Before the password is known, the handler is queued for settle; afterwards it runs here,
        // outside the lock, on the caller's thread.
        if (!password_->known) {
            password_->waiters.push_back(std::move(handler));
            return;
        }
    }
    handler();
}

std::optional<ZVUser> ZVCredentialManager::currentUser() {
    {
        std::lock_guard lock(userMutex_);
        if (currentUser_)
            return currentUser_;
    }
    // On a cache miss the settings are read, and an absent key means signed out. A value that
    // fails to parse is logged and not cached, so each later call reads and logs again.
    const QVariant stored = ZVUserDefaults::open()->value(kUserJson);
    if (!stored.isValid())
        return std::nullopt;
    const auto user = ZVModelBuilder::buildUserFromJson(stored.toString().toUtf8());
    if (!user) {
        ZVLOG("Error in building model for logged in user. %s", user.error().description().c_str());
        return std::nullopt;
    }
    std::lock_guard lock(userMutex_);
    currentUser_ = *user;
    return *user;
}

void ZVCredentialManager::setCurrentUser(std::optional<ZVUser> user) {
    std::lock_guard lock(userMutex_);
    currentUser_ = std::move(user);
}

QString ZVCredentialManager::getUsername() {
    const std::optional<ZVUser> user = currentUser();
    return user ? user->username : QString();
}

QString ZVCredentialManager::getPassword() {
    // Without a current user the password is hidden, even when one is known.
    if (getUsername().isNull())
        return QString();
    std::lock_guard lock(password_->mutex);
    // An empty password is reported as null, the same as no password or one not yet read.
    if (!password_->known || password_->value.isEmpty())
        return QString();
    return password_->value;
}

bool ZVCredentialManager::isUserSignedIn() {
    // Each part asks again, and currentUser may read the settings on a cache miss.
    return !getPassword().isEmpty() && !getUsername().isEmpty() && currentUser().has_value();
}

zvapiusb::ZvResult<void> ZVCredentialManager::saveCredential(const ZVUser &user, const QString &password) {
    {
        std::unique_lock lock(password_->mutex);
        // Bumping the generation makes a still-pending start-up read discard its answer, so that
        // answer cannot replace this password.
        ++password_->generation;
        password_->value = password;
        settle(password_, lock);
    }
    std::weak_ptr<Password> weak = password_;
    // The keyring write runs in the background and its outcome only updates the keyring state, so
    // the sign-in succeeds or fails on the settings alone.
    secretStore_->writeSecret(QString::fromLatin1(kPasswordKey), password, [weak](ZVSecretStore::Status status) {
        if (const std::shared_ptr<Password> state = weak.lock())
            noteKeyring(state, status);
    });
    return updateUserProfile(user);
}

zvapiusb::ZvResult<void> ZVCredentialManager::updateUserProfile(const ZVUser &user) {
    // The cache is updated before storing, so the user stays current in memory even when the write
    // below fails.
    setCurrentUser(user);
    const auto json = ZVModelBuilder::buildJsonFromUser(user);
    const auto s = ZVUserDefaults::open();
    if (json)
        s->setValue(kUserJson, *json);
    else
        s->remove(kUserJson);
    s->remove(kLegacyPassword);
    const bool synced = ZVUserDefaults::synchronize(*s);
    // When the JSON could not be built, the builder's error is returned with context; when valid
    // JSON could not be synced, the settings error is returned.
    if (!json || !synced) {
        const zvapiusb::ZvError error = json ? settingsNotWritten("storing the signed-in user")
                                             : json.error().withContext("storing the signed-in user");
        ZVLOG("Failed to store the signed-in user: %s", error.description().c_str());
        return error;
    }
    return {};
}

zvapiusb::ZvResult<void> ZVCredentialManager::deleteCredential() {
    {
        // The user is forgotten first, so getUsername and getPassword return null from here on,
        // even before the keyring answers.
        std::lock_guard lock(userMutex_);
        currentUser_.reset();
    }
    {
        std::unique_lock lock(password_->mutex);
        // As in saveCredential, the generation bump stops a pending start-up read from restoring
        // the old password; settling leaves the password known and null.
        ++password_->generation;
        password_->value = QString();
        settle(password_, lock);
    }
    std::weak_ptr<Password> weak = password_;
    secretStore_->deleteSecret(QString::fromLatin1(kPasswordKey), [weak](ZVSecretStore::Status status) {
        if (const std::shared_ptr<Password> state = weak.lock())
            noteKeyring(state, status);
    });
    const auto s = ZVUserDefaults::open();
    s->remove(kUserJson);
    s->remove(kLegacyPassword);
    if (!ZVUserDefaults::synchronize(*s)) {
        ZVLOG("Failed to remove the signed-in user from the settings");
        return settingsNotWritten("removing the signed-in user");
    }
    return {};
}

}  // namespace zvservices
