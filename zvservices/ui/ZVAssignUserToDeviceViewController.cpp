/*
 * Runs the assignment screen: it builds the team chooser, the search field, the athlete table and
 * the module table, and routes module drops through onAssignDefaultUserStart. updateDeviceList
 * rebuilds the connected-module list and asks each module for its default user. The answers come
 * back through the command-results relay to onAssignDefaultUser and onGetDefaultUser, which keep
 * the records, the serials under assignment and the table model in step. Team loads carry a
 * generation number, and only the newest answer reaches finishTeamLoad. The model's reset and
 * dataChanged signals drive updateSpinners, which adds or removes a spinner in each row's cell.
 */
#include "zvservices/ui/ZVAssignUserToDeviceViewController.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/ui/AppDelegate.h"
#include "zvservices/ui/ZVAssignDeviceTableModel.h"
#include "zvservices/ui/ZVAthleteFilter.h"
#include "zvservices/ui/ZVAthleteTableModel.h"
#include "zvservices/ui/ZVBusyIndicator.h"
#include "zvservices/ui/ZVCommandResultsRelay.h"
#include "zvservices/ui/ZVScreenText.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVUserDragData.h"
#include "zvservices/ui/ZVUserNameCache.h"
#include "zvservices/ui/ZVView.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace zvservices {

