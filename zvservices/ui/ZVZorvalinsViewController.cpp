/*
 * Drives the detail screen of one module: a panel with its revisions, serial, battery, connection
 * and default user, a table of its sessions with a synced count, and buttons for sync, firmware
 * update, Restore, Erase and Identify. setDeviceInfo hands it a record and initializeView fills
 * everything from it; engine notifications and command results then update it, each first filtered
 * through isShown so that news of other modules is dropped. The long actions are started here but
 * run in the ZVDeviceActionFlows given by setActionFlows, whose flowChanged signal redraws the
 * panel, the buttons and the overlay box. Without flows the action buttons never enable and the
 * long actions do nothing. The command-results relay is subscribed with the device manager held at
 * that moment, so setDeviceMgr has to come before subscribeToNotifications.
 */
#include "zvservices/ui/ZVZorvalinsViewController.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/engine/ZVDeviceSyncher.h"
#include "zvservices/engine/ZVReachability.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/ui/MessageBoxViewController.h"
#include "zvservices/ui/ZVBusyIndicator.h"
#include "zvservices/ui/ZVCommandResultsRelay.h"
#include "zvservices/ui/ZVDeviceActionFlows.h"
#include "zvservices/ui/ZVFolderRevealer.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVView.h"

#include "zvapiusb/firmware/ZorvalinHIDDevice.h"

#include "zvconfig.h"

#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>

