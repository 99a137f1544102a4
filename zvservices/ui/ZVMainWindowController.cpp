/*
 * Builds the application window: a fixed-width left menu with five clickable entries and the Open
 * Dashboard and Quit buttons, and a container whose stacked layout holds one screen per entry.
 * Menu clicks and the sign-in and sign-out notifications all end in select(), which restyles the
 * menu, makes the chosen controller current, brings it to the front of the stack and calls its
 * initializeView. The Account, Preferences, Support and About screens are built in the
 * constructor. The device screen is built on its first selection, from the factory or as a
 * placeholder. The setters forward the managers they receive to the screens that use them.
 */
#include "zvservices/ui/ZVMainWindowController.h"

#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/ui/ZVAboutViewController.h"
#include "zvservices/ui/ZVAccountViewController.h"
#include "zvservices/ui/ZVArtwork.h"
#include "zvservices/ui/ZVButton.h"
#include "zvservices/ui/ZVNoZorvalinViewController.h"
#include "zvservices/ui/ZVPreferencesViewController.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVSupportViewController.h"
#include "zvservices/ui/ZVView.h"
#include "zvservices/ui/ZVWorkspace.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QShortcut>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace zvservices {

namespace {

// The smallest window: the menu and the narrowest screen.
constexpr QSize kMinimumSize(780, 540);

// Only the WindowText role, which QLabel draws its text with, is changed; the rest of the label's
// palette is kept.
void setTextColor(QLabel *label, const QColor &color) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
}

// The button gets a translucent white border and a gradient from alpha 20 to 60. Its parent makes
// it deleted with the menu; the caller places it in a layout.
ZVButton *makeMenuButton(const QString &text, QWidget *parent) {
    auto *button = new ZVButton(text, parent);
    button->setTextColor(ZVStyleManager::getMainWindow_MenuFontColorNotSelected());
    button->setBorderColor(QColor(255, 255, 255, 150));
    button->setGradient({{0.0, QColor(255, 255, 255, 20)}, {1.0, QColor(255, 255, 255, 60)}});
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(30);
    return button;
}

}  // namespace

// The order of steps matters. The menu entries must exist before unSelectAllMenu styles all of
// menuViews_, and stack_ must exist before the four screens are added to it. No entry is selected
// and no screen is current until initializeView or a notification selects one.
ZVMainWindowController::ZVMainWindowController(QWidget *parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("ZvServices (DEV)"));
    setWindowIcon(ZVArtwork::icon(QStringLiteral("app_icon")));
    setMinimumSize(kMinimumSize);
    // The window opens at 880 × 600, above the 780 × 540 minimum set just before.
    resize(880, 600);

    auto *central = new QWidget(this);
    auto *columns = new QHBoxLayout(central);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    setCentralWidget(central);

    // The left menu: logo, name and version, the five entries, then the window's own actions.
    viewMenuBackground = new ZVView(central);
    viewMenuBackground->setBackgroundColor(ZVStyleManager::getMainWindow_ViewMenuBackgroundColor());
    viewMenuBackground->setFixedWidth(210);
    columns->addWidget(viewMenuBackground);
    auto *menu = new QVBoxLayout(viewMenuBackground);
    menu->setContentsMargins(0, 24, 0, 18);
    menu->setSpacing(0);

    imageViewLogo = new QLabel(viewMenuBackground);
    imageViewLogo->setPixmap(
        ZVArtwork::pixmap(QStringLiteral("zorvalin_logo_clean"), QSize(64, 64), devicePixelRatioF()));
    imageViewLogo->setAlignment(Qt::AlignHCenter);
    menu->addWidget(imageViewLogo);
    menu->addSpacing(8);
    labelZvServices = new QLabel(QStringLiteral("ZvServices"), viewMenuBackground);
    QFont nameFont = labelZvServices->font();
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.45);
    nameFont.setBold(true);
    labelZvServices->setFont(nameFont);
    labelZvServices->setAlignment(Qt::AlignHCenter);
    menu->addWidget(labelZvServices);
    labelVersion = new QLabel(viewMenuBackground);
    labelVersion->setAlignment(Qt::AlignHCenter);
    menu->addWidget(labelVersion);
    menu->addSpacing(26);

    // The captions must be in MenuEntry order, because menuViews_[i] and menuLabels_[i] are later
    // indexed by those enum values in onMenuClick and select.
    const std::array<QString, 5> captions{tr("Devices"), tr("Account"), tr("Preferences"), tr("Support"), tr("About")};
    for (size_t i = 0; i < captions.size(); ++i) {
        auto *entry = new ZVView(viewMenuBackground);
        entry->setFixedHeight(42);
        entry->setCursor(Qt::PointingHandCursor);
        entry->setAccessibleName(captions[i]);
        auto *row = new QHBoxLayout(entry);
        row->setContentsMargins(28, 0, 12, 0);
        auto *label = new QLabel(captions[i], entry);
        QFont f = label->font();
        f.setPointSizeF(f.pointSizeF() * 1.12);
        label->setFont(f);
        row->addWidget(label);
        // The clicked entry is passed back, and onMenuClick finds which tab it is by comparing it
        // with menuViews_.
        entry->onClick([this](ZVView *sender) { onMenuClick(sender); }, this);
        menu->addWidget(entry);
        menuViews_[i] = entry;
        menuLabels_[i] = label;
    }
    menu->addStretch(1);

    auto *actions = new QVBoxLayout;
    actions->setContentsMargins(20, 0, 20, 0);
    actions->setSpacing(8);
    buttonOpenDashboard = makeMenuButton(tr("Open Dashboard"), viewMenuBackground);
    buttonQuit = makeMenuButton(tr("Quit"), viewMenuBackground);
    actions->addWidget(buttonOpenDashboard);
    actions->addWidget(buttonQuit);
    menu->addLayout(actions);
    connect(buttonOpenDashboard, &QPushButton::clicked, this, &ZVMainWindowController::openDashboard);
    connect(buttonQuit, &QPushButton::clicked, this, &ZVMainWindowController::quitRequested);
    // The shortcut's parent is the window, so Ctrl+Q works only while the window is active; it
    // emits the same signal as the Quit button.
    auto *quitShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    connect(quitShortcut, &QShortcut::activated, this, &ZVMainWindowController::quitRequested);

    // The container: a patterned ground with the selected screen on it.
    viewContainerBackground = new ZVView(central);
    viewContainerBackground->setBackgroundColor(ZVStyleManager::getMainWindow_ViewContainerBackgroundColor());
    columns->addWidget(viewContainerBackground, 1);
    auto *frame = new QVBoxLayout(viewContainerBackground);
    frame->setContentsMargins(18, 18, 18, 18);
    viewContainer = new QWidget(viewContainerBackground);
    frame->addWidget(viewContainer);
    // Every screen is a page of this stacked layout, and only the current one is visible.
    stack_ = new QStackedLayout(viewContainer);
    stack_->setContentsMargins(0, 0, 0, 0);

    for (QLabel *label : {labelZvServices, labelVersion})
        setTextColor(label, ZVStyleManager::getMainWindow_MenuFontColorNotSelected());
    // Every entry starts out styled as not selected.
    unSelectAllMenu();

    // The device screen is not built here: zorvalinListViewCtrl() builds it on its first use.
    accountViewCtrl_ = new ZVAccountViewController(viewContainer);
    preferencesViewCtrl_ = new ZVPreferencesViewController(viewContainer);
    supportViewCtrl_ = new ZVSupportViewController(viewContainer);
    aboutViewCtrl_ = new ZVAboutViewController(viewContainer);
    for (ZVBaseViewController *ctrl : std::initializer_list<ZVBaseViewController *>{
             accountViewCtrl_, preferencesViewCtrl_, supportViewCtrl_, aboutViewCtrl_})
        stack_->addWidget(ctrl);

    // Subscribing comes last because the handlers call select, which needs the menu and the stack
    // already built.
    subscribeToNotifications();
}

