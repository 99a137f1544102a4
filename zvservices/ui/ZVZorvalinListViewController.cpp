/*
 * Runs the devices tab: a table of modules with Sync/Cancel and Assign buttons, plus a container
 * that holds one sub-screen at a time (module detail, user assignment, or the placeholder shown
 * while signed out) under a back bar. Engine notifications and command results end in rowFor,
 * which copies a record, its running flow and its sync flags into a ZVZorvalinRow; the model then
 * decides what repaints. updateDeviceList chooses the screen: the placeholder when signed out, the
 * current detail or assign screen if one is open, the detail directly when exactly one module is
 * listed and not recovering, else the list. Subscription happens only in setDeviceMgr, and each
 * show/hide pair hands keyboard focus back to the tab.
 */
#include "zvservices/ui/ZVZorvalinListViewController.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/cloud/ZVServiceErrors.h"
#include "zvservices/engine/ZVReachability.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/ui/AppDelegate.h"
#include "zvservices/ui/ZVAssignUserToDeviceViewController.h"
#include "zvservices/ui/ZVCommandResultsRelay.h"
#include "zvservices/ui/ZVDeviceActionFlows.h"
#include "zvservices/ui/ZVNoZorvalinViewController.h"
#include "zvservices/ui/ZVScreenText.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVUserNameCache.h"
#include "zvservices/ui/ZVView.h"
#include "zvservices/ui/ZVZorvalinListModel.h"
#include "zvservices/ui/ZVZorvalinsViewController.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace zvservices {