namespace zvservices {

namespace {

using State = ZVDeviceActionFlow::State;
using Action = ZVDeviceActionFlow::Action;

// Gives an empty string for no user, otherwise first and last name joined by one space; {"Ann",
// "Lee"} gives "Ann Lee".
QString userDisplayName(const std::optional<ZVUser> &user) {
    if (!user)
        return {};
    return QStringLiteral("%1 %2").arg(user->firstName, user->lastName);
}

// The serial of the module whose device syncher posted the notification.
QString syncherSerial(const ZVNotification &notification) {
    // Empty when the posted object is not a ZVDeviceSyncher; callers treat an empty serial as not
    // about the shown module.
    const auto syncher = notification.objectAs<ZVDeviceSyncher>();
    return syncher ? syncher->getDeviceSerial() : QString();
}

// Runs fn, logging an exception it lets out with the context instead of passing it on.
template <class Fn>
void guarded(const char *context, Fn &&fn) {
    // Only exceptions derived from std::exception are caught; anything else still propagates to
    // the caller.
    try {
        fn();
    } catch (const std::exception &e) {
        ZVBaseViewController::logException(e, QString::fromLatin1(context));
    }
}

}  // namespace

// The session model and the progress pacer are children of this screen, so both are destroyed with
// it.
ZVZorvalinsViewController::ZVZorvalinsViewController(QWidget *parent) : ZVBaseViewController(parent) {
    sessionModel_ = new ZVSessionTableModel(this);
    progressPacer_ = new ZVProgressPacer(this);
    ui_.setupUi(this, sessionModel_);
    // The session table's columns follow its width.
    ui_.tableViewSessions->viewport()->installEventFilter(this);
    // Lays the columns out once now, before any resize event has arrived.
    ui_.layoutSessionColumns();

    connect(ui_.buttonSync, &QPushButton::clicked, this, &ZVZorvalinsViewController::onSyncClick);
    connect(ui_.buttonUpdate, &QPushButton::clicked, this, &ZVZorvalinsViewController::onUpdateClick);
    connect(ui_.buttonRestore, &QPushButton::clicked, this, &ZVZorvalinsViewController::onRestoreClick);
    connect(ui_.buttonErase, &QPushButton::clicked, this, &ZVZorvalinsViewController::onEraseClick);
    connect(ui_.buttonIdentify, &QPushButton::clicked, this, &ZVZorvalinsViewController::onIdentifyClick);
    connect(ui_.tableViewSessions, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { showSessionMenu(pos); });

    // Guarded pointer: a name request or a late answer that arrives after the screen is gone does
    // nothing.
    QPointer<ZVZorvalinsViewController> self(this);
    // The model asks for each user id it cannot name; the answer, or nullopt when nobody is found,
    // goes back through setUserName, and the failure flag is ignored here.
    sessionModel_->setUserNameRequest([self](uint64_t userId) {
        if (!self)
            return;
        self->lookUpUserName(userId, [self, userId](const std::optional<QString> &name, bool) {
            if (self)
                self->sessionModel_->setUserName(userId, name);
        });
    });

    // Starts as an empty panel: "N/A" fields, battery -1 (shown as "N/A") and all actions disabled
    // until a record and free flows allow them.
    setValueFields(tr("N/A"));
    setBatteryLevel(-1);
    disable();
}

// Drops the command-results relay subscription, if there is one.
ZVZorvalinsViewController::~ZVZorvalinsViewController() { unsubscribeToNotifications(); }

// The filter never consumes the event: every event still reaches the base class after the columns
// are laid out again.
bool ZVZorvalinsViewController::eventFilter(QObject *watched, QEvent *event) {
    if (watched == ui_.tableViewSessions->viewport() && event->type() == QEvent::Resize)
        ui_.layoutSessionColumns();
    return ZVBaseViewController::eventFilter(watched, event);
}

// The firmware updater is given the manager as it is at this moment, or null when it is already
// gone.
void ZVZorvalinsViewController::setDeviceMgr(std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr) {
    deviceMgr_ = std::move(deviceMgr);
    fwUpdater_.setDeviceMgr(deviceMgr_.lock());
}

// Disconnects the previous flows first, so only one source ever drives onFlowChanged; null is
// allowed and leaves the actions disabled.
void ZVZorvalinsViewController::setActionFlows(ZVDeviceActionFlows *flows) {
    if (flows_)
        disconnect(flows_, nullptr, this, nullptr);
    flows_ = flows;
    if (flows_)
        connect(flows_, &ZVDeviceActionFlows::flowChanged, this, &ZVZorvalinsViewController::onFlowChanged);
}

// Compares serials: a fresh record of the same module keeps the loaded user and the box, while
// another module or none resets the user field and hides the box. The screen is not redrawn here;
// initializeView does that.
void ZVZorvalinsViewController::setDeviceInfo(DeviceRecord deviceInfo) {
    const QString before = deviceInfo_ ? deviceInfo_->serial() : QString();
    deviceInfo_ = std::move(deviceInfo);
    if (!deviceInfo_ || deviceInfo_->serial() != before) {
        userLoaded_ = false;
        ui_.textFieldDefaultUser->setText(tr("N/A"));
        // A question or an outcome of the other module does not stand over this one.
        hideMessage();
    }
}

// Replaces the updater wholesale, so the manager is handed to the new one again; this works in
// either order relative to setDeviceMgr.
void ZVZorvalinsViewController::setFirmwareFolder(const QString &folder) {
    fwUpdater_ = ZVFirmwareUpdater<ZVDeviceManagerProtocol>(folder);
    fwUpdater_.setDeviceMgr(deviceMgr_.lock());
}

// Falls back to the shared look-up when no own look-up was given.
ZVDataLookup &ZVZorvalinsViewController::dataLookup() const {
    return dataLookup_ ? *dataLookup_ : ZVDataLookup::sharedInstance();
}

// The filter that every engine reaction uses; false whenever no record is shown.
bool ZVZorvalinsViewController::isShown(const QString &serial) const {
    return deviceInfo_ && deviceInfo_->serial() == serial;
}

// --- Showing and taking down -------------------------------------------------------------------

void ZVZorvalinsViewController::subscribeToNotifications() {
    // commandResults_ marks that the observers are in place, so a second call adds nothing.
    if (commandResults_)
        return;
    auto &center = ZVNotificationCenter::defaultCenter();
    // Each observer runs its handler inside guarded, with the notification name as the log
    // context.
    const auto observe = [&](const char *name, void (ZVZorvalinsViewController::*handler)(const ZVNotification &)) {
        center.addObserver(QString::fromLatin1(name), this, [this, name, handler](const ZVNotification &n) {
            guarded(name, [&] { (this->*handler)(n); });
        });
    };
    observe(kOnDeviceSessionFetchStatusChanged, &ZVZorvalinsViewController::onDeviceSessionFetchStatusChanged);
    observe(kOnSessionSyncStatusChanged, &ZVZorvalinsViewController::onSessionSyncStatusChanged);
    observe(kOnDeviceSyncStart, &ZVZorvalinsViewController::onDeviceSyncStart);
    observe(kOnDeviceSyncDone, &ZVZorvalinsViewController::onDeviceSyncDone);
    center.addObserver(QString::fromLatin1(kOnReachabilityChanged), this, [this](const ZVNotification &) {
        guarded(kOnReachabilityChanged, [&] { reachabilityChanged(); });
    });
    // The account's users loaded after failing: names that could not be found may be found now.
    center.addObserver(QString::fromLatin1(kOnAccountUsersChanged), this, [this](const ZVNotification &) {
        guarded(kOnAccountUsersChanged, [&] {
            // Only when the manager reports no account-users problem (its problem text is empty).
            if (const auto mgr = deviceMgr(); mgr && mgr->accountUsersProblem().isEmpty())
                askAgainForUnknownNames();
        });
    });

    commandResults_ = std::make_shared<ZVCommandResultsRelay>(this);
    // Battery answers for other modules are dropped; for the shown one, setBatteryLevel also
    // writes the level into the record.
    commandResults_->batteryLevel = [this](const ZVDeviceInfo &device, int32_t level) {
        if (isShown(device.serial()))
            setBatteryLevel(level);
    };
    commandResults_->assignedDefaultUser = [this](const ZVDeviceInfo &device, bool success, uint64_t userId) {
        guarded("onAssignDefaultUser", [&] { onAssignDefaultUser(device.serial(), success, userId); });
    };
    // The device manager has stored the module's answer in its record by now.
    commandResults_->defaultUser = [this](const ZVDeviceInfo &device, bool success, uint64_t) {
        // Only a successful answer for the shown, connected module; loadDefaultUser still does
        // nothing while userLoaded_ is set.
        if (success && isShown(device.serial()) && deviceInfo_->isConnected())
            loadDefaultUser();
    };
    // Registers with deviceMgr_ as it stands now.
    ZVCommandResultsRelay::subscribe(deviceMgr_, commandResults_);
}

// Does nothing before the first subscription.
void ZVZorvalinsViewController::unsubscribeToNotifications() {
    if (commandResults_)
        ZVCommandResultsRelay::unsubscribe(this, deviceMgr_, commandResults_);
}

// With no record the empty-panel branch also clears the battery, connection and session count, and
// still calls showFlowState, which then finds the empty serial idle.
void ZVZorvalinsViewController::initializeView() {
    // No module: empty fields and nothing else.
    if (!deviceInfo_) {
        setValueFields(QString());
        ui_.textFieldBattery->clear();
        ui_.textFieldBattery2->clear();
        ui_.labelConnected->clear();
        sessionModel_->clear();
        ui_.labelSessionCounts->hide();
        disable();
        showFlowState();
        return;
    }

    // The panel comes first; the later steps read the record it may have updated.
    showPanel();

    // The table, the counts and the buttons, the module's flow, the firmware offer.
    reloadSessionTableView();
    setSessionsInfo();
    showFlowState();
    // Comes last: the offer is skipped while any box shows, including a flow box that
    // showFlowState just put up.
    askForFirmwareUpdate();
}

// Dereferences deviceInfo_ without checking, so callers must have a record.
void ZVZorvalinsViewController::showPanel() {
    setBatteryLevel(deviceInfo_->batteryLevel());
    ui_.textFieldFirmwareRevision->setText(deviceInfo_->firmwareRevision());
    ui_.textFieldHardwareRevision->setText(deviceInfo_->hardwareRevision());
    ui_.textFieldModelNumber->setText(deviceInfo_->modelNumber());
    ui_.textFieldSerialNumber->setText(deviceInfo_->serial());

    // The connection.
    if (deviceInfo_->isConnected()) {
        ui_.labelConnected->setText(tr("(Connected)"));
        ZVZorvalinsViewUi::setTextColor(ui_.labelConnected, ZVStyleManager::getZorvalin_ConnectedColor());
        // Goes no further than a loaded user; see loadDefaultUser.
        loadDefaultUser();
    } else {
        ui_.labelConnected->setText(tr("(Disconnected)"));
        ZVZorvalinsViewUi::setTextColor(ui_.labelConnected, ZVStyleManager::getZorvalin_DisconnectedColor());
        ui_.textFieldDefaultUser->setText(tr("N/A"));
        // A later connection may offer the update again.
        ignoreFwUpdateDic_.remove(deviceInfo_->serial());
        // So that the next connection reads the module's default user again.
        userLoaded_ = false;
    }
}

// Resets the fields and drops the relay subscription; the record itself is kept.
void ZVZorvalinsViewController::uninitializeView() {
    userLoaded_ = false;
    setValueFields(tr("N/A"));
    ui_.textFieldBattery->setText(tr("N/A"));
    ui_.clearActionToolTips();
    unsubscribeToNotifications();
}

// False without flows or without a record.
bool ZVZorvalinsViewController::haveToWaitToReconnect() const {
    return flows_ && deviceInfo_ && flows_->waitsForModule(deviceInfo_->serial());
}

// Touches these five labels only; the battery fields are set separately.
void ZVZorvalinsViewController::setValueFields(const QString &text) {
    for (QLabel *field : {ui_.textFieldFirmwareRevision, ui_.textFieldHardwareRevision, ui_.textFieldModelNumber,
                          ui_.textFieldSerialNumber, ui_.textFieldDefaultUser})
        field->setText(text);
}

void ZVZorvalinsViewController::scrollToTop() {
    // Resets the scroll bar and the view alike, so the first row is at the top whatever the view's
    // own state.
    ui_.tableViewSessions->verticalScrollBar()->setValue(0);
    ui_.tableViewSessions->scrollToTop();
}

// --- Panel and buttons -------------------------------------------------------------------------

void ZVZorvalinsViewController::setBatteryLevel(int level) {
    // The level is also stored into the record, so a later showPanel shows the same value.
    if (deviceInfo_)
        deviceInfo_->setBatteryLevel(level);
    // -1 means unknown and shows "N/A"; 57 shows "57%".
    ui_.textFieldBattery->setText(level == -1 ? tr("N/A") : QStringLiteral("%1%").arg(level));
    // level × 21 / 100 points, truncated towards zero, kept inside the gauge.
    constexpr int full = ZVZorvalinsViewUi::kBatteryBarWidth;
    // Level 50 gives half the gauge width; -1 truncates to 0, and anything above 100 is capped at
    // the full width.
    ui_.batteryLevelView->setGeometry(2, 2, std::clamp(level * full / 100, 0, full),
                                      ZVZorvalinsViewUi::kBatteryBarHeight);
    // Above 15 is the good colour; 15 and below, -1 included, is the low colour.
    ui_.batteryLevelView->setBackgroundColor(level > 15 ? ZVStyleManager::getGoodBatteryColor()
                                                        : ZVStyleManager::getLowBatteryColor());
    // Any known level below 100 is shown as charging.
    if (level == -1)
        ui_.textFieldBattery2->setText(tr("N/A"));
    else if (level == 100)
        ui_.textFieldBattery2->setText(tr("Charged"));
    else
        ui_.textFieldBattery2->setText(tr("Charging"));
}

void ZVZorvalinsViewController::setSessionsInfo() {
    // Disabling and then enabling recomputes the buttons: they end enabled only when the flows say
    // the module's actions are free.
    ui_.labelSessionCounts->hide();
    disable();
    enable();
    guarded("setSessionsInfo", [&] {
        const int total = sessionModel_->rowCount();
        if (total > 0) {
            // Synced over total: 3 of 5 sessions synced shows "3/5"; with no sessions the label
            // stays hidden.
            ui_.labelSessionCounts->setText(QStringLiteral("%1/%2").arg(sessionModel_->syncedCount()).arg(total));
            ui_.labelSessionCounts->show();
        }
    });
    toggleSyncButton();
}

// Reading is coalesced: calls made before the queued run all lead to one refresh.
void ZVZorvalinsViewController::toggleSyncButton() {
    // A moment later, so that the engine has finished reacting to what made the change.
    if (toggleQueued_)
        return;
    toggleQueued_ = true;
    QPointer<ZVZorvalinsViewController> self(this);
    ZVNotificationCenter::runOnMainThread([self] {
        if (!self)
            return;
        self->toggleQueued_ = false;
        const auto mgr = self->deviceMgr();
        // The record is read when the queued code runs, not when it was queued, so a module
        // switched meanwhile is the one shown.
        const DeviceRecord &device = self->deviceInfo_;
        // Nothing is stored from or uploaded for a module while its long action runs.
        const bool enabled = device && !self->areActionsHeld();
        // Moves focus off the button before disabling it, so the keyboard focus stays inside this
        // screen.
        if (!enabled && self->window()->focusWidget() == self->ui_.buttonSync)
            self->setFocus(Qt::OtherFocusReason);
        self->ui_.buttonSync->setEnabled(enabled);
        // Storing or syncing makes the button CANCEL (tag 1), otherwise SYNC (tag 0); the tag is
        // set even while the button is disabled.
        const bool busy = mgr && device && (mgr->isDeviceSynching(device) || mgr->isStoringSessionsForDevice(device));
        self->buttonSyncTag_ = busy ? 1 : 0;
        self->ui_.buttonSync->setText(busy ? tr("CANCEL") : tr("SYNC"));
    });
}

void ZVZorvalinsViewController::disable() { ui_.enableActions(false, this); }

// Only an idle, connected module, as the flows say; otherwise the buttons stay as they are.
void ZVZorvalinsViewController::enable() {
    // actionsFree may be given an empty record here.
    if (flows_ && flows_->actionsFree(deviceInfo_))
        ui_.enableActions(true, this);
}

// --- Session table -----------------------------------------------------------------------------

void ZVZorvalinsViewController::reloadSessionTableView() {
    // With no record the table is emptied.
    if (!deviceInfo_) {
        sessionModel_->clear();
        return;
    }
    sessionModel_->setSessions(deviceInfo_->sessions());
}

void ZVZorvalinsViewController::reloadSyncStatusForSession(const ZVSession &session) {
    guarded("reloadSyncStatusForSession", [&] { sessionModel_->refreshSession(session); });
}

// Null when the key is for another module (the screen has switched since the menu opened) or the
// session is no longer in the record; null entries are skipped in the linear scan.
std::shared_ptr<ZVSession> ZVZorvalinsViewController::findSession(const ZVSessionKey &key) const {
    if (!deviceInfo_ || key.serial != deviceInfo_->serial())
        return nullptr;
    for (const auto &session : deviceInfo_->sessions()) {
        if (session && ZVSessionKey::of(*session) == key)
            return session;
    }
    return nullptr;
}

// --- Actions -----------------------------------------------------------------------------------

void ZVZorvalinsViewController::onSyncClick() {
    const auto mgr = deviceMgr();
    // The tag comes from the last queued refresh, so a click acts on the state the button last
    // showed.
    if (mgr && deviceInfo_ && !areActionsHeld()) {
        if (buttonSyncTag_ == 1) {
            // Cancels both the storing from the module and the upload to the cloud.
            mgr->cancelStoring(deviceInfo_);
            mgr->cancelSync(deviceInfo_);
        } else {
            mgr->sync(deviceInfo_);
        }
    }
    // Refreshes the button whether or not anything was done.
    toggleSyncButton();
}

// Returns the menu, or null when the click was not on a row.
QMenu *ZVZorvalinsViewController::showSessionMenu(const QPoint &viewportPos) {
    QTableView *table = ui_.tableViewSessions;
    const QModelIndex index = table->indexAt(viewportPos);
    const ZVSessionTableModel::Row *row = index.isValid() ? sessionModel_->rowAt(index.row()) : nullptr;
    if (!row)
        return nullptr;
    // The menu acts on the session it was opened for, wherever its row is by the time of the click.
    const ZVSessionKey key = row->key;
    auto *menu = new QMenu(table);
    // The menu deletes itself once closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<ZVZorvalinsViewController> self(this);
    // Both the context object and the guarded pointer stop the action from reaching a destroyed
    // screen.
    menu->addAction(tr("Sync Now"), this, [self, key] {
        if (self)
            self->onSyncMenuClick(key);
    });
    menu->addAction(tr("Show in Folder"), this, [self, key] {
        if (self)
            self->onRevealClick(key);
    });
    // The position comes in viewport coordinates and is mapped to the screen for popup.
    menu->popup(table->viewport()->mapToGlobal(viewportPos));
    return menu;
}

void ZVZorvalinsViewController::onSyncMenuClick(const ZVSessionKey &key) {
    // The session is looked up again at the click; nothing happens if it is gone, the module
    // changed or its actions are held.
    const auto session = findSession(key);
    const auto mgr = deviceMgr();
    if (session && mgr && !areActionsHeld())
        mgr->forceSyncSession(session, deviceInfo_);
}

void ZVZorvalinsViewController::onRevealClick(const ZVSessionKey &key) {
    const auto session = findSession(key);
    if (!session)
        return;
    const auto mgr = deviceMgr();
    const auto store = mgr ? mgr->localStore() : nullptr;
    // An empty path stands for a store or a folder that cannot be had.
    const QString folder = store ? store->getDirectoryPathForSession(*session).value_or(QString()) : QString();
    // A missing or non-directory path is only logged.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        ZVLOG("(%s)-The folder of session %s cannot be shown", qPrintable(key.serial),
              qPrintable(session->description()));
        return;
    }
    ZVFolderRevealer::revealFolder(folder);
}

