#include "zvservices/ui/ZVZorvalinsViewController.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/engine/ZVDeviceSyncher.h"
#include "zvservices/engine/ZVReachability.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/ui/MessageBoxViewController.h"
#include "zvservices/ui/ZVBusyIndicator.h"
#include "zvservices/ui/ZVFolderRevealer.h"
#include "zvservices/ui/ZVSessionStatusDelegate.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVView.h"

#include "zvapiusb/firmware/ZorvalinHIDDevice.h"

#include "zvconfig.h"

#include <QEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>

namespace zvservices {

namespace {

constexpr int kBatteryBarWidth = 21;  // points of a full battery
constexpr int kBatteryBarHeight = 9;

// The outline of the battery gauge; the level bar (a ZVView) sits inside it.
class BatteryOutline : public QWidget {
public:
    explicit BatteryOutline(QWidget *parent) : QWidget(parent) {
        setFixedSize(kBatteryBarWidth + 7, kBatteryBarHeight + 4);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(ZVStyleManager::getZorvalin_DeviceDetailColor(), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(0.5, 0.5, kBatteryBarWidth + 3, kBatteryBarHeight + 3), 2, 2);
        p.setBrush(ZVStyleManager::getZorvalin_DeviceDetailColor());
        p.drawRect(QRectF(kBatteryBarWidth + 4, 4, 2, kBatteryBarHeight - 4));
    }
};

void setTextColor(QWidget *widget, const QColor &color) {
    QPalette pal = widget->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    widget->setPalette(pal);
}

QLabel *makeLabel(QWidget *parent, const QColor &color, const QString &text = QString()) {
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    setTextColor(label, color);
    return label;
}

QString userDisplayName(const std::optional<ZVUser> &user) {
    if (!user)
        return {};
    return QStringLiteral("%1 %2").arg(user->firstName, user->lastName);
}

// The serial of the module whose device syncher posted the notification.
QString syncherSerial(const ZVNotification &notification) {
    const auto syncher = notification.objectAs<ZVDeviceSyncher>();
    return syncher ? syncher->getDeviceSerial() : QString();
}

// Runs fn, logging an exception it lets out with the context instead of passing it on.
template <class Fn>
void guarded(const char *context, Fn &&fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        ZVBaseViewController::logException(e, QString::fromLatin1(context));
    }
}

} // namespace

// The screen's subscription to the device manager's command results. The device manager holds it
// strongly; it holds the screen weakly and hands every result to the main thread.
class ZVZorvalinsViewController::CommandSubscriber : public ZVDeviceCommandDelegate {
public:
    explicit CommandSubscriber(ZVZorvalinsViewController *screen) : screen_(screen) {}

    void onGetBatteryLevelCompleted(const ZVDeviceInfo &device, int32_t batteryLevel) override {
        hop([serial = device.serial(), batteryLevel](ZVZorvalinsViewController &s) {
            s.onGetBatteryLevelCompleted(serial, batteryLevel);
        });
    }
    void onEraseDeviceCompleted(const ZVDeviceInfo &device, bool success) override {
        hop([serial = device.serial(), success](ZVZorvalinsViewController &s) {
            s.onEraseDeviceCompleted(serial, success);
        });
    }
    void onResetDeviceCompleted(const ZVDeviceInfo &device, bool success) override {
        hop([serial = device.serial(), success](ZVZorvalinsViewController &s) {
            s.onResetDeviceCompleted(serial, success);
        });
    }
    void onUpdateDeviceCompleted(const ZVDeviceInfo &device, bool success) override {
        hop([serial = device.serial(), success](ZVZorvalinsViewController &s) {
            s.onUpdateDeviceCompleted(serial, success);
        });
    }
    void onAssignDefaultUser(const ZVDeviceInfo &device, bool success, uint64_t userId) override {
        hop([serial = device.serial(), success, userId](ZVZorvalinsViewController &s) {
            s.onAssignDefaultUser(serial, success, userId);
        });
    }
    void onGetDefaultUser(const ZVDeviceInfo &device, bool success, uint64_t) override {
        hop([serial = device.serial(), success](ZVZorvalinsViewController &s) { s.onGetDefaultUser(serial, success); });
    }
    void onRecoverDeviceCompleted(const std::shared_ptr<zvapiusb::ZorvalinHIDDevice> &device, bool success) override {
        if (!device)
            return;
        hop([locationId = device->locationID(), success](ZVZorvalinsViewController &s) {
            s.onRecoverDeviceCompleted(locationId, success);
        });
    }
    // Progress of an update or a recovery shows nothing: the box says the update runs.

private:
    template <class Fn>
    void hop(Fn fn) {
        ZVNotificationCenter::runOnMainThread([screen = screen_, fn = std::move(fn)] {
            if (screen)
                guarded("a device command result", [&] { fn(*screen); });
        });
    }

    QPointer<ZVZorvalinsViewController> screen_;
};

