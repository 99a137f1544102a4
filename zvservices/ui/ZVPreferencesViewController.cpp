/*
 * Builds the Preferences panel and binds each widget to the preferences manager, which it holds
 * weakly. Each check box click, and each field's end of editing, stores one setting at once.
 * initializeView reads all the settings back into the widgets. If the manager is gone, every
 * handler returns without storing anything. The server address passes through storeServerUrl,
 * which stores it only when ZVHelper::isAllowedServerUrl accepts it.
 */
#include "zvservices/ui/ZVPreferencesViewController.h"

#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVView.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace zvservices {

namespace {

// Only Qt::Checked counts as on; a partially checked state counts as off.
bool isOn(const QCheckBox *box) { return box->checkState() == Qt::Checked; }

}  // namespace

ZVPreferencesViewController::ZVPreferencesViewController(QWidget *parent) : ZVBaseViewController(parent) {
    QVBoxLayout *panel = makePanel(ZVStyleManager::getPreferences_BackgroundColor(), &viewContainerBackground);
    panel->addWidget(makeTitle(tr("Preferences"), viewContainerBackground));
    panel->addSpacing(6);

    checkAutoStart = new QCheckBox(tr("Start ZvServices when I log in"), viewContainerBackground);
    checkAutoSync = new QCheckBox(tr("Upload sessions to the cloud automatically"), viewContainerBackground);
    checkAutoStore = new QCheckBox(tr("Copy sessions from the module automatically"), viewContainerBackground);
    checkAutoUpdate = new QCheckBox(tr("Check for updates automatically"), viewContainerBackground);
    panel->addWidget(checkAutoStart);
    panel->addWidget(checkAutoSync);
    panel->addWidget(checkAutoStore);
    panel->addWidget(makeNote(tr("Sessions are always copied from the module when they are uploaded automatically."),
                              viewContainerBackground));
    panel->addWidget(checkAutoUpdate);
    panel->addSpacing(14);

    auto *group = new QGroupBox(tr("Servers"), viewContainerBackground);
    // The whole Servers group is kept under this name; nothing here hides or shows it.
    viewForDevOnly = group;
    auto *form = new QFormLayout(group);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setContentsMargins(14, 12, 14, 12);
    form->setVerticalSpacing(8);
    textFieldServerUrl = new QLineEdit(group);
    textFieldServerFileUrl = new QLineEdit(group);
    textFieldApiVersion = new QLineEdit(group);
    textFieldApiVersion->setMaximumWidth(120);
    // The refusal stands right under the address, in the field's own column.
    auto *serverField = new QVBoxLayout;
    serverField->setSpacing(4);
    serverField->addWidget(textFieldServerUrl);
    labelServerUrlRefused = makeNote(QString(), group);
    labelServerUrlRefused->setStyleSheet(
        QStringLiteral("color: %1;").arg(ZVStyleManager::getZorvalin_DisconnectedColor().name()));
    // Hidden until storeServerUrl refuses an address.
    labelServerUrlRefused->hide();
    serverField->addWidget(labelServerUrlRefused);
    form->addRow(tr("Server address:"), serverField);
    form->addRow(tr("Firmware address:"), textFieldServerFileUrl);
    form->addRow(tr("API version:"), textFieldApiVersion);
    buttonReset = new QPushButton(tr("Reset"), group);
    auto *resetRow = new QHBoxLayout;
    resetRow->addWidget(makeNote(tr("Change these only when the support team asks you to."), group), 1);
    resetRow->addWidget(buttonReset);
    form->addRow(resetRow);
    panel->addWidget(group);
    panel->addStretch(1);

    connect(checkAutoStart, &QCheckBox::clicked, this, &ZVPreferencesViewController::onAutoStartClick);
    connect(checkAutoSync, &QCheckBox::clicked, this, &ZVPreferencesViewController::onAutoSyncClick);
    connect(checkAutoStore, &QCheckBox::clicked, this, &ZVPreferencesViewController::onAutoStoreClick);
    connect(checkAutoUpdate, &QCheckBox::clicked, this, &ZVPreferencesViewController::onAutoUpdateClick);
    // The modified flag is cleared first, so that commitEditing does not store the same text a
    // second time.
    for (QLineEdit *field : {textFieldServerFileUrl, textFieldServerUrl, textFieldApiVersion})
        connect(field, &QLineEdit::editingFinished, this, [this, field] {
            field->setModified(false);
            controlTextDidEndEditing(field);
        });
    connect(buttonReset, &QPushButton::clicked, this, &ZVPreferencesViewController::buttonResetClick);
}

