#pragma once
// Where the account password is kept: a small interface over the desktop's secret service, so
// that the credential manager can be tested with the in-memory store below.
//
// Every call returns at once and never waits for the secret service; its handler runs exactly
// once with the answer. Calls are carried out one at a time, in the order they were made, so a
// read made after a write sees that write. Which thread a handler runs on is the store's: see
// each store below.

#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace zvservices {

class ZVSecretStore {
public:
    enum class Status {
        Ok,           ///< found (read) or done (write, delete)
        NotFound,     ///< no secret under the key
        Unavailable,  ///< no secret service answered (none running, locked, refused, timed out)
    };
    struct ReadResult {
        Status status;
        QString secret;
    };
    using ReadHandler = std::function<void(const ReadResult &)>;
    using StatusHandler = std::function<void(Status)>;

    virtual ~ZVSecretStore() = default;
    virtual void readSecret(const QString &key, ReadHandler handler) = 0;
    virtual void writeSecret(const QString &key, const QString &secret, StatusHandler handler) = 0;
    /// Deleting a key that holds nothing is Ok.
    virtual void deleteSecret(const QString &key, StatusHandler handler) = 0;
};

/// A secret store in memory, for tests. It answers at once on the caller's thread, or, while
/// held, keeps its answers back until release() gives them on the releasing thread; it can play
/// an unavailable service.
class ZVMemorySecretStore : public ZVSecretStore {
public:
    void readSecret(const QString &key, ReadHandler handler) override;
    void writeSecret(const QString &key, const QString &secret, StatusHandler handler) override;
    void deleteSecret(const QString &key, StatusHandler handler) override;

    void setAvailable(bool available);
    /// While held, calls queue up; release() carries them out in order.
    void hold();
    void release();
    /// Number of reads that reached the store (available or not).
    int readCount() const;
    /// The secret under key, looked at directly (for tests); a null text when there is none.
    QString peek(const QString &key) const;

private:
    void run(std::function<void()> call);

    mutable std::mutex mutex_;
    std::map<QString, QString> secrets_;
    bool available_ = true;
    bool held_ = false;
    std::deque<std::function<void()>> pending_;
    int reads_ = 0;
};

}  // namespace zvservices
