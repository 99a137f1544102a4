#pragma once
// The secret store over the desktop's Secret Service (through QtKeychain, never with its
// plain-text fallback). The keychain jobs run one at a time on a thread of this store's own,
// with its own event loop; no caller ever waits for them. A job that has not answered within
// the time-out counts as Unavailable and the next one starts.
//
// Handlers run on the store's thread. Calls still waiting when the store is destroyed get no
// answer.

#include "zvservices/foundation/ZVSecretStore.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QThread;

namespace QKeychain {
class Job;
}

namespace zvservices {

class ZVKeychainSecretStore : public ZVSecretStore {
public:
    /// service: the name the secrets are filed under (the application id by default).
    explicit ZVKeychainSecretStore(QString service = QString(),
                                   std::chrono::milliseconds timeout = std::chrono::seconds(25));
    ~ZVKeychainSecretStore() override;

    void readSecret(const QString &key, ReadHandler handler) override;
    void writeSecret(const QString &key, const QString &secret, StatusHandler handler) override;
    void deleteSecret(const QString &key, StatusHandler handler) override;

private:
    struct Call {
        std::function<QKeychain::Job *()> makeJob;
        std::function<void(const ReadResult &)> done;
    };
    void enqueue(Call call);
    void startNext();  // on the store's thread

    QString service_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<QThread> thread_;
    QObject *context_ = nullptr;  // lives on thread_, deleted there
    std::deque<Call> queue_;      // touched on thread_ only
    bool busy_ = false;           // touched on thread_ only
    std::mutex endMutex_;         // held by the thread's last call, then by the destructor
};

}  // namespace zvservices
