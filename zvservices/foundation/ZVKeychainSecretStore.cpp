#include "zvservices/foundation/ZVKeychainSecretStore.h"

#include "zvconfig.h"

#include "zvapiusb/transport/ZvQueuedCall.h"

#include <QObject>
#include <QThread>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace zvservices {

namespace {

ZVSecretStore::Status statusOf(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError:
        return ZVSecretStore::Status::Ok;
    case QKeychain::EntryNotFound:
        return ZVSecretStore::Status::NotFound;
    default:
        return ZVSecretStore::Status::Unavailable;
    }
}

// A copy that shares no buffer with the caller's string. The keychain library lets go of the
// strings it is given on the store's thread, inside its own compiled code, where the release of
// a string shared with the caller would be invisible to ThreadSanitizer; the calls below move
// these copies to the store's thread and keep no reference behind.
QString unshared(const QString &text) { return QString(text.constData(), text.size()); }

}  // namespace

ZVKeychainSecretStore::ZVKeychainSecretStore(QString service, std::chrono::milliseconds timeout)
    : service_(service.isEmpty() ? QString::fromUtf8(zvconfig::kAppId) : std::move(service)), timeout_(timeout),
      thread_(std::make_unique<QThread>()) {
    thread_->setObjectName(QStringLiteral("ZVKeychainSecretStore"));
    context_ = new QObject;
    context_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, context_, &QObject::deleteLater);
    thread_->start();
}

ZVKeychainSecretStore::~ZVKeychainSecretStore() {
    // The thread only ever waits for its own event loop, never for a caller. Its last call ends
    // that loop under endMutex_, which is taken again once the thread is gone: whatever the
    // thread did to this store (its queue, a handler's last step) comes before the store goes,
    // as QThread::wait ensures, and ThreadSanitizer sees it through the mutex.
    zvapiusb::zvPostQueued(context_, [this] {
        std::lock_guard lock(endMutex_);
        thread_->quit();
    });
    thread_->wait();
    std::lock_guard lock(endMutex_);
}

void ZVKeychainSecretStore::enqueue(Call call) {
    zvapiusb::zvPostQueued(context_, [this, call = std::move(call)]() mutable {
        queue_.push_back(std::move(call));
        if (!busy_)
            startNext();
    });
}

void ZVKeychainSecretStore::startNext() {
    if (queue_.empty()) {
        busy_ = false;
        return;
    }
    busy_ = true;
    Call call = std::move(queue_.front());
    queue_.pop_front();
    // Whichever comes first, the job's end or the time-out, answers; the other is ignored.
    auto answered = std::make_shared<bool>(false);
    auto answer = [this, answered, done = call.done](const ReadResult &result) {
        if (*answered)
            return;
        *answered = true;
        done(result);
        startNext();
    };
    QKeychain::Job *job = call.makeJob();
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, context_, [answer](QKeychain::Job *j) {
        ReadResult result{statusOf(j->error()), QString()};
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(j); read && result.status == Status::Ok)
            result.secret = read->textData();
        answer(result);
    });
    QTimer::singleShot(timeout_, context_, [answer] { answer(ReadResult{Status::Unavailable, QString()}); });
    job->start();
}

void ZVKeychainSecretStore::readSecret(const QString &key, ReadHandler handler) {
    enqueue(Call{[service = unshared(service_), key = unshared(key)]() -> QKeychain::Job * {
                     auto *job = new QKeychain::ReadPasswordJob(service);
                     job->setKey(key);
                     return job;
                 },
                 std::move(handler)});
}

void ZVKeychainSecretStore::writeSecret(const QString &key, const QString &secret, StatusHandler handler) {
    enqueue(Call{[service = unshared(service_), key = unshared(key), secret = unshared(secret)]() -> QKeychain::Job * {
                     auto *job = new QKeychain::WritePasswordJob(service);
                     job->setKey(key);
                     job->setTextData(secret);
                     return job;
                 },
                 [handler = std::move(handler)](const ReadResult &r) { handler(r.status); }});
}

void ZVKeychainSecretStore::deleteSecret(const QString &key, StatusHandler handler) {
    enqueue(Call{[service = unshared(service_), key = unshared(key)]() -> QKeychain::Job * {
                     auto *job = new QKeychain::DeletePasswordJob(service);
                     job->setKey(key);
                     return job;
                 },
                 [handler = std::move(handler)](const ReadResult &r) {
                     handler(r.status == Status::NotFound ? Status::Ok : r.status);
                 }});
}

}  // namespace zvservices
