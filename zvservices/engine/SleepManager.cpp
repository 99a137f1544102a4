/*
 * Holds or gives back a logind sleep inhibitor to match a set of registered addresses. register
 * and unregister change members_ under the mutex from any thread, then have reconcile run on the
 * manager's thread. reconcile either closes the held descriptor or sends one asynchronous Inhibit
 * call. onInhibitReply keeps a duplicated descriptor only if members remain. PrepareForSleep
 * signals become notifications posted to the main thread.
 */
#include "zvservices/engine/SleepManager.h"

#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include "zvapiusb/transport/ZvQueuedCall.h"

#include "zvconfig.h"

#include <QAtomicInteger>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QThread>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace zvservices {

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

// The three lines each of taking and of giving back the inhibitor, in this order.
const char *const kTakenLines[] = {"Prevent Idle Sleep", "Prevent User Idle Sleep", "Prevent System Sleep"};
const char *const kReleasedLines[] = {"Allow Idle Sleep", "Allow User Idle Sleep", "Allow Disk Idle"};

// An empty address uses the shared system bus and leaves connectionName untouched, so the
// destructor never closes it. Any other address gets a private connection whose name the atomic
// counter makes unique per call (zv-sleep-manager-0, then zv-sleep-manager-1), since Qt keys
// connections by name.
QDBusConnection connectTo(const QString &busAddress, QString *connectionName) {
    if (busAddress.isEmpty())
        return QDBusConnection::systemBus();
    static QAtomicInteger<quint64> counter;
    *connectionName = QStringLiteral("zv-sleep-manager-%1").arg(counter.fetchAndAddRelaxed(1));
    return QDBusConnection::connectToBus(busAddress, *connectionName);
}

}  // namespace

std::shared_ptr<SleepManager> SleepManager::sharedInstance() {
    // Never destroyed: the process's inhibitor goes with the process.
    static std::shared_ptr<SleepManager> &instance = *new std::shared_ptr<SleepManager>(create());
    return instance;
}

std::shared_ptr<SleepManager> SleepManager::create(const QString &busAddress) {
    return std::shared_ptr<SleepManager>(new SleepManager(busAddress));
}

// bus_ is initialised through connectTo, which also fills connectionName_; this depends on
// connectionName_ being declared before bus_, so that it is constructed first.
SleepManager::SleepManager(const QString &busAddress) : bus_(connectTo(busAddress, &connectionName_)) {
    busConnected_ = bus_.isConnected();
    // Without a connection no signal is subscribed and busConnected_ stays false, so reconcile
    // never sends Inhibit and the destructor skips the signal disconnect.
    if (!busConnected_) {
        logUnavailableOnce(QStringLiteral("no bus (%1)").arg(bus_.lastError().message()));
        return;
    }
    bus_.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                 SLOT(onPrepareForSleep(bool)));
}

SleepManager::~SleepManager() {
    // Closing the manager's own duplicate of the descriptor is what gives the inhibitor back to
    // logind.
    if (inhibitorFd_ >= 0)
        ::close(inhibitorFd_);
    if (busConnected_)
        bus_.disconnect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                        SLOT(onPrepareForSleep(bool)));
    // Qt D-Bus watches this object's destruction from its own thread; that watch goes first, so
    // tearing the connection down there never reaches back into this object as it goes.
    QObject::disconnect(this, &QObject::destroyed, nullptr, nullptr);
    // Only a private connection is closed here; the shared system bus is left open.
    if (!connectionName_.isEmpty())
        QDBusConnection::disconnectFromBus(connectionName_);
}

void SleepManager::registerToPreventSleep(const void *object) {
    size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        // A second registration of the same address is ignored, so a single unregister removes the
        // object.
        if (std::find(members_.begin(), members_.end(), object) == members_.end())
            members_.push_back(object);
        count = members_.size();
    }
    ZVLOG("Object registered, we have %lu in the lock", static_cast<unsigned long>(count));
    // inhibitorFd_ and inhibitPending_ are only touched on the manager's thread, so the work goes
    // there through zvRunOnThreadOf. Each reconcile rereads the members, so a burst of calls
    // settles on the latest state.
    zvapiusb::zvRunOnThreadOf(this, [this] { reconcile(); });
}

void SleepManager::unregisterToPreventSleep(const void *object) {
    size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        std::erase(members_, object);
        count = members_.size();
    }
    ZVLOG("Object unregistered, we have %lu in the lock", static_cast<unsigned long>(count));
    zvapiusb::zvRunOnThreadOf(this, [this] { reconcile(); });
}

