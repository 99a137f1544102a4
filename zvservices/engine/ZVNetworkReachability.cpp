/*
 * Tracks two flags. internet_ comes from Qt's network information backend when enabled. host_
 * comes from a TCP connect probe to options_.host and port. start and probe hop onto the object's
 * thread through zvRunOnThreadOf. Only one probe socket exists at a time: a probe requested
 * meanwhile is remembered in probeAgain_, and a failed probe schedules another after
 * retryIntervalMs. A change of either flag calls postReachabilityChanged.
 */
#include "zvservices/engine/ZVNetworkReachability.h"

#include "zvservices/foundation/ZVLogger.h"

#include "zvapiusb/transport/ZvQueuedCall.h"

#include "zvconfig.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QThread>

namespace zvservices {

namespace {

// "host", "host:port" or "[v6 address]:port"; the port stays as given when there is none.
void parseHostAndPort(const QString &text, ZVNetworkReachability::Options *options) {
    // For example, "[::1]:8080" gives host "::1" and port 8080. A bare "::1" has two colons and
    // stays whole as the host. A "[" with no "]" is kept as given.
    QString host = text.trimmed();
    QString port;
    if (host.startsWith(QLatin1Char('['))) {
        const qsizetype close = host.indexOf(QLatin1Char(']'));
        if (close > 0) {
            if (host.mid(close + 1).startsWith(QLatin1Char(':')))
                port = host.mid(close + 2);
            host = host.mid(1, close - 1);
        }
    } else if (host.count(QLatin1Char(':')) == 1) {
        port = host.section(QLatin1Char(':'), 1);
        host = host.section(QLatin1Char(':'), 0, 0);
    }
    options->host = host;
    bool ok = false;
    const uint value = port.toUInt(&ok);
    // A missing, zero, out-of-range or non-numeric port leaves the default port as it was.
    if (ok && value > 0 && value < 65536)
        options->port = quint16(value);
}

}  // namespace

ZVNetworkReachability::Options ZVNetworkReachability::defaultOptions() {
    Options options;
    // A non-empty environment value overrides the configured host.
    const QString fromEnvironment = qEnvironmentVariable("ZV_REACHABILITY_HOST");
    parseHostAndPort(fromEnvironment.isEmpty() ? QString::fromUtf8(zvconfig::kReachabilityHost) : fromEnvironment,
                     &options);
    return options;
}

std::shared_ptr<ZVNetworkReachability> ZVNetworkReachability::create(Options options) {
    std::shared_ptr<ZVNetworkReachability> monitor(new ZVNetworkReachability(std::move(options)));
    // Moving the object to the application's thread makes its timers, socket and slots run there.
    // It is moved only when created on another thread.
    if (QCoreApplication *app = QCoreApplication::instance(); app && monitor->thread() != app->thread())
        monitor->moveToThread(app->thread());
    return monitor;
}

ZVNetworkReachability::ZVNetworkReachability(Options options)
    : options_(std::move(options)), probeTimer_(this), retryTimer_(this) {
    probeTimer_.setSingleShot(true);
    retryTimer_.setSingleShot(true);
    // A probe that neither connects nor fails within probeTimeoutMs counts as unreachable.
    connect(&probeTimer_, &QTimer::timeout, this, [this] { endProbe(false); });
    connect(&retryTimer_, &QTimer::timeout, this, [this] { probeHere(); });
}

ZVNetworkReachability::~ZVNetworkReachability() {
    if (socket_)
        socket_->abort();
}

bool ZVNetworkReachability::internetReachableFrom(std::optional<QNetworkInformation::Reachability> reachability) {
    // No reading, and Unknown too, count as reachable, so a missing backend never reports the
    // internet as down. Local and Site count as down.
    if (!reachability)
        return true;
    switch (*reachability) {
    case QNetworkInformation::Reachability::Unknown:
    case QNetworkInformation::Reachability::Online:
        return true;
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site:
        break;
    }
    return false;
}

void ZVNetworkReachability::start() {
    zvapiusb::zvRunOnThreadOf(this, [this] { startHere(); });
}

void ZVNetworkReachability::probe() {
    zvapiusb::zvRunOnThreadOf(this, [this] { probeHere(); });
}

void ZVNetworkReachability::startHere() {
    if (options_.useNetworkInformation) {
        // When no backend loads, internet_ keeps its current value and only the host probe runs.
        if (QNetworkInformation::loadDefaultBackend() && QNetworkInformation::instance()) {
            QNetworkInformation *info = QNetworkInformation::instance();
            setInternet(internetReachableFrom(info->reachability()));
            connect(info, &QNetworkInformation::reachabilityChanged, this,
                    [this](QNetworkInformation::Reachability reachability) {
                        setInternet(internetReachableFrom(reachability));
                        // Each reachability change also probes the host again.
                        probeHere();
                    });
        } else {
            ZVLOG("No network information backend: the internet counts as reachable");
        }
    }
    probeHere();
}

void ZVNetworkReachability::probeHere() {
    // A request during a probe only sets probeAgain_, so there is never a second socket.
    if (socket_) {
        probeAgain_ = true;
        return;
    }
    // Stops a pending retry so that it cannot start a probe right after this one.
    retryTimer_.stop();
    socket_ = new QTcpSocket(this);
    connect(socket_, &QTcpSocket::connected, this, [this] { endProbe(true); });
    connect(socket_, &QAbstractSocket::errorOccurred, this, [this] { endProbe(false); });
    // The timer starts before the connect, so whichever of connected, errorOccurred or timeout
    // comes first ends the probe.
    probeTimer_.start(options_.probeTimeoutMs);
    socket_->connectToHost(options_.host, options_.port);
}

void ZVNetworkReachability::endProbe(bool reachable) {
    // Later signals for a probe that has already ended (the timer after an error, for instance) do
    // nothing.
    if (!socket_)
        return;
    probeTimer_.stop();
    QTcpSocket *socket = socket_;
    socket_ = nullptr;
    // Disconnecting before abort keeps abort's errorOccurred from calling endProbe again.
    // deleteLater is used because this may run inside the socket's own signal.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    setHost(reachable);
    // A queued request probes again at once, in place of a scheduled retry.
    if (probeAgain_) {
        probeAgain_ = false;
        probeHere();
    } else if (!reachable) {
        // Only a failed probe schedules a retry; after a success, nothing probes until asked or
        // until the network changes.
        retryTimer_.start(options_.retryIntervalMs);
    }
}

void ZVNetworkReachability::setInternet(bool reachable) {
    // The atomic exchange returns the old value, so the change is announced only when the value
    // actually flips.
    if (internet_.exchange(reachable) != reachable)
        postReachabilityChanged();
}

void ZVNetworkReachability::setHost(bool reachable) {
    if (host_.exchange(reachable) != reachable)
        postReachabilityChanged();
}

}  // namespace zvservices
