/*
 * Keeps a mutex-guarded list of observation entries, each holding a token, a name filter, an
 * optional context watched through a QPointer and a shared observer. postNotification drops
 * entries whose context has been destroyed, copies the matching observers under the lock, then
 * calls each outside it, first checking by token that it is still live. The main-thread helpers
 * queue the notification on this object, guarded by a QPointer so that a destroyed centre drops
 * it. Tokens count up from 1 per centre, so 0 is never handed out.
 */
#include "zvservices/foundation/ZVNotificationCenter.h"

#include "zvapiusb/transport/ZvQueuedCall.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <algorithm>

namespace zvservices {

ZVNotificationCenter &ZVNotificationCenter::defaultCenter() {
    // The centre is never deleted, so the reference returned stays valid until the process ends,
    // static destruction included.
    static ZVNotificationCenter *center = new ZVNotificationCenter;  // lives for the process
    return *center;
}

ZVNotificationCenter::ZVNotificationCenter() {
    // A centre built on another thread is moved to the application's thread, so the object belongs
    // to the main thread as the queued delivery below expects; without an application it stays
    // where it was created.
    if (QCoreApplication *app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
}
ZVNotificationCenter::~ZVNotificationCenter() = default;

ZVNotificationCenter::Token ZVNotificationCenter::addObserver(const QString &name, QObject *context,
                                                              Observer observer) {
    std::lock_guard lock(mutex_);
    const Token token = nextToken_++;
    // hasContext records whether a context was given at all, since a null QPointer cannot tell
    // "none given" from "destroyed". The observer sits in a shared_ptr so that a snapshot taken in
    // postNotification keeps it alive even when its entry is erased meanwhile.
    entries_.push_back(Entry{token, name, context != nullptr, QPointer<QObject>(context),
                             std::make_shared<Observer>(std::move(observer))});
    return token;
}

void ZVNotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [token](const Entry &e) { return e.token == token; });
}

void ZVNotificationCenter::removeObserver(QObject *context) {
    // Without this early return, a null context would match every entry whose context has already
    // been destroyed, because their QPointer reads null.
    if (!context)
        return;
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [context](const Entry &e) { return e.hasContext && e.context.data() == context; });
}

bool ZVNotificationCenter::isLive(Token token) const {
    std::lock_guard lock(mutex_);
    // Live means still listed and, when a context was given, that context not yet destroyed.
    return std::any_of(entries_.begin(), entries_.end(),
                       [token](const Entry &e) { return e.token == token && (!e.hasContext || !e.context.isNull()); });
}

void ZVNotificationCenter::postNotification(const ZVNotification &notification) {
    std::vector<std::pair<Token, std::shared_ptr<Observer>>> targets;
    {
        std::lock_guard lock(mutex_);
        // Observations whose context has gone are dropped here.
        std::erase_if(entries_, [](const Entry &e) { return e.hasContext && e.context.isNull(); });
        // An empty name matches every notification; targets keep the order in which observations
        // were added.
        for (const Entry &e : entries_)
            if (e.name.isEmpty() || e.name == notification.name)
                targets.emplace_back(e.token, e.observer);
    }
    // Observers run without the lock held: they may add or remove observations or post again.
    for (const auto &target : targets) {
        // Checked again for each target because an earlier observer may have removed this one or
        // destroyed its context; this is what keeps a removed observer from being called later in
        // the same post.
        if (!isLive(target.first))
            continue;
        // An observer's failure is logged and stays with that observer; the others still hear
        // the news.
        const auto &observer = target.second;
        zvapiusb::zvRunLogged("An observer of a notification", [&] { (*observer)(notification); });
    }
}

void ZVNotificationCenter::runOnMainThread(std::function<void()> fn) { zvapiusb::zvPostToMainThread(std::move(fn)); }

void ZVNotificationCenter::postNotificationOnMainThread(ZVNotification notification) {
    // Without an application nothing is queued and the notification is silently lost.
    if (!QCoreApplication::instance())
        return;
    // Dropped when this centre has gone by then (it lives and dies on the main thread).
    zvapiusb::zvPostQueued(this, [self = QPointer<ZVNotificationCenter>(this), n = std::move(notification)]() {
        if (self)
            self->postNotification(n);
    });
}

void ZVNotificationCenter::postNotificationOnMainThreadName(const QString &name) {
    // The object is left empty and userInfo empty, so objectAs answers nullptr.
    postNotificationOnMainThread(ZVNotification{name, {}, {}});
}

void ZVNotificationCenter::postNotificationOnMainThreadName(const QString &name, std::any object) {
    postNotificationOnMainThread(ZVNotification{name, std::move(object), {}});
}

void ZVNotificationCenter::postNotificationOnMainThreadName(const QString &name, std::any object,
                                                            QVariantMap userInfo) {
    postNotificationOnMainThread(ZVNotification{name, std::move(object), std::move(userInfo)});
}

}  // namespace zvservices