ZVZorvalinListViewController::ZVZorvalinListViewController(ZVDataLookup *lookup, QWidget *parent)
    : ZVBaseViewController(parent), lookup_(lookup ? lookup : &ZVDataLookup::sharedInstance()) {
    // Only the factory is stored here; detailCtrl calls it once, on the first detail shown.
    detailFactory_ = zorvalinsDetailFactory();
    names_ = new ZVUserNameCache(lookup_, this);
    flows_ = new ZVDeviceActionFlows(this);
    // A module's row shows its long action while it runs.
    connect(flows_, &ZVDeviceActionFlows::flowChanged, this, &ZVZorvalinListViewController::reloadRow);
    model_ = new ZVZorvalinListModel(names_, this);
    progressPacer_ = new ZVProgressPacer(this);
    // The default sign-out goes through the application delegate, when one exists.
    logoutHandler_ = [] {
        if (AppDelegate *delegate = AppDelegate::sharedDelegate())
            delegate->logout();
    };

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Over every screen of the tab: why nothing is uploaded while the account's users cannot be
    // loaded.
    labelUsersProblem = new QLabel(this);
    labelUsersProblem->setObjectName(QStringLiteral("labelUsersProblem"));
    // The cloud's reason in it is outside text: shown plain, bounded, and never widening the window.
    ZVPrepareOutsideTextLabel(labelUsersProblem);
    labelUsersProblem->setContentsMargins(40, 8, 40, 8);
    labelUsersProblem->setAutoFillBackground(true);
    QPalette problemPalette = labelUsersProblem->palette();
    problemPalette.setColor(QPalette::Window, ZVStyleManager::getZorvalin_DeviceBackgroundColor());
    problemPalette.setColor(QPalette::WindowText,
                            ZVStyleManager::getZorvalinList_DisconnectedColor());  // readable on white
    labelUsersProblem->setPalette(problemPalette);
    // Hidden until showUsersProblem finds a problem to report.
    labelUsersProblem->hide();
    outer->addWidget(labelUsersProblem);

    // The back bar over a sub-screen.
    backButtonContainerView = new ZVView(this);
    backButtonContainerView->setBackgroundColor(ZVStyleManager::getZorvalinList_BackButtonBackgroundColor());
    backButtonContainerView->setFixedHeight(40);
    auto *backRow = new QHBoxLayout(backButtonContainerView);
    backRow->setContentsMargins(12, 0, 12, 0);
    backButtonView = new ZVView(backButtonContainerView);
    backButtonView->setCursor(Qt::PointingHandCursor);
    auto *backLayout = new QHBoxLayout(backButtonView);
    backLayout->setContentsMargins(8, 4, 12, 4);
    auto *backLabel = new QLabel(QStringLiteral("\u2039  ") + tr("Back"), backButtonView);
    QPalette backPalette = backLabel->palette();
    backPalette.setColor(QPalette::WindowText, Qt::white);
    backLabel->setPalette(backPalette);
    QFont backFont = backLabel->font();
    backFont.setBold(true);
    backLabel->setFont(backFont);
    backLayout->addWidget(backLabel);
    backRow->addWidget(backButtonView);
    backRow->addStretch(1);
    // Back always returns to the list, whichever sub-screen is open.
    backButtonView->onClick([this](ZVView *) { onBackClick(); }, this);
    outer->addWidget(backButtonContainerView);

    // The table with its two buttons.
    tableViewContainer = new ZVView(this);
    tableViewContainer->setBackgroundColor(ZVStyleManager::getZorvalin_DeviceBackgroundColor());
    auto *listLayout = new QVBoxLayout(tableViewContainer);
    listLayout->setContentsMargins(40, 36, 40, 28);
    listLayout->setSpacing(12);
    listLayout->addWidget(makeTitle(tr("Devices"), tableViewContainer));
    tableViewDevices = new QTableView(tableViewContainer);
    tableViewDevices->setModel(model_);
    cellDelegate = new ZVZorvalinCell(tableViewDevices);
    tableViewDevices->setItemDelegate(cellDelegate);
    // Rows are never selected; a click reaches the clicked signal below.
    tableViewDevices->setSelectionMode(QAbstractItemView::NoSelection);
    tableViewDevices->setFocusPolicy(Qt::NoFocus);
    tableViewDevices->setShowGrid(false);
    tableViewDevices->setAlternatingRowColors(true);
    // Mouse tracking lets the view receive move events without a button held.
    tableViewDevices->setMouseTracking(true);
    tableViewDevices->setCursor(Qt::PointingHandCursor);
    tableViewDevices->verticalHeader()->hide();
    tableViewDevices->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tableViewDevices->verticalHeader()->setDefaultSectionSize(50);
    QHeaderView *header = tableViewDevices->horizontalHeader();
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Every column fits its content, and the user column takes the remaining width.
    header->setSectionResizeMode(ZVZorvalinListModel::ColumnUser, QHeaderView::Stretch);
    header->setMinimumSectionSize(40);
    // The connection state shows under the serial, the sync mark before the session count.
    tableViewDevices->setColumnHidden(ZVZorvalinListModel::ColumnConnection, true);
    tableViewDevices->setColumnHidden(ZVZorvalinListModel::ColumnSync, true);
    tableViewDevices->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableViewDevices->setWordWrap(false);
    tableViewDevices->setTextElideMode(Qt::ElideRight);
    listLayout->addWidget(tableViewDevices, 1);
    auto *buttons = new QHBoxLayout;
    // The caption and what a click does are both set in toggleSyncButton.
    buttonCancelSync = new QPushButton(tr("SYNC"), tableViewContainer);
    buttonCancelSync->setMinimumWidth(110);
    buttonAssign = new QPushButton(tr("Assign"), tableViewContainer);
    buttonAssign->setMinimumWidth(110);
    buttonAssign->setToolTip(tr("Give each connected module its default user"));
    buttons->addWidget(buttonCancelSync);
    buttons->addWidget(buttonAssign);
    buttons->addStretch(1);
    listLayout->addLayout(buttons);
    outer->addWidget(tableViewContainer, 1);

    // The container of the sub-screens.
    viewDetailContainer = new ZVView(this);
    detailStack_ = new QStackedLayout(viewDetailContainer);
    detailStack_->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(viewDetailContainer, 1);

    connect(buttonCancelSync, &QPushButton::clicked, this, &ZVZorvalinListViewController::onCancelSync);
    connect(buttonAssign, &QPushButton::clicked, this, &ZVZorvalinListViewController::onAssignClick);
    connect(cellDelegate, &ZVZorvalinCell::identifyClicked, this, &ZVZorvalinListViewController::onPingClick);
    // Clicks on the Identify column are left to the delegate's button, which emits
    // identifyClicked; a click on any other cell opens that row.
    connect(tableViewDevices, &QTableView::clicked, this, [this](const QModelIndex &index) {
        if (index.column() != ZVZorvalinListModel::ColumnIdentify)
            onRowClick(index.row());
    });

    // The tab starts on the table with sub-screens hidden. With no devices yet, toggleSyncButton
    // disables the Sync button.
    viewDetailContainer->hide();
    backButtonContainerView->hide();
    toggleSyncButton();
}

