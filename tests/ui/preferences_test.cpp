// The Preferences tab over the real settings store in a temporary home.
#include "tests/ui/UiTestSupport.h"

#include "zvservices/foundation/ZVPreferencesManager.h"
#include "zvservices/foundation/ZVUserDefaults.h"
#include "zvservices/ui/ZVPreferencesViewController.h"

#include "zvconfig.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace zvservices;
using namespace zvtest;

namespace {

// Uses the real preferences manager over the temporary home's settings store. The tab is sized and
// shown so that mouse and key events land on laid-out widgets.
class PreferencesTab : public TemporaryHome {
protected:
    void SetUp() override {
        TemporaryHome::SetUp();
        prefs = std::make_shared<ZVPreferencesManager>("/opt/zv/bin/ZvServicesHelper");
        tab = std::make_unique<ZVPreferencesViewController>();
        tab->setPreferences(prefs);
        tab->resize(640, 520);
        tab->show();
    }
    void TearDown() override {
        tab.reset();
        TemporaryHome::TearDown();
    }
    // Tells a key stored with an empty value apart from a key removed from the store. The
    // API-version checks below depend on this.
    bool stored(const char *key) { return ZVUserDefaults::open()->contains(QLatin1String(key)); }

    std::shared_ptr<ZVPreferencesManager> prefs;
    std::unique_ptr<ZVPreferencesViewController> tab;
};

}  // namespace

TEST_F(PreferencesTab, ShowsTheStoredSettings) {
    prefs->setAutoStart(true);
    prefs->setAutoSync(false);
    prefs->setAutoStore(true);
    prefs->setAutoUpdate(true);
    prefs->setServerUrl("https://cloud.example.org/api/");
    // initializeView reads the stored settings into the widgets; setting the values alone does not
    // update them.
    tab->initializeView();
    EXPECT_TRUE(tab->checkAutoStart->isChecked());
    EXPECT_FALSE(tab->checkAutoSync->isChecked());
    EXPECT_TRUE(tab->checkAutoStore->isChecked());
    EXPECT_TRUE(tab->checkAutoUpdate->isChecked());
    EXPECT_EQ(tab->textFieldServerUrl->text(), "https://cloud.example.org/api/");
    EXPECT_EQ(tab->textFieldServerFileUrl->text(), QString::fromUtf8(zvconfig::kFwFileUrl));
    EXPECT_EQ(tab->textFieldApiVersion->text(), "4.2.0");
}

// Rule: while sync is on, store stays on. In the third case, sync and store start on and store is
// clicked, so store would go off. Because sync is still on, the box is checked again and store
// stays stored as true.
TEST_F(PreferencesTab, ClicksFollowTheSyncImpliesStoreRule) {
    struct Case {
        const char *name;
        bool sync, store;  // before the click
        // Pointer to the tab's member that holds the box a case clicks.
        QCheckBox *ZVPreferencesViewController::*box;
        bool syncAfter, storeAfter;  // stored and shown after it
    };
    const Case cases[] = {
        {"sync on turns store on", false, false, &ZVPreferencesViewController::checkAutoSync, true, true},
        {"sync off leaves store on", true, true, &ZVPreferencesViewController::checkAutoSync, false, true},
        {"store off while syncing snaps back", true, true, &ZVPreferencesViewController::checkAutoStore, true, true},
        {"store off without sync", false, true, &ZVPreferencesViewController::checkAutoStore, false, false},
        {"store on", false, false, &ZVPreferencesViewController::checkAutoStore, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The store is set and then read into the boxes on each pass, so every case starts from
        // its own states and not from the previous case's result.
        prefs->setAutoSync(c.sync);
        prefs->setAutoStore(c.store);
        tab->initializeView();
        QCheckBox *box = tab.get()->*c.box;
        // A real mouse press near the left edge at half height, so the box changes as it does for
        // a user.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
        EXPECT_EQ(prefs->getAutoSync(), c.syncAfter);
        EXPECT_EQ(prefs->getAutoStore(), c.storeAfter);
        EXPECT_EQ(tab->checkAutoSync->isChecked(), c.syncAfter);
        EXPECT_EQ(tab->checkAutoStore->isChecked(), c.storeAfter);
    }
}

TEST_F(PreferencesTab, StartAtLoginAndUpdateChecksAreStoredAsClicked) {
    tab->initializeView();
    tab->checkAutoStart->click();
    EXPECT_TRUE(prefs->getAutoStart());
    // Turning start-at-login on creates the autostart entry file, and turning it off removes it.
    EXPECT_TRUE(QFile::exists(ZVPreferencesManager::autostartEntryPath()));
    tab->checkAutoStart->click();
    EXPECT_FALSE(prefs->getAutoStart());
    EXPECT_FALSE(QFile::exists(ZVPreferencesManager::autostartEntryPath()));
    tab->checkAutoUpdate->click();
    EXPECT_TRUE(prefs->getAutoUpdate());
    tab->checkAutoUpdate->click();
    EXPECT_FALSE(prefs->getAutoUpdate());
}

TEST_F(PreferencesTab, TextsAreStoredWhenEditingEndsAndResetPutsTheDefaultsBack) {
    prefs->setAutoSync(true);
    prefs->setAutoStore(true);
    tab->initializeView();

    // Leaving a field by Tab stores its text as Return does; an empty text is stored too.
    tab->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(tab.get()));
    QLineEdit *server = tab->textFieldServerUrl;
    server->setFocus();
    server->selectAll();
    QTest::keyClicks(server, "https://test.example.org/api/");
    QTest::keyClick(server, Qt::Key_Tab);
    // Tab moved focus away, and the edited text was stored without pressing Return.
    EXPECT_EQ(prefs->getServerUrl(), "https://test.example.org/api/");

    tab->textFieldServerFileUrl->setFocus();
    tab->textFieldServerFileUrl->selectAll();
    QTest::keyClicks(tab->textFieldServerFileUrl, "https://files.example.org/");
    QTest::keyClick(tab->textFieldServerFileUrl, Qt::Key_Return);
    EXPECT_EQ(prefs->getServerFileUrl(), "https://files.example.org/");

    tab->textFieldApiVersion->setFocus();
    tab->textFieldApiVersion->selectAll();
    QTest::keyClick(tab->textFieldApiVersion, Qt::Key_Delete);
    QTest::keyClick(tab->textFieldApiVersion, Qt::Key_Return);
    // Emptying the field stores the key with an empty value rather than removing it.
    EXPECT_TRUE(stored("Api Version"));
    EXPECT_EQ(prefs->getApiVersion(), "");

    // Reset writes the default server and file addresses back to the store but removes the API
    // version. The field then shows the default API version while the key is no longer stored.
    tab->buttonReset->click();
    EXPECT_EQ(tab->textFieldServerUrl->text(), QString::fromUtf8(zvconfig::kServerUrl));
    EXPECT_EQ(tab->textFieldServerFileUrl->text(), QString::fromUtf8(zvconfig::kFwFileUrl));
    EXPECT_EQ(tab->textFieldApiVersion->text(), "4.2.0");
    EXPECT_EQ(prefs->getServerUrl(), QString::fromUtf8(zvconfig::kServerUrl));
    EXPECT_TRUE(stored("Server Url"));
    EXPECT_TRUE(stored("Fw File Url"));
    EXPECT_FALSE(stored("Api Version"));
    // The check boxes keep their states.
    EXPECT_TRUE(tab->checkAutoSync->isChecked());
    EXPECT_TRUE(prefs->getAutoSync());
    EXPECT_TRUE(prefs->getAutoStore());
}

