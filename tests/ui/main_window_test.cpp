// The main window: the first tab, the left menu, following sign-in and sign-out, and the
// window's own Open Dashboard and Quit.
#include "tests/support/mockcloud/FakeAccountStores.h"
#include "tests/ui/UiTestSupport.h"

#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/ui/ZVAboutViewController.h"
#include "zvservices/ui/ZVAccountViewController.h"
#include "zvservices/ui/ZVButton.h"
#include "zvservices/ui/ZVMainWindowController.h"
#include "zvservices/ui/ZVNoZorvalinViewController.h"
#include "zvservices/ui/ZVPreferencesViewController.h"
#include "zvservices/ui/ZVSupportViewController.h"
#include "zvservices/ui/ZVView.h"
#include "zvservices/ui/ZVWorkspace.h"

#include "zvconfig.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace zvservices;
using namespace zvtest;

namespace {

// Stands in for the device list: counts how often it is filled.
class ProbeScreen : public ZVBaseViewController {
public:
    void initializeView() override { ++shown; }
    int shown = 0;
};

class MainWindow : public TemporaryHome {
protected:
    // Each test gets a new window wired to fake credential and preference stores. Nothing is shown
    // until show(), so a test can install the probe factory first.
    void SetUp() override {
        TemporaryHome::SetUp();
        creds = std::make_shared<FakeCredentials>();
        prefs = std::make_shared<FakePreferences>();
        window = std::make_unique<ZVMainWindowController>();
        window->setCredentialMgr(creds);
        window->setPreferences(prefs);
    }
    // The window goes first. The URL opener is then cleared, so that a lambda capturing a test's
    // local list, as in the closing test, does not outlive that test.
    void TearDown() override {
        window.reset();
        ZVWorkspace::setUrlOpener(nullptr);
        TemporaryHome::TearDown();
    }
    // With these fields filled, show() opens on the device tab rather than Account, as the second
    // test checks.
    void signInTheFake() {
        creds->username = "coach@example.org";
        creds->password = "pw";
        creds->user = ZVUser{};
    }
    // made counts each time the window asks for a device screen, and probe keeps the latest one.
    // Tests use these to check that the screen is built on first use and then reused.
    void useProbe() {
        window->setZorvalinListViewControllerFactory([this] {
            ++made;
            probe = new ProbeScreen;
            return probe;
        });
    }
    // Fills the window before making it visible. Calling it again after hide() stands for a later
    // showing.
    void show() {
        window->initializeView();
        window->show();
    }
    void click(ZVMainWindowController::MenuEntry entry) {
        QTest::mouseClick(window->clickableViewMenu(entry), Qt::LeftButton);
    }
    // An entry counts as selected when its background brush has the Qt::TexturePattern style;
    // unselected entries have another style.
    bool selected(ZVMainWindowController::MenuEntry entry) {
        return window->clickableViewMenu(entry)->backgroundColor().style() == Qt::TexturePattern;
    }

    std::shared_ptr<FakeCredentials> creds;
    std::shared_ptr<FakePreferences> prefs;
    std::unique_ptr<ZVMainWindowController> window;
    ProbeScreen *probe = nullptr;
    int made = 0;
};

}  // namespace

TEST_F(MainWindow, OpensOnAccountWithNobodySignedInAndFollowsSignInAndOut) {
    useProbe();
    show();
    EXPECT_EQ(window->windowTitle(), "ZvServices (DEV)");
    EXPECT_EQ(window->labelVersion->text(), "v" + QString::fromLatin1(zvconfig::kAppVersion));
    EXPECT_EQ(window->currentViewController(), window->accountViewCtrl());
    EXPECT_TRUE(selected(ZVMainWindowController::Account));
    EXPECT_EQ(made, 0);  // the device tab is made on first use

    // The notification is posted for the main thread, so the switch happens later and the next
    // line polls for it.
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(kOnSignIn);
    // probe stays null until the factory runs, so this also requires that the device screen was
    // built.
    ASSERT_TRUE(waitFor([&] { return window->currentViewController() == probe && probe; }));
    EXPECT_TRUE(selected(ZVMainWindowController::Devices));
    EXPECT_FALSE(selected(ZVMainWindowController::Account));

    // Moving to About first shows that signing out returns to Account from any tab, not only from
    // Devices.
    window->selectAbout();
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(kOnSignOut);
    ASSERT_TRUE(waitFor([&] { return window->currentViewController() == window->accountViewCtrl(); }));
    // Signing out does not build a second device screen.
    EXPECT_EQ(made, 1);
}

