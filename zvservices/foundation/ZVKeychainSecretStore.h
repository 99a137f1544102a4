#pragma once
// The secret store over the desktop's Secret Service (through QtKeychain, never with its
// plain-text fallback). The keychain jobs run on a thread of this store's own, with its own
// event loop; a caller waits for the answer at most the given time and never runs an event loop.

#include "zvservices/foundation/ZVSecretStore.h"

#include <chrono>
#include <memory>

class QObject;
class QThread;

namespace zvservices {

class ZVKeychainSecretStore : public ZVSecretStore {
public:
    /// service: the name the secrets are filed under (the application id by default).
    explicit ZVKeychainSecretStore(QString service = QString(),
                                   std::chrono::milliseconds timeout = std::chrono::seconds(25));
    ~ZVKeychainSecretStore() override;

    ReadResult readSecret(const QString &key) override;
    Status writeSecret(const QString &key, const QString &secret) override;
    Status deleteSecret(const QString &key) override;

private:
    QString service_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<QThread> thread_;
    QObject *context_ = nullptr;  // lives on thread_, deleted there
};

} // namespace zvservices