// Detaches the command relay before the object goes away.
ZVZorvalinListViewController::~ZVZorvalinListViewController() { unsubscribeToNotifications(); }

void ZVZorvalinListViewController::setDeviceMgr(std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr) {
    // The relay is detached from the old manager before the pointer changes, then attached to the
    // new one.
    unsubscribeToNotifications();
    deviceMgr_ = std::move(deviceMgr);
    flows_->setDeviceMgr(deviceMgr_);
    if (assignDeviceUserCtrl_)
        assignDeviceUserCtrl_->setDeviceMgr(deviceMgr_);
    subscribeToNotifications();
}

void ZVZorvalinListViewController::setCredentialMgr(std::weak_ptr<ZVCredentialManagerProtocol> credentialMgr) {
    credentialMgr_ = std::move(credentialMgr);
    if (noZorvalinsCtrl_)
        noZorvalinsCtrl_->setCredentialMgr(credentialMgr_);
}

void ZVZorvalinListViewController::subscribeToNotifications() {
    // Repeated calls register observers only once.
    if (subscribed_)
        return;
    subscribed_ = true;
    ZVNotificationCenter &center = ZVNotificationCenter::defaultCenter();
    const auto observe = [this, &center](const char *name, std::function<void(const ZVNotification &)> handler) {
        center.addObserver(QString::fromLatin1(name), this, std::move(handler));
    };
    observe(kOnDeviceListChanged, [this](const ZVNotification &) { onDeviceInfoListChanged(); });
    observe(kOnSignOut, [this](const ZVNotification &) { onSignOut(); });
    observe(kOnSignIn, [this](const ZVNotification &) { onSignIn(); });
    observe(kOnDeviceSyncStart, [this](const ZVNotification &) { onDeviceSyncStartOrDone(); });
    observe(kOnDeviceSyncDone, [this](const ZVNotification &) { onDeviceSyncStartOrDone(); });
    observe(kOnDeviceSessionFetchStatusChanged,
            [this](const ZVNotification &n) { onDeviceSessionFetchStatusChanged(n); });
    observe(kOnSessionSyncStatusChanged, [this](const ZVNotification &n) { onSessionSyncStatusChanged(n); });
    observe(kOnSessionListChangedForDevice, [this](const ZVNotification &n) { onSessionListChangedForDevice(n); });
    observe(kOnReachabilityChanged, [this](const ZVNotification &) { reachabilityChanged(); });
    observe(kOnAccountUsersChanged, [this](const ZVNotification &) { showUsersProblem(); });
    // A new relay is made on each subscription. Its callbacks pass only the serial or location
    // onward.
    commandResults_ = std::make_shared<ZVCommandResultsRelay>(this);
    commandResults_->batteryLevel = [this](const ZVDeviceInfo &device, int32_t level) {
        onGetBatteryLevelCompleted(device.serial(), level);
    };
    // The reported user is not used; the row is rebuilt from the record.
    commandResults_->defaultUser = [this](const ZVDeviceInfo &device, bool, uint64_t) {
        onGetDefaultUser(device.serial());
    };
    commandResults_->recoverInProgress = [this](int32_t locationId, float percentage) {
        onRecoverDeviceInProgress(locationId, percentage);
    };
    ZVCommandResultsRelay::subscribe(deviceMgr_, commandResults_);
}