namespace {

// Shared setup for both tables. Rows have a fixed height of 34 pixels, which is also the width
// given to the spinner column.
QTableView *makeTable(QAbstractItemModel *model, QWidget *parent) {
    auto *table = new QTableView(parent);
    table->setModel(model);
    table->setShowGrid(false);
    table->setAlternatingRowColors(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->verticalHeader()->hide();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(34);
    table->horizontalHeader()->setHighlightSections(false);
    table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return table;
}

}  // namespace

ZVAssignUserToDeviceViewController::ZVAssignUserToDeviceViewController(ZVDataLookup *lookup, QWidget *parent)
    : ZVBaseViewController(parent), lookup_(lookup ? lookup : &ZVDataLookup::sharedInstance()) {
    // The default handler does nothing when there is no application delegate.
    logoutHandler_ = [] {
        if (AppDelegate *delegate = AppDelegate::sharedDelegate())
            delegate->logout();
    };
    athleteModel_ = new ZVAthleteTableModel(this);
    deviceModel_ = new ZVAssignDeviceTableModel(this);
    deviceModel_->setNameResolver([this](std::optional<uint64_t> userId) {
        // A module with no default user, or one whose id matches no member of the first loaded
        // team, shows the unknown name.
        const std::optional<ZVUser> user = userId ? findUserById(*userId) : std::nullopt;
        return user ? ZVUserNameCache::displayName(*user) : ZVUserNameCache::unknownName();
    });
    // The handler's return value becomes dropMimeData's result.
    deviceModel_->setDropHandler(
        [this](const QString &serial, qint64 userId) { return onAssignDefaultUserStart(serial, userId); });

    QVBoxLayout *panel = makePanel(ZVStyleManager::getAssign_BackgroundColor(), &viewContainerAssign);
    panel->addWidget(makeTitle(tr("Assign"), viewContainerAssign));
    panel->addWidget(makeNote(tr("Drag an athlete onto a module: the module keeps the athlete as its default user "
                                 "and records the next sessions for that athlete."),
                              viewContainerAssign));
    panel->addSpacing(4);

    auto *controls = new QHBoxLayout;
    controls->addWidget(new QLabel(tr("Team:"), viewContainerAssign));
    comboTeam = new QComboBox(viewContainerAssign);
    comboTeam->setMinimumWidth(180);
    controls->addWidget(comboTeam);
    searchField = new QLineEdit(viewContainerAssign);
    searchField->setPlaceholderText(tr("Search"));
    searchField->setClearButtonEnabled(true);
    searchField->setMaximumWidth(240);
    controls->addWidget(searchField);
    buttonRefresh = new QPushButton(tr("Refresh"), viewContainerAssign);
    controls->addWidget(buttonRefresh);
    progressBar = new ZVBusyIndicator(viewContainerAssign);
    progressBar->hide();
    controls->addWidget(progressBar);
    controls->addStretch(1);
    panel->addLayout(controls);

    auto *tables = new QHBoxLayout;
    tables->setSpacing(16);
    athleteTable = makeTable(athleteModel_, viewContainerAssign);
    athleteTable->horizontalHeader()->setStretchLastSection(true);
    athleteTable->setDragEnabled(true);
    athleteTable->setDragDropMode(QAbstractItemView::DragOnly);
    athleteTable->setDefaultDropAction(Qt::CopyAction);
    tables->addWidget(athleteTable, 1);
    deviceTable = makeTable(deviceModel_, viewContainerAssign);
    // The module table only takes drops: its rows can be neither selected nor dragged.
    deviceTable->setSelectionMode(QAbstractItemView::NoSelection);
    deviceTable->setDragEnabled(false);
    deviceTable->setAcceptDrops(true);
    deviceTable->viewport()->setAcceptDrops(true);
    deviceTable->setDragDropMode(QAbstractItemView::DropOnly);
    deviceTable->setDropIndicatorShown(true);
    // A drop near the line between two rows means "between", and is refused.
    deviceTable->setDragDropOverwriteMode(false);
    deviceTable->setDefaultDropAction(Qt::CopyAction);
    QHeaderView *deviceHeader = deviceTable->horizontalHeader();
    deviceHeader->setSectionResizeMode(ZVAssignDeviceTableModel::ColumnSerial, QHeaderView::ResizeToContents);
    deviceHeader->setSectionResizeMode(ZVAssignDeviceTableModel::ColumnUser, QHeaderView::Stretch);
    deviceHeader->setSectionResizeMode(ZVAssignDeviceTableModel::ColumnSpinner, QHeaderView::Fixed);
    // The spinner column is 34 pixels wide, matching the row height, so the 20×20 spinner sits
    // centred in a square cell.
    deviceHeader->resizeSection(ZVAssignDeviceTableModel::ColumnSpinner, 34);
    tables->addWidget(deviceTable, 1);
    panel->addLayout(tables, 1);

    connect(buttonRefresh, &QPushButton::clicked, this, &ZVAssignUserToDeviceViewController::onRefresh);
    connect(searchField, &QLineEdit::textChanged, this, &ZVAssignUserToDeviceViewController::onDoSearch);
    connect(comboTeam, &QComboBox::currentIndexChanged, this, &ZVAssignUserToDeviceViewController::applyFilter);
    // Both reset and dataChanged re-run updateSpinners, so a row's spinner follows its assigning
    // flag whatever the cause of the change.
    connect(deviceModel_, &QAbstractItemModel::modelReset, this, &ZVAssignUserToDeviceViewController::updateSpinners);
    connect(deviceModel_, &QAbstractItemModel::dataChanged, this, &ZVAssignUserToDeviceViewController::updateSpinners);
}

ZVAssignUserToDeviceViewController::~ZVAssignUserToDeviceViewController() { unsubscribeToNotifications(); }

// Teams are requested first, but they arrive later. Module names shown before then fall back to
// the unknown name until finishTeamLoad calls refreshNames.
void ZVAssignUserToDeviceViewController::initializeView() {
    loadTeams();
    updateDeviceList();
}

void ZVAssignUserToDeviceViewController::subscribeToNotifications() {
    // The subscribed_ flag stops a second call from adding the observer and the relay twice.
    if (subscribed_)
        return;
    subscribed_ = true;
    ZVNotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kOnDeviceListChanged), this,
                                                      [this](const ZVNotification &) { updateDeviceList(); });
    // The same relay object is later handed to unsubscribe, which is why it is kept in a member.
    commandResults_ = std::make_shared<ZVCommandResultsRelay>(this);
    commandResults_->assignedDefaultUser = [this](const ZVDeviceInfo &device, bool success, uint64_t userId) {
        onAssignDefaultUser(device.serial(), success, userId);
    };
    commandResults_->defaultUser = [this](const ZVDeviceInfo &device, bool success, uint64_t userId) {
        onGetDefaultUser(device.serial(), success, userId);
    };
    ZVCommandResultsRelay::subscribe(deviceMgr_, commandResults_);
}

void ZVAssignUserToDeviceViewController::unsubscribeToNotifications() {
    if (!subscribed_)
        return;
    subscribed_ = false;
    ZVCommandResultsRelay::unsubscribe(this, deviceMgr_, commandResults_);
}

// --- Modules ------------------------------------------------------------------------------

void ZVAssignUserToDeviceViewController::updateDeviceList() {
    // Without a device manager the list stays empty, but the table is still reloaded so that stale
    // rows disappear.
    const auto mgr = deviceMgr_.lock();
    devices_.clear();
    if (mgr)
        for (const DeviceRecord &record : mgr->getDevices())
            if (record && record->isConnected())
                devices_.push_back(record);
    // Stable sort by serial, matching the order the model gives its rows.
    std::stable_sort(devices_.begin(), devices_.end(),
                     [](const DeviceRecord &a, const DeviceRecord &b) { return a->serial() < b->serial(); });
    // A module that left may never answer its assignment: its spinner goes with it.
    std::erase_if(assignDic_, [this](const QString &serial) { return !findDeviceBySerial(serial); });
    // The table is reloaded before the queries go out, so every module shows its record's cached
    // default user until its answer arrives.
    reloadDeviceTable();
    if (!mgr)
        return;
    for (const DeviceRecord &record : devices_)
        (void)mgr->getDefaultUserForDevice(record);  // the answer comes as a command result
}

