// ZvServices: the program entry. One instance per user session (a later start shows the running
// one's window and ends) and one per data folder (every start claims its store before anything
// touches it; a start that finds the store claimed and cannot reach its holder says which folder
// and which process, then ends), SIGTERM and SIGINT quit like the Quit menu item, an exception
// that escapes the event loop ends the program with a non-zero code.
//
// Exit codes: 0 after a normal quit, and for a later start that found the program running (its
// window was shown, or it holds the store where this start cannot reach it); 1 when this start
// cannot make sure that it runs alone (the bus refused the name, the store cannot be claimed) or
// the running program did not answer; 2 for arguments that are not accepted;
// ZVApplication::kUncaughtExceptionExitCode after an exception escaped the event loop.

#include "zvservices/ZVEngine.h"
#include "zvservices/engine/ZVEncryptor.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVSecretStore.h"
#include "zvservices/ui/AppDelegate.h"
#include "zvservices/ui/ZVAppEngine.h"
#include "zvservices/ui/ZVApplication.h"
#include "zvservices/ui/ZVArtwork.h"
#include "zvservices/ui/ZVQuitSignalWatcher.h"
#include "zvservices/ui/ZVSingleInstance.h"
#include "zvservices/ui/ZVStoreClaim.h"

#include "zvconfig.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <memory>

using namespace zvservices;

namespace {

// The engine this program runs with: the device manager (its creation starts module discovery)
// with its storers, uploads and sleep prevention, the storage cleaner, the firmware downloader
// and the device tab.
std::unique_ptr<ZVAppEngine> makeEngine() { return std::make_unique<ZVEngine>(); }

// "--public-key FILE": the public key the stored sessions are encrypted for, in place of the
// installed one. Only an emulated run (scripts/run --emulated, with its throwaway key pair) may
// name one. Returns why the arguments are not acceptable; empty when they are.
QString takePublicKeyOption(const QStringList &arguments, bool emulated) {
    const int at = arguments.indexOf(QStringLiteral("--public-key"));
    if (at < 0)
        return {};
    if (!emulated)
        return QStringLiteral("--public-key is accepted only in an emulated run (ZV_EMULATED_MODULES).");
    if (at + 1 >= arguments.size() || arguments.at(at + 1).isEmpty())
        return QStringLiteral("--public-key needs the path of a PEM public key.");
    ZVEncryptor::setPublicKeyPath(arguments.at(at + 1));
    return {};
}

// Whether this start can show a window to the user (not under the "offscreen" or "minimal"
// platforms of tests and scripts).
bool hasDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// The program ends without its window (a start that cannot go on, or a stop after an internal
// error): says why on standard error and, where there is a display, in a message box (a start from
// the desktop or at login has no terminal), and returns `code` once the box is closed (or SIGTERM
// or SIGINT arrived).
int endSayingWhy(ZVApplication &app, QMessageBox::Icon icon, const QString &text, const QString &detail, int code) {
    std::fprintf(stderr, "%s\n", qPrintable(detail.isEmpty() ? text : text + QLatin1Char(' ') + detail));
    if (!hasDisplay())
        return code;
    QMessageBox box(icon, QStringLiteral("ZvServices"), text, QMessageBox::Ok);
    box.setInformativeText(detail);
    ZVQuitSignalWatcher quitSignals;
    QObject::connect(&quitSignals, &ZVQuitSignalWatcher::quitRequested, &box, [&box] { box.done(QMessageBox::Ok); });
    QObject::connect(&box, &QMessageBox::finished, &app, [&app, code] { app.exit(code); });
    box.open();
    const int loop = app.runEventLoop();
    return loop == ZVApplication::kUncaughtExceptionExitCode ? loop : code;
}

QString tr(const char *text) { return QCoreApplication::translate("ZvServices", text); }

// The store is claimed by a process this start cannot reach: says which folder and which process.
// Nothing of the store is touched.
int sayStoreInUse(ZVApplication &app, const ZVStoreClaim &store, int code) {
    const QString holder = store.holderPid() > 0 ? tr("process %1").arg(store.holderPid()) : tr("another process");
    return endSayingWhy(
        app, QMessageBox::Information,
        tr("ZvServices is already running with the data folder %1 (held by %2).").arg(store.folder(), holder),
        tr("This start cannot show its window and ends without touching that folder. Use the window of the running "
           "ZvServices (it may run in another login), or quit it before starting ZvServices here."),
        code);
}

// The data folder cannot be created or locked: this start cannot make sure that it runs alone on it.
int sayStoreUnusable(ZVApplication &app, const ZVStoreClaim &store) {
    return endSayingWhy(
        app, QMessageBox::Critical,
        tr("ZvServices cannot make sure that it runs alone on its data folder: %1").arg(store.errorString()),
        tr("ZvServices ends without starting. Make sure that the folder can be created and written (free space, "
           "permissions, a file system mounted read-only), then start ZvServices again."),
        1);
}

// A later start: ask the running instance for its window, then end. When it does not answer,
// the store's holder is named where there is one.
int askRunningInstance(ZVApplication &app, ZVSingleInstance &instance) {
    int code = 1;
    QString why;
    instance.activateRunningInstance([&app, &code, &why](const QString &error) {
        if (error.isEmpty()) {
            std::fprintf(stderr, "ZvServices is already running; its window is shown.\n");
            code = 0;
        } else {
            why = error;
        }
        app.exit(code);
    });
    app.exec();
    if (code == 0)
        return code;
    ZVStoreClaim store;
    if (store.claim() == ZVStoreClaim::Result::Held) {
        std::fprintf(stderr, "ZvServices is already running but did not answer: %s\n", qPrintable(why));
        return sayStoreInUse(app, store, code);
    }
    store.release();  // not kept while the box waits for the user
    return endSayingWhy(app, QMessageBox::Warning, tr("ZvServices is already running but did not answer: %1").arg(why),
                        tr("This start ends. Quit the running ZvServices (or end its process), then start "
                           "ZvServices again."),
                        code);
}

}  // namespace