void ZVZorvalinListViewController::unsubscribeToNotifications() {
    if (!subscribed_)
        return;
    subscribed_ = false;
    ZVCommandResultsRelay::unsubscribe(this, deviceMgr_, commandResults_);
}

void ZVZorvalinListViewController::initializeView() { updateDeviceList(); }

bool ZVZorvalinListViewController::isUserSignedIn() const {
    // A missing or expired credential manager counts as signed out.
    const auto creds = credentialMgr_.lock();
    return creds && creds->isUserSignedIn();
}

void ZVZorvalinListViewController::updateDeviceList() {
    const auto mgr = deviceMgr_.lock();
    // With no manager, the list is empty.
    devices_ = mgr ? mgr->getDevices() : std::vector<DeviceRecord>{};
    // The table is rebuilt before any screen is chosen, so the list is current whichever screen
    // ends up visible.
    reloadTable();
    showUsersProblem();
    if (!isUserSignedIn()) {
        showNoZorvalin();
        return;
    }
    if (isCurrentlyShowingDetail()) {
        const DeviceRecord record = findDeviceBySerial(detail_.shownSerial ? detail_.shownSerial() : QString());
        // An open detail is refreshed with its module's record, which is null if the module has
        // left the list. While the detail waits for its module to reconnect, it is refreshed only
        // once that module is listed and connected again.
        const bool waiting = detail_.haveToWaitToReconnect && detail_.haveToWaitToReconnect();
        if (!waiting || (record && record->isConnected()))
            showDetail(record);
        return;
    }
    if (isCurrentlyShowingAssign()) {
        assignDeviceUserCtrl()->initializeView();
        return;
    }
    // A single module opens straight into its detail, except while it is recovering, since a
    // recovering module does not open (see onRowClick).
    if (devices_.size() == 1) {
        if (mgr && mgr->isDeviceRecovering(devices_.front()))
            showList();
        else
            showDetail(devices_.front());
        return;
    }
    showList();
}

// Builds the row for one record. Activity is filled only while a flow runs. The held, storing and
// synching flags come from the listed record with the same serial.
ZVZorvalinRow ZVZorvalinListViewController::rowFor(const ZVDeviceInfo &record) const {
    ZVZorvalinRow row;
    row.serial = record.serial();
    if (flows_->isRunning(row.serial))
        row.activity = ZVZorvalinCell::activityText(flows_->action(row.serial));
    const DeviceRecord self = findDeviceBySerial(record.serial());
    row.held = flows_->actionsHeld(self);
    row.connected = record.isConnected();
    row.inRecovery = record.isInRecovery();
    row.batteryLevel = record.batteryLevel();
    row.locationId = record.locationId();
    row.defaultUserId = record.defaultUserId();
    row.sessionCount = int(record.sessions().size());
    // Null session entries count toward the total but never as synced: four entries, one of them
    // null, three synced, shows "3/4".
    row.syncedCount = int(std::count_if(record.sessions().begin(), record.sessions().end(), [](const auto &session) {
        return session && session->syncStatus() == ZVSessionSyncStatusSynced;
    }));
    const auto mgr = deviceMgr_.lock();
    const bool storing = mgr && self && mgr->isStoringSessionsForDevice(self);
    const bool synching = mgr && self && mgr->isDeviceSynching(self);
    // For example, 4 of 4 synced with nothing storing or syncing gives Complete.
    row.syncState = ZVZorvalinCell::syncState(row.syncedCount, row.sessionCount, storing, synching);
    return row;
}

void ZVZorvalinListViewController::reloadTable() {
    names_->forgetFailures();
    std::vector<ZVZorvalinRow> rows;
    rows.reserve(devices_.size());
    for (const DeviceRecord &record : devices_)
        if (record)
            rows.push_back(rowFor(*record));
    model_->setRows(std::move(rows));
}

void ZVZorvalinListViewController::reloadRow(const QString &serial) {
    // Serials missing from devices_ are ignored, and updateRow also ignores serials the model does
    // not list.
    if (const DeviceRecord record = findDeviceBySerial(serial))
        model_->updateRow(rowFor(*record));
}