ZVZorvalinsViewController::ZVZorvalinsViewController(QWidget *parent) : ZVBaseViewController(parent) {
    commandSubscriber_ = std::make_shared<CommandSubscriber>(this);
    const QColor detail = ZVStyleManager::getZorvalin_DeviceDetailColor();

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    viewZorvalinDetail = new ZVView(this);
    outer->addWidget(viewZorvalinDetail);
    auto *column = new QVBoxLayout(viewZorvalinDetail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The identity panel.
    viewZorvalin = new ZVView(viewZorvalinDetail);
    viewZorvalin->setBackgroundColor(ZVStyleManager::getZorvalin_DeviceBackgroundColor());
    auto *panel = new QVBoxLayout(viewZorvalin);
    panel->setContentsMargins(28, 20, 28, 16);
    panel->setSpacing(10);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    textFieldSerialNumber = makeLabel(viewZorvalin, ZVStyleManager::getZorvalin_DeviceNameColor());
    textFieldSerialNumber->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont serialFont = textFieldSerialNumber->font();
    serialFont.setPointSizeF(serialFont.pointSizeF() * 1.6);
    serialFont.setBold(true);
    textFieldSerialNumber->setFont(serialFont);
    labelConnected = makeLabel(viewZorvalin, ZVStyleManager::getZorvalin_ConnectedColor());
    QFont connectedFont = labelConnected->font();
    connectedFont.setBold(true);
    labelConnected->setFont(connectedFont);
    titleRow->addWidget(textFieldSerialNumber, 0, Qt::AlignBaseline);
    titleRow->addWidget(labelConnected, 0, Qt::AlignBaseline);
    titleRow->addStretch(1);
    panel->addLayout(titleRow);

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    labelModel = makeLabel(viewZorvalin, detail, tr("Model:"));
    labelHardware = makeLabel(viewZorvalin, detail, tr("Hardware:"));
    labelFirmware = makeLabel(viewZorvalin, detail, tr("Firmware:"));
    labelBattery = makeLabel(viewZorvalin, detail, tr("Battery:"));
    labelDefaultUser = makeLabel(viewZorvalin, detail, tr("Default user:"));
    textFieldModelNumber = makeLabel(viewZorvalin, detail);
    textFieldHardwareRevision = makeLabel(viewZorvalin, detail);
    textFieldFirmwareRevision = makeLabel(viewZorvalin, detail);
    textFieldBattery = makeLabel(viewZorvalin, detail);
    textFieldBattery2 = makeLabel(viewZorvalin, detail);
    textFieldDefaultUser = makeLabel(viewZorvalin, detail);
    for (QLabel *value : {textFieldModelNumber, textFieldHardwareRevision, textFieldFirmwareRevision,
                          textFieldDefaultUser}) {
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setMinimumWidth(90);
    }
    auto *outline = new BatteryOutline(viewZorvalin);
    batteryLevelView = new ZVView(outline);
    batteryLevelView->setGeometry(2, 2, 0, kBatteryBarHeight);
    auto *batteryRow = new QHBoxLayout;
    batteryRow->setSpacing(8);
    batteryRow->addWidget(textFieldBattery);
    batteryRow->addWidget(outline);
    batteryRow->addWidget(textFieldBattery2);
    batteryRow->addStretch(1);
    grid->addWidget(labelModel, 0, 0, Qt::AlignRight);
    grid->addWidget(textFieldModelNumber, 0, 1);
    grid->addWidget(labelHardware, 1, 0, Qt::AlignRight);
    grid->addWidget(textFieldHardwareRevision, 1, 1);
    grid->addWidget(labelFirmware, 2, 0, Qt::AlignRight);
    grid->addWidget(textFieldFirmwareRevision, 2, 1);
    grid->addWidget(labelBattery, 0, 3, Qt::AlignRight);
    grid->addLayout(batteryRow, 0, 4);
    grid->addWidget(labelDefaultUser, 1, 3, Qt::AlignRight);
    grid->addWidget(textFieldDefaultUser, 1, 4);
    grid->setColumnMinimumWidth(2, 24);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(4, 2);
    panel->addLayout(grid);
    column->addWidget(viewZorvalin);

    // The action buttons and SYNC.
    viewButtonBackground = new ZVView(viewZorvalinDetail);
    viewButtonBackground->setBackgroundColor(ZVStyleManager::getZorvalin_DeviceButtonBackgroundColor());
    auto *buttons = new QHBoxLayout(viewButtonBackground);
    buttons->setContentsMargins(28, 10, 28, 10);
    buttons->setSpacing(8);
    buttonUpdate = new QPushButton(tr("Update"), viewButtonBackground);
    buttonRestore = new QPushButton(tr("Restore"), viewButtonBackground);
    buttonErase = new QPushButton(tr("Erase"), viewButtonBackground);
    buttonIdentify = new QPushButton(tr("Identify"), viewButtonBackground);
    for (QPushButton *b : {buttonUpdate, buttonRestore, buttonErase, buttonIdentify})
        buttons->addWidget(b);
    buttons->addStretch(1);
    buttonSync = new QPushButton(tr("SYNC"), viewButtonBackground);
    buttonSync->setMinimumWidth(110);
    buttons->addWidget(buttonSync);
    column->addWidget(viewButtonBackground);

    // The sessions.
    viewSynchronization = new ZVView(viewZorvalinDetail);
    viewSynchronization->setBackgroundColor(ZVStyleManager::getZorvalin_SessionBackgroundColor());
    auto *sessions = new QVBoxLayout(viewSynchronization);
    sessions->setContentsMargins(28, 14, 28, 18);
    sessions->setSpacing(8);
    auto *sessionsTitle = new QHBoxLayout;
    auto *title = makeLabel(viewSynchronization, ZVStyleManager::getZorvalin_DeviceNameColor(), tr("Sessions"));
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
    title->setFont(titleFont);
    labelSessionCounts = makeLabel(viewSynchronization, detail);
    labelSessionCounts->setToolTip(tr("Synced sessions / all sessions"));
    labelSessionCounts->hide();
    sessionsTitle->addWidget(title);
    sessionsTitle->addStretch(1);
    sessionsTitle->addWidget(labelSessionCounts);
    sessions->addLayout(sessionsTitle);

    sessionModel_ = new ZVSessionTableModel(this);
    statusDelegate_ = new ZVSessionStatusDelegate(this);
    tableViewSessions = new QTableView(viewSynchronization);
    tableViewSessions->setModel(sessionModel_);
    tableViewSessions->setItemDelegateForColumn(ZVSessionTableModel::StatusColumn, statusDelegate_);
    tableViewSessions->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableViewSessions->setSelectionMode(QAbstractItemView::SingleSelection);
    tableViewSessions->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableViewSessions->setShowGrid(false);
    tableViewSessions->setAlternatingRowColors(true);
    tableViewSessions->setWordWrap(false);
    tableViewSessions->setTextElideMode(Qt::ElideRight);
    tableViewSessions->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    tableViewSessions->setContextMenuPolicy(Qt::CustomContextMenu);
    tableViewSessions->verticalHeader()->hide();
    // Fixed row heights and column widths: nothing measures the rows, however many there are.
    tableViewSessions->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tableViewSessions->verticalHeader()->setDefaultSectionSize(30);
    QHeaderView *header = tableViewSessions->horizontalHeader();
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setSectionResizeMode(ZVSessionTableModel::UserColumn, QHeaderView::Stretch);
    for (int column : {ZVSessionTableModel::StartColumn, ZVSessionTableModel::DurationColumn,
                       ZVSessionTableModel::StatusColumn})
        header->setSectionResizeMode(column, QHeaderView::Fixed);
    tableViewSessions->viewport()->installEventFilter(this);
    layoutSessionColumns();
    sessions->addWidget(tableViewSessions, 1);
    column->addWidget(viewSynchronization, 1);

    mbCtrl = new MessageBoxViewController(this);

    connect(buttonSync, &QPushButton::clicked, this, &ZVZorvalinsViewController::onSyncClick);
    connect(buttonUpdate, &QPushButton::clicked, this, &ZVZorvalinsViewController::onUpdateClick);
    connect(buttonRestore, &QPushButton::clicked, this, &ZVZorvalinsViewController::onRestoreClick);
    connect(buttonErase, &QPushButton::clicked, this, &ZVZorvalinsViewController::onEraseClick);
    connect(buttonIdentify, &QPushButton::clicked, this, &ZVZorvalinsViewController::onIdentifyClick);
    connect(tableViewSessions, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { showSessionMenu(pos); });

    QPointer<ZVZorvalinsViewController> self(this);
    sessionModel_->setUserNameRequest([self](uint64_t userId) {
        if (!self)
            return;
        self->lookUpUserName(userId, [self, userId](const std::optional<QString> &name, bool) {
            if (self)
                self->sessionModel_->setUserName(userId, name);
        });
    });

    setValueFields(tr("N/A"));
    setBatteryLevel(-1);
    disable();
}

ZVZorvalinsViewController::~ZVZorvalinsViewController() { unsubscribeToNotifications(); }

void ZVZorvalinsViewController::layoutSessionColumns() {
    // Widths from the texts the columns hold, so that nothing measures the rows: the start column
    // takes short dates when the user column would be left too narrow.
    const QFontMetrics metrics = tableViewSessions->fontMetrics();
    const int padding = 2 * metrics.horizontalAdvance(QLatin1Char('M'));
    const QDateTime longest(QDate(2024, 9, 25), QTime(23, 59, 59));  // a long weekday and month
    const int duration = metrics.horizontalAdvance(QStringLiteral("00:00:00 (000.000 MB)")) + padding;
    const int status = std::max(150, metrics.horizontalAdvance(tr("Waiting for Storing")) + 3 * padding);
    const int available = tableViewSessions->viewport()->width() - duration - status;
    const int longStart = metrics.horizontalAdvance(sessionModel_->startText(longest, false)) + padding;
    const bool compact = available - longStart < 160;
    const int start = compact ? metrics.horizontalAdvance(sessionModel_->startText(longest, true)) + padding : longStart;
    sessionModel_->setCompactDates(compact);
    QHeaderView *header = tableViewSessions->horizontalHeader();
    header->resizeSection(ZVSessionTableModel::StartColumn, start);
    header->resizeSection(ZVSessionTableModel::DurationColumn, duration);
    header->resizeSection(ZVSessionTableModel::StatusColumn, status);
}

bool ZVZorvalinsViewController::eventFilter(QObject *watched, QEvent *event) {
    if (watched == tableViewSessions->viewport() && event->type() == QEvent::Resize)
        layoutSessionColumns();
    return ZVBaseViewController::eventFilter(watched, event);
}

void ZVZorvalinsViewController::setDeviceMgr(std::weak_ptr<ZVDeviceManagerProtocol> deviceMgr) {
    deviceMgr_ = std::move(deviceMgr);
    fwUpdater_.setDeviceMgr(deviceMgr_.lock());
}

void ZVZorvalinsViewController::setDeviceInfo(DeviceRecord deviceInfo) {
    const QString before = deviceInfo_ ? deviceInfo_->serial() : QString();
    deviceInfo_ = std::move(deviceInfo);
    if (!deviceInfo_ || deviceInfo_->serial() != before) {
        userLoaded = false;
        textFieldDefaultUser->setText(tr("N/A"));
    }
}

void ZVZorvalinsViewController::setFirmwareFolder(const QString &folder) {
    fwUpdater_ = ZVFirmwareUpdater<ZVDeviceManagerProtocol>(folder);
    fwUpdater_.setDeviceMgr(deviceMgr_.lock());
}

ZVDataLookup &ZVZorvalinsViewController::dataLookup() const {
    return dataLookup_ ? *dataLookup_ : ZVDataLookup::sharedInstance();
}

bool ZVZorvalinsViewController::isShown(const QString &serial) const {
    return deviceInfo_ && deviceInfo_->serial() == serial;
}

// --- Showing and taking down -------------------------------------------------------------------

void ZVZorvalinsViewController::subscribeToNotifications() {
    if (!observations_.empty())
        return;
    auto &center = ZVNotificationCenter::defaultCenter();
    const auto observe = [&](const char *name, void (ZVZorvalinsViewController::*handler)(const ZVNotification &)) {
        observations_.push_back(
            center.addObserver(QString::fromLatin1(name), this, [this, name, handler](const ZVNotification &n) {
                guarded(name, [&] { (this->*handler)(n); });
            }));
    };
    observe(kOnDeviceSessionFetchStatusChanged, &ZVZorvalinsViewController::onDeviceSessionFetchStatusChanged);
    observe(kOnSessionSyncStatusChanged, &ZVZorvalinsViewController::onSessionSyncStatusChanged);
    observe(kOnDeviceSyncStart, &ZVZorvalinsViewController::onDeviceSyncStart);
    observe(kOnDeviceSyncDone, &ZVZorvalinsViewController::onDeviceSyncDone);
    observations_.push_back(center.addObserver(QString::fromLatin1(kOnReachabilityChanged), this,
                                               [this](const ZVNotification &) {
                                                   guarded(kOnReachabilityChanged, [&] { reachabilityChanged(); });
                                               }));
    if (const auto mgr = deviceMgr()) {
        mgr->subscribeToCommandNotification(commandSubscriber_);
        subscribedMgr_ = mgr;
    }
}

void ZVZorvalinsViewController::unsubscribeToNotifications() {
    auto &center = ZVNotificationCenter::defaultCenter();
    for (const auto token : observations_)
        center.removeObserver(token);
    observations_.clear();
    if (const auto mgr = subscribedMgr_.lock())
        mgr->unSubscribeToCommandNotification(commandSubscriber_);
    subscribedMgr_.reset();
}

void ZVZorvalinsViewController::initializeView() {
    // A firmware update or a Restore whose module is back: the waiting box becomes the completion
    // message.
    if (haveToWaitToReconnect() && deviceInfo_ && deviceInfo_->isConnected()) {
        mbCtrl->circularProgressIndicator->stopAnimation();
        mbCtrl->circularProgressIndicator->hide();
        if (isFirmwareUpdate) {
            isFirmwareUpdate = false;
            showMessage(tr("Updating the Zorvalin Device completed."), true, false);
            mbCtrl->onOkBlock = weakly(&ZVZorvalinsViewController::enableAndHideMessage);
        } else {
            isResetting = false;
            showMessage(tr("Restoring the Zorvalin Device to its original state completed. Please do a \"Forget this "
                           "Device\" on your iPhone or iPad."),
                        true, false);
            mbCtrl->onOkBlock = weakly(&ZVZorvalinsViewController::finishRestore);
        }
        mbCtrl->onCancelBlock = nullptr;
    }

    // No module: empty fields and nothing else.
    if (!deviceInfo_) {
        setValueFields(QString());
        textFieldBattery->clear();
        textFieldBattery2->clear();
        labelConnected->clear();
        sessionModel_->clear();
        labelSessionCounts->hide();
        disable();
        return;
    }

    // The panel.
    setBatteryLevel(deviceInfo_->batteryLevel());
    textFieldFirmwareRevision->setText(deviceInfo_->firmwareRevision());
    textFieldHardwareRevision->setText(deviceInfo_->hardwareRevision());
    textFieldModelNumber->setText(deviceInfo_->modelNumber());
    textFieldSerialNumber->setText(deviceInfo_->serial());

    // The connection.
    if (deviceInfo_->isConnected()) {
        labelConnected->setText(tr("(Connected)"));
        setTextColor(labelConnected, ZVStyleManager::getZorvalin_ConnectedColor());
        loadDefaultUser();
    } else {
        labelConnected->setText(tr("(Disconnected)"));
        setTextColor(labelConnected, ZVStyleManager::getZorvalin_DisconnectedColor());
        textFieldDefaultUser->setText(tr("N/A"));
        // A later connection may offer the update again.
        ignoreFwUpdateDic.remove(deviceInfo_->serial());
        userLoaded = false;
    }

    // The table, the counts and the buttons, the firmware offer.
    reloadSessionTableView();
    setSessionsInfo();
    askForFirmwareUpdate();
}

void ZVZorvalinsViewController::finishRestore() {
    enableAndHideMessage();
    textFieldDefaultUser->setText(tr("N/A"));
    userLoaded = false;
    loadDefaultUser();
}

void ZVZorvalinsViewController::uninitializeView() {
    userLoaded = false;
    setValueFields(tr("N/A"));
    textFieldBattery->setText(tr("N/A"));
    resetButtonToolTips();
    unsubscribeToNotifications();
}

void ZVZorvalinsViewController::setValueFields(const QString &text) {
    for (QLabel *field : {textFieldFirmwareRevision, textFieldHardwareRevision, textFieldModelNumber,
                          textFieldSerialNumber, textFieldDefaultUser})
        field->setText(text);
}

void ZVZorvalinsViewController::scrollToTop() {
    tableViewSessions->verticalScrollBar()->setValue(0);
    tableViewSessions->scrollToTop();
}

// --- Panel and buttons -------------------------------------------------------------------------

void ZVZorvalinsViewController::setBatteryLevel(int level) {
    if (deviceInfo_)
        deviceInfo_->setBatteryLevel(level);
    textFieldBattery->setText(level == -1 ? tr("N/A") : QStringLiteral("%1%").arg(level));
    // level × 21 / 100 points, truncated towards zero, kept inside the gauge.
    const int width = std::clamp(level * kBatteryBarWidth / 100, 0, kBatteryBarWidth);
    batteryLevelView->setGeometry(2, 2, width, kBatteryBarHeight);
    batteryLevelView->setBackgroundColor(level > 15 ? ZVStyleManager::getGoodBatteryColor()
                                                    : ZVStyleManager::getLowBatteryColor());
    if (level == -1)
        textFieldBattery2->setText(tr("N/A"));
    else if (level == 100)
        textFieldBattery2->setText(tr("Charged"));
    else
        textFieldBattery2->setText(tr("Charging"));
}

void ZVZorvalinsViewController::setSessionsInfo() {
    labelSessionCounts->hide();
    disable();
    enable();
    guarded("setSessionsInfo", [&] {
        const int total = sessionModel_->rowCount();
        if (total > 0) {
            labelSessionCounts->setText(QStringLiteral("%1/%2").arg(sessionModel_->syncedCount()).arg(total));
            labelSessionCounts->show();
        }
    });
    toggleSyncButton();
}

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
        const DeviceRecord &device = self->deviceInfo_;
        self->buttonSync->setEnabled(bool(device));
        const bool busy = mgr && device && (mgr->isDeviceSynching(device) || mgr->isStoringSessionsForDevice(device));
        self->buttonSyncTag_ = busy ? 1 : 0;
        self->buttonSync->setText(busy ? tr("CANCEL") : tr("SYNC"));
    });
}

