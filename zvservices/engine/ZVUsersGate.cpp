/*
 * Holds work that needs the signed-in account's users, per account and per asker's key, and runs
 * it once the users are loaded and the optional ready hook agrees. whenLoadedFor runs the work,
 * keeps it for another account, or keeps it and starts load(). load() passes the current
 * generation to the users hook and bounces the answer to the main thread. onLoadAnswered drops
 * answers from before a sign-out and runs waiting work on success; otherwise it sets problem() and
 * arms the single-shot timer, whose timeout calls load() again.
 */
#include "zvservices/engine/ZVUsersGate.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include <QTimer>

#include <algorithm>
#include <stdexcept>

namespace zvservices {

ZVAccountUsers ZVAccountUsers::of(ZVDataLookup &cache) {
    ZVAccountUsers users;
    users.loaded = [&cache] { return cache.areUsersLoaded(); };
    users.knows = [&cache](uint64_t userId) {
        const ZVDataLookup::UsersSnapshot loaded = cache.users();
        return loaded && loaded->count(userId) > 0;
    };
    users.load = [&cache](std::function<void(const zvapiusb::ZvResult<void> &)> done) {
        cache.loadUsers(std::move(done));
    };
    return users;
}

std::shared_ptr<ZVUsersGate> ZVUsersGate::create(Hooks hooks) {
    if (!hooks.users.loaded || !hooks.users.knows || !hooks.users.load)
        throw std::invalid_argument("the users gate is not given the account's users");
    if (!hooks.account)
        throw std::invalid_argument("the users gate is not given the signed-in account");
    std::shared_ptr<ZVUsersGate> gate(new ZVUsersGate(std::move(hooks)));
    // The slot holds only a weak pointer, so the timer never keeps the gate alive, and a timeout
    // while the gate is going does nothing.
    QObject::connect(gate->retryTimer_.get(), &QTimer::timeout, [weak = std::weak_ptr<ZVUsersGate>(gate)] {
        if (const auto self = weak.lock())
            self->load();
    });
    return gate;
}

ZVUsersGate::ZVUsersGate(Hooks hooks) : hooks_(std::move(hooks)), retryTimer_(std::make_unique<QTimer>()) {
    retryTimer_->setSingleShot(true);
}

ZVUsersGate::~ZVUsersGate() = default;

bool ZVUsersGate::isLoaded() const { return hooks_.users.loaded(); }

bool ZVUsersGate::isAccountsSession(const ZVSession &session) const {
    const std::optional<qint64> user = session.userId();
    // A missing or negative user id is never the account's, which also keeps the cast to uint64_t
    // from wrapping.
    return user && *user >= 0 && hooks_.users.loaded() && hooks_.users.knows(uint64_t(*user));
}

bool ZVUsersGate::canRun() const { return hooks_.users.loaded() && (!hooks_.ready || hooks_.ready()); }

void ZVUsersGate::whenLoaded(const QString &key, std::function<void()> work) {
    whenLoadedFor(hooks_.account(), key, std::move(work));
}

void ZVUsersGate::whenLoadedFor(const QString &account, const QString &key, std::function<void()> work) {
    if (account.isEmpty()) {
        ZVLOG("Nobody is signed in: nothing waits for the account's users (%s)", qPrintable(key));
        return;
    }
    if (account != hooks_.account()) {
        keep(account, key, std::move(work));
        return;
    }
    if (canRun()) {
        runWaiting();
        zvapiusb::zvRunLogged("Work that needed the account's users", work);
        return;
    }
    keep(account, key, std::move(work));
    failures_ = 0;
    // With the users loaded but ready false, nothing is loaded; retry() runs the work once the
    // device manager is ready.
    if (!hooks_.users.loaded())
        load();
}

void ZVUsersGate::keep(const QString &account, const QString &key, std::function<void()> work) {
    auto &entries = waiting_[account];
    // A duplicate key replaces the old work in place and keeps its position: keys A, B, then A
    // again run the second A's work first, then B.
    const auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry &e) { return e.key == key; });
    if (same != entries.end())
        same->work = std::move(work);
    else
        entries.push_back(Entry{key, std::move(work)});
}