// --- Reactions to the engine ---------------------------------------------------------------------

void ZVZorvalinsViewController::onDeviceSessionFetchStatusChanged(const ZVNotification &notification) {
    const auto device = notification.objectAs<ZVDeviceInfo>();
    if (!device || !isShown(device->serial()))
        return;
    // Table, counts and offer, in the order initializeView uses.
    reloadSessionTableView();
    setSessionsInfo();
    askForFirmwareUpdate();
}

void ZVZorvalinsViewController::onSessionSyncStatusChanged(const ZVNotification &notification) {
    const auto session = notification.objectAs<ZVSession>();
    if (!session || !isShown(session->deviceSerial()))
        return;
    switch (session->syncStatus()) {
    case ZVSessionSyncStatusNotStored:
        // A session no longer stored changes the list itself, so the whole table and the counts
        // are redone.
        reloadSessionTableView();
        setSessionsInfo();
        break;
    case ZVSessionSyncStatusStoring: {
        // Pages being stored: only the row's figure changes, shown a few times a second (the
        // repaint reads the figure as it is then).
        const ZVSessionKey key = ZVSessionKey::of(*session);
        // Requests are keyed per session as serial "/" start ticks; a serial "A1" with no start
        // ticks gives "A1/0", a key shared by every such session of that module.
        progressPacer_->request(key.serial + QLatin1Char('/') + QString::number(key.startTicks.value_or(0)),
                                [this, weak = std::weak_ptr<ZVSession>(session)] {
                                    if (const auto s = weak.lock(); s && isShown(s->deviceSerial()))
                                        reloadSyncStatusForSession(*s);
                                });
        break;
    }
    case ZVSessionSyncStatusSyncStarted:
        // The row keeps its text until the upload's progress comes.
        break;
    default:
        // Any other status refreshes only that row, then the counts, since the synced figure may
        // have moved.
        reloadSyncStatusForSession(*session);
        setSessionsInfo();
        break;
    }
}

