#include "zvservices/cloud/ZVNetworkThread.h"

#include "zvservices/cloud/ZVCloudLog.h"
#include "zvservices/cloud/ZVFileRangeDevice.h"
#include "zvservices/cloud/ZVSerialQueue.h"
#include "zvservices/cloud/ZVServiceErrors.h"
#include "zvservices/foundation/ZVHelper.h"

#include "zvapiusb/transport/ZvQueuedCall.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace zvservices {

namespace {

thread_local bool tlsWorker = false;

std::mutex gInstanceMutex;
ZVNetworkThread *gInstance = nullptr;

// Replies in flight, touched on the network thread only.
std::set<QNetworkReply *> &liveReplies() {
    static std::set<QNetworkReply *> replies;
    return replies;
}

// Why nothing may be sent to url, or a null text when it may. Only http and https addresses that
// pass the address rule are sent: any other scheme (a local file, which Qt would read, or write on
// a PUT; ftp; data) and an address without a host are refused here, whatever the caller checked.
QString refusalOf(const QUrl &url) {
    QString why;
    if (ZVHelper::isAllowedServerUrl(url, &why))
        return QString();
    return why.isNull() ? QStringLiteral("refused") : why;
}

int defaultPort(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
}

bool sameOrigin(const QUrl &a, const QUrl &b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// The origin of an address as said in a message: no user, path or query (they may carry secrets).
QString originText(const QUrl &url) {
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

QNetworkRequest toQt(const ZVUrlRequest &request) {
    QNetworkRequest q(request.url);
    q.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    q.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    q.setTransferTimeout(request.timeoutMs);
    for (const auto &h : request.headers)
        q.setRawHeader(h.first, h.second);
    return q;
}

}  // namespace

// The network thread's side of one reply: it lives there as the reply's child and goes with it.
// Its slots are connected by name, so Qt holds no functor of this project's for them: Qt lets go
// of a reply's connections on whichever thread drops its last reference to them, which can be
// one of Qt Network's own, and with a functor that would destroy the request's completion (and
// whatever it captured) there.
class ZVReplyWatcher final : public QObject {
    Q_OBJECT
public:
    using Finish = std::function<void(ZVHttpResponse)>;
    ZVReplyWatcher(QNetworkReply *reply, const ZVUrlRequest &request, std::shared_ptr<ZVNetworkTask> task,
                   Finish finish, std::shared_ptr<ZVSerialQueue> queue, ZVNetworkThread::Progress progress);

private slots:
    void replyFinished();
    void replyUploadProgress(qint64 sent, qint64 total);
    void replySentSome();
    void replyRedirected(const QUrl &target);

private:
    QNetworkReply *reply_;
    std::shared_ptr<ZVNetworkTask> task_;
    Finish finish_;
    std::shared_ptr<ZVSerialQueue> queue_;
    ZVNetworkThread::Progress progress_;
    qint64 reported_ = 0;  // upload progress reported so far
    // Whether the request got onto a connection: its headers went out, body bytes were written
    // or an answer began. A socket error after that is a connection lost, not a network gone.
    bool sentSome_ = false;
    const QUrl origin_;        // the address the request was made for
    QUrl current_;             // where it went last (the origin, or a redirect's target followed)
    const bool credentials_;   // it carries credentials: redirects stay within origin_
    QString redirectRefusal_;  // why a redirect was not followed; empty while none was refused
};

QByteArray ZVHttpResponse::header(const QByteArray &name) const { return zvHeaderValue(headers, name); }

bool ZVHttpResponse::hasHeader(const QByteArray &name) const {
    bool found = false;
    zvHeaderValue(headers, name, &found);
    return found;
}

void ZVNetworkTask::cancel() {
    cancelRequested_ = true;
    // The abort itself happens on the network thread, where the reply lives.
    zvapiusb::zvPostQueued(ZVNetworkThread::instance().context_, [self = shared_from_this()] {
        QNetworkReply *r = self->reply_;
        if (r && liveReplies().count(r))
            r->abort();
    });
}

ZVNetworkThread &ZVNetworkThread::instance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (!gInstance) {
        gInstance = new ZVNetworkThread();
        qAddPostRoutine(&ZVNetworkThread::shutdown);
    }
    return *gInstance;
}

ZVNetworkThread::ZVNetworkThread() {
    pool_ = new QThreadPool();
    pool_->setMaxThreadCount(16);
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("ZVNetworkThread"));
    context_ = new QObject();
    context_->moveToThread(thread_);
    thread_->start();
}

