/*
 * Test doubles for the credential and preference stores: each holds values a test assigns and, in
 * its getters, notes the calling thread in a ThreadLog so a test can check which threads read
 * them. Values the test sets on its thread and workers read on theirs go through Guarded, which
 * copies in and out under its own mutex.
 */
#pragma once
// Account and settings stores for runs against the mock cloud: they hold what the test sets and
// record the threads they are called on.

#include "zvservices/foundation/ZVCredentialManagerProtocol.h"
#include "zvservices/foundation/ZVPreferencesManagerProtocol.h"

#include <QCoreApplication>
#include <QThread>

#include <mutex>
#include <optional>
#include <set>

namespace zvtest {

// Records which threads touched it.
class ThreadLog {
public:
    // A set, so repeated calls from one thread count once and count() gives the number of distinct
    // threads.
    void note() {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.insert(QThread::currentThread());
    }
    bool touchedMainThread() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Needs a QCoreApplication to exist; its thread stands for the main thread.
        return threads_.count(QCoreApplication::instance()->thread()) != 0;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

private:
    mutable std::mutex mutex_;
    std::set<QThread *> threads_;
};

// A value the test sets on its thread while the code under test reads it on its own (the account
// store is asked from the cloud client's workers), as the real stores guard theirs.
template <class T>
class Guarded {
public:
    Guarded() = default;
    Guarded(T value) : value_(std::move(value)) {}
    Guarded &operator=(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
        return *this;
    }
    // Reads the other value under its lock, then assigns under this one, so the two mutexes are
    // never held together.
    Guarded &operator=(const Guarded &other) { return *this = other.get(); }
    // Returns a copy, so callers never touch the value outside the lock.
    T get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    operator T() const { return get(); }
    void reset() { *this = T{}; }
    void clear() { *this = T{}; }
    // Only compiles for types with isEmpty(), such as QString.
    bool isEmpty() const { return get().isEmpty(); }

private:
    mutable std::mutex mutex_;
    T value_{};
};

class FakeCredentials : public zvservices::ZVCredentialManagerProtocol {
public:
    Guarded<QString> username;
    Guarded<QString> password;
    Guarded<std::optional<zvservices::ZVUser>> user;
    ThreadLog threads;

    QString getUsername() override {
        threads.note();
        return username;
    }
    QString getPassword() override {
        threads.note();
        return password;
    }
    // Also needs a user; saveCredential stores user and password but leaves username as the test
    // set it.
    bool isUserSignedIn() override { return !username.isEmpty() && !password.isEmpty() && user.get(); }
    zvapiusb::ZvResult<void> saveCredential(const zvservices::ZVUser &u, const QString &p) override {
        user = u;
        password = p;
        return {};
    }
    zvapiusb::ZvResult<void> deleteCredential() override {
        user.reset();
        password.clear();
        return {};
    }
    // Runs the handler at once on the caller's thread, as if the password were always known.
    void whenPasswordKnown(std::function<void()> handler) override { handler(); }
    std::optional<zvservices::ZVUser> currentUser() override {
        threads.note();
        return user.get();
    }
    void setCurrentUser(std::optional<zvservices::ZVUser> u) override { user = std::move(u); }
};

class FakePreferences : public zvservices::ZVPreferencesManagerProtocol {
public:
    Guarded<QString> serverUrl;
    Guarded<QString> apiVersion = QStringLiteral("4.2.0");
    ThreadLog threads;

    // Only the server URL and API version are held; every other setting reads false or empty, its
    // setter discards the value, and all reset methods leave values as they are.
    bool getAllowLog() override { return false; }
    void setAllowLog(bool) override {}
    bool isAutoStartSet() override { return false; }
    bool getAutoStart() override { return false; }
    void setAutoStart(bool) override {}
    bool isAutoSyncSet() override { return false; }
    bool getAutoSync() override { return false; }
    void setAutoSync(bool) override {}
    bool isAutoStoreSet() override { return false; }
    bool getAutoStore() override { return false; }
    void setAutoStore(bool) override {}
    bool getAutoUpdate() override { return false; }
    void setAutoUpdate(bool) override {}
    QString getServerFileUrl() override { return {}; }
    void setServerFileUrl(const QString &) override {}
    void resetServerFileUrl() override {}
    QString getServerUrl() override {
        threads.note();
        return serverUrl;
    }
    void setServerUrl(const QString &url) override { serverUrl = url; }
    void resetServerUrl() override {}
    QString getApiVersion() override {
        threads.note();
        return apiVersion;
    }
    void setApiVersion(const QString &v) override { apiVersion = v; }
    void resetApiVersion() override {}
};

}  // namespace zvtest