void ZVZorvalinsViewController::onDeviceSyncStart(const ZVNotification &notification) {
    const QString serial = syncherSerial(notification);
    if (serial.isEmpty() || !isShown(serial))
        return;
    // While a module syncs its action buttons stay disabled.
    disable();
    toggleSyncButton();
}

void ZVZorvalinsViewController::onDeviceSyncDone(const ZVNotification &notification) {
    const QString serial = syncherSerial(notification);
    if (serial.isEmpty() || !isShown(serial))
        return;
    // enable still defers to the flows, so a held module stays disabled.
    enable();
    toggleSyncButton();
    // An offer may follow the end of a sync.
    askForFirmwareUpdate();
}

void ZVZorvalinsViewController::reachabilityChanged() {
    const auto reachability = ZVReachability::shared();
    // Losing the network does nothing; only regaining it triggers a retry.
    if (!reachability || !reachability->isReachable())
        return;
    askAgainForUnknownNames();
}

// Names that could not be found may be found now.
void ZVZorvalinsViewController::askAgainForUnknownNames() {
    // loadDefaultUser acts only when userLoaded_ was cleared, for instance by a failed look-up.
    sessionModel_->retryUnknownUserNames();
    reloadSessionTableView();
    loadDefaultUser();
}

// --- The module's flow ---------------------------------------------------------------------------