ZVZorvalinListViewController::DeviceRecord
ZVZorvalinListViewController::findDeviceBySerial(const QString &serial) const {
    // The first record with that serial wins.
    for (const DeviceRecord &record : devices_)
        if (record && record->serial() == serial)
            return record;
    return nullptr;
}

void ZVZorvalinListViewController::toggleSyncButton() {
    const auto mgr = deviceMgr_.lock();
    // With no modules, the button is disabled and reset to Sync mode.
    if (devices_.empty()) {
        buttonCancelSync->setEnabled(false);
        buttonCancelSync->setText(tr("SYNC"));
        syncButtonTag_ = 0;
        return;
    }
    buttonCancelSync->setEnabled(true);
    // Busy means the manager is syncing or storing for any module; tag 1 means the next click
    // cancels. With no manager, the button shows Sync.
    const bool busy = mgr && (mgr->isSynching() || mgr->isStoringSessions());
    buttonCancelSync->setText(busy ? tr("CANCEL") : tr("SYNC"));
    syncButtonTag_ = busy ? 1 : 0;
}

void ZVZorvalinListViewController::onCancelSync() {
    if (const auto mgr = deviceMgr_.lock()) {
        // The tag set by the last toggleSyncButton decides what happens, not the caption.
        if (syncButtonTag_ == 1)
            mgr->cancelAll();
        else
            syncAllModules(*mgr);
    }
    toggleSyncButton();
}

// Every module, but one being updated, restored or erased: it takes no other command meanwhile.
void ZVZorvalinListViewController::syncAllModules(ZVDeviceManagerProtocol &mgr) {
    // When nothing is held, one call syncs everything. Otherwise each module is synced on its own,
    // skipping held ones: three modules with one being erased give two sync calls.
    const bool anyHeld = std::any_of(devices_.begin(), devices_.end(),
                                     [this](const DeviceRecord &record) { return flows_->actionsHeld(record); });
    if (!anyHeld) {
        mgr.syncAllDevices();
        return;
    }
    for (const auto &record : devices_)
        if (record && !flows_->actionsHeld(record))
            mgr.sync(record);
}

void ZVZorvalinListViewController::onAssignClick() { showAssign(); }

void ZVZorvalinListViewController::onPingClick(const QString &serial) {
    const auto mgr = deviceMgr_.lock();
    // The module must still be listed.
    const DeviceRecord record = findDeviceBySerial(serial);
    // A module being updated, restored or erased takes no other command.
    if (mgr && record && !flows_->actionsHeld(record))
        (void)mgr->identifyDevice(record);  // a module gone meanwhile: nothing to show
}

void ZVZorvalinListViewController::onBackClick() { showList(); }

void ZVZorvalinListViewController::onRowClick(int row) {
    // Guards against a row index from a view that has not yet caught up with a reset.
    if (row < 0 || row >= int(model_->rows().size()))
        return;
    // The serial is taken from the model's row, because the model is sorted by serial and devices_
    // is not.
    const DeviceRecord record = findDeviceBySerial(model_->rows()[size_t(row)].serial);
    // A module in recovery does not open.
    if (record && !record->isInRecovery())
        showDetail(record);
}

// --- Sub-screens --------------------------------------------------------------------------

ZVNoZorvalinViewController *ZVZorvalinListViewController::noZorvalinsCtrl() {
    // Created on first use, parented to the container, and kept hidden until it is put in the
    // stack.
    if (!noZorvalinsCtrl_) {
        noZorvalinsCtrl_ = new ZVNoZorvalinViewController(viewDetailContainer);
        noZorvalinsCtrl_->setCredentialMgr(credentialMgr_);
        noZorvalinsCtrl_->hide();
    }
    return noZorvalinsCtrl_;
}

