#pragma once
// The names that the device screens show for user ids, keyed by the id, never by the row or cell
// that asked: a late answer is announced with userNameChanged(id), and whoever shows that id
// (whatever row it is on by then) asks again.
//
// While the users-and-teams cache has its users, names come from it at once. Otherwise the first
// demand for an id starts a look-up and gives nothing until the answer; the answer (the user's
// "first last", or "Unknown" for an id the account does not know or a failed load) is kept here
// and announced on the main thread. A failed answer is asked again after forgetFailures().
//
// Main thread only.

#include "zvservices/cloud/ZVDataLookup.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace zvservices {

class ZVUserNameCache : public QObject {
    Q_OBJECT
public:
    /// Names from lookup (the process's users-and-teams cache when null); lookup outlives this.
    explicit ZVUserNameCache(ZVDataLookup *lookup = nullptr, QObject *parent = nullptr);

    /// "first last" of a user.
    static QString displayName(const ZVUser &user);
    /// The localized "Unknown".
    static QString unknownName();

    /// The name to show for the id: nothing while it is being looked up. No id gives "Unknown".
    std::optional<QString> nameForUserId(std::optional<uint64_t> userId);
    /// Forgets the answers of failed look-ups, so that the next demand asks again.
    void forgetFailures();
    /// Forgets every answer (a sign-out); answers still under way are dropped.
    void clear();

    ZVDataLookup &lookup() const { return *lookup_; }

signals:
    /// The name of this id is known now (main thread).
    void userNameChanged(quint64 userId);

private:
    struct Answer {
        QString name;
        bool failed = false;
    };
    void receive(uint64_t userId, uint64_t generation, const std::optional<QString> &name);

    ZVDataLookup *lookup_;
    std::map<uint64_t, Answer> answers_;
    std::set<uint64_t> pending_;
    uint64_t generation_ = 0;
};

}  // namespace zvservices
