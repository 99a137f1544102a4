// ZvServices: the program entry. One instance per user session (a later start shows the running
// one's window and ends), SIGTERM and SIGINT quit like the Quit menu item, an exception that
// escapes the event loop ends the program with a non-zero code.

#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVSecretStore.h"
#include "zvservices/ui/AppDelegate.h"
#include "zvservices/ui/ZVAppEngine.h"
#include "zvservices/ui/ZVApplication.h"
#include "zvservices/ui/ZVArtwork.h"
#include "zvservices/ui/ZVQuitSignalWatcher.h"
#include "zvservices/ui/ZVSingleInstance.h"

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"
#include "zvapiusb/firmware/ZorvalinHIDBootLoaderSupport.h"

#include "zvconfig.h"

#include <QTimer>

#include <cstdio>
#include <memory>

using namespace zvservices;

namespace {

// Module discovery and nothing more: the device library's registry is started (its first use
// starts discovery and logs where modules come from), no module is tracked by the application.
class DiscoveryOnlyEngine : public ZVAppEngine {
public:
    void createDeviceManager(const std::shared_ptr<ZVServiceProtocol> &, const std::shared_ptr<ZVCredentialManagerProtocol> &,
                             const std::shared_ptr<ZVPreferencesManagerProtocol> &) override {
        zvapiusb::ZorvalinUSBDeviceManager::sharedInstance();
    }
};

// The engine this program runs with.
// ENGINE HOOK: return the engine's ZVAppEngine here (device manager, storage cleaner, firmware
// downloader, device tab); see ZVAppEngine.h for what each member must do.
std::unique_ptr<ZVAppEngine> makeEngine() { return std::make_unique<DiscoveryOnlyEngine>(); }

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

} // namespace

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
        std::fprintf(stderr, "ZvServices cannot make sure that it runs only once: %s\n", qPrintable(instance.errorString()));
        return 1;
    }
    if (!instance.lockFilePath().isEmpty())
        std::fprintf(stderr,
                     "No session bus: ZvServices runs once per user through the lock file %s, and a later start "
                     "cannot show this window.\n",
                     qPrintable(instance.lockFilePath()));
    else if (!instance.errorString().isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(instance.errorString()));

    // The device registry lists the modules in TI's boot loader through the firmware layer's support.
    zvapiusb::ZorvalinUSBDeviceManager::setBootLoaderSupportFactory(&zvapiusb::ZorvalinHIDBootLoaderSupport::create);

    AppDelegate::Options options;
    options.engineFactory = makeEngine;
    const bool emulated = !qEnvironmentVariableIsEmpty("ZV_EMULATED_MODULES");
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
        if (emulated)
            ZVLOG("Emulated modules: the account password is kept in memory only");
    });
    return app.runEventLoop();
}