void ZVZorvalinsViewController::disable() {
    for (QPushButton *b : {buttonErase, buttonIdentify, buttonRestore, buttonUpdate})
        b->setEnabled(false);
    resetButtonToolTips();
}

void ZVZorvalinsViewController::enable() {
    const auto mgr = deviceMgr();
    if (!mgr || !deviceInfo_ || !deviceInfo_->isConnected() || mgr->isDeviceSynching(deviceInfo_) ||
        mgr->isStoringSessionsForDevice(deviceInfo_))
        return;
    for (QPushButton *b : {buttonErase, buttonIdentify, buttonRestore, buttonUpdate})
        b->setEnabled(true);
    setButtonToolTips();
}

void ZVZorvalinsViewController::setButtonToolTips() {
    buttonUpdate->setToolTip(tr("Update your Zorvalin Device firmware"));
    buttonRestore->setToolTip(tr("Restore your Zorvalin Device to its original state"));
    buttonErase->setToolTip(tr("Erase the sessions on your Zorvalin Device"));
    buttonIdentify->setToolTip(tr("Flash the leds on your Zorvalin Device"));
}

void ZVZorvalinsViewController::resetButtonToolTips() {
    for (QPushButton *b : {buttonUpdate, buttonRestore, buttonErase, buttonIdentify})
        b->setToolTip(QString());
}