ZVAssignUserToDeviceViewController::DeviceRecord
ZVAssignUserToDeviceViewController::findDeviceBySerial(const QString &serial) const {
    // Linear scan over connected modules only, returning the first match or nullptr.
    for (const DeviceRecord &record : devices_)
        if (record->serial() == serial)
            return record;
    return nullptr;
}

void ZVAssignUserToDeviceViewController::reloadDeviceTable() {
    std::vector<ZVAssignDeviceTableModel::Row> rows;
    rows.reserve(devices_.size());
    for (const DeviceRecord &record : devices_)
        rows.push_back({record->serial(), record->defaultUserId()});
    // The assigning set is passed on before the reset, so the updateSpinners run that follows the
    // reset already sees the current serials.
    deviceModel_->setAssigning(assignDic_);
    deviceModel_->setRows(std::move(rows));
}

void ZVAssignUserToDeviceViewController::updateSpinners() {
    // Each row gains a spinner when it is assigning and has none, and loses it when it has one but
    // is no longer assigning. Other rows are left as they are.
    for (int r = 0; r < deviceModel_->rowCount(); ++r) {
        const QModelIndex cell = deviceModel_->index(r, ZVAssignDeviceTableModel::ColumnSpinner);
        const bool assigning = cell.data(ZVAssignDeviceTableModel::AssigningRole).toBool();
        QWidget *shown = deviceTable->indexWidget(cell);
        if (assigning && !shown) {
            // The row's spinner, centred in its cell.
            auto *holder = new QWidget;
            auto *layout = new QHBoxLayout(holder);
            layout->setContentsMargins(0, 0, 0, 0);
            auto *spinner = new ZVBusyIndicator(holder);
            spinner->setFixedSize(20, 20);
            layout->addWidget(spinner, 0, Qt::AlignCenter);
            deviceTable->setIndexWidget(cell, holder);
            spinner->startAnimation();
        } else if (!assigning && shown) {
            deviceTable->setIndexWidget(cell, nullptr);
        }
    }
}

// Returns true once a manager and a listed module are found, even when the send fails. In that
// case the serial is taken out again before the model hears of it, so no spinner appears.
bool ZVAssignUserToDeviceViewController::onAssignDefaultUserStart(const QString &serial, qint64 userId) {
    ZVLOG("Assign user %lld to device %s", static_cast<long long>(userId), qPrintable(serial));
    // The id is checked here as well as in canDropMimeData, so callers other than a drop are held
    // to the same rule.
    if (!ZVUserDragData::isAssignableToModule(userId)) {
        ZVLOG("User id %lld does not fit a module's default user: not assigned", static_cast<long long>(userId));
        return false;
    }
    const auto mgr = deviceMgr_.lock();
    const DeviceRecord record = findDeviceBySerial(serial);
    if (!mgr || !record)
        return false;
    assignDic_.insert(serial);
    // On failure the serial is removed at once, because no answer will come to clear it.
    if (const auto sent = mgr->assignDefaultUserToDevice(record, uint64_t(userId)); !sent) {
        ZVLOG("Assigning a user to %s failed: %s", qPrintable(serial), sent.error().description().c_str());
        assignDic_.erase(serial);
    }
    deviceModel_->setAssigning(assignDic_);
    return true;
}

void ZVAssignUserToDeviceViewController::onAssignDefaultUser(const QString &serial, bool success, uint64_t userId) {
    // The spinner is cleared whatever the outcome. On failure the table is rebuilt from the
    // records, which still hold the previous default user.
    assignDic_.erase(serial);
    deviceModel_->setAssigning(assignDic_);
    if (success)
        setUserId(userId, serial);
    else
        reloadDeviceTable();
}

void ZVAssignUserToDeviceViewController::onGetDefaultUser(const QString &serial, bool success, uint64_t userId) {
    // A failed query is ignored, and the row keeps the id it already showed.
    if (success)
        setUserId(userId, serial);
}

void ZVAssignUserToDeviceViewController::setUserId(uint64_t userId, const QString &serial) {
    const DeviceRecord record = findDeviceBySerial(serial);
    if (!record)
        return;
    // Storing the id on the record too means a later reloadDeviceTable keeps it; a serial that is
    // not listed is ignored.
    record->setDefaultUserId(userId);
    deviceModel_->setUserId(serial, userId);
}

std::optional<ZVUser> ZVAssignUserToDeviceViewController::findUserById(uint64_t userId) const {
    // Only the first team is searched. Members without an identifier are skipped, and the first
    // match wins.
    if (teams_.isEmpty())
        return std::nullopt;
    for (const ZVUser &member : teams_.front().members)
        if (member.identifier && uint64_t(*member.identifier) == userId)
            return member;
    return std::nullopt;
}

