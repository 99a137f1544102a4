// ZvServices: the program entry. One instance per user session (a later start shows the running
// one's window and ends), SIGTERM and SIGINT quit like the Quit menu item, an exception that
// escapes the event loop ends the program with a non-zero code.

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

#include "zvconfig.h"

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

// A later start: ask the running instance for its window, then end.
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
    return code;
}

}  // namespace

int main(int argc, char **argv) {
    ZVApplication::installUnhandledExceptionHandler();
    ZVApplication app(argc, argv);
    ZVApplication::setApplicationName(QStringLiteral("ZvServices"));
    ZVApplication::setApplicationVersion(QString::fromUtf8(zvconfig::kAppVersion));
    ZVApplication::setDesktopFileName(QString::fromUtf8(zvconfig::kAppId));
    ZVApplication::setWindowIcon(ZVArtwork::icon(QStringLiteral("app_icon")));

    ZVSingleInstance instance(QString::fromUtf8(zvconfig::kAppId));
    switch (instance.claim()) {
    case ZVSingleInstance::Claim::First:
        break;
    case ZVSingleInstance::Claim::RunningOnBus:
        return askRunningInstance(app, instance);
    case ZVSingleInstance::Claim::RunningWithoutBus:
        std::fprintf(stderr,
                     "ZvServices is already running (it holds %s). Without a session bus this start cannot ask it to "
                     "show its window: use its window or its tray icon.\n",
                     qPrintable(instance.lockFilePath()));
        return 0;
    case ZVSingleInstance::Claim::Failed:
        std::fprintf(stderr, "ZvServices cannot make sure that it runs only once: %s\n",
                     qPrintable(instance.errorString()));
        return 1;
    }
    if (!instance.lockFilePath().isEmpty())
        std::fprintf(stderr,
                     "No session bus: ZvServices runs once per user through the lock file %s, and a later start "
                     "cannot show this window.\n",
                     qPrintable(instance.lockFilePath()));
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