// --- Session table -----------------------------------------------------------------------------

void ZVZorvalinsViewController::reloadSessionTableView() {
    if (!deviceInfo_) {
        sessionModel_->clear();
        return;
    }
    sessionModel_->setSessions(deviceInfo_->sessions());
}

void ZVZorvalinsViewController::reloadSyncStatusForSession(const ZVSession &session) {
    guarded("reloadSyncStatusForSession", [&] { sessionModel_->refreshSession(session); });
}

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
    if (mgr && deviceInfo_) {
        if (buttonSyncTag_ == 1) {
            mgr->cancelStoring(deviceInfo_);
            mgr->cancelSync(deviceInfo_);
        } else {
            mgr->sync(deviceInfo_);
        }
    }
    toggleSyncButton();
}

QMenu *ZVZorvalinsViewController::showSessionMenu(const QPoint &viewportPos) {
    const QModelIndex index = tableViewSessions->indexAt(viewportPos);
    const ZVSessionTableModel::Row *row = index.isValid() ? sessionModel_->rowAt(index.row()) : nullptr;
    if (!row)
        return nullptr;
    // The menu acts on the session it was opened for, wherever its row is by the time of the click.
    const ZVSessionKey key = row->key;
    auto *menu = new QMenu(tableViewSessions);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<ZVZorvalinsViewController> self(this);
    menu->addAction(tr("Sync Now"), this, [self, key] {
        if (self)
            self->onSyncMenuClick(key);
    });
    menu->addAction(tr("Show in Folder"), this, [self, key] {
        if (self)
            self->onRevealClick(key);
    });
    menu->popup(tableViewSessions->viewport()->mapToGlobal(viewportPos));
    return menu;
}