// --- Teams and athletes ---------------------------------------------------------------------

void ZVAssignUserToDeviceViewController::setTeamControlsEnabled(bool enabled) {
    buttonRefresh->setEnabled(enabled);
    comboTeam->setEnabled(enabled);
    searchField->setEnabled(enabled);
}

void ZVAssignUserToDeviceViewController::loadTeams() {
    loadingTeams_ = true;
    progressBar->show();
    progressBar->startAnimation();
    setTeamControlsEnabled(false);
    // Each load takes a new generation, so the answer of an earlier load, such as one made before
    // a Refresh, is dropped when it arrives.
    const uint64_t generation = ++teamLoadGeneration_;
    // The callback holds a QPointer, so an answer that arrives after the screen is gone does
    // nothing.
    const QPointer<ZVAssignUserToDeviceViewController> self(this);
    lookup_->getTeams([self, generation](const zvapiusb::ZvResult<ZVDataLookup::TeamsSnapshot> &result) {
        std::optional<QList<ZVTeam>> teams;
        ZVServiceError error;
        // A successful answer with no value leaves both teams and error empty: the lists are
        // cleared and no alert is shown.
        if (result.ok() && result.value())
            teams = *result.value();
        else if (!result.ok())
            error = result.error();
        // Both checks run on the main thread, where the screen and the generation counter are
        // used.
        ZVNotificationCenter::runOnMainThread([self, generation, teams, error] {
            if (self && generation == self->teamLoadGeneration_)
                self->finishTeamLoad(teams, error);
        });
    });
}

void ZVAssignUserToDeviceViewController::finishTeamLoad(const std::optional<QList<ZVTeam>> &teams,
                                                        const ZVServiceError &error) {
    loadingTeams_ = false;
    setTeamControlsEnabled(true);
    // The team shown stays chosen when it is still there.
    const QString chosen = comboTeam->currentText();
    teams_ = teams.value_or(QList<ZVTeam>());
    {
        // Signals are blocked while the combo box is filled, so applyFilter runs once afterwards
        // instead of once per item.
        const QSignalBlocker blocker(comboTeam);
        comboTeam->clear();
        for (const ZVTeam &team : teams_)
            comboTeam->addItem(team.name);
        if (comboTeam->count() > 0)
            comboTeam->setCurrentIndex(std::max(0, comboTeam->findText(chosen)));
    }
    applyFilter();
    // User names depend on teams_, so each module's name is resolved again.
    deviceModel_->refreshNames();
    progressBar->stopAnimation();
    progressBar->hide();

    if (!error)
        return;
    ZVLOG("Loading the teams failed: %s", error->description().c_str());
    // A load dropped by a sign-out has nothing to tell.
    if (error->domain == kZVNetworkErrorDomain && error->code == ZVNetworkErrorCancelled)
        return;
    // A no-internet error is tested before the unauthorized check, and only the unauthorized case
    // signs the user out.
    if (isNoInternetError(*error)) {
        showMessage(tr("Error"), tr("There seems to be no internet connection"), QMessageBox::Warning);
    } else if (ZVIsUnauthorizedError(error)) {
        if (logoutHandler_)
            logoutHandler_();
    } else {
        showMessage(tr("Error"), ZVScreenText(QString::fromStdString(error->message)), QMessageBox::Warning);
    }
}

// Service-domain errors match only the no-internet code, network-domain errors match the two
// offline codes, and any other domain gives false.
bool ZVAssignUserToDeviceViewController::isNoInternetError(const zvapiusb::ZvError &error) {
    if (error.domain == kZVServiceErrorDomain)
        return error.code == ZVServiceErrorNoInternet;
    return error.domain == kZVNetworkErrorDomain &&
           (error.code == ZVNetworkErrorNotConnectedToInternet || error.code == ZVNetworkErrorCannotFindHost);
}

void ZVAssignUserToDeviceViewController::onRefresh() {
    // The cache is reset first, so the load that follows cannot be answered from it.
    lookup_->resetTeams();
    loadTeams();
}

std::optional<ZVTeam> ZVAssignUserToDeviceViewController::getCurrentSelectedTeam() const {
    const int index = comboTeam->currentIndex();
    // The index is -1 while the combo box is empty; it is also checked against teams_ in case the
    // two differ.
    if (index < 0 || index >= teams_.size())
        return std::nullopt;
    return teams_[index];
}

void ZVAssignUserToDeviceViewController::applyFilter() {
    const std::optional<ZVTeam> team = getCurrentSelectedTeam();
    // When no team is chosen, the athlete table is emptied.
    athleteModel_->setAthletes(team ? ZVAthleteFilter::apply(team->members, searchField->text()) : QList<ZVUser>());
}

}  // namespace zvservices
