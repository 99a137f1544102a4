#include "zvservices/foundation/ZVSecretStore.h"

namespace zvservices {

void ZVMemorySecretStore::run(std::function<void()> call) {
    {
        std::lock_guard lock(mutex_);
        if (held_) {
            pending_.push_back(std::move(call));
            return;
        }
    }
    call();
}

void ZVMemorySecretStore::readSecret(const QString &key, ReadHandler handler) {
    run([this, key, handler = std::move(handler)] {
        ReadResult result{Status::Unavailable, QString()};
        {
            std::lock_guard lock(mutex_);
            ++reads_;
            if (available_) {
                const auto it = secrets_.find(key);
                result =
                    it == secrets_.end() ? ReadResult{Status::NotFound, QString()} : ReadResult{Status::Ok, it->second};
            }
        }
        handler(result);
    });
}

void ZVMemorySecretStore::writeSecret(const QString &key, const QString &secret, StatusHandler handler) {
    run([this, key, secret, handler = std::move(handler)] {
        Status status = Status::Unavailable;
        {
            std::lock_guard lock(mutex_);
            if (available_) {
                secrets_[key] = secret;
                status = Status::Ok;
            }
        }
        handler(status);
    });
}

void ZVMemorySecretStore::deleteSecret(const QString &key, StatusHandler handler) {
    run([this, key, handler = std::move(handler)] {
        Status status = Status::Unavailable;
        {
            std::lock_guard lock(mutex_);
            if (available_) {
                secrets_.erase(key);
                status = Status::Ok;
            }
        }
        handler(status);
    });
}

void ZVMemorySecretStore::setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

void ZVMemorySecretStore::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void ZVMemorySecretStore::release() {
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        calls.swap(pending_);
    }
    for (auto &call : calls)
        call();
}

int ZVMemorySecretStore::readCount() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

QString ZVMemorySecretStore::peek(const QString &key) const {
    std::lock_guard lock(mutex_);
    const auto it = secrets_.find(key);
    return it == secrets_.end() ? QString() : it->second;
}

}  // namespace zvservices