void ZVZorvalinsViewController::onSyncMenuClick(const ZVSessionKey &key) {
    const auto session = findSession(key);
    const auto mgr = deviceMgr();
    if (session && mgr)
        mgr->forceSyncSession(session, deviceInfo_);
}

void ZVZorvalinsViewController::onRevealClick(const ZVSessionKey &key) {
    const auto session = findSession(key);
    if (!session)
        return;
    ZVStoreError error;
    const QString folder = ZVSessionFileRepository().getDirectoryPathForSession(*session, &error);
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
        reloadSessionTableView();
        setSessionsInfo();
        break;
    case ZVSessionSyncStatusStoring:
        // Pages being stored: only the row's figure changes.
        reloadSyncStatusForSession(*session);
        break;
    case ZVSessionSyncStatusSyncStarted:
        // The row keeps its text until the upload's progress comes.
        break;
    default:
        reloadSyncStatusForSession(*session);
        setSessionsInfo();
        break;
    }
}

void ZVZorvalinsViewController::onDeviceSyncStart(const ZVNotification &notification) {
    const QString serial = syncherSerial(notification);
    if (serial.isEmpty() || !isShown(serial))
        return;
    disable();
    toggleSyncButton();
}

void ZVZorvalinsViewController::onDeviceSyncDone(const ZVNotification &notification) {
    const QString serial = syncherSerial(notification);
    if (serial.isEmpty() || !isShown(serial))
        return;
    enable();
    toggleSyncButton();
    askForFirmwareUpdate();
}

