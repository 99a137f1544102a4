#include "zvservices/cloud/ZVDataLookup.h"

#include "zvservices/cloud/ZVService.h"

#include <QSet>

#include <algorithm>

namespace zvservices {

namespace {

zvapiusb::ZvError cancelledByReset() {
    zvapiusb::ZvError e;
    e.domain = kZVNetworkErrorDomain;
    e.code = ZVNetworkErrorCancelled;
    e.message = "The request was cancelled";
    e.context = "loading the account's athletes or teams, reset meanwhile (sign-out)";
    return e;
}

zvapiusb::ZvError noService() {
    return ZVService::createErrorFromException(QStringLiteral("no cloud service"))
        .withContext("loading the account's athletes or teams");
}

}  // namespace

ZVDataLookup &ZVDataLookup::sharedInstance() {
    static ZVDataLookup *instance = new ZVDataLookup();
    return *instance;
}

ZVDataLookup::ZVDataLookup(const std::shared_ptr<ZVServiceProtocol> &service) { state_->service = service; }

std::shared_ptr<ZVServiceProtocol> ZVDataLookup::service() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->service.lock();
}

void ZVDataLookup::setService(const std::shared_ptr<ZVServiceProtocol> &service) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->service = service;
}

ZVDataLookup::UsersSnapshot ZVDataLookup::users() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->users.value;
}

ZVDataLookup::TeamsSnapshot ZVDataLookup::teams() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->teams.value;
}

bool ZVDataLookup::areUsersLoaded() const { return users() != nullptr; }

void ZVDataLookup::reset() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->users.forget();
    state_->teams.forget();
}

void ZVDataLookup::resetTeams() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->teams.forget();
}

std::optional<ZVUser> ZVDataLookup::findUserById(uint64_t identifier) const {
    UsersSnapshot snapshot = users();
    if (!snapshot)
        return std::nullopt;
    auto it = snapshot->find(identifier);
    if (it == snapshot->end())
        return std::nullopt;
    return it->second;
}

void ZVDataLookup::findUserById(uint64_t identifier, UserHandler handler) {
    state_->users.queue->async([state = state_, identifier, handler = std::move(handler)] {
        loadUsersSnapshot(state, [identifier, handler](const zvapiusb::ZvResult<UsersSnapshot> &snapshot) {
            if (!snapshot) {
                handler(snapshot.error());
                return;
            }
            std::optional<ZVUser> user;
            auto it = (*snapshot)->find(identifier);
            if (it != (*snapshot)->end())
                user = it->second;
            handler(user);
        });
    });
}

void ZVDataLookup::getTeams(TeamsHandler handler) {
    state_->teams.queue->async([state = state_, handler = std::move(handler)] { loadTeamsSnapshot(state, handler); });
}

void ZVDataLookup::loadUsers(LoadHandler handler) {
    loadUsersSnapshot(state_, [handler = std::move(handler)](const zvapiusb::ZvResult<UsersSnapshot> &snapshot) {
        handler(snapshot ? zvapiusb::ZvResult<void>() : zvapiusb::ZvResult<void>(snapshot.error()));
    });
}

void ZVDataLookup::loadTeams(LoadHandler handler) {
    loadTeamsSnapshot(state_, [handler = std::move(handler)](const zvapiusb::ZvResult<TeamsSnapshot> &snapshot) {
        handler(snapshot ? zvapiusb::ZvResult<void>() : zvapiusb::ZvResult<void>(snapshot.error()));
    });
}

void ZVDataLookup::loadUsersSnapshot(const std::shared_ptr<State> &state, typename Slot<Users>::Waiter handler) {
    loadSlot<Users, QList<ZVUser>>(
        state, state->users, std::move(handler),
        [](ZVServiceProtocol &svc, ZVServiceProtocol::UsersHandler done) { svc.getAthletes(std::move(done)); },
        [](const QList<ZVUser> &athletes) {
            Users users;
            for (const ZVUser &u : athletes) {
                if (u.identifier)
                    users[static_cast<uint64_t>(*u.identifier)] = u;  // a later one replaces an earlier
            }
            return users;
        });
}

void ZVDataLookup::loadTeamsSnapshot(const std::shared_ptr<State> &state,
                                     typename Slot<QList<ZVTeam>>::Waiter handler) {
    loadSlot<QList<ZVTeam>, QList<ZVTeam>>(
        state, state->teams, std::move(handler),
        [](ZVServiceProtocol &svc, ZVServiceProtocol::TeamsHandler done) { svc.getTeams(std::move(done)); },
        [](const QList<ZVTeam> &teams) { return buildTeamsList(teams); });
}

template <class T, class Answer, class Request, class Build>
void ZVDataLookup::loadSlot(const std::shared_ptr<State> &state, Slot<T> &slot, typename Slot<T>::Waiter waiter,
                            Request request, Build build) {
    using Load = typename Slot<T>::Load;
    std::shared_ptr<ZVServiceProtocol> svc;
    std::shared_ptr<Load> load;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (slot.value) {
            auto snapshot = slot.value;
            slot.queue->async([waiter = std::move(waiter), snapshot] { waiter(snapshot); });
            return;
        }
        if (slot.load) {  // join the load in flight
            slot.load->waiters.push_back(std::move(waiter));
            return;
        }
        svc = state->service.lock();
        if (!svc) {
            slot.queue->async([waiter = std::move(waiter)] { waiter(noService()); });
            return;
        }
        load = std::make_shared<Load>();
        load->generation = slot.generation;
        load->waiters.push_back(std::move(waiter));
        slot.load = load;
    }
    request(*svc, [state, &slot, load, build](const zvapiusb::ZvResult<Answer> &answer) {
        // The list is built outside the lock; only the swap happens under it.
        std::shared_ptr<const T> built;
        if (answer)
            built = std::make_shared<const T>(build(*answer));
        std::optional<zvapiusb::ZvError> error;
        if (!answer)
            error = answer.error();
        std::vector<typename Slot<T>::Waiter> waiters;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            waiters.swap(load->waiters);
            if (slot.load == load)
                slot.load.reset();
            if (load->generation != slot.generation)
                error = cancelledByReset();  // an answer for the account that was signed out
            else if (built)
                slot.value = built;
        }
        for (auto &w : waiters) {
            if (error)
                w(*error);
            else
                w(built);
        }
    });
}

QList<ZVTeam> ZVDataLookup::buildTeamsList(const QList<ZVTeam> &received) {
    QList<ZVTeam> sorted = received;
    std::stable_sort(sorted.begin(), sorted.end(), [](const ZVTeam &a, const ZVTeam &b) {
        return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;
    });
    ZVTeam all;
    all.name = QStringLiteral("All");
    QSet<QString> seen;
    for (const ZVTeam &t : sorted) {
        for (const ZVUser &m : t.members) {
            if (seen.contains(m.uri))
                continue;
            seen.insert(m.uri);
            all.members.append(m);
        }
    }
    std::stable_sort(all.members.begin(), all.members.end(), [](const ZVUser &a, const ZVUser &b) {
        return QString::compare(a.firstName, b.firstName, Qt::CaseSensitive) < 0;
    });
    sorted.prepend(all);
    return sorted;
}

}  // namespace zvservices