bool ZVZorvalinsViewController::areActionsHeld() const {
    // False without flows or without a record.
    return flows_ && deviceInfo_ && flows_->actionsHeld(deviceInfo_);
}

void ZVZorvalinsViewController::onFlowChanged(const QString &serial) {
    if (!isShown(serial))
        return;
    // The list does not show the screen again while the flow waits for its module: at its
    // outcome, the panel says what the record says now (the module may have gone meanwhile).
    if (const State state = flows_->state(serial); state == State::Succeeded || state == State::Failed)
        showPanel();
    showFlowState();
    // The module's actions and SYNC follow the flow.
    disable();
    enable();
    toggleSyncButton();
}

// The box shows what the shown module's flow is doing: a waiting message with the busy indicator
// while it runs, its outcome with OK once it ended; nothing of it once the flow is idle.
void ZVZorvalinsViewController::showFlowState() {
    const QString serial = deviceInfo_ ? deviceInfo_->serial() : QString();
    const State state = flows_ ? flows_->state(serial) : State::Idle;
    const Action action = flows_ ? flows_->action(serial) : Action::None;
    QString text;
    bool busy = true;
    switch (state) {
    case State::Idle:
        // Hides only a box this method put up; a question shown through showBox stays.
        if (boxShowsFlow_)
            hideMessage();
        return;
    case State::Erasing:
        text = tr("Please wait while it is erasing the data on the Zorvalin device.");
        break;
    case State::Updating:
    case State::Recovering:
    case State::Restarting:
    case State::Restoring:
        text = action == Action::Restore
                   ? tr("Please wait while it is restoring the device original state.")
                   : tr("Please wait while your device firmware is being updated. Please do not unplug the Zorvalin "
                        "device or you might lose all your data. The whole process takes around 1 minute.");
        break;
    case State::Succeeded:
        busy = false;
        text = action == Action::Erase     ? tr("Erasing the data on the Zorvalin device completed.")
               : action == Action::Restore ? tr("Restoring the Zorvalin Device to its original state completed. "
                                                "Please do a \"Forget this Device\" on your iPhone or iPad.")
                                           : tr("Updating the Zorvalin Device completed.");
        break;
    case State::Failed:
        busy = false;
        text = action == Action::Erase
                   ? tr("Failed to erase device. Please try again. If issue persist, please contact support.")
               : action == Action::Restore
                   ? tr("Failed to restore device. Please try again. If issue persist, please contact support.")
                   : tr("Failed to update device. Please try again by RESTARTING ZvServices. Please DO NOT unplug "
                        "the device. If the issue persist, please contact support");
        break;
    }
    // The same box again keeps its focus and its busy indicator turning.
    if (boxShowsFlow_ && isMessageShown() && ui_.mbCtrl->labelMessage->text() == text)
        return;
    // A running flow gets a box without buttons but with the busy indicator; an outcome gets OK,
    // answered by onFlowOutcomeOk.
    if (busy)
        showBox(text, false, false, {}, {}, true);
    else
        showBox(text, true, false, weakly(&ZVZorvalinsViewController::onFlowOutcomeOk));
    // Set after showBox, because showBox clears the flag.
    boxShowsFlow_ = true;
}