void ZVZorvalinsViewController::reachabilityChanged() {
    const auto reachability = ZVReachability::shared();
    if (!reachability || !reachability->isReachable())
        return;
    // Names that could not be found may be found now.
    sessionModel_->retryUnknownUserNames();
    reloadSessionTableView();
    loadDefaultUser();
}

void ZVZorvalinsViewController::onGetBatteryLevelCompleted(const QString &serial, int level) {
    if (isShown(serial))
        setBatteryLevel(level);
}

void ZVZorvalinsViewController::onGetDefaultUser(const QString &serial, bool success) {
    // The device manager has stored the module's answer in its record by now.
    if (success && isShown(serial) && deviceInfo_->isConnected())
        loadDefaultUser();
}

// --- The overlay box ------------------------------------------------------------------------------

void ZVZorvalinsViewController::showMessage(const QString &text, bool showOk, bool showCancel) {
    mbCtrl->showOver(this, text, showOk, showCancel, mbCtrl->onOkBlock, mbCtrl->onCancelBlock,
                     mbCtrl->circularProgressIndicator->isAnimating());
}

void ZVZorvalinsViewController::showBox(const QString &text, bool showOk, bool showCancel, Block okBlock,
                                        Block cancelBlock, bool busy) {
    mbCtrl->showOver(this, text, showOk, showCancel, std::move(okBlock), std::move(cancelBlock), busy);
}

void ZVZorvalinsViewController::showNotice(const QString &text) {
    showBox(text, true, false, weakly(&ZVZorvalinsViewController::hideMessage));
}

void ZVZorvalinsViewController::hideMessage() { mbCtrl->hideBox(); }

ZVZorvalinsViewController::Block ZVZorvalinsViewController::weakly(void (ZVZorvalinsViewController::*method)()) {
    QPointer<ZVZorvalinsViewController> self(this);
    return [self, method] {
        if (self)
            ((*self).*method)();
    };
}