ZVAssignUserToDeviceViewController *ZVZorvalinListViewController::assignDeviceUserCtrl() {
    if (!assignDeviceUserCtrl_) {
        assignDeviceUserCtrl_ = new ZVAssignUserToDeviceViewController(lookup_, viewDetailContainer);
        // Gets the service and manager current at creation time; later setDeviceMgr calls forward
        // the manager.
        assignDeviceUserCtrl_->setService(service_);
        assignDeviceUserCtrl_->setDeviceMgr(deviceMgr_);
        // Goes through logout(), so the once-only sign-out guard applies here too.
        assignDeviceUserCtrl_->setLogoutHandler([this] { logout(); });
        assignDeviceUserCtrl_->hide();
    }
    return assignDeviceUserCtrl_;
}

ZVZorvalinListViewController::DetailFactory ZVZorvalinListViewController::zorvalinsDetailFactory() {
    return [](const std::weak_ptr<ZVDeviceManagerProtocol> &deviceMgr, const std::weak_ptr<ZVServiceProtocol> &service,
              const std::weak_ptr<ZVCredentialManagerProtocol> &credentialMgr) {
        auto *detail = new ZVZorvalinsViewController;
        detail->setDeviceMgr(deviceMgr);
        detail->setService(service);
        detail->setCredentialMgr(credentialMgr);
        DetailScreen screen;
        screen.view = detail;
        // The detail re-subscribes after each record change so its notifications follow the new
        // module.
        screen.setDeviceInfo = [detail](const DeviceRecord &record) {
            detail->setDeviceInfo(record);
            detail->unsubscribeToNotifications();
            detail->subscribeToNotifications();
        };
        // An empty serial when the detail has no record.
        screen.shownSerial = [detail] { return detail->deviceInfo() ? detail->deviceInfo()->serial() : QString(); };
        screen.haveToWaitToReconnect = [detail] { return detail->haveToWaitToReconnect(); };
        screen.scrollToTop = [detail] { detail->scrollToTop(); };
        return screen;
    };
}

ZVBaseViewController *ZVZorvalinListViewController::detailCtrl() {
    // detailMade_ is set before the factory is called, so a factory that yields no view is never
    // asked again. From then on detailCtrl returns null and showDetail falls back to the list.
    if (!detailMade_ && detailFactory_) {
        detailMade_ = true;
        detail_ = detailFactory_(deviceMgr_, service_, credentialMgr_);
        // Only this detail type gets the lookup and the shared flows; flows started there reach
        // the rows through flowChanged.
        if (auto *zorvalins = qobject_cast<ZVZorvalinsViewController *>(detail_.view)) {
            zorvalins->setDataLookup(lookup_);
            zorvalins->setActionFlows(flows_);
        }
        if (detail_.view) {
            detail_.view->setParent(viewDetailContainer);
            detail_.view->hide();
        }
    }
    return detail_.view;
}

void ZVZorvalinListViewController::putInContainer(QWidget *screen) {
    // A screen is added once; later shows reuse its slot.
    if (detailStack_->indexOf(screen) < 0)
        detailStack_->addWidget(screen);
    detailStack_->setCurrentWidget(screen);
    screen->show();
}

void ZVZorvalinListViewController::takeFromContainer(QWidget *screen) {
    // A null screen, or one not in the stack, is left alone.
    if (!screen || detailStack_->indexOf(screen) < 0)
        return;
    // Focus is moved before the screen is hidden, so it lands on the tab.
    keepFocusFrom(screen);
    detailStack_->removeWidget(screen);
    screen->hide();
}

bool ZVZorvalinListViewController::containerShows(const QWidget *screen) const {
    // Counts only while the container is visible and the screen sits in its stack.
    return screen && !viewDetailContainer->isHidden() && detailStack_->indexOf(const_cast<QWidget *>(screen)) >= 0;
}

bool ZVZorvalinListViewController::isCurrentlyShowingDetail() const { return containerShows(detail_.view); }
bool ZVZorvalinListViewController::isCurrentlyShowingAssign() const { return containerShows(assignDeviceUserCtrl_); }
bool ZVZorvalinListViewController::isCurrentlyShowingNoZorvalin() const { return containerShows(noZorvalinsCtrl_); }
bool ZVZorvalinListViewController::isCurrentlyShowingList() const { return !tableViewContainer->isHidden(); }