void ZVNetworkThread::shutdown() {
    ZVNetworkThread *self = nullptr;
    {
        std::lock_guard<std::mutex> lock(gInstanceMutex);
        self = gInstance;
    }
    if (!self)
        return;
    // Abort what is still in flight (each completion is still delivered), then stop the thread.
    // The aborts run on the network thread, where the replies live; this thread waits for them.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    zvapiusb::zvPostQueued(self->context_, [&] {
        auto replies = liveReplies();
        for (QNetworkReply *r : replies)
            r->abort();
        delete self->manager_;
        self->manager_ = nullptr;
        // The thread is ended, not joined (as a pool's): libcrypto's state for it goes now.
        OPENSSL_thread_stop();
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneChanged.notify_one();
    });
    {
        std::unique_lock<std::mutex> lock(doneMutex);
        doneChanged.wait(lock, [&] { return done; });
    }
    self->thread_->quit();
    self->thread_->wait();
    self->pool_->waitForDone();
    delete self->context_;
    self->context_ = nullptr;
}

bool ZVNetworkThread::isNetworkThread() const { return QThread::currentThread() == thread_; }

bool ZVNetworkThread::isWorkerThread() const { return tlsWorker; }

int ZVNetworkThread::maxWorkerCount() const { return pool_->maxThreadCount(); }

void ZVNetworkThread::runOnWorker(std::function<void()> task) {
    zvapiusb::zvStartOnPool(pool_, [task = std::move(task)] {
        tlsWorker = true;
        zvapiusb::zvRunLogged("A task on a worker of the cloud client", task);
    });
}

std::shared_ptr<ZVNetworkTask> ZVNetworkThread::send(const ZVUrlRequest &request, Completion completion,
                                                     Progress progress) {
    auto task = std::make_shared<ZVNetworkTask>();
    zvapiusb::zvPostQueued(
        context_, [this, request, task, completion = std::move(completion), progress = std::move(progress)]() mutable {
            start(request, task, std::move(completion), std::move(progress));
        });
    return task;
}

void ZVNetworkThread::start(const ZVUrlRequest &request, const std::shared_ptr<ZVNetworkTask> &task,
                            Completion completion, Progress progress) {
    auto queue = ZVSerialQueue::create();
    // The one answer of this request: whatever happens below, the completion runs once.
    auto answered = std::make_shared<bool>(false);  // touched on this thread only
    const auto finishWith = [queue, completion = std::move(completion), answered](ZVHttpResponse response) {
        if (*answered)
            return;
        *answered = true;
        queue->async([completion, response = std::move(response)] {
            if (completion)
                completion(response);
        });
    };
    // Should starting it throw, the request still ends: with a failure, logged.
    const auto fail = [&finishWith](const char *reason) {
        ZVHttpResponse r;
        r.networkError = QNetworkReply::UnknownNetworkError;
        r.errorString = QStringLiteral("The request could not be started: %1").arg(QString::fromUtf8(reason));
        ZVCloudLog::log(r.errorString);
        finishWith(std::move(r));
    };
    try {
        startReply(request, task, finishWith, queue, std::move(progress));
    } catch (const std::exception &e) {
        fail(e.what());
    } catch (...) {
        fail("unknown exception");
    }
}

void ZVNetworkThread::startReply(const ZVUrlRequest &request, const std::shared_ptr<ZVNetworkTask> &task,
                                 const std::function<void(ZVHttpResponse)> &finishWith,
                                 std::shared_ptr<ZVSerialQueue> queue, Progress progress) {
    if (task->cancelRequested_) {
        ZVHttpResponse r;
        r.networkError = QNetworkReply::OperationCanceledError;
        r.cancelled = true;
        finishWith(std::move(r));
        return;
    }
    if (const QString why = refusalOf(request.url); !why.isNull()) {
        ZVHttpResponse r;
        r.networkError = QNetworkReply::ProtocolUnknownError;
        r.addressRefused = true;
        r.errorString = ZVRefusedAddressText(why);
        ZVCloudLog::log(QStringLiteral("Request not sent to %1: %2").arg(originText(request.url), r.errorString));
        finishWith(std::move(r));
        return;
    }
    if (!manager_) {
        manager_ = new QNetworkAccessManager();
        // Every redirect is looked at before it is followed (ZVReplyWatcher::replyRedirected).
        manager_->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    }

    QNetworkRequest qreq = toQt(request);
    QNetworkReply *reply = nullptr;
    if (request.bodyFile) {
        auto *file = new ZVFileRangeDevice(*request.bodyFile);
        if (!file->open(QIODevice::ReadOnly)) {
            ZVHttpResponse r;
            r.networkError = QNetworkReply::UnknownContentError;
            r.errorString = file->errorString();
            r.bodyUnreadable = true;
            delete file;
            finishWith(std::move(r));
            return;
        }
        reply = manager_->sendCustomRequest(qreq, request.method, file);
        file->setParent(reply);
    } else if (request.method == "HEAD") {
        reply = manager_->head(qreq);
    } else if (request.method == "GET" && request.body.isEmpty()) {
        reply = manager_->get(qreq);
    } else {
        reply = manager_->sendCustomRequest(qreq, request.method, request.body);
    }
    liveReplies().insert(reply);
    task->reply_ = reply;
    new ZVReplyWatcher(reply, request, task, finishWith, std::move(queue), std::move(progress));
}