std::size_t ZVUsersGate::waiting(const QString &account) const {
    const auto found = waiting_.find(account);
    return found == waiting_.end() ? 0 : found->second.size();
}

void ZVUsersGate::retry() {
    if (!waiting(hooks_.account()))
        return;
    if (canRun()) {
        runWaiting();
        return;
    }
    if (hooks_.users.loaded())
        return;  // the device manager says again when it is ready
    failures_ = 0;
    load();
}

void ZVUsersGate::signedOut() {
    ++generation_;
    loading_ = false;
    failures_ = 0;
    retryTimer_->stop();
    setProblem(QString());
}

void ZVUsersGate::load() {
    // Only one load is under way at a time, and with nobody signed in there is no account to load
    // for.
    if (loading_ || hooks_.account().isEmpty())
        return;
    loading_ = true;
    retryTimer_->stop();
    // The captured generation lets onLoadAnswered drop an answer that arrives after a sign-out,
    // and the weak pointer lets an answer outlive the gate.
    hooks_.users.load([weak = weak_from_this(), generation = generation_](const zvapiusb::ZvResult<void> &answer) {
        ZVRunOnMainThread([weak, generation, answer] {
            if (const auto self = weak.lock())
                self->onLoadAnswered(generation, answer);
        });
    });
}

void ZVUsersGate::onLoadAnswered(uint64_t generation, const zvapiusb::ZvResult<void> &answer) {
    if (generation != generation_)
        return;  // the account has signed out since
    loading_ = false;
    if (answer.ok() && hooks_.users.loaded()) {
        failures_ = 0;
        retryTimer_->stop();
        setProblem(QString());
        if (!runWaiting() && hooks_.loaded)
            hooks_.loaded();
        return;
    }
    // With nothing waiting, a failure sets no problem and schedules no retry; the next whenLoaded
    // starts a load anew.
    if (!waiting(hooks_.account()))
        return;
    const std::string why = answer.ok() ? std::string("they were reset meanwhile") : answer.error().description();
    setProblem(answer.ok() ? QStringLiteral("they were reset meanwhile")
                           : QString::fromStdString(answer.error().message));
    if (hooks_.retryDelays.empty()) {
        ZVLOG("The signed-in account's users could not be loaded (%s): nothing is uploaded or asked of the cloud "
              "until they are; trying again at the next plug-in, sync or network change",
              why.c_str());
        return;
    }
    // failures_ picks the delay and stops at the last one: with delays 1 s, 5 s and 30 s, the
    // pauses go 1 s, 5 s, 30 s, 30 s and so on.
    const auto delay = hooks_.retryDelays[std::min(failures_, hooks_.retryDelays.size() - 1)];
    ++failures_;
    ZVLOG("The signed-in account's users could not be loaded (%s): nothing is uploaded or asked of the cloud "
          "until they are; trying again in %lld ms",
          why.c_str(), static_cast<long long>(delay.count()));
    retryTimer_->start(int(delay.count()));
}

bool ZVUsersGate::runWaiting() {
    const QString account = hooks_.account();
    const auto found = waiting_.find(account);
    if (found == waiting_.end() || !canRun())
        return false;
    // The entries are moved out and erased before any work runs, so work that asks again while
    // running is kept as a new entry instead of being lost in this loop.
    auto entries = std::move(found->second);
    waiting_.erase(found);
    if (hooks_.loaded)
        hooks_.loaded();
    for (auto &entry : entries)
        zvapiusb::zvRunLogged("Work that waited for the account's users", entry.work);
    return true;
}

void ZVUsersGate::setProblem(const QString &problem) {
    if (problem == problem_)
        return;
    problem_ = problem;
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(kOnAccountUsersChanged));
}

}  // namespace zvservices