void ZVZorvalinsViewController::onFlowOutcomeOk() {
    // An outcome is answered only where the user sees it.
    if (!flows_ || !deviceInfo_ || !isVisible())
        return;
    // Read before acknowledge, since the action and state are asked of the flows by serial.
    const bool restored = flows_->action(deviceInfo_->serial()) == Action::Restore &&
                          flows_->state(deviceInfo_->serial()) == State::Succeeded;
    flows_->acknowledge(deviceInfo_->serial());
    if (restored) {
        // The module has forgotten its user: read it again.
        ui_.textFieldDefaultUser->setText(tr("N/A"));
        userLoaded_ = false;
    }
    // After a restore this reads the user afresh; otherwise it fetches what loadDefaultUser
    // skipped while the flow was running.
    loadDefaultUser();
}

// --- The overlay box ------------------------------------------------------------------------------

void ZVZorvalinsViewController::showBox(const QString &text, bool showOk, bool showCancel, Block okBlock,
                                        Block cancelBlock, bool busy) {
    // Any box shown here counts as not the flow's until showFlowState marks it again.
    boxShowsFlow_ = false;
    ui_.mbCtrl->showOver(this, text, showOk, showCancel, std::move(okBlock), std::move(cancelBlock), busy);
}

void ZVZorvalinsViewController::showNotice(const QString &text) {
    showBox(text, true, false, weakly(&ZVZorvalinsViewController::hideMessage));
}

void ZVZorvalinsViewController::hideMessage() {
    boxShowsFlow_ = false;
    ui_.mbCtrl->hideBox();
}

// Wraps a member so that a box button pressed after the screen is destroyed does nothing.
ZVZorvalinsViewController::Block ZVZorvalinsViewController::weakly(void (ZVZorvalinsViewController::*method)()) {
    QPointer<ZVZorvalinsViewController> self(this);
    return [self, method] {
        if (self)
            ((*self).*method)();
    };
}

void ZVZorvalinsViewController::confirm(const QString &text, void (ZVZorvalinsViewController::*onOk)(),
                                        Block onCancel) {
    // Cancel hides the box unless the caller supplies its own handler.
    showBox(text, true, true, weakly(onOk),
            onCancel ? std::move(onCancel) : weakly(&ZVZorvalinsViewController::hideMessage));
}

// The box counts as shown whenever its controller's widget is not hidden.
bool ZVZorvalinsViewController::isMessageShown() const { return !ui_.mbCtrl->isHidden(); }

// --- Firmware --------------------------------------------------------------------------------------

QString ZVZorvalinsViewController::eraseFirstOfferText(const QString &version) {
    return tr("There is a firmware update available (%1) but you need to erase your device before upgrading. Please "
              "do not use a USB HUB. Connect it directly to your computer.")
        .arg(version);
}

QString ZVZorvalinsViewController::updateOfferText(const QString &version) {
    return tr("There is a new firmware version available. Would you like to update to firmware version %1? Please "
              "do not use a USB HUB. Connect it directly to your computer.")
        .arg(version);
}

