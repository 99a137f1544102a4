#pragma once
// The shared reachability monitor: the internet from QNetworkInformation (NetworkManager's view;
// with no backend, or while the backend cannot tell, the internet counts as reachable) and the
// probe host from a TCP connection to it (reachable only when the connection is made within the
// probe time-out).
//
// The host is probed at start, after every change the backend reports, when probe() is called,
// and again every retry interval while it is unreachable. Until the first probe has answered,
// the host counts as unreachable.
//
// Threads: the monitor lives on the main thread (create() moves it there when a QCoreApplication
// exists); start() and probe() may be called from any thread and run there. The two answers may
// be read from any thread. "OnReachabilityChanged" arrives later on the main thread (see
// ZVReachability.h).

#include "zvservices/engine/ZVReachability.h"

#include <QNetworkInformation>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>

class QTcpSocket;

namespace zvservices {

class ZVNetworkReachability : public QObject, public ZVReachability {
public:
    struct Options {
        QString host;  ///< probe host: a name or an address
        quint16 port = 443;
        bool useNetworkInformation = true;  ///< false: the internet counts as reachable
        int probeTimeoutMs = 10000;
        int retryIntervalMs = 60000;  ///< while the host is unreachable, probe this often
    };

    /// The build's probe host (ZV_REACHABILITY_HOST) on port 443; the environment variable
    /// ZV_REACHABILITY_HOST ("host", "host:port" or "[v6 address]:port") replaces it, so that
    /// tests and emulated runs can point it at a local peer.
    static Options defaultOptions();

    static std::shared_ptr<ZVNetworkReachability> create(Options options);
    ~ZVNetworkReachability() override;

    /// Loads the network information backend (when asked to) and probes the host.
    void start();
    /// Probes the host now (after the running probe, when one runs).
    void probe();

    bool isInternetReachable() const override { return internet_.load(); }
    bool isHostReachable() const override { return host_.load(); }

    /// How a backend's answer reads: no backend, Unknown and Online are reachable.
    static bool internetReachableFrom(std::optional<QNetworkInformation::Reachability> reachability);

private:
    explicit ZVNetworkReachability(Options options);
    void startHere();
    void probeHere();
    void endProbe(bool reachable);
    void setInternet(bool reachable);
    void setHost(bool reachable);

    const Options options_;
    std::atomic<bool> internet_{true};
    std::atomic<bool> host_{false};
    QTcpSocket *socket_ = nullptr;  // the running probe
    bool probeAgain_ = false;
    QTimer probeTimer_;
    QTimer retryTimer_;
};

}  // namespace zvservices