void ZVZorvalinsViewController::confirm(const QString &text, void (ZVZorvalinsViewController::*onOk)(),
                                        Block onCancel) {
    showBox(text, true, true, weakly(onOk),
            onCancel ? std::move(onCancel) : weakly(&ZVZorvalinsViewController::hideMessage));
}

void ZVZorvalinsViewController::enableAndHideMessage() {
    enable();
    hideMessage();
}

bool ZVZorvalinsViewController::isMessageShown() const { return !mbCtrl->isHidden(); }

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
    const QString version = fwUpdater_.getFirmwareVersionFromDevice(deviceInfo_);
    if (version.isEmpty() || ZVHelper::compareVersionText(version, QStringLiteral("1.1.0")) >= 0)
        return false;
    // Below 1.1.0 the module is updated through TI's boot loader, which needs TI's RAM boot loader.
    const QString ramBsl = ramBslPath_.isEmpty() ? QString::fromStdString(zvapiusb::ZorvalinHIDDevice::ramBslPath())
                                                 : ramBslPath_;
    const QFileInfo file(ramBsl);
    return !(file.isFile() && file.isReadable());
}

void ZVZorvalinsViewController::askForFirmwareUpdate() {
    const DeviceRecord device = deviceInfo_;
    if (!device)
        return;
    // A box still showing keeps its message and its action; the next occasion offers.
    if (isMessageShown())
        return;
    if (ignoreFwUpdateDic.contains(device->serial()))
        return;
    if (!device->isConnected() || isFirmwareUpdate)
        return;
    const auto mgr = deviceMgr();
    if (!mgr || mgr->isDeviceSynching(device) || mgr->isStoringSessionsForDevice(device))
        return;
    if (checkIsFwLocked() || !fwUpdater_.isUpdateAvailableForDevice(device))
        return;
    const QString version = fwUpdater_.getFirmwareVersionIncludedInBundle();
    QPointer<ZVZorvalinsViewController> self(this);
    if (version == QLatin1String("1.0.4") && !device->sessions().empty()) {
        showNotice(eraseFirstOfferText(version));
        return;
    }
    const QString serial = device->serial();
    confirm(updateOfferText(version), &ZVZorvalinsViewController::startUpdate, [self, serial] {
        if (!self)
            return;
        self->hideMessage();
        self->ignoreFwUpdateDic.insert(serial);
    });
}