// The observer is removed so that the notification center never calls lambdas that capture a
// destroyed window.
ZVMainWindowController::~ZVMainWindowController() { unsubscribeToNotifications(); }

void ZVMainWindowController::setDeviceMgr(std::weak_ptr<ZVLocalStoreControlProtocol> deviceMgr) {
    supportViewCtrl_->setDeviceManager(std::move(deviceMgr));
}

void ZVMainWindowController::setCredentialMgr(std::weak_ptr<ZVCredentialManagerProtocol> credentialMgr) {
    // A copy is kept for initializeView and for a placeholder device screen that may be built
    // later.
    credentialMgr_ = credentialMgr;
    accountViewCtrl_->setCredentialMgr(std::move(credentialMgr));
}

void ZVMainWindowController::setService(std::weak_ptr<ZVServiceProtocol> service) {
    accountViewCtrl_->setService(std::move(service));
}

void ZVMainWindowController::setPreferences(std::weak_ptr<ZVPreferencesManagerProtocol> preferences) {
    // Both tabs share the same manager: a copy goes to Preferences and the original is moved into
    // Support.
    preferencesViewCtrl_->setPreferences(preferences);
    supportViewCtrl_->setPreferences(std::move(preferences));
}

// Built only once, so later calls return the same pointer. When there is no factory, or it returns
// null, a placeholder is used. The placeholder gets the credential manager that is set at that
// moment, and a later setCredentialMgr does not reach it.
ZVBaseViewController *ZVMainWindowController::zorvalinListViewCtrl() {
    if (!zorvalinListViewCtrl_) {
        if (zorvalinListFactory_)
            zorvalinListViewCtrl_ = zorvalinListFactory_();
        if (!zorvalinListViewCtrl_) {
            auto *placeholder = new ZVNoZorvalinViewController;
            placeholder->setCredentialMgr(credentialMgr_);
            zorvalinListViewCtrl_ = placeholder;
        }
        // The factory's result may come without a parent. Reparenting it makes viewContainer its
        // owner before it joins the stack.
        zorvalinListViewCtrl_->setParent(viewContainer);
        stack_->addWidget(zorvalinListViewCtrl_);
    }
    return zorvalinListViewCtrl_;
}