TEST_F(MainWindow, OpensOnTheDeviceTabWhenSignedInAndKeepsTheTabAtLaterShowings) {
    signInTheFake();
    useProbe();
    show();
    ASSERT_TRUE(probe);
    EXPECT_EQ(window->currentViewController(), probe);
    // Opening on the device tab fills the probe once.
    EXPECT_EQ(probe->shown, 1);

    click(ZVMainWindowController::Support);
    window->hide();
    // Clearing the label shows that a later showing fills the window again while the Support tab
    // stays current.
    window->labelVersion->clear();
    show();  // shown again from the tray or a second start
    EXPECT_EQ(window->currentViewController(), window->supportViewCtrl());
    EXPECT_FALSE(window->labelVersion->text().isEmpty());
}

TEST_F(MainWindow, MenuEntriesSwitchTabsAndReselectingRefreshes) {
    useProbe();
    show();
    struct Case {
        ZVMainWindowController::MenuEntry entry;
        std::function<QWidget *()> screen;
    };
    const Case cases[] = {
        {ZVMainWindowController::Preferences, [&] { return window->preferencesViewCtrl(); }},
        {ZVMainWindowController::Support, [&] { return window->supportViewCtrl(); }},
        {ZVMainWindowController::About, [&] { return window->aboutViewCtrl(); }},
        {ZVMainWindowController::Devices, [&] { return probe; }},
        {ZVMainWindowController::Account, [&] { return window->accountViewCtrl(); }},
    };
    for (const Case &c : cases) {
        click(c.entry);
        EXPECT_EQ(window->currentViewController(), c.screen());
        EXPECT_TRUE(c.screen()->isVisible());
        // Walks the entries from Devices to About as integers, so these must be consecutive enum
        // values. Exactly the clicked entry may be selected.
        for (int e = ZVMainWindowController::Devices; e <= ZVMainWindowController::About; ++e)
            EXPECT_EQ(selected(ZVMainWindowController::MenuEntry(e)), e == c.entry) << e;
    }
    click(ZVMainWindowController::Devices);
    click(ZVMainWindowController::Devices);
    // Trace: show() opens on Account, and clicking Devices in the loop builds the probe and fills
    // it (1). The first click here switches back to it (2), and the second click, on the tab
    // already current, fills it again (3).
    EXPECT_EQ(probe->shown, 3);
    EXPECT_EQ(made, 1);
}

// No factory is set here, so the device tab falls back to the placeholder screen.
TEST_F(MainWindow, WithoutADeviceScreenThePlaceholderAsksToSignIn) {
    show();
    window->selectZorvalin();
    auto *placeholder = qobject_cast<ZVNoZorvalinViewController *>(window->currentViewController());
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->labelInformation->text(), "Please login");
    EXPECT_EQ(placeholder->textInformation->text(),
              "There is no user currently logged in ZvServices.\nPlease login within the Account tab.");
}

TEST_F(MainWindow, ClosingHidesAndTheWindowOffersDashboardAndQuit) {
    show();
    QList<QUrl> opened;
    // Captures addresses instead of opening them, and reports success.
    ZVWorkspace::setUrlOpener([&](const QUrl &url) {
        opened << url;
        return true;
    });
    QSignalSpy quit(window.get(), &ZVMainWindowController::quitRequested);

    window->buttonOpenDashboard->click();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl(QString::fromUtf8(zvconfig::kDashboardUrl)));

    // close() returns false because the window only hides itself and does not emit quitRequested.
    EXPECT_FALSE(window->close());  // closing only hides
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(quit.count(), 0);

    show();
    window->buttonQuit->click();
    EXPECT_EQ(quit.count(), 1);
    // The Ctrl+Q shortcut reaches the window only once it is the active window.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quit.count(), 2);
}