void ZVZorvalinsViewController::onUpdateClick() {
    if (!deviceInfo_)
        return;
    if (checkIsFwLocked()) {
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
    hideMessage();
    if (!updateToLatestFirmware())
        updateFailed();
}

void ZVZorvalinsViewController::beforeFirmwareUpdateStart() {
    isFirmwareUpdate = true;
    disable();
    showBox(tr("Please wait while your device firmware is being updated. Please do not unplug the Zorvalin device "
               "or you might lose all your data. The whole process takes around 1 minute."),
            false, false, {}, {}, true);
}

bool ZVZorvalinsViewController::updateToLatestFirmware() { return startFlash(false); }

bool ZVZorvalinsViewController::recoverDevice() { return startFlash(true); }

bool ZVZorvalinsViewController::startFlash(bool recovery) {
    beforeFirmwareUpdateStart();
    zvapiusb::ZvError error;
    const bool started =
        recovery ? fwUpdater_.recoverDevice(deviceInfo_, &error) : fwUpdater_.updateDevice(deviceInfo_, &error);
    if (!started)
        ZVLOG("(%s)-The %s did not start: %s", qPrintable(deviceInfo_ ? deviceInfo_->serial() : QString()),
              recovery ? "recovery" : "firmware update", error.message.c_str());
    return started;
}

void ZVZorvalinsViewController::updateFailed() {
    isFirmwareUpdate = false;
    enable();
    hideMessage();
    showNotice(tr("Failed to update device. Please try again by RESTARTING ZvServices. Please DO NOT unplug the "
                  "device. If the issue persist, please contact support"));
}

void ZVZorvalinsViewController::onUpdateDeviceCompleted(const QString &serial, bool success) {
    if (!isShown(serial) || success)
        return;
    // The module may be left in its boot loader: recover it with the newest package at once.
    isFirmwareUpdate = false;
    enable();
    hideMessage();
    if (!recoverDevice())
        updateFailed();
}

void ZVZorvalinsViewController::onRecoverDeviceCompleted(int32_t locationId, bool success) {
    if (!success && deviceInfo_ && deviceInfo_->locationId() == locationId)
        updateFailed();
}

// --- Restore, Erase, Identify -------------------------------------------------------------------------

void ZVZorvalinsViewController::onRestoreClick() {
    confirm(tr("Are you sure you wish to restore the Zorvalin device to its original state? You will lose all your "
               "data."),
            &ZVZorvalinsViewController::startReset);
}

void ZVZorvalinsViewController::startReset() {
    isResetting = true;
    disable();
    showBox(tr("Please wait while it is restoring the device original state."), false, false, {}, {}, true);
    const auto mgr = deviceMgr();
    zvapiusb::ZvError error;
    if (!mgr || !mgr->resetDevice(deviceInfo_, &error))
        resetFailed();
}

void ZVZorvalinsViewController::resetFailed() {
    isResetting = false;
    enable();
    hideMessage();
    showNotice(tr("Failed to restore device. Please try again. If issue persist, please contact support."));
}

void ZVZorvalinsViewController::onResetDeviceCompleted(const QString &serial, bool success) {
    // Success: the module restarts; its return shows the completion.
    if (isShown(serial) && !success)
        resetFailed();
}

void ZVZorvalinsViewController::onEraseClick() {
    confirm(tr("Are you sure you wish to erase all data on the Zorvalin device?"),
            &ZVZorvalinsViewController::startErase);
}

void ZVZorvalinsViewController::startErase() {
    disable();
    showBox(tr("Please wait while it is erasing the data on the Zorvalin device."), false, false, {}, {}, true);
    const auto mgr = deviceMgr();
    zvapiusb::ZvError error;
    if (!mgr || !mgr->eraseDevice(deviceInfo_, &error))
        eraseFailed();
}

void ZVZorvalinsViewController::eraseFailed() {
    enable();
    hideMessage();
    showNotice(tr("Failed to erase device. Please try again. If issue persist, please contact support."));
}

void ZVZorvalinsViewController::onEraseDeviceCompleted(const QString &serial, bool success) {
    if (!isShown(serial))
        return;
    if (!success) {
        eraseFailed();
        return;
    }
    mbCtrl->circularProgressIndicator->stopAnimation();
    mbCtrl->circularProgressIndicator->hide();
    showMessage(tr("Erasing the data on the Zorvalin device completed."), true, false);
    mbCtrl->onOkBlock = weakly(&ZVZorvalinsViewController::enableAndHideMessage);
}

void ZVZorvalinsViewController::onIdentifyClick() {
    // The result is not shown: the module's lights are the answer.
    if (const auto mgr = deviceMgr(); mgr && deviceInfo_)
        mgr->identifyDevice(deviceInfo_, nullptr);
}

// --- Default user ------------------------------------------------------------------------------------

void ZVZorvalinsViewController::lookUpUserName(uint64_t userId, UserNameHandler handler) {
    ZVDataLookup &lookup = dataLookup();
    if (lookup.areUsersLoaded()) {
        const auto user = lookup.findUserById(userId);
        handler(user ? std::optional<QString>(userDisplayName(user)) : std::nullopt, false);
        return;
    }
    QPointer<ZVZorvalinsViewController> self(this);
    lookup.findUserById(userId, [self, handler = std::move(handler)](
                                    const zvapiusb::ZvResult<std::optional<ZVUser>> &result) {
        std::optional<QString> name;
        if (result.ok() && result.value())
            name = userDisplayName(result.value());
        ZVNotificationCenter::runOnMainThread([self, handler, name, failed = !result.ok()] {
            if (self)
                handler(name, failed);
        });
    });
}

void ZVZorvalinsViewController::loadDefaultUser() {
    const DeviceRecord device = deviceInfo_;
    if (!device || !device->defaultUserId() || userLoaded)
        return;
    userLoaded = true;
    const uint64_t userId = *device->defaultUserId();
    ZVLOG("%s-Default User = %llu", qPrintable(device->serial()), static_cast<unsigned long long>(userId));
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
        self->textFieldDefaultUser->setText(name ? *name : tr("Unknown"));
        // A look-up that failed is made again at the next occasion (the network back, say).
        if (failed)
            self->userLoaded = false;
    });
}

void ZVZorvalinsViewController::offerAssignDefaultUser(const DeviceRecord &device) {
    QPointer<ZVZorvalinsViewController> self(this);
    showAlert(QMessageBox::Warning, tr("No user assigned on the Zorvalin"),
              tr("Would you like the Zorvalin to be assigned to your account?"), {tr("OK"), tr("Cancel")},
              [self, device](int button) {
                  if (self && button == 0)
                      self->assignSignedInUser(device);
              });
}

void ZVZorvalinsViewController::assignSignedInUser(const DeviceRecord &device) {
    const auto creds = credentialMgr_.lock();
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
    zvapiusb::ZvError error;
    if (!mgr || !mgr->assignDefaultUserToDevice(device, uint64_t(*id), &error))
        assignFailed();
}

void ZVZorvalinsViewController::assignFailed() {
    // A new offer may come at the next occasion.
    userLoaded = false;
    showAlert(QMessageBox::Warning, tr("Error while assigning"),
              tr("There was an error while trying to assign the Zorvalin device to your account. Please try "
                 "disconnecting the Zorvalin and rebooting it by pressing on the button on the device until it turn "
                 "off completely then connect it again to the computer."),
              {tr("OK")});
}

void ZVZorvalinsViewController::onAssignDefaultUser(const QString &serial, bool success, uint64_t userId) {
    if (!isShown(serial))
        return;
    if (!success) {
        assignFailed();
        return;
    }
    deviceInfo_->setDefaultUserId(userId);
    userLoaded = false;
    loadDefaultUser();
}

} // namespace zvservices
