#include "zvservices/foundation/ZVSecretStore.h"

namespace zvservices {

ZVSecretStore::ReadResult ZVMemorySecretStore::readSecret(const QString &key) {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (!available_)
        return {Status::Unavailable, QString()};
    const auto it = secrets_.find(key);
    if (it == secrets_.end())
        return {Status::NotFound, QString()};
    return {Status::Ok, it->second};
}

ZVSecretStore::Status ZVMemorySecretStore::writeSecret(const QString &key, const QString &secret) {
    std::lock_guard lock(mutex_);
    if (!available_)
        return Status::Unavailable;
    secrets_[key] = secret;
    return Status::Ok;
}

ZVSecretStore::Status ZVMemorySecretStore::deleteSecret(const QString &key) {
    std::lock_guard lock(mutex_);
    if (!available_)
        return Status::Unavailable;
    secrets_.erase(key);
    return Status::Ok;
}

void ZVMemorySecretStore::setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

int ZVMemorySecretStore::readCount() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

} // namespace zvservices
