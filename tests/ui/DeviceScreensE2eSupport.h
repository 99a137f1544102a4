#pragma once
// The whole application for the device screen tests: the application delegate with its main
// window, the real engine (device manager, executor, session storers, synchers, uploads) on
// emulated modules that the test plugs and unplugs, the real cloud client against the mock cloud,
// and the device tab as the program makes it (with the real device detail unless the test gives
// another). Temporary XDG folders and a throwaway key pair; nothing of the desktop.

#include "tests/support/emulator/FakeModuleDiscovery.h"
#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/fixtures/SdImageFixtures.h"
#include "tests/support/fixtures/SessionKeyFixtures.h"
#include "tests/support/mockcloud/MockCloud.h"
#include "tests/support/systemfakes/FakeReachability.h"
#include "tests/ui/EmulatedEngine.h"
#include "tests/ui/UiTestSupport.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/engine/ZVDeviceManager.h"
#include "zvservices/engine/ZVEncryptor.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/foundation/ZVCredentialManager.h"
#include "zvservices/foundation/ZVSecretStore.h"
#include "zvservices/ui/AppDelegate.h"
#include "zvservices/ui/ZVAccountViewController.h"
#include "zvservices/ui/ZVMainWindowController.h"
#include "zvservices/ui/ZVZorvalinListViewController.h"

#include "zvapiusb/device/ZorvalinUSBDeviceManager.h"

#include "zvconfig.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeZone>

#include <algorithm>
#include <list>
#include <memory>
#include <vector>

namespace zvtest {

/// One emulated module in normal mode.
struct E2eModule {
    E2eModule(const QString &serial, uint32_t location, uint32_t user, const std::string &firmware = "3.4.5")
        : serial(serial), location(location) {
        emulator.withState([&](EmulatedModuleState &s) {
            s.info = "ZV-M1," + serial.toStdString() + ",2.1," + firmware + ",0123456789AB";
            s.defaultUser = user;
        });
        EXPECT_TRUE(emulator.start());
    }
    std::string key() const { return "fake " + emulator.path(); }
    /// Puts sessions of these users on the SD card, a day apart, each `pages` pages long.
    void recordSessions(const std::vector<uint32_t> &users, uint32_t pages = 4) {
        SdImageBuilder builder(100);
        const uint64_t day = 86400ull * 256;
        SdSessionSpec spec;
        spec.pageCount = pages;
        for (std::size_t i = 0; i < users.size(); ++i) {
            spec.startTime = deviceTimeOf(2024, 3, 1, 9) + i * day;
            spec.userId = users[i];
            builder.addSession(spec);
        }
        emulator.setSdImage(builder.image(), builder.firstPage());
    }
    uint32_t defaultUser() {
        uint32_t user = 0;
        emulator.withState([&](EmulatedModuleState &s) { user = s.defaultUser; });
        return user;
    }

    QString serial;
    uint32_t location;
    ModuleEmulator emulator;
};

class DeviceScreensE2e : public TemporaryHome {
protected:
    void SetUp() override {
        TemporaryHome::SetUp();
        ASSERT_TRUE(mock.ok());
        ASSERT_TRUE(mock.setState(emulatedCloudState()));
        qputenv("ZV_SERVER_URL", QByteArray::fromStdString(mock.serverUrl()));
        qputenv("ZV_TIME_HOST_URL", QByteArray::fromStdString(mock.timeHostUrl()));
        zvservices::ZVReachability::setShared(reachability);
        // Stored sessions are encrypted for a throwaway key pair of the test program.
        static const zvfixtures::RsaKeyPair keys = zvfixtures::generateRsaKeyPair(2048);
        const QString keyPath = home.path() + "/public.pem";
        ASSERT_TRUE(zvfixtures::writeFixtureFile(keyPath, keys.publicKeyPem));
        zvservices::ZVEncryptor::setPublicKeyPath(keyPath);

        auto source = std::make_unique<FakeModuleDiscovery>();
        bus = source.get();
        zvapiusb::ZorvalinUSBDeviceManager::Config config;
        config.deviceOptions.timeoutPolicy = [](double seconds) -> std::chrono::microseconds {
            return seconds > 2.0 ? std::chrono::seconds(4) : std::chrono::seconds(2);
        };
        registry = std::make_unique<zvapiusb::ZorvalinUSBDeviceManager>(std::move(source), config);
        registry->start();
        options.registry = registry.get();
        options.sleepManager = zvservices::SleepManager::create(QStringLiteral("unix:path=/nonexistent/zv-test-bus"));
        options.reachability = reachability;
        options.executor.timing.retryPause = std::chrono::milliseconds(1);
        options.executor.networkDate = [](std::function<void(std::optional<QDateTime>)> answer) {
            answer(QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc()));
        };
    }

