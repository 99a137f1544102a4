#pragma once
// Where the account password is kept: a small interface over the desktop's secret service, so
// that the credential manager can be tested with the in-memory store below.

#include <QString>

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

    virtual ~ZVSecretStore() = default;
    virtual ReadResult readSecret(const QString &key) = 0;
    virtual Status writeSecret(const QString &key, const QString &secret) = 0;
    /// Deleting a key that holds nothing is Ok.
    virtual Status deleteSecret(const QString &key) = 0;
};

/// A secret store in memory, for tests; it can play an unavailable service.
class ZVMemorySecretStore : public ZVSecretStore {
public:
    ReadResult readSecret(const QString &key) override;
    Status writeSecret(const QString &key, const QString &secret) override;
    Status deleteSecret(const QString &key) override;

    void setAvailable(bool available);
    /// Number of reads that reached the store (available or not).
    int readCount() const;

private:
    mutable std::mutex mutex_;
    std::map<QString, QString> secrets_;
    bool available_ = true;
    int reads_ = 0;
};

} // namespace zvservices