bool SleepManager::preventIdleSleep() const {
    std::lock_guard lock(mutex_);
    return !members_.empty();
}

bool SleepManager::holdsInhibitor() const {
    Q_ASSERT(QThread::currentThread() == thread());
    return inhibitorFd_ >= 0;
}

// Reads the membership once. With no members it releases. Otherwise it asks only when nothing is
// held, nothing is pending and the bus is up. Example: two quick registrations lead to two
// reconciles; the first sets inhibitPending_, and the second returns at the early check.
void SleepManager::reconcile() {
    const bool wanted = preventIdleSleep();
    if (!wanted) {
        releaseInhibitor();  // an inhibitor still on its way is closed when it arrives
        return;
    }
    if (inhibitorFd_ >= 0 || inhibitPending_ || !busConnected_)
        return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QString::fromUtf8(zvconfig::kAppId) << QStringLiteral("USB transfers")
         << QStringLiteral("block");
    // Set before the call so that a reconcile running before the reply arrives does not send a
    // second Inhibit.
    inhibitPending_ = true;
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *w) { onInhibitReply(w); });
}

void SleepManager::onInhibitReply(QDBusPendingCallWatcher *watcher) {
    // Cleared first, so that every early return below lets the next reconcile ask again.
    inhibitPending_ = false;
    watcher->deleteLater();
    int fd = -1;
    {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        if (reply.isError()) {
            logUnavailableOnce(QStringLiteral("logind did not grant the inhibitor (%1: %2)")
                                   .arg(reply.error().name(), reply.error().message()));
            return;
        }
        if (reply.value().isValid())
            fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    }
    if (fd < 0) {
        logUnavailableOnce(QStringLiteral("logind's answer held no usable file descriptor"));
        return;
    }
    // The reply can land after the last unregister, because reconcile only released what was held
    // at that time, or while a descriptor is already held; either way the new one is closed, so
    // one inhibitor at most is kept.
    if (!preventIdleSleep() || inhibitorFd_ >= 0) {
        ::close(fd);
        ZVLOG("The sleep inhibitor arrived after the last object unregistered: given back at once");
        return;
    }
    inhibitorFd_ = fd;
    for (const char *line : kTakenLines)
        ZVLOG("%s", line);
    // The reply's own copy of the descriptor goes with the watcher (deleted later).
}

void SleepManager::releaseInhibitor() {
    // With nothing held this neither closes nor logs, so repeated reconciles with no members log
    // the release lines only once.
    if (inhibitorFd_ < 0)
        return;
    ::close(inhibitorFd_);
    inhibitorFd_ = -1;
    for (const char *line : kReleasedLines)
        ZVLOG("%s", line);
}

void SleepManager::logUnavailableOnce(const QString &why) {
    // The flag is never cleared, so only the first failure is logged, whether it was no bus, a
    // refused Inhibit or no descriptor, even when later requests fail for other reasons.
    if (unavailableLogged_)
        return;
    unavailableLogged_ = true;
    ZVLOG("Sleep prevention is not available, going on without it: %s", qPrintable(why));
}

void SleepManager::onPrepareForSleep(bool start) {
    auto &center = ZVNotificationCenter::defaultCenter();
    // Going to sleep only counts, logs and notifies; the inhibitor is left unchanged here. Waking
    // posts the two power-on notifications in the order shown.
    if (start) {
        // Counts each going-to-sleep signal over the manager's lifetime; the count is used only in
        // the log line.
        ++sleepMessages_;
        if (preventIdleSleep())
            ZVLOG("%s but want more time %i", kSleepManagerSystemWillSleep, sleepMessages_);
        else
            ZVLOG("%s right away", kSleepManagerSystemWillSleep);
        center.postNotificationOnMainThreadName(QString::fromLatin1(kSleepManagerSystemWillSleep));
        return;
    }
    ZVLOG("%s", kSleepManagerSystemWillPowerOn);
    center.postNotificationOnMainThreadName(QString::fromLatin1(kSleepManagerSystemWillPowerOn));
    ZVLOG("%s", kSleepManagerSystemHasPowerOn);
    center.postNotificationOnMainThreadName(QString::fromLatin1(kSleepManagerSystemHasPowerOn));
}

}  // namespace zvservices

#include "moc_SleepManager.cpp"