    void TearDown() override {
        delegate.reset();
        list = nullptr;
        manager.reset();
        std::vector<std::shared_ptr<zvapiusb::ZorvalinCDCDevice>> devices;
        if (registry) {
            devices = registry->cdcZorvalins();
            registry->terminate();
        }
        // Each module's worker ends and its last answers are delivered now: no device outlives
        // the test inside an answer still waiting for the main thread (the last test's would
        // never be delivered, leaving its ended worker unjoined). A storing run that was going
        // on holds its module until it has reported its end, a few main-thread turns after the
        // module went: the events run until every module has been let go.
        std::vector<std::weak_ptr<zvapiusb::ZorvalinCDCDevice>> gone;
        for (const auto &device : devices) {
            EXPECT_TRUE(device->waitUntilClosed(std::chrono::seconds(10)));
            gone.push_back(device);
        }
        devices.clear();
        QCoreApplication::sendPostedEvents();
        EXPECT_TRUE(zvtest::waitFor([&] {
            return std::all_of(gone.begin(), gone.end(), [](const auto &device) { return device.expired(); });
        }));
        modules.clear();
        registry.reset();
        zvservices::ZVDataLookup::sharedInstance().reset();
        zvservices::ZVReachability::setShared(nullptr);
        zvservices::ZVEncryptor::setPublicKeyPath(QString());
        qunsetenv("ZV_TIME_HOST_URL");
        TemporaryHome::TearDown();
    }

    /// Starts the application as main() does (signed out), with its window shown.
    void startApp() {
        zvservices::AppDelegate::Options o;
        o.secretStore = std::make_shared<zvservices::ZVMemorySecretStore>();
        o.helperPath = QStringLiteral("/opt/zv/bin/ZvServicesHelper");
        o.engineFactory = [this] {
            EmulatedEngine::Hooks hooks;
            hooks.options = options;
            hooks.madeManager = [this](const auto &m) { manager = m; };
            hooks.madeList = [this](zvservices::ZVZorvalinListViewController *l) { list = l; };
            hooks.detailFactory = detailFactory;
            return std::make_unique<EmulatedEngine>(std::move(hooks));
        };
        o.statusItemFactory = [](zvservices::AppDelegate &) { return nullptr; };
        o.terminate = [] {};
        o.setUpLogOutputs = false;
        delegate = std::make_unique<zvservices::AppDelegate>(std::move(o));
        delegate->applicationDidFinishLaunching();
    }
    zvservices::ZVMainWindowController *window() const { return delegate->mainWindow(); }

    /// Signs in through the Account tab; the window then turns to the device tab.
    void signIn() {
        window()->selectAccount();
        zvservices::ZVAccountViewController *account = window()->accountViewCtrl();
        account->textFieldUsername->setText(QStringLiteral("casey@example.org"));
        account->secureTextFieldPassword->setText(QStringLiteral("s3cret pw"));
        account->buttonSignIn->click();
        ASSERT_TRUE(waitFor([&] { return delegate->credentialMgr()->isUserSignedIn() && !account->isSigningIn(); }));
        ASSERT_TRUE(waitFor([&] { return list != nullptr && window()->currentViewController() == list; }));
    }

    /// Plugs a module holding sessions of these users.
    E2eModule &plug(const QString &serial, uint32_t location, uint32_t user = 0,
                    const std::vector<uint32_t> &sessionUsers = {}, uint32_t pagesPerSession = 4,
                    std::chrono::microseconds frameInterval = {}, const std::string &firmware = "3.4.5") {
        modules.push_back(std::make_unique<E2eModule>(serial, location, user, firmware));
        if (!sessionUsers.empty())
            modules.back()->recordSessions(sessionUsers, pagesPerSession);
        modules.back()->emulator.setFrameInterval(frameInterval);
        bus->plug(FakeModuleDiscovery::normalModule(modules.back()->emulator.path(), location));
        return *modules.back();
    }
    void unplug(E2eModule &m) {
        m.emulator.unplug();
        bus->unplug(m.key());
    }
    std::shared_ptr<zvservices::ZVDeviceInfo> record(const QString &serial) const {
        if (manager)
            for (const auto &r : manager->getDevices())
                if (r->serial() == serial)
                    return r;
        return nullptr;
    }
    bool connected(const QString &serial) const {
        const auto r = record(serial);
        return r && r->isConnected();
    }

    MockCloud mock{zvconfig::kApiKey, zvconfig::kApiSecret};
    std::shared_ptr<FakeReachability> reachability = std::make_shared<FakeReachability>();
    FakeModuleDiscovery *bus = nullptr;
    std::unique_ptr<zvapiusb::ZorvalinUSBDeviceManager> registry;
    DeviceManagerSetup options;
    std::list<std::unique_ptr<E2eModule>> modules;
    std::shared_ptr<zvservices::ZVDeviceManager> manager;
    std::unique_ptr<zvservices::AppDelegate> delegate;
    zvservices::ZVZorvalinListViewController *list = nullptr;
    zvservices::ZVZorvalinListViewController::DetailFactory detailFactory;
};

}  // namespace zvtest
