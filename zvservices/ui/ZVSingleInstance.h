#pragma once
// One running ZvServices per user session. The first start takes the application id as its name
// on the session bus and serves org.freedesktop.Application's Activate at the path made from
// the id ("/com/example/App"); a later start finds the name taken, asks the owner to activate
// (show its window) and ends.
//
// Without a session bus there is no name to take and no way to reach a running program: the
// claim on the data folder (ZVStoreClaim), which every start takes, then keeps the program to
// one per store on its own.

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
        First,         ///< this process is the one instance
        RunningOnBus,  ///< another process owns the name: ask it with activateRunningInstance
        NoBus,         ///< no session bus: nothing to own, and a later start cannot reach this one
        Failed,        ///< the bus refused the name (see errorString)
    };

    /// bus: the session bus by default; a disconnected one stands for "no session bus".
    explicit ZVSingleInstance(QString appId, QObject *parent = nullptr);
    ZVSingleInstance(QString appId, QDBusConnection bus, QObject *parent = nullptr);
    ~ZVSingleInstance() override;

    Claim claim();
    /// Asks the running instance to show its window; done runs once, later, on this thread,
    /// with an empty text on success or the reason it failed.
    void activateRunningInstance(std::function<void(const QString &error)> done, int timeoutMs = 10000);

    /// Gives the name up, if this process owns it: a later start no longer finds this one.
    void release();

    QString errorString() const { return error_; }
    /// "/com/drelmontlabs/ZVServices" for "com.drelmontlabs.ZVServices".
    static QString objectPathForAppId(const QString &appId);

public slots:
    // org.freedesktop.Application, called over the bus by a later start.
    Q_SCRIPTABLE void Activate(const QVariantMap &platformData);

signals:
    /// A later start asked for the window.
    void activateRequested();

private:
    QString appId_;
    QDBusConnection bus_;
    QString error_;
    bool ownsName_ = false;
};

}  // namespace zvservices