void ZVZorvalinListViewController::keepFocusFrom(QWidget *leaving) {
    // A widget that loses the keyboard by being hidden hands it on along the window, into the
    // menu with its focus frame: the tab keeps it instead.
    QWidget *focus = window()->focusWidget();
    // Only focus inside the leaving widget is moved; focus elsewhere stays where it is.
    if (focus && (focus == leaving || leaving->isAncestorOf(focus)))
        setFocus(Qt::OtherFocusReason);
}

void ZVZorvalinListViewController::hideList() {
    keepFocusFrom(tableViewContainer);
    tableViewContainer->hide();
}

void ZVZorvalinListViewController::showList() {
    // Sub-screens are hidden first, then the table is rebuilt from the devices_ already held (not
    // fetched again) and the button is refreshed.
    hideDetail();
    hideNoZorvalin();
    hideAssign();
    tableViewContainer->show();
    reloadTable();
    toggleSyncButton();
}

void ZVZorvalinListViewController::hideDetail() {
    // uninitializeView runs only when the detail was actually in the stack.
    if (detail_.view && detailStack_->indexOf(detail_.view) >= 0) {
        detail_.view->uninitializeView();
        takeFromContainer(detail_.view);
    }
    keepFocusFrom(viewDetailContainer);
    keepFocusFrom(backButtonContainerView);
    viewDetailContainer->hide();
    // The back bar is hidden only here; showAssign and showDetail show it again.
    backButtonContainerView->hide();
}

void ZVZorvalinListViewController::showDetail(const DeviceRecord &record) {
    ZVBaseViewController *detail = detailCtrl();
    // With no detail screen available, the list is shown instead.
    if (!detail) {
        showList();
        return;
    }
    hideList();
    hideNoZorvalin();
    hideAssign();
    // The record is set before initializeView, so the screen starts on the right module. It may be
    // null when called from updateDeviceList.
    if (detail_.setDeviceInfo)
        detail_.setDeviceInfo(record);
    putInContainer(detail);
    detail->initializeView();
    if (detail_.scrollToTop)
        detail_.scrollToTop();
    viewDetailContainer->show();
    backButtonContainerView->show();
}

void ZVZorvalinListViewController::hideAssign() {
    // Unsubscribes only when the screen was in the stack; each showAssign subscribes it again.
    if (assignDeviceUserCtrl_ && detailStack_->indexOf(assignDeviceUserCtrl_) >= 0) {
        assignDeviceUserCtrl_->unsubscribeToNotifications();
        takeFromContainer(assignDeviceUserCtrl_);
    }
    keepFocusFrom(viewDetailContainer);
    viewDetailContainer->hide();
}

void ZVZorvalinListViewController::showAssign() {
    hideList();
    hideNoZorvalin();
    hideDetail();
    ZVAssignUserToDeviceViewController *assign = assignDeviceUserCtrl();
    assign->subscribeToNotifications();
    putInContainer(assign);
    assign->initializeView();
    backButtonContainerView->show();
    viewDetailContainer->show();
}

void ZVZorvalinListViewController::hideNoZorvalin() {
    // Passing null before the placeholder exists does nothing.
    takeFromContainer(noZorvalinsCtrl_);
    keepFocusFrom(viewDetailContainer);
    viewDetailContainer->hide();
}

// The placeholder is shown without the back bar, so there is nothing to go back to.
void ZVZorvalinListViewController::showNoZorvalin() {
    hideList();
    hideDetail();
    hideAssign();
    ZVNoZorvalinViewController *placeholder = noZorvalinsCtrl();
    putInContainer(placeholder);
    placeholder->initializeView();
    viewDetailContainer->show();
}

// --- What the engine reports ----------------------------------------------------------------

void ZVZorvalinListViewController::onDeviceInfoListChanged() {
    // List changes are ignored while signed out.
    if (isUserSignedIn())
        updateDeviceList();
}

void ZVZorvalinListViewController::onSignOut() {
    // The list and the names are cleared, and the tab shows an empty list with Sync disabled.
    devices_.clear();
    names_->clear();
    reloadTable();
    showList();
    showUsersProblem();
}

