#pragma once
// The process-wide cache of the athletes the signed-in account may see and of its teams. Each
// list is loaded once from the cloud on first demand and kept until reset (sign-out resets both,
// the assignment screen's reload the teams alone).
//
// The cache is safe from any thread. Its lists are immutable snapshots: a load swaps in a new
// one under the lock and callers get shared snapshots that never change under them. Demands
// made while a load of the same list is in flight join that load instead of starting another.
// reset() and resetTeams() advance a generation counter; the answer of a load started before
// the reset is dropped (its waiters get ZVNetworkErrorCancelled), so a sign-out can never be
// followed by the previous account's athletes.
//
// Threads: every call returns at once; every handler runs later, exactly once, on a worker of
// the cloud client's pool (on the cache's own serial queue when the list was loaded already,
// else where the cloud client answers): never on the main thread, never inside the call.
//
// The cache of the process is sharedInstance(); new code takes the cache it uses in its
// constructor, so that tests can hand it one of their own (over a scripted cloud client).

#include "zvservices/cloud/ZVSerialQueue.h"
#include "zvservices/cloud/ZVServiceProtocol.h"

#include <QList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zvservices {

class ZVDataLookup {
public:
    using Users = std::map<uint64_t, ZVUser>;
    using UsersSnapshot = std::shared_ptr<const Users>;
    using TeamsSnapshot = std::shared_ptr<const QList<ZVTeam>>;
    /// The user (nothing for a user the account does not know), or the load's error.
    using UserHandler = std::function<void(const zvapiusb::ZvResult<std::optional<ZVUser>> &)>;
    /// The teams snapshot, or the load's error.
    using TeamsHandler = std::function<void(const zvapiusb::ZvResult<TeamsSnapshot> &)>;
    using LoadHandler = std::function<void(const zvapiusb::ZvResult<void> &)>;

    /// The cache of the process (made on first use, thread-safe).
    static ZVDataLookup &sharedInstance();

    /// A cache over that cloud client (held weakly: its owner keeps it).
    explicit ZVDataLookup(const std::shared_ptr<ZVServiceProtocol> &service = nullptr);
    ZVDataLookup(const ZVDataLookup &) = delete;
    ZVDataLookup &operator=(const ZVDataLookup &) = delete;

    std::shared_ptr<ZVServiceProtocol> service() const;
    void setService(const std::shared_ptr<ZVServiceProtocol> &service);

    /// The cached user with that identifier; nothing when unknown or not loaded. Never loads.
    std::optional<ZVUser> findUserById(uint64_t identifier) const;
    /// Loads the users when needed, then answers with the user (nothing, without an error, for
    /// a user the account does not know) or with the load's error.
    void findUserById(uint64_t identifier, UserHandler handler);
    /// Loads the teams when needed, then answers with the teams snapshot ("All" first, then
    /// the account's teams by name) or with nothing and the load's error.
    void getTeams(TeamsHandler handler);
    /// Loads the users when they are absent; handler gets the error of a failed load.
    void loadUsers(LoadHandler handler);
    /// Loads the teams when they are absent; handler gets the error of a failed load.
    void loadTeams(LoadHandler handler);

    /// Forgets both lists; loads in flight are dropped when they answer.
    void reset();
    /// Forgets the teams only.
    void resetTeams();
    bool areUsersLoaded() const;

    /// The current snapshots (null when not loaded).
    UsersSnapshot users() const;
    TeamsSnapshot teams() const;

    /// The cached teams list made from the cloud client's teams: sorted by name (code-unit
    /// order), preceded by the team "All" holding every member once, sorted by first name.
    static QList<ZVTeam> buildTeamsList(const QList<ZVTeam> &received);

private:
    // One cached list: its snapshot, its generation and the load in flight.
    template <class T>
    struct Slot {
        using Snapshot = std::shared_ptr<const T>;
        using Waiter = std::function<void(const zvapiusb::ZvResult<Snapshot> &)>;
        struct Load {
            uint64_t generation = 0;
            std::vector<Waiter> waiters;
        };
        Snapshot value;
        uint64_t generation = 0;
        std::shared_ptr<Load> load;
        std::shared_ptr<ZVSerialQueue> queue = ZVSerialQueue::create();

        void forget() {
            value.reset();
            ++generation;
            load.reset();
        }
    };

    // What the queued tasks and the loads in flight work on. They hold it, not the cache, so a
    // cache may be destroyed with work pending: that work still ends and answers its handlers.
    struct State {
        std::mutex mutex;
        std::weak_ptr<ZVServiceProtocol> service;
        Slot<Users> users;
        Slot<QList<ZVTeam>> teams;
    };

    static void loadUsersSnapshot(const std::shared_ptr<State> &state, typename Slot<Users>::Waiter handler);
    static void loadTeamsSnapshot(const std::shared_ptr<State> &state, typename Slot<QList<ZVTeam>>::Waiter handler);

    // Answers from the snapshot, joins the load in flight, or starts one: request(service, done)
    // asks the cloud, build(answer) makes the list from its answer. The slot is one of state's.
    template <class T, class Answer, class Request, class Build>
    static void loadSlot(const std::shared_ptr<State> &state, Slot<T> &slot, typename Slot<T>::Waiter waiter,
                         Request request, Build build);

    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zvservices
