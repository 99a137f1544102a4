#pragma once
// The signed-in account's users (its athletes), as the device manager's uploads and cloud checks
// wait for them.
//
// Until the signed-in account's users are loaded, nothing of the local store is handed over for
// upload, looked up or created on the cloud: whatever asks meanwhile waits here. Waiting work is
// kept under a key given by the asker, one entry per key (a later entry under a key already
// waiting takes the earlier one's place), and belongs to the account signed in when it was asked
// (or to the account named by whenLoadedFor).
//
//  - While work of the signed-in account waits and its users are not loaded, the users are
//    loaded: at once, then again after each failed load, after the delays given (the last one
//    repeated) for as long as that account stays signed in. retry() (a plug-in, a manual sync,
//    the network's return) tries again at once.
//  - Once the users are loaded and the device manager is ready (its records of this sign-in are
//    in place), `loaded` is called and the account's waiting work runs, oldest first. Work asked
//    while both hold runs at once, after what waited.
//  - A sign-out keeps the account's waiting work: it runs once that same account is signed in
//    again and its users are loaded, however many sign-outs and other accounts came between, and
//    never while another account is signed in. A load answered for an account that has signed out
//    is dropped.
//  - While the users of the signed-in account cannot be loaded and work waits for them, problem()
//    says why; "OnAccountUsersChanged" is posted each time that changes.
//
// Threads: made, used and destroyed on the main thread; the loads answer on any thread and hand
// their outcome to the main thread.

#include "zvservices/foundation/ZVSession.h"

#include "zvapiusb/protocol/ZvError.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QTimer;

namespace zvservices {

class ZVDataLookup;

/// The signed-in account's users, as the uploads need them.
struct ZVAccountUsers {
    /// True once the signed-in account's users are loaded (any thread).
    std::function<bool()> loaded;
    /// True when the loaded users hold that user (any thread).
    std::function<bool(uint64_t userId)> knows;
    /// Loads the users when they are absent; done (any thread) gets the load's outcome.
    std::function<void(std::function<void(const zvapiusb::ZvResult<void> &)> done)> load;

    /// The users of a users-and-teams cache (which must outlive whoever uses them).
    static ZVAccountUsers of(ZVDataLookup &cache);
};

class ZVUsersGate : public std::enable_shared_from_this<ZVUsersGate> {
public:
    struct Hooks {
        /// The signed-in account's users. All three are needed.
        ZVAccountUsers users;
        /// The signed-in account (its user name, lower case), empty while nobody is signed in.
        std::function<QString()> account;
        /// True while the waiting work can run (the device manager's records are in place); none:
        /// always.
        std::function<bool()> ready;
        /// Called each time the users are found loaded, before the waiting work runs.
        std::function<void()> loaded;
        /// The pauses before the users are loaded again after a failed load; the last one is
        /// repeated. None: no pause is made and nothing is tried again until retry().
        std::vector<std::chrono::milliseconds> retryDelays;
    };

    /// Throws std::invalid_argument when users or account is missing.
    static std::shared_ptr<ZVUsersGate> create(Hooks hooks);
    ~ZVUsersGate();
    ZVUsersGate(const ZVUsersGate &) = delete;
    ZVUsersGate &operator=(const ZVUsersGate &) = delete;

    /// True once the signed-in account's users are loaded.
    bool isLoaded() const;
    /// True when the session's user is one of the loaded users of the account.
    bool isAccountsSession(const ZVSession &session) const;

    /// Runs work now when the users are loaded and the device manager is ready (what waited goes
    /// first); else keeps it under key for the signed-in account and loads the users. Nothing is
    /// kept while nobody is signed in.
    void whenLoaded(const QString &key, std::function<void()> work);
    /// The same for work that belongs to that account, signed in or not: it waits until that
    /// account is signed in and its users are loaded.
    void whenLoadedFor(const QString &account, const QString &key, std::function<void()> work);
    /// Runs the signed-in account's waiting work when it can run; else, when work waits, loads the
    /// users at once and starts the pauses from the first again.
    void retry();
    /// The signed-in account has gone: its load and its pauses end; its waiting work is kept.
    void signedOut();

    /// Why the signed-in account's users could not be loaded while its work waits; empty otherwise.
    QString problem() const { return problem_; }
    /// The entries waiting for that account's users.
    std::size_t waiting(const QString &account) const;

private:
    struct Entry {
        QString key;
        std::function<void()> work;
    };

    explicit ZVUsersGate(Hooks hooks);
    bool canRun() const;
    void keep(const QString &account, const QString &key, std::function<void()> work);
    void load();
    void onLoadAnswered(uint64_t generation, const zvapiusb::ZvResult<void> &answer);
    /// Runs the signed-in account's waiting work when it can run (`loaded` first); false when none ran.
    bool runWaiting();
    void setProblem(const QString &problem);

    const Hooks hooks_;
    /// account -> its waiting work, oldest first.
    std::map<QString, std::vector<Entry>> waiting_;
    bool loading_ = false;
    /// Failed loads since the last success, retry() or new work.
    std::size_t failures_ = 0;
    std::unique_ptr<QTimer> retryTimer_;
    /// Bumped by every sign-out, so a load answered for an account that has gone is recognised.
    uint64_t generation_ = 0;
    QString problem_;
};

}  // namespace zvservices