// The version label is refreshed on every call. currentViewController_ is null only before any
// selection, so the tab is chosen just once. If the credential manager is unset or expired, the
// Account tab is chosen.
void ZVMainWindowController::initializeView() {
    labelVersion->setText(QStringLiteral("v%1").arg(ZVHelper::getApplicationVersion()));
    if (currentViewController_)
        return;
    const auto creds = credentialMgr_.lock();
    if (creds && creds->isUserSignedIn())
        selectZorvalin();
    else
        selectAccount();
}

void ZVMainWindowController::subscribeToNotifications() {
    auto &center = ZVNotificationCenter::defaultCenter();
    // These switch tabs whatever tab is shown at the time, for example from Preferences straight
    // to Devices on sign-in.
    center.addObserver(QString::fromLatin1(kOnSignIn), this, [this](const ZVNotification &) { selectZorvalin(); });
    center.addObserver(QString::fromLatin1(kOnSignOut), this, [this](const ZVNotification &) { selectAccount(); });
}

void ZVMainWindowController::unsubscribeToNotifications() {
    ZVNotificationCenter::defaultCenter().removeObserver(this);
}

// A sender that is none of the five entries is ignored.
void ZVMainWindowController::onMenuClick(ZVView *sender) {
    if (sender == menuViews_[Devices])
        selectZorvalin();
    else if (sender == menuViews_[Account])
        selectAccount();
    else if (sender == menuViews_[Preferences])
        selectPreferences();
    else if (sender == menuViews_[Support])
        selectSupport();
    else if (sender == menuViews_[About])
        selectAbout();
}

void ZVMainWindowController::selectZorvalin() { select(Devices, zorvalinListViewCtrl()); }
void ZVMainWindowController::selectAccount() { select(Account, accountViewCtrl_); }
void ZVMainWindowController::selectPreferences() { select(Preferences, preferencesViewCtrl_); }
void ZVMainWindowController::selectSupport() { select(Support, supportViewCtrl_); }
void ZVMainWindowController::selectAbout() { select(About, aboutViewCtrl_); }

void ZVMainWindowController::unSelectAllMenu() {
    for (size_t i = 0; i < menuViews_.size(); ++i) {
        menuViews_[i]->setBackgroundColor(ZVStyleManager::getMainWindow_MenuColorNotSelected());
        setTextColor(menuLabels_[i], ZVStyleManager::getMainWindow_MenuFontColorNotSelected());
        QFont f = menuLabels_[i]->font();
        f.setBold(false);
        menuLabels_[i]->setFont(f);
    }
}

// For example, selecting Support while Account is highlighted resets all five entries and then
// styles only Support as selected (colors and bold caption). After that, its controller is shown
// and reinitialized.
void ZVMainWindowController::select(MenuEntry entry, ZVBaseViewController *controller) {
    unSelectAllMenu();
    menuViews_[entry]->setBackgroundColor(ZVStyleManager::getMainWindow_MenuColorSelected());
    setTextColor(menuLabels_[entry], ZVStyleManager::getMainWindow_MenuFontColorSelected());
    QFont f = menuLabels_[entry]->font();
    f.setBold(true);
    menuLabels_[entry]->setFont(f);
    currentViewController_ = controller;
    displayCurrentViewController();
    // The keyboard's place in the menu follows the selection (a click, a sign-in, or a screen
    // that moved the focus on into the menu): one entry looks selected, not one highlighted and
    // another framed.
    const auto held = std::find(menuViews_.begin(), menuViews_.end(), focusWidget());
    // Keyboard focus is moved only when it already sits on a different menu entry. A focus inside
    // a screen is left alone. TabFocusReason keeps a visible focus ring on the new entry when the
    // old one showed one.
    if (held != menuViews_.end() && *held != menuViews_[entry])
        menuViews_[entry]->setFocus((*held)->showsFocusRing() ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

// initializeView runs on every selection, so each screen reloads its data whenever its tab is
// chosen again.
void ZVMainWindowController::displayCurrentViewController() {
    stack_->setCurrentWidget(currentViewController_);
    currentViewController_->initializeView();
}

void ZVMainWindowController::openDashboard() { ZVWorkspace::openURL(ZVWorkspace::dashboardUrl()); }

// Ignoring the event keeps the window from closing; it is only hidden and can be shown again.
void ZVMainWindowController::closeEvent(QCloseEvent *event) {
    event->ignore();
    hide();
}

// The base class handles the event first. On a layout request, the minimum width becomes the
// larger of 780 and the central widget's minimum width hint: a hint of 920 gives 920, and a hint
// of 700 gives 780. The width is set only when it changes, and the minimum height is never
// touched.
bool ZVMainWindowController::event(QEvent *event) {
    const bool handled = QMainWindow::event(event);
    // The minimum is set, so the screens' own minimum widths (the detail's session table keeps
    // room for its texts) are not followed by the window itself: they are taken over here.
    if (event->type() == QEvent::LayoutRequest && centralWidget()) {
        const int width = std::max(kMinimumSize.width(), centralWidget()->minimumSizeHint().width());
        if (width != minimumWidth())
            setMinimumWidth(width);
    }
    return handled;
}

}  // namespace zvservices