QString ZVZorvalinsViewController::eraseFirstButtonText(const QString &version) {
    return tr("There is a firmware update available (%1) but you need to erase your device before upgrading.")
        .arg(version);
}

QString ZVZorvalinsViewController::updateConfirmText(const QString &version) {
    return tr("Are you sure you wish to update the Zorvalin device to firmware %1?. Please do not use a USB HUB. "
              "Connect it directly to your computer.")
        .arg(version);
}

bool ZVZorvalinsViewController::checkIsFwLocked() const {
    if (!deviceInfo_)
        return false;
    // An empty version or one of 1.1.0 or above is never locked; "1.0.9" compares below and needs
    // the boot-loader file.
    const QString version = fwUpdater_.getFirmwareVersionFromDevice(deviceInfo_);
    if (version.isEmpty() || ZVHelper::compareVersionText(version, QStringLiteral("1.1.0")) >= 0)
        return false;
    // Below 1.1.0 the module is updated through TI's boot loader, which needs TI's RAM boot loader.
    const QString ramBsl =
        ramBslPath_.isEmpty() ? QString::fromStdString(zvapiusb::ZorvalinHIDDevice::ramBslPath()) : ramBslPath_;
    const QFileInfo file(ramBsl);
    // Locked when that file is missing, not a regular file or not readable.
    return !(file.isFile() && file.isReadable());
}

void ZVZorvalinsViewController::askForFirmwareUpdate() {
    // Gates in order: a record and flows, no box showing, not declined, actions free and the flow
    // idle, not locked, and an update in the bundle.
    const DeviceRecord device = deviceInfo_;
    if (!device || !flows_)
        return;
    // A box still showing keeps its message and its action; the next occasion offers.
    if (isMessageShown())
        return;
    if (ignoreFwUpdateDic_.contains(device->serial()))
        return;
    if (!flows_->actionsFree(device) || flows_->state(device->serial()) != State::Idle)
        return;
    if (checkIsFwLocked() || !fwUpdater_.isUpdateAvailableForDevice(device))
        return;
    const QString version = fwUpdater_.getFirmwareVersionIncludedInBundle();
    QPointer<ZVZorvalinsViewController> self(this);
    // With bundle version 1.0.4 and sessions on the module, only a notice is shown and no update
    // is offered.
    if (version == QLatin1String("1.0.4") && !device->sessions().empty()) {
        showNotice(eraseFirstOfferText(version));
        return;
    }
    const QString serial = device->serial();
    // OK starts the update; cancel hides the box and remembers the serial, which suppresses offers
    // until showPanel sees the module disconnected.
    confirm(updateOfferText(version), &ZVZorvalinsViewController::startUpdate, [self, serial] {
        if (!self)
            return;
        self->hideMessage();
        self->ignoreFwUpdateDic_.insert(serial);
    });
}

// Unlike the automatic offer, this ignores declined serials and a showing box, and reports when
// nothing is to update.
void ZVZorvalinsViewController::onUpdateClick() {
    if (!deviceInfo_ || areActionsHeld())
        return;
    if (checkIsFwLocked()) {
        // A locked module gets a warning with the support address instead.
        showAlert(QMessageBox::Warning, tr("Firmware update"),
                  tr("Updating this Zorvalin device needs TI's RAM boot loader, which is not installed. Please "
                     "contact support about the issue at %1")
                      .arg(QString::fromUtf8(zvconfig::kSupportEmail)),
                  {tr("OK")});
        return;
    }
    if (!fwUpdater_.isUpdateAvailableForDevice(deviceInfo_)) {
        showNotice(tr("Already up to date"));
        return;
    }
    const QString version = fwUpdater_.getFirmwareVersionIncludedInBundle();
    if (version == QLatin1String("1.0.4") && !deviceInfo_->sessions().empty()) {
        showNotice(eraseFirstButtonText(version));
        return;
    }
    confirm(updateConfirmText(version), &ZVZorvalinsViewController::startUpdate);
}

void ZVZorvalinsViewController::startUpdate() {
    // Hides the confirmation first; the flow then reports through onFlowChanged.
    hideMessage();
    if (flows_ && deviceInfo_)
        flows_->startUpdate(deviceInfo_, fwUpdater_);
}

// --- Restore, Erase, Identify -------------------------------------------------------------------------

void ZVZorvalinsViewController::onRestoreClick() {
    // A held module ignores the click.
    if (areActionsHeld())
        return;
    confirm(tr("Are you sure you wish to restore the Zorvalin device to its original state? You will lose all your "
               "data."),
            &ZVZorvalinsViewController::startRestore);
}

void ZVZorvalinsViewController::startRestore() {
    hideMessage();
    // Restore is also given the firmware updater.
    if (flows_ && deviceInfo_)
        flows_->startRestore(deviceInfo_, fwUpdater_);
}

void ZVZorvalinsViewController::onEraseClick() {
    // A held module ignores the click.
    if (areActionsHeld())
        return;
    confirm(tr("Are you sure you wish to erase all data on the Zorvalin device?"),
            &ZVZorvalinsViewController::startErase);
}

void ZVZorvalinsViewController::startErase() {
    hideMessage();
    if (flows_ && deviceInfo_)
        flows_->startErase(deviceInfo_);
}

