#pragma once
// The cloud client's threads: one network thread on which a single QNetworkAccessManager lives
// and every request is sent, and a worker pool on which every completion runs. Nothing here
// runs on the main thread, and no completion runs on the network thread, so a completion may
// start further requests or wait for one without stalling the network.
//
// Where a request may go: its address must pass the address rule (ZVHelper::isAllowedServerUrl:
// https, or plain http only to this machine; no other scheme, nothing without a host), the
// request's own as well as each redirect's target, before anything is sent to it or read from it
// (a local file is never read or written here); a request to a refused
// address is not sent, and a redirect to one is not followed. A request that carries credentials
// (ZVUrlRequest::carriesCredentials) follows a redirect only within its own origin (scheme,
// host and port): its Authorization and signature never go to another server. Either refusal
// ends the request with the reason (addressRefused, redirectRefused).
//
// Needs a QCoreApplication; both are stopped when it is destroyed.

#include "zvservices/cloud/ZVUrlRequest.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QThread;
class QThreadPool;
class QObject;

namespace zvservices {

class ZVSerialQueue;

/// What came back for one request.
struct ZVHttpResponse {
    int statusCode = 0;  ///< HTTP status; 0 when no HTTP response arrived
    QByteArray reasonPhrase;
    ZVHeaderList headers;
    QByteArray body;
    QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
    QString errorString;           ///< Qt's text for networkError
    bool cancelled = false;        ///< ended by ZVNetworkTask::cancel
    bool timedOut = false;         ///< ended by the request's transfer time-out
    bool bodyUnreadable = false;   ///< the body file could not be opened; nothing was sent
    bool partlySent = false;       ///< the request, or a part of it, went out on a connection
    bool addressRefused = false;   ///< its address is refused (errorString says why): nothing was sent
    bool redirectRefused = false;  ///< a redirect's target is refused (errorString says why): nothing went there

    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

/// Handle of one request in flight.
class ZVNetworkTask : public std::enable_shared_from_this<ZVNetworkTask> {
public:
    /// Aborts the request if it is still running; its completion then reports cancelled.
    void cancel();

private:
    friend class ZVNetworkThread;
    friend class ZVReplyWatcher;
    std::atomic<bool> cancelRequested_{false};
    QNetworkReply *reply_ = nullptr;  // touched on the network thread only
};

class ZVNetworkThread {
public:
    using Progress = std::function<void(int64_t bytesSent, int64_t bytesTotal)>;
    using Completion = std::function<void(const ZVHttpResponse &)>;

    /// The process-wide instance, started on first use.
    static ZVNetworkThread &instance();

    /// Sends the request on the network thread. progress (optional) and completion run on the
    /// worker pool, in order, one at a time for this request; completion runs exactly once, also
    /// when the request could not be started (a failure) or where it would go is refused.
    /// progress gets the body bytes sent so far and the body's size, never falling back.
    std::shared_ptr<ZVNetworkTask> send(const ZVUrlRequest &request, Completion completion, Progress progress = {});

    /// Runs task on the worker pool. What it throws is logged and goes no further; the worker
    /// carries on with its next task.
    void runOnWorker(std::function<void()> task);

    /// True on the one network thread, on a worker of the pool.
    bool isNetworkThread() const;
    bool isWorkerThread() const;
    /// The most workers the pool runs at once.
    int maxWorkerCount() const;

private:
    ZVNetworkThread();
    static void shutdown();
    void start(const ZVUrlRequest &request, const std::shared_ptr<ZVNetworkTask> &task, Completion completion,
               Progress progress);
    void startReply(const ZVUrlRequest &request, const std::shared_ptr<ZVNetworkTask> &task,
                    const std::function<void(ZVHttpResponse)> &finishWith, std::shared_ptr<ZVSerialQueue> queue,
                    Progress progress);

    QThread *thread_ = nullptr;
    QObject *context_ = nullptr;                // lives on thread_
    QNetworkAccessManager *manager_ = nullptr;  // made and used on thread_ only
    QThreadPool *pool_ = nullptr;

    friend class ZVNetworkTask;
};

}  // namespace zvservices
