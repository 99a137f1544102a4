#include "zvservices/foundation/ZVKeychainSecretStore.h"

#include "zvconfig.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <future>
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

// Starts job on the store's thread and waits for its end; the job deletes itself.
template <class MakeJob>
ZVSecretStore::ReadResult runJob(QObject *context, std::chrono::milliseconds timeout, MakeJob makeJob) {
    auto promise = std::make_shared<std::promise<ZVSecretStore::ReadResult>>();
    std::future<ZVSecretStore::ReadResult> answer = promise->get_future();
    const bool queued = QMetaObject::invokeMethod(
        context,
        [promise, makeJob]() {
            QKeychain::Job *job = makeJob();
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            QObject::connect(job, &QKeychain::Job::finished, [promise](QKeychain::Job *j) {
                ZVSecretStore::ReadResult result{statusOf(j->error()), QString()};
                if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(j); read && result.status == ZVSecretStore::Status::Ok)
                    result.secret = read->textData();
                promise->set_value(std::move(result));
            });
            job->start();
        },
        Qt::QueuedConnection);
    if (!queued || answer.wait_for(timeout) != std::future_status::ready)
        return {ZVSecretStore::Status::Unavailable, QString()};
    return answer.get();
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
    thread_->quit();
    thread_->wait();
}

ZVSecretStore::ReadResult ZVKeychainSecretStore::readSecret(const QString &key) {
    const QString service = service_;
    return runJob(context_, timeout_, [service, key]() -> QKeychain::Job * {
        auto *job = new QKeychain::ReadPasswordJob(service);
        job->setKey(key);
        return job;
    });
}

ZVSecretStore::Status ZVKeychainSecretStore::writeSecret(const QString &key, const QString &secret) {
    const QString service = service_;
    return runJob(context_, timeout_, [service, key, secret]() -> QKeychain::Job * {
        auto *job = new QKeychain::WritePasswordJob(service);
        job->setKey(key);
        job->setTextData(secret);
        return job;
    }).status;
}

ZVSecretStore::Status ZVKeychainSecretStore::deleteSecret(const QString &key) {
    const QString service = service_;
    const Status status = runJob(context_, timeout_, [service, key]() -> QKeychain::Job * {
        auto *job = new QKeychain::DeletePasswordJob(service);
        job->setKey(key);
        return job;
    }).status;
    return status == Status::NotFound ? Status::Ok : status;
}

} // namespace zvservices