void ZVZorvalinsViewController::onIdentifyClick() {
    // The result is not shown: the module's lights are the answer.
    if (const auto mgr = deviceMgr(); mgr && deviceInfo_ && !areActionsHeld())
        (void)mgr->identifyDevice(deviceInfo_);
}

// --- Default user ------------------------------------------------------------------------------------

void ZVZorvalinsViewController::lookUpUserName(uint64_t userId, UserNameHandler handler) {
    ZVDataLookup &lookup = dataLookup();
    // With the users loaded the answer comes synchronously, never marked failed, and nullopt for
    // an unknown id.
    if (lookup.areUsersLoaded()) {
        const auto user = lookup.findUserById(userId);
        handler(user ? std::optional<QString>(userDisplayName(user)) : std::nullopt, false);
        return;
    }
    QPointer<ZVZorvalinsViewController> self(this);
    lookup.findUserById(userId,
                        [self, handler = std::move(handler)](const zvapiusb::ZvResult<std::optional<ZVUser>> &result) {
                            std::optional<QString> name;
                            if (result.ok() && result.value())
                                name = userDisplayName(result.value());
                            // The handler is run on the main thread and only while the screen
                            // still exists.
                            ZVNotificationCenter::runOnMainThread([self, handler, name, failed = !result.ok()] {
                                if (self)
                                    handler(name, failed);
                            });
                        });
}

void ZVZorvalinsViewController::loadDefaultUser() {
    const DeviceRecord device = deviceInfo_;
    // Does nothing without a record, without a known default-user id, or when already loaded.
    if (!device || !device->defaultUserId() || userLoaded_)
        return;
    // Nothing is asked of a module in the middle of a long action; its outcome's OK asks.
    if (flows_ && flows_->state(device->serial()) != State::Idle)
        return;
    // Set before the look-up, so the repeated triggers during one look-up start no second one.
    userLoaded_ = true;
    const uint64_t userId = *device->defaultUserId();
    ZVLOG("%s-Default User = %llu", qPrintable(device->serial()), static_cast<unsigned long long>(userId));
    // A module without a user gets the assignment offer, once until userLoaded_ is cleared again.
    if (userId == kNoDefaultUser) {
        offerAssignDefaultUser(device);
        return;
    }
    QPointer<ZVZorvalinsViewController> self(this);
    const QString serial = device->serial();
    lookUpUserName(userId, [self, serial, userId](const std::optional<QString> &name, bool failed) {
        // A late answer goes to the field only while it still shows that module and that user.
        if (!self || !self->isShown(serial) || self->deviceInfo_->defaultUserId() != userId)
            return;
        // Not found and failed both show "Unknown".
        self->ui_.textFieldDefaultUser->setText(name ? *name : tr("Unknown"));
        // A look-up that failed is made again at the next occasion (the network back, say).
        if (failed)
            self->userLoaded_ = false;
    });
}

void ZVZorvalinsViewController::offerAssignDefaultUser(const DeviceRecord &device) {
    QPointer<ZVZorvalinsViewController> self(this);
    showAlert(QMessageBox::Warning, tr("No user assigned on the Zorvalin"),
              tr("Would you like the Zorvalin to be assigned to your account?"), {tr("OK"), tr("Cancel")},
              [self, device](int button) {
                  // Button index 0 is OK; Cancel does nothing.
                  if (self && button == 0)
                      self->assignSignedInUser(device);
              });
}

void ZVZorvalinsViewController::assignSignedInUser(const DeviceRecord &device) {
    const auto creds = credentialMgr_.lock();
    // No credential manager or no signed-in user leaves the id empty and ends in assignFailed.
    const auto user = creds ? creds->currentUser() : std::nullopt;
    const std::optional<qint64> id = user ? user->identifier : std::nullopt;
    // The module keeps 32 bits, and all of them set means no user: a larger id would silently
    // become another user, so it is never sent.
    if (!id || *id < 0 || uint64_t(*id) > kLargestAssignableUserId) {
        ZVLOG("(%s)-The signed-in user cannot be assigned to the module: its id does not fit",
              qPrintable(device ? device->serial() : QString()));
        assignFailed();
        return;
    }
    const auto mgr = deviceMgr();
    // A false return fails at once; otherwise the outcome arrives later through
    // onAssignDefaultUser.
    if (!mgr || !mgr->assignDefaultUserToDevice(device, uint64_t(*id)))
        assignFailed();
}

void ZVZorvalinsViewController::assignFailed() {
    // A new offer may come at the next occasion.
    userLoaded_ = false;
    showAlert(QMessageBox::Warning, tr("Error while assigning"),
              tr("There was an error while trying to assign the Zorvalin device to your account. Please try "
                 "disconnecting the Zorvalin and rebooting it by pressing on the button on the device until it turn "
                 "off completely then connect it again to the computer."),
              {tr("OK")});
}

void ZVZorvalinsViewController::onAssignDefaultUser(const QString &serial, bool success, uint64_t userId) {
    // An answer for a module no longer shown is dropped.
    if (!isShown(serial))
        return;
    if (!success) {
        assignFailed();
        return;
    }
    // Stores the new id in the record, so the look-up that follows shows that user's name instead
    // of offering again.
    deviceInfo_->setDefaultUserId(userId);
    userLoaded_ = false;
    loadDefaultUser();
}

}  // namespace zvservices
