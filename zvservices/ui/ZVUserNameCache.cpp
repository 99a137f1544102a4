/*
 * Answers name requests either at once from a loaded lookup, or from answers_. Failing both, it
 * starts a single look-up per id and records the id in pending_. The look-up's result is handed to
 * the main thread, stored by receive and announced with userNameChanged. The generation_ counter
 * ties each look-up to the clear() period that started it, so results from before a clear are
 * dropped.
 */
#include "zvservices/ui/ZVUserNameCache.h"

#include "zvservices/foundation/ZVNotificationCenter.h"

#include <QPointer>

namespace zvservices {

ZVUserNameCache::ZVUserNameCache(ZVDataLookup *lookup, QObject *parent)
    : QObject(parent), lookup_(lookup ? lookup : &ZVDataLookup::sharedInstance()) {}

QString ZVUserNameCache::displayName(const ZVUser &user) {
    return QStringLiteral("%1 %2").arg(user.firstName, user.lastName);
}

QString ZVUserNameCache::unknownName() { return tr("Unknown"); }

std::optional<QString> ZVUserNameCache::nameForUserId(std::optional<uint64_t> userId) {
    if (!userId)
        return unknownName();
    // With the users loaded, nothing is stored in answers_ or announced; the lookup answers
    // directly.
    if (lookup_->areUsersLoaded()) {
        const std::optional<ZVUser> user = lookup_->findUserById(*userId);
        return user ? displayName(*user) : unknownName();
    }
    if (const auto it = answers_.find(*userId); it != answers_.end())
        return it->second.name;
    // A look-up already under way for this id gives nothing again instead of starting a second
    // one.
    if (pending_.count(*userId))
        return std::nullopt;
    pending_.insert(*userId);
    // The guarded pointer and the captured generation let a late result be dropped if the cache is
    // gone or was cleared since.
    const QPointer<ZVUserNameCache> self(this);
    const uint64_t id = *userId;
    const uint64_t generation = generation_;
    lookup_->findUserById(id, [self, id, generation](const zvapiusb::ZvResult<std::optional<ZVUser>> &result) {
        std::optional<QString> name;
        // A failed load leaves name empty; receive then stores "Unknown" marked as failed, so
        // forgetFailures can remove it.
        if (result.ok())
            name = result.value() ? displayName(*result.value()) : unknownName();
        ZVNotificationCenter::runOnMainThread([self, id, generation, name] {
            if (self)
                self->receive(id, generation, name);
        });
    });
    return std::nullopt;
}

void ZVUserNameCache::receive(uint64_t userId, uint64_t generation, const std::optional<QString> &name) {
    // An older generation means clear() ran after this look-up began; its result is dropped and
    // nothing is announced.
    if (generation != generation_)
        return;
    pending_.erase(userId);
    answers_[userId] = Answer{name.value_or(unknownName()), !name.has_value()};
    emit userNameChanged(userId);
}

void ZVUserNameCache::forgetFailures() {
    std::erase_if(answers_, [](const auto &entry) { return entry.second.failed; });
}

void ZVUserNameCache::clear() {
    answers_.clear();
    pending_.clear();
    // Bumping the generation makes every look-up started before this call be ignored when it
    // returns.
    ++generation_;
}

}  // namespace zvservices
