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
// name one. Returns false, having said why, when the arguments are not acceptable.
bool takePublicKeyOption(const QStringList &arguments, bool emulated) {
    const int at = arguments.indexOf(QStringLiteral("--public-key"));
    if (at < 0)
        return true;
    if (!emulated) {
        std::fprintf(stderr, "--public-key is accepted only in an emulated run (ZV_EMULATED_MODULES).\n");
        return false;
    }
    if (at + 1 >= arguments.size() || arguments.at(at + 1).isEmpty()) {
        std::fprintf(stderr, "--public-key needs the path of a PEM public key.\n");
        return false;
    }
    ZVEncryptor::setPublicKeyPath(arguments.at(at + 1));
    return true;
}

// Whether this start can show a window to the user (not under the "offscreen" or "minimal"
// platforms of tests and scripts).
bool hasDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// The store is claimed by a process this start cannot reach: says which folder and which process,
// on standard error and, where there is a display, in a message box, and returns `code` once the
// box is closed (or SIGTERM or SIGINT arrived). Nothing of the store is touched.
int sayStoreInUse(ZVApplication &app, const ZVStoreClaim &store, int code) {
    const QString holder = store.holderPid() > 0
                               ? QCoreApplication::translate("ZvServices", "process %1").arg(store.holderPid())
                               : QCoreApplication::translate("ZvServices", "another process");
    std::fprintf(stderr,
                 "ZvServices is already running with the data folder %s (held by %s). This start cannot show "
                 "its window and ends without touching that folder.\n",
                 qPrintable(store.folder()), qPrintable(holder));
    if (!hasDisplay())
        return code;
    QMessageBox box(QMessageBox::Information, QStringLiteral("ZvServices"),
                    QCoreApplication::translate("ZvServices", "ZvServices is already running with the data "
                                                              "folder %1 (held by %2).")
                        .arg(store.folder(), holder),
                    QMessageBox::Ok);
    box.setInformativeText(QCoreApplication::translate(
        "ZvServices", "This start cannot show its window. Use the window of the running ZvServices (it may run in "
                      "another login), or quit it before starting ZvServices here."));
    ZVQuitSignalWatcher quitSignals;
    QObject::connect(&quitSignals, &ZVQuitSignalWatcher::quitRequested, &box, [&box] { box.done(QMessageBox::Ok); });
    QObject::connect(&box, &QMessageBox::finished, &app, [&app, code] { app.exit(code); });
    box.open();
    const int loop = app.runEventLoop();
    return loop == ZVApplication::kUncaughtExceptionExitCode ? loop : code;
}

// A later start: ask the running instance for its window, then end. When it does not answer,
// the store's holder is named where there is one.
int askRunningInstance(ZVApplication &app, ZVSingleInstance &instance) {
    int code = 1;
    instance.activateRunningInstance([&app, &code](const QString &error) {
        if (error.isEmpty()) {
            std::fprintf(stderr, "ZvServices is already running; its window is shown.\n");
            code = 0;
        } else {
            std::fprintf(stderr, "ZvServices is already running but did not answer: %s\n", qPrintable(error));
        }
        app.exit(code);
    });
    app.exec();
    if (code != 0) {
        ZVStoreClaim store;
        if (store.claim() == ZVStoreClaim::Result::Held)
            return sayStoreInUse(app, store, code);
    }
    return code;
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

    // First the name on the session bus, through which a later start of this session finds this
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
        std::fprintf(stderr, "ZvServices cannot make sure that it runs only once: %s\n",
                     qPrintable(instance.errorString()));
        return 1;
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
        std::fprintf(stderr, "ZvServices cannot make sure that it runs alone on its data folder: %s\n",
                     qPrintable(store.errorString()));
        return 1;
    }
    if (onBus == ZVSingleInstance::Claim::NoBus)
        std::fprintf(stderr,
                     "No session bus: a later start cannot show this window; it finds the data folder %s in use "
                     "and ends.\n",
                     qPrintable(store.folder()));
    else if (!instance.errorString().isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(instance.errorString()));

    const bool emulated = !qEnvironmentVariableIsEmpty("ZV_EMULATED_MODULES");
    if (!takePublicKeyOption(ZVApplication::arguments(), emulated))
        return 2;

    AppDelegate::Options options;
    options.engineFactory = makeEngine;
    if (emulated)
        options.secretStore = std::make_shared<ZVMemorySecretStore>();  // never the user's keyring
    AppDelegate delegate(std::move(options));

    ZVQuitSignalWatcher quitSignals;
    QObject::connect(&quitSignals, &ZVQuitSignalWatcher::quitRequested, &delegate, [&delegate](int signalNumber) {
        ZVLOG("Signal %d: quitting", signalNumber);
        delegate.quit();
    });
    QObject::connect(&instance, &ZVSingleInstance::activateRequested, &delegate,
                     [&delegate] { delegate.applicationShouldHandleReopen(); });

    QTimer::singleShot(0, &delegate, [&delegate, emulated] {
        delegate.applicationDidFinishLaunching();
        if (emulated) {
            ZVLOG("Emulated modules: the account password is kept in memory only");
            ZVLOG("Sessions are encrypted with the public key %s", qPrintable(ZVEncryptor::publicKeyPath()));
        }
    });
    return app.runEventLoop();
}