int main(int argc, char **argv) {
    ZVApplication::installUnhandledExceptionHandler();
    // Made first so that it goes last: the store stays claimed until everything else has ended.
    ZVStoreClaim store;
    ZVApplication app(argc, argv);
    ZVApplication::setApplicationName(QStringLiteral("ZvServices"));
    ZVApplication::setApplicationVersion(QString::fromUtf8(zvconfig::kAppVersion));
    ZVApplication::setDesktopFileName(QString::fromUtf8(zvconfig::kAppId));
    ZVApplication::setWindowIcon(ZVArtwork::icon(QStringLiteral("app_icon")));

    // The arguments first: a start that does not accept them ends before it claims anything.
    const bool emulated = !qEnvironmentVariableIsEmpty("ZV_EMULATED_MODULES");
    if (const QString refused = takePublicKeyOption(ZVApplication::arguments(), emulated); !refused.isEmpty())
        return endSayingWhy(app, QMessageBox::Critical, refused, tr("ZvServices ends without starting."), 2);

    // Then the name on the session bus, through which a later start of this session finds this
    // one; then the store, before anything could touch it.
    ZVSingleInstance instance(QString::fromUtf8(zvconfig::kAppId));
    const ZVSingleInstance::Claim onBus = instance.claim();
    switch (onBus) {
    case ZVSingleInstance::Claim::First:
    case ZVSingleInstance::Claim::NoBus:
        break;
    case ZVSingleInstance::Claim::RunningOnBus:
        return askRunningInstance(app, instance);
    case ZVSingleInstance::Claim::Failed:
        return endSayingWhy(
            app, QMessageBox::Critical,
            tr("ZvServices cannot make sure that it runs only once: %1").arg(instance.errorString()),
            tr("ZvServices ends without starting. Start it again; should this persist, log out and in again."), 1);
    }
    switch (store.claim()) {
    case ZVStoreClaim::Result::Claimed:
        break;
    case ZVStoreClaim::Result::Held:
        // Held from another login or by a start without a bus: a later start of this session that
        // asked this one for its window would be told it is shown, so the name goes first.
        instance.release();
        return sayStoreInUse(app, store, 0);
    case ZVStoreClaim::Result::Failed:
        instance.release();
        return sayStoreUnusable(app, store);
    }
    if (store.isReadOnly())
        std::fprintf(stderr, "The lock file %s can only be read: the data folder is claimed through it all the same.\n",
                     qPrintable(store.lockFilePath()));
    if (onBus == ZVSingleInstance::Claim::NoBus)
        std::fprintf(stderr,
                     "No session bus: a later start cannot show this window; it finds the data folder %s in use "
                     "and ends.\n",
                     qPrintable(store.folder()));
    else if (!instance.errorString().isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(instance.errorString()));

    AppDelegate::Options options;
    options.engineFactory = makeEngine;
    if (emulated)
        options.secretStore = std::make_shared<ZVMemorySecretStore>();  // never the user's keyring
    auto delegate = std::make_unique<AppDelegate>(std::move(options));
    AppDelegate *const running = delegate.get();

    auto quitSignals = std::make_unique<ZVQuitSignalWatcher>();
    QObject::connect(quitSignals.get(), &ZVQuitSignalWatcher::quitRequested, running, [running](int signalNumber) {
        ZVLOG("Signal %d: quitting", signalNumber);
        running->quit();
    });
    QObject::connect(&instance, &ZVSingleInstance::activateRequested, running,
                     [running] { running->applicationShouldHandleReopen(); });

    QTimer::singleShot(0, running, [running, emulated] {
        running->applicationDidFinishLaunching();
        if (emulated) {
            ZVLOG("Emulated modules: the account password is kept in memory only");
            ZVLOG("Sessions are encrypted with the public key %s", qPrintable(ZVEncryptor::publicKeyPath()));
        }
    });
    const int code = app.runEventLoop();
    if (code != ZVApplication::kUncaughtExceptionExitCode)
        return code;
    // The window and the engine go first: what stopped the program is said on its own. Then the
    // name on the bus and the data folder are let go, before the box waits for the user: a start
    // made while it shows runs as the box says it may.
    quitSignals.reset();
    delegate.reset();
    instance.release();
    store.release();
    return endSayingWhy(app, QMessageBox::Critical,
                        tr("ZvServices stopped after an internal error: %1").arg(app.escapedException()),
                        tr("The log says more. Start ZvServices again to go on."), code);
}
