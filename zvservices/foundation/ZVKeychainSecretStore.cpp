#include "zvservices/foundation/ZVKeychainSecretStore.h"

#include "zvconfig.h"

#include <QMetaObject>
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

} // namespace

ZVKeychainSecretStore::ZVKeychainSecretStore(QString service, std::chrono::milliseconds timeout)
    : service_(service.isEmpty() ? QString::fromUtf8(zvconfig::kAppId) : std::move(service)),
      timeout_(timeout),
      thread_(std::make_unique<QThread>()) {
    thread_->setObjectName(QStringLiteral("ZVKeychainSecretStore"));
    context_ = new QObject;
    context_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, context_, &QObject::deleteLater);
    thread_->start();
}

ZVKeychainSecretStore::~ZVKeychainSecretStore() {
    // The thread only ever waits for its own event loop, never for a caller.
    thread_->quit();
    thread_->wait();
}

void ZVKeychainSecretStore::enqueue(Call call) {
    QMetaObject::invokeMethod(
        context_,
        [this, call = std::move(call)]() mutable {
            queue_.push_back(std::move(call));
            if (!busy_)
                startNext();
        },
        Qt::QueuedConnection);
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
    const QString service = service_;
    enqueue(Call{[service, key]() -> QKeychain::Job * {
                     auto *job = new QKeychain::ReadPasswordJob(service);
                     job->setKey(key);
                     return job;
                 },
                 std::move(handler)});
}

void ZVKeychainSecretStore::writeSecret(const QString &key, const QString &secret, StatusHandler handler) {
    const QString service = service_;
    enqueue(Call{[service, key, secret]() -> QKeychain::Job * {
                     auto *job = new QKeychain::WritePasswordJob(service);
                     job->setKey(key);
                     job->setTextData(secret);
                     return job;
                 },
                 [handler = std::move(handler)](const ReadResult &r) { handler(r.status); }});
}

void ZVKeychainSecretStore::deleteSecret(const QString &key, StatusHandler handler) {
    const QString service = service_;
    enqueue(Call{[service, key]() -> QKeychain::Job * {
                     auto *job = new QKeychain::DeletePasswordJob(service);
                     job->setKey(key);
                     return job;
                 },
                 [handler = std::move(handler)](const ReadResult &r) {
                     handler(r.status == Status::NotFound ? Status::Ok : r.status);
                 }});
}

} // namespace zvservices