// A server address that is not https (plain http only to this computer) is not stored: the field
// shows the address in use again and the line under it says why; an allowed one is stored and
// clears that line.
TEST_F(PreferencesTab, APlainHttpServerAddressIsRefusedAndTheFieldSaysWhy) {
    prefs->setServerUrl("https://cloud.example.org/api/");
    tab->initializeView();
    tab->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(tab.get()));
    QLineEdit *server = tab->textFieldServerUrl;
    // Replaces the field's whole text and ends editing with the given key, Tab or Return.
    const auto type = [&](const char *text, Qt::Key end) {
        server->setFocus();
        server->selectAll();
        QTest::keyClick(server, Qt::Key_Delete);
        QTest::keyClicks(server, QString::fromLatin1(text));
        QTest::keyClick(server, end);
    };
    EXPECT_TRUE(tab->labelServerUrlRefused->isHidden());

    // Refused, in turn: plain http to a remote host, an address without a scheme, and an empty
    // text. After each one, both the store and the field keep the address in use.
    for (const char *refused : {"http://cloud.example.org/api/", "cloud.example.org", ""}) {
        SCOPED_TRACE(refused);
        type(refused, Qt::Key_Tab);
        EXPECT_EQ(prefs->getServerUrl(), "https://cloud.example.org/api/");
        EXPECT_EQ(server->text(), "https://cloud.example.org/api/");
        EXPECT_FALSE(tab->labelServerUrlRefused->isHidden());
        EXPECT_TRUE(tab->labelServerUrlRefused->text().contains("https://"))
            << tab->labelServerUrlRefused->text().toStdString();
    }
    // This text comes from the last refusal, the empty text.
    EXPECT_TRUE(tab->labelServerUrlRefused->text().contains("not an address with a host"));

    // Plain http to this computer's loopback address is allowed. It is stored and hides the
    // refusal line.
    type("http://127.0.0.1:8080/api/", Qt::Key_Return);
    EXPECT_EQ(prefs->getServerUrl(), "http://127.0.0.1:8080/api/");
    EXPECT_TRUE(tab->labelServerUrlRefused->isHidden());
    type("http://cloud.example.org/api/", Qt::Key_Return);
    EXPECT_EQ(prefs->getServerUrl(), "http://127.0.0.1:8080/api/");
    EXPECT_TRUE(tab->labelServerUrlRefused->text().contains("plain http to another machine"));
    // Filling the tab again hides the refusal line left by the last refused address.
    tab->initializeView();  // shown again later: the stored address, no old complaint
    EXPECT_TRUE(tab->labelServerUrlRefused->isHidden());
}
