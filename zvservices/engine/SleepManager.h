#pragma once
// Keeps the machine awake while modules are being read and uploaded.
//
// Interested objects register and unregister themselves; membership goes by identity (the
// object's address), and an object is a member at most once. While at least one object is
// registered, the manager holds a systemd-logind inhibitor ("sleep:idle", mode "block", who: the
// application id, why: "USB transfers"), asked for without waiting; its file descriptor is closed
// when the last member unregisters. An inhibitor that arrives after the last member has gone is
// closed at once.
//
// logind's PrepareForSleep(true) posts "kSleepManagerSystemWillSleep"; PrepareForSleep(false)
// posts "kSleepManagerSystemWillPowerOn", then "kSleepManagerSystemHasPowerOn". They are posted
// with no object (the manager is process-wide).
//
// Without a bus, or without logind on it, the manager logs it once and goes on without sleep
// prevention: registrations are still counted, and each registration while no inhibitor is held
// asks again (without logging again).
//
// Threads: the manager lives on the thread that made it (the main thread in the application).
// registerToPreventSleep, unregisterToPreventSleep and preventIdleSleep may be called from any
// thread; the D-Bus calls, their answers and logind's signals are handled on the manager's thread.
// The three notifications are always delivered later, on the main thread.

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

class QDBusPendingCallWatcher;

namespace zvservices {

inline constexpr char kSleepManagerSystemWillSleep[] = "kSleepManagerSystemWillSleep";
inline constexpr char kSleepManagerSystemHasPowerOn[] = "kSleepManagerSystemHasPowerOn";
inline constexpr char kSleepManagerSystemWillPowerOn[] = "kSleepManagerSystemWillPowerOn";

class SleepManager : public QObject, public std::enable_shared_from_this<SleepManager> {
    Q_OBJECT

public:
    /// The manager of the process, on the system bus; made on first use (from the main thread).
    static std::shared_ptr<SleepManager> sharedInstance();
    /// A manager on the bus at busAddress (a D-Bus address; empty for the system bus).
    static std::shared_ptr<SleepManager> create(const QString &busAddress = QString());
    ~SleepManager() override;

    void registerToPreventSleep(const void *object);
    void unregisterToPreventSleep(const void *object);
    /// True while at least one object is registered.
    bool preventIdleSleep() const;

    /// True while an inhibitor is held (for diagnostics and tests).
    bool holdsInhibitor() const;

private slots:
    void onPrepareForSleep(bool start);

private:
    explicit SleepManager(const QString &busAddress);
    /// Brings the inhibitor in line with the members; on the manager's thread.
    void reconcile();
    void onInhibitReply(QDBusPendingCallWatcher *watcher);
    void releaseInhibitor();
    void logUnavailableOnce(const QString &why);

    QString connectionName_;  // set for a private connection, which the manager closes
    QDBusConnection bus_;
    bool busConnected_ = false;

    mutable std::mutex mutex_;
    std::vector<const void *> members_;  // guarded by mutex_

    // On the manager's thread only:
    int inhibitorFd_ = -1;
    bool inhibitPending_ = false;
    bool unavailableLogged_ = false;
    int sleepMessages_ = 0;
};

}  // namespace zvservices
