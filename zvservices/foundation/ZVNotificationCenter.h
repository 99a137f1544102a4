#pragma once
// Named notifications ("OnDeviceListChanged", "OnSessionSyncStatusChanged", ...) between the
// engine and the screens. Notifications posted through the main-thread helpers are always
// delivered later, on the main thread, also when posted from the main thread itself. Payloads
// are values: the object travels as a std::any (a std::shared_ptr to a model, or a plain value).

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zvservices {

struct ZVNotification {
    QString name;
    std::any object;  ///< empty for "no object"
    QVariantMap userInfo;

    /// The object as std::shared_ptr<T> when it holds one, else nullptr.
    template <class T>
    std::shared_ptr<T> objectAs() const {
        if (const auto *p = std::any_cast<std::shared_ptr<T>>(&object))
            return *p;
        return nullptr;
    }
};

class ZVNotificationCenter : public QObject {
public:
    using Observer = std::function<void(const ZVNotification &)>;
    using Token = uint64_t;

    /// The process-wide centre. Needs a QCoreApplication for deliveries on the main thread.
    static ZVNotificationCenter &defaultCenter();

    /// A centre whose queued deliveries run on the main thread; when it is destroyed, deliveries
    /// still queued are dropped.
    ZVNotificationCenter();
    ~ZVNotificationCenter() override;

    /// Calls observer for every notification named name (an empty name observes all).
    /// When context is given, the observation ends when context is destroyed, and the observer
    /// is not called after that. Returns a token for removeObserver.
    Token addObserver(const QString &name, QObject *context, Observer observer);
    /// Ends one observation. Safe from inside an observer; the observer is not called again.
    void removeObserver(Token token);
    /// Ends every observation tied to context.
    void removeObserver(QObject *context);

    /// Ordinary posting: calls the observers at once, on the caller's thread.
    void postNotification(const ZVNotification &notification);

    /// Queues the notification to the main thread's event loop and returns at once; the
    /// observers run later on the main thread, never inside this call.
    void postNotificationOnMainThread(ZVNotification notification);
    void postNotificationOnMainThreadName(const QString &name);
    void postNotificationOnMainThreadName(const QString &name, std::any object);
    void postNotificationOnMainThreadName(const QString &name, std::any object, QVariantMap userInfo);

    /// Runs fn later on the main thread (queued, never inline), without waiting. What fn throws
    /// is logged and dropped, as what an observer throws is.
    static void runOnMainThread(std::function<void()> fn);

private:
    struct Entry {
        Token token;
        QString name;
        bool hasContext;
        QPointer<QObject> context;
        std::shared_ptr<Observer> observer;
    };
    bool isLive(Token token) const;

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    Token nextToken_ = 1;
};

// Names of the application's notifications.
inline constexpr char kOnDeviceListChanged[] = "OnDeviceListChanged";
/// The device library's lists of plugged-in modules changed (posted signed in or not).
inline constexpr char kOnPluggedModulesChanged[] = "OnPluggedModulesChanged";
inline constexpr char kOnDeviceSessionFetchStatusChanged[] = "OnDeviceSessionFetchStatusChanged";
inline constexpr char kOnSessionListChangedForDevice[] = "OnSessionListChangedForDevice";
inline constexpr char kOnSessionSyncStatusChanged[] = "OnSessionSyncStatusChanged";
inline constexpr char kOnSessionStoredSuccess[] = "OnSessionStoredSuccess";
inline constexpr char kOnSessionStoredFailed[] = "OnSessionStoredFailed";
inline constexpr char kOnDeviceSyncStart[] = "OnDeviceSyncStart";
inline constexpr char kOnDeviceSyncDone[] = "OnDeviceSyncDone";
inline constexpr char kOnSignIn[] = "OnSignIn";
inline constexpr char kOnSignOut[] = "OnSignOut";
/// Whether the signed-in account's users could be loaded, while uploads wait for them, changed
/// (the device manager's accountUsersProblem()).
inline constexpr char kOnAccountUsersChanged[] = "OnAccountUsersChanged";

}  // namespace zvservices