ZVReplyWatcher::ZVReplyWatcher(QNetworkReply *reply, const ZVUrlRequest &request, std::shared_ptr<ZVNetworkTask> task,
                               Finish finish, std::shared_ptr<ZVSerialQueue> queue, ZVNetworkThread::Progress progress)
    : QObject(reply), reply_(reply), task_(std::move(task)), finish_(std::move(finish)), queue_(std::move(queue)),
      progress_(std::move(progress)), origin_(request.url), current_(request.url),
      credentials_(request.carriesCredentials()) {
    QObject::connect(reply, SIGNAL(finished()), this, SLOT(replyFinished()));
    QObject::connect(reply, SIGNAL(requestSent()), this, SLOT(replySentSome()));
    QObject::connect(reply, SIGNAL(metaDataChanged()), this, SLOT(replySentSome()));
    QObject::connect(reply, SIGNAL(uploadProgress(qint64, qint64)), this, SLOT(replyUploadProgress(qint64, qint64)));
    QObject::connect(reply, SIGNAL(redirected(QUrl)), this, SLOT(replyRedirected(QUrl)));
}

// Qt waits for the answer before it sends anything to the target (and refuses a target that is
// neither http nor https itself): followed only when the target passes the address rule and,
// for a request with credentials, lies within its own origin.
void ZVReplyWatcher::replyRedirected(const QUrl &target) {
    const QUrl to = target.isRelative() ? current_.resolved(target) : target;
    QString why = refusalOf(to);
    if (why.isNull() && credentials_ && !sameOrigin(origin_, to))
        why = QStringLiteral("another server than the one its credentials are for");
    if (why.isNull()) {
        current_ = to;
        emit reply_->redirectAllowed();
        return;
    }
    redirectRefusal_ = QStringLiteral("The redirect to %1 is refused: %2").arg(originText(to), why);
    ZVCloudLog::log(QStringLiteral("Request to %1 not followed: %2").arg(originText(origin_), redirectRefusal_));
    reply_->abort();  // ends the reply (replyFinished) with the refusal
}

void ZVReplyWatcher::replySentSome() { sentSome_ = true; }

void ZVReplyWatcher::replyUploadProgress(qint64 sent, qint64 total) {
    if (sent > 0)
        sentSome_ = true;
    if (!progress_)
        return;
    // Qt ends with a (0, 0) report once the request is done, and a body sent again starts from
    // 0: neither is progress.
    if (total <= 0 || sent <= reported_)
        return;
    reported_ = sent;
    queue_->async([progress = progress_, sent, total] { progress(sent, total); });
}

void ZVReplyWatcher::replyFinished() {
    QNetworkReply *reply = reply_;
    liveReplies().erase(reply);
    task_->reply_ = nullptr;
    ZVHttpResponse r;
    if (!redirectRefusal_.isEmpty()) {
        // Not the redirect's answer (Qt keeps its status): the request ends with the refusal.
        r.networkError = QNetworkReply::InsecureRedirectError;
        r.errorString = redirectRefusal_;
        r.redirectRefused = true;
        r.partlySent = sentSome_;
        reply->deleteLater();
        finish_(std::move(r));
        return;
    }
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    r.statusCode = status.isValid() ? status.toInt() : 0;
    r.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    for (const auto &h : reply->rawHeaderPairs())
        r.headers.append(h);
    r.networkError = reply->error();
    r.partlySent = sentSome_;
    if (r.networkError != QNetworkReply::NoError)
        r.errorString = reply->errorString();
    if (reply->isOpen())
        r.body = reply->readAll();
    r.cancelled = task_->cancelRequested_ && r.networkError == QNetworkReply::OperationCanceledError;
    // Qt ends a request whose transfer time-out expired with OperationCanceledError.
    r.timedOut = !task_->cancelRequested_ && r.networkError == QNetworkReply::OperationCanceledError;
    reply->deleteLater();  // this watcher goes with it, on this thread
    finish_(std::move(r));
}

}  // namespace zvservices

#include "ZVNetworkThread.moc"
