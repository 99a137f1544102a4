#pragma once
// One running ZvServices per user session. The first start takes the application id as its name
// on the session bus and serves org.freedesktop.Application's Activate at the path made from
// the id ("/com/example/App"); a later start finds the name taken, asks the owner to activate
// (show its window) and ends.
//
// Without a session bus the first start holds a lock file ("<id>.lock" in $XDG_RUNTIME_DIR, or
// Qt's per-user runtime folder when that is unset); a later start finds it locked and can only
// say that the application already runs, since it has no way to reach it.

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

namespace zvservices {

class ZVSingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    enum class Claim {
        First,              ///< this process is the one instance
        RunningOnBus,       ///< another process owns the name: ask it with activateRunningInstance
        RunningWithoutBus,  ///< no session bus and the lock file is held by another process
        Failed,             ///< neither the name nor the lock could be had (see errorString)
    };

    /// bus: the session bus by default; a disconnected one stands for "no session bus".
    explicit ZVSingleInstance(QString appId, QObject *parent = nullptr);
    ZVSingleInstance(QString appId, QDBusConnection bus, QObject *parent = nullptr);
    ~ZVSingleInstance() override;

    Claim claim();
    /// Asks the running instance to show its window; done runs once, later, on this thread,
    /// with an empty text on success or the reason it failed.
    void activateRunningInstance(std::function<void(const QString &error)> done, int timeoutMs = 10000);

    QString errorString() const { return error_; }
    /// The lock file in use when there is no session bus (empty otherwise).
    QString lockFilePath() const { return lockPath_; }
    /// "/com/drelmontlabs/ZVServices" for "com.drelmontlabs.ZVServices".
    static QString objectPathForAppId(const QString &appId);

public slots:
    // org.freedesktop.Application, called over the bus by a later start.
    Q_SCRIPTABLE void Activate(const QVariantMap &platformData);

signals:
    /// A later start asked for the window.
    void activateRequested();

private:
    Claim claimLockFile();

    QString appId_;
    QDBusConnection bus_;
    QString error_;
    QString lockPath_;
    int lockFd_ = -1;
    bool ownsName_ = false;
};

}  // namespace zvservices