ZVPreferencesViewController::~ZVPreferencesViewController() {
    // A field that still has the focus ends its editing while the base class takes the children
    // down, after this object is gone: it must not call back here then.
    for (QLineEdit *field : {textFieldServerFileUrl, textFieldServerUrl, textFieldApiVersion})
        disconnect(field, nullptr, this, nullptr);
}

// setChecked does not emit clicked, so loading the settings here never triggers the click handlers
// or writes anything back.
void ZVPreferencesViewController::initializeView() {
    const auto prefs = preferences_.lock();
    if (!prefs)
        return;
    checkAutoStart->setChecked(prefs->getAutoStart());
    checkAutoSync->setChecked(prefs->getAutoSync());
    textFieldServerFileUrl->setText(prefs->getServerFileUrl());
    textFieldServerUrl->setText(prefs->getServerUrl());
    labelServerUrlRefused->hide();
    textFieldApiVersion->setText(prefs->getApiVersion());
    checkAutoUpdate->setChecked(prefs->getAutoUpdate());
    checkAutoStore->setChecked(prefs->getAutoStore());
}

void ZVPreferencesViewController::onAutoStartClick() {
    if (const auto prefs = preferences_.lock())
        prefs->setAutoStart(isOn(checkAutoStart));
}

void ZVPreferencesViewController::onAutoSyncClick() {
    const auto prefs = preferences_.lock();
    if (!prefs)
        return;
    // Checking sync also checks storing and stores it as on. Unchecking sync leaves storing as it
    // was.
    if (isOn(checkAutoSync)) {
        prefs->setAutoSync(true);
        prefs->setAutoStore(true);
        checkAutoStore->setChecked(true);
    } else {
        prefs->setAutoSync(false);  // storing stays as it is
    }
}

void ZVPreferencesViewController::onAutoStoreClick() {
    const auto prefs = preferences_.lock();
    if (!prefs)
        return;
    // Example: with sync checked, the user clears the store box. clicked fires with the box
    // unchecked, so the middle branch checks the box again and keeps storing on.
    if (isOn(checkAutoStore)) {
        prefs->setAutoStore(true);
    } else if (checkAutoSync->checkState() != Qt::Unchecked) {
        checkAutoStore->setChecked(true);  // sync needs storing
        prefs->setAutoStore(true);
    } else {
        prefs->setAutoStore(false);
    }
}

void ZVPreferencesViewController::onAutoUpdateClick() {
    if (const auto prefs = preferences_.lock())
        prefs->setAutoUpdate(isOn(checkAutoUpdate));
}

// A field other than the three known ones stores nothing.
void ZVPreferencesViewController::controlTextDidEndEditing(QLineEdit *field) {
    const auto prefs = preferences_.lock();
    if (!prefs)
        return;
    if (field == textFieldServerFileUrl)
        prefs->setServerFileUrl(field->text());
    else if (field == textFieldServerUrl)
        storeServerUrl(*prefs);
    else if (field == textFieldApiVersion)
        prefs->setApiVersion(field->text());
}

void ZVPreferencesViewController::storeServerUrl(ZVPreferencesManagerProtocol &prefs) {
    QString why;
    // When the address is refused, the helper writes its reason into why, and the label shows that
    // reason.
    if (ZVHelper::isAllowedServerUrl(QUrl(textFieldServerUrl->text()), &why)) {
        prefs.setServerUrl(textFieldServerUrl->text());
        labelServerUrlRefused->hide();
        return;
    }
    // The typed text is not repeated: an address may carry a password.
    labelServerUrlRefused->setText(tr("Not saved (%1): the server address must start with https://, "
                                      "plain http is allowed only to this computer.")
                                       .arg(why));
    labelServerUrlRefused->show();
    // setText also clears the field's modified flag, so commitEditing will not try to store the
    // refused text again.
    textFieldServerUrl->setText(prefs.getServerUrl());
}

// Only fields typed into since their last end of editing or setText are stored. Each flag is
// cleared first, as in the editingFinished handler.
void ZVPreferencesViewController::commitEditing() {
    for (QLineEdit *field : {textFieldServerFileUrl, textFieldServerUrl, textFieldApiVersion}) {
        if (field->isModified()) {
            field->setModified(false);
            controlTextDidEndEditing(field);
        }
    }
}

// After the reset, initializeView reloads every widget from the manager, which shows the built-in
// values. If the manager is gone, nothing is reset and initializeView returns at once.
void ZVPreferencesViewController::buttonResetClick() {
    if (const auto prefs = preferences_.lock()) {
        prefs->resetServerFileUrl();
        prefs->resetServerUrl();
        prefs->resetApiVersion();
    }
    initializeView();
}

}  // namespace zvservices
