#pragma once
// The device manager's hold on its modules: one long action at a time per module (an erase, a
// restore, a firmware update, a recovery), held from its start until its result has come. The
// result always comes, also when the module goes away (its command then fails), so the hold
// always ends; a screen's own bound never ends it.
//
// What the engine itself wants of a module (its reads, the battery read, a re-sync) goes through
// whenFree, the one way to wait for a module: the work runs at once while no action runs on the
// module, else it is kept until the action's result, and runs then, once. Work that waited finds
// out for itself whether its module is still there (a module that left meanwhile is sent
// nothing). Nothing is kept for a module that is free, so nothing waits for a result that never
// comes.
//
// A module is named by its record's serial and by its place on the bus (USB location): a recovery
// holds the boot-loader module's location, which the module keeps when it comes back in normal
// mode under its own serial.
//
// Threads: main thread only, like the device manager that owns it.

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zvservices {

class ZVModuleActionHold {
public:
    enum class Action { Erase, Reset, Update, Recover };
    struct Running {
        Action kind = Action::Erase;
        int32_t locationId = 0;  ///< the module's USB location when the action started
    };
    /// "erase", "restore", "firmware update", "recovery".
    static const char *nameOf(Action action);

    /// freed (optional): called each time actions have ended, before the work that waited for
    /// them runs (what others keep for a busy module goes first).
    explicit ZVModuleActionHold(std::function<void()> freed = {});

    /// The action running on the module with that serial or at that USB location (0: none).
    const Running *running(const QString &serial, int32_t locationId) const;
    /// True while the record with that serial holds a recovery.
    bool isRecovering(const QString &serial) const;
    /// Holds the action on the module from now until its result (ended, recoveryEnded).
    void hold(const QString &serial, Action kind, int32_t locationId);
    /// The result of the action of that kind held under that serial has come (anything else:
    /// nothing happens).
    void ended(const QString &serial, Action kind);
    /// The result of the recovery at that USB location has come.
    void recoveryEnded(int32_t locationId);

    /// Runs work now when no action runs on the module with that serial or at that location;
    /// else keeps it until the action's result and runs it then, logging that it waits. One work
    /// of a kind (`what`) waits per module: a second one is dropped while the first waits.
    void whenFree(const QString &serial, int32_t locationId, const char *what, std::function<void()> work);
    /// The number of works waiting.
    std::size_t waiting() const { return waiting_.size(); }

private:
    /// Runs what waited for modules that are free now.
    void resume();

    struct WaitingWork {
        QString serial;
        int32_t locationId = 0;
        std::string what;
        std::function<void()> work;
    };
    const std::function<void()> freed_;
    /// record serial -> the action running on its module (a recovery's: its recovery mark).
    std::map<QString, Running> actions_;
    /// What waits for an action to end, in the order it came.
    std::vector<WaitingWork> waiting_;
};

}  // namespace zvservices