void ZVZorvalinListViewController::showUsersProblem() {
    const auto mgr = deviceMgr_.lock();
    // A problem is shown only while signed in with a manager; an empty text hides and clears the
    // label.
    const QString problem = mgr && isUserSignedIn() ? mgr->accountUsersProblem() : QString();
    if (problem.isEmpty()) {
        labelUsersProblem->hide();
        labelUsersProblem->clear();
        return;
    }
    labelUsersProblem->setText(
        tr("The athletes of your account could not be loaded (%1). Nothing is uploaded until they are; "
           "ZvServices keeps trying.")
            .arg(ZVScreenText(problem)));
    labelUsersProblem->show();
}

// Signing in again re-arms the once-only sign-out in logout().
void ZVZorvalinListViewController::onSignIn() { signOutRequested_ = false; }

void ZVZorvalinListViewController::onDeviceSyncStartOrDone() {
    toggleSyncButton();
    // Each row compares itself with its record: only the module that started or ended repaints.
    for (const DeviceRecord &record : devices_)
        if (record)
            model_->updateRow(rowFor(*record));
}

void ZVZorvalinListViewController::onDeviceSessionFetchStatusChanged(const ZVNotification &notification) {
    const auto record = notification.objectAs<ZVDeviceInfo>();
    // Modules not in the list are ignored.
    if (!record || !findDeviceBySerial(record->serial()))
        return;
    toggleSyncButton();
    reloadRow(record->serial());
}

void ZVZorvalinListViewController::onSessionSyncStatusChanged(const ZVNotification &notification) {
    const auto session = notification.objectAs<ZVSession>();
    if (!session)
        return;
    // A failed sync the cloud refused as unauthorized signs the user out instead of repainting.
    if (session->syncStatus() == ZVSessionSyncStatusSyncFailed && ZVIsUnauthorizedError(*session)) {
        logout();
        return;
    }
    const QString serial = session->deviceSerial();
    if (session->syncStatus() == ZVSessionSyncStatusStoring) {
        // Copy progress: repainted a few times a second at most.
        progressPacer_->request(serial, [this, serial] { reloadRow(serial); });
        return;
    }
    reloadRow(serial);
}

void ZVZorvalinListViewController::onSessionListChangedForDevice(const ZVNotification &notification) {
    const auto record = notification.objectAs<ZVDeviceInfo>();
    if (!record)
        return;
    const DeviceRecord listed = findDeviceBySerial(record->serial());
    if (!listed)
        return;
    reloadRow(listed->serial());
    // A detail showing this module is shown again with the listed record, so it picks up the new
    // sessions.
    if (isCurrentlyShowingDetail() && detail_.shownSerial && detail_.shownSerial() == listed->serial())
        showDetail(listed);
}

void ZVZorvalinListViewController::reachabilityChanged() {
    // Only regaining reach repaints; losing it repaints nothing.
    if (ZVReachability::shared()->isReachable())
        reloadTable();
}

void ZVZorvalinListViewController::onGetBatteryLevelCompleted(const QString &serial, int32_t level) {
    if (const DeviceRecord record = findDeviceBySerial(serial)) {
        // The level is written into the engine's record first, then the row is rebuilt from that
        // record.
        record->setBatteryLevel(level);
        reloadRow(serial);
    }
}

void ZVZorvalinListViewController::onGetDefaultUser(const QString &serial) { reloadRow(serial); }

void ZVZorvalinListViewController::onRecoverDeviceInProgress(int32_t locationId, float percentage) {
    // Matched by location id, since a module in its boot loader is found that way; an id not in
    // the list is ignored.
    model_->setRecoveryProgress(locationId, percentage);
}

void ZVZorvalinListViewController::logout() {
    // Many sessions may be refused in a row: the user is signed out once.
    if (signOutRequested_ || !isUserSignedIn())
        return;
    signOutRequested_ = true;
    ZVLOG("The cloud refused the account: signing out");
    // Runs the application delegate's sign-out unless a different handler was set.
    if (logoutHandler_)
        logoutHandler_();
}

}  // namespace zvservices
