/*
 * Builds the widgets of the device detail screen and keeps the session table's columns sized to
 * their texts. setupUi creates the widgets and stores each in a ZVZorvalinsViewUi member: an
 * identity panel, a button bar and a sessions table, stacked in one column inside
 * viewZorvalinDetail. Qt parents own every widget. setupUi must run before enableActions,
 * clearActionToolTips or layoutSessionColumns, which work only on those stored pointers. The
 * table's minimum width and its column widths at each size both come from sessionColumnNeeds, so
 * the narrowest layout layoutSessionColumns can choose always fits.
 */
#include "zvservices/ui/ZVZorvalinsViewUi.h"

#include "zvservices/ui/MessageBoxViewController.h"
#include "zvservices/ui/ZVSessionStatusDelegate.h"
#include "zvservices/ui/ZVSessionTableModel.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVView.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace zvservices {

namespace {

using Ui = ZVZorvalinsViewUi;

// The texts belong to the screen.
QString tr(const char *text) { return QCoreApplication::translate("zvservices::ZVZorvalinsViewController", text); }

// The outline of the battery gauge; the level bar (a ZVView) sits inside it.
class BatteryOutline : public QWidget {
public:
    // With the 21×9 bar this makes a 28×13 widget: the frame around the bar plus the terminal nub
    // on the right and a point to spare.
    explicit BatteryOutline(QWidget *parent) : QWidget(parent) {
        setFixedSize(Ui::kBatteryBarWidth + 7, Ui::kBatteryBarHeight + 4);
    }

protected:
    // The frame is offset by half a point so its 1-point pen falls on whole pixels. The nub starts
    // at x = 25 and runs 5 points high from y = 4 (4..9), centred on the frame's height of 12.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(ZVStyleManager::getZorvalin_DeviceDetailColor(), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(0.5, 0.5, Ui::kBatteryBarWidth + 3, Ui::kBatteryBarHeight + 3), 2, 2);
        p.setBrush(ZVStyleManager::getZorvalin_DeviceDetailColor());
        p.drawRect(QRectF(Ui::kBatteryBarWidth + 4, 4, 2, Ui::kBatteryBarHeight - 4));
    }
};

// Returns the same pointer with its own type, so a widget can be created, named and stored in one
// expression.
template <class W>
W *named(W *widget, const char *name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Plain text format keeps any text set later from being read as rich text markup.
QLabel *makeLabel(QWidget *parent, const char *name, const QColor &color, const QString &text = QString()) {
    auto *label = named(new QLabel(text, parent), name);
    label->setTextFormat(Qt::PlainText);
    Ui::setTextColor(label, color);
    return label;
}

// Multiplies the widget's current point size, so 1.6 turns a 10-point font into 16 points.
void scaleFont(QWidget *widget, qreal factor, bool bold) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    widget->setFont(font);
}

// Pixel widths for the session columns, measured in the table's font.
struct SessionColumns {
    int longStart = 0;
    int shortStart = 0;
    int duration = 0;
    int status = 0;
    int userRoom = 0;
};

// What the session table's texts need, from its font: the start column with long and with short
// dates, the duration with the size, the longest status (or the shorter one with its error icon)
// inside its coloured cell, each with a little room around it; and the least room left to the
// users' names.
SessionColumns sessionColumnNeeds(const QTableView *table, const ZVSessionTableModel *model) {
    // The width of 'M' serves as padding around each measured text.
    const QFontMetrics metrics = table->fontMetrics();
    const int em = metrics.horizontalAdvance(QLatin1Char('M'));
    const QDateTime longest(QDate(2024, 9, 25), QTime(23, 59, 59));  // a long weekday and month
    SessionColumns needs;
    needs.longStart = metrics.horizontalAdvance(model->startText(longest, false)) + em;
    needs.shortStart = metrics.horizontalAdvance(model->startText(longest, true)) + em;
    needs.duration = metrics.horizontalAdvance(QStringLiteral("00:00:00 (000.000 MB)")) + em;
    // The status column needs whichever is wider: the longest status, or the shorter one plus 24
    // for its error icon. The outer 24 leaves room inside the coloured cell.
    needs.status = std::max(metrics.horizontalAdvance(tr("Waiting for Storing")),
                            metrics.horizontalAdvance(tr("Failed Syncing")) + 24) +
                   24;
    // The user column is never left with less than eight em widths.
    needs.userRoom = 8 * em;
    return needs;
}

}  // namespace

// Both roles are set so the colour holds whether the widget draws with WindowText, as QLabel does,
// or with Text.
void ZVZorvalinsViewUi::setTextColor(QWidget *widget, const QColor &color) {
    QPalette pal = widget->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    widget->setPalette(pal);
}

void ZVZorvalinsViewUi::setupUi(QWidget *screen, ZVSessionTableModel *model) {
    const QColor detail = ZVStyleManager::getZorvalin_DeviceDetailColor();

    // Zero margins let the detail view fill the whole screen.
    auto *outer = new QVBoxLayout(screen);
    outer->setContentsMargins(0, 0, 0, 0);
    viewZorvalinDetail = named(new ZVView(screen), "viewZorvalinDetail");
    outer->addWidget(viewZorvalinDetail);
    auto *column = new QVBoxLayout(viewZorvalinDetail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The identity panel.
    viewZorvalin = named(new ZVView(viewZorvalinDetail), "viewZorvalin");
    viewZorvalin->setBackgroundColor(ZVStyleManager::getZorvalin_DeviceBackgroundColor());
    auto *panel = new QVBoxLayout(viewZorvalin);
    panel->setContentsMargins(28, 20, 28, 16);
    panel->setSpacing(10);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    textFieldSerialNumber =
        makeLabel(viewZorvalin, "textFieldSerialNumber", ZVStyleManager::getZorvalin_DeviceNameColor());
    // Lets the serial number be selected and copied with the mouse.
    textFieldSerialNumber->setTextInteractionFlags(Qt::TextSelectableByMouse);
    scaleFont(textFieldSerialNumber, 1.6, true);
    labelConnected = makeLabel(viewZorvalin, "labelConnected", ZVStyleManager::getZorvalin_ConnectedColor());
    scaleFont(labelConnected, 1.0, true);
    // Baseline alignment puts the 1.6× bold serial and the connection label on one text line
    // despite their different sizes.
    titleRow->addWidget(textFieldSerialNumber, 0, Qt::AlignBaseline);
    titleRow->addWidget(labelConnected, 0, Qt::AlignBaseline);
    titleRow->addStretch(1);
    panel->addLayout(titleRow);

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    labelModel = makeLabel(viewZorvalin, "labelModel", detail, tr("Model:"));
    labelHardware = makeLabel(viewZorvalin, "labelHardware", detail, tr("Hardware:"));
    labelFirmware = makeLabel(viewZorvalin, "labelFirmware", detail, tr("Firmware:"));
    labelBattery = makeLabel(viewZorvalin, "labelBattery", detail, tr("Battery:"));
    labelDefaultUser = makeLabel(viewZorvalin, "labelDefaultUser", detail, tr("Default user:"));
    textFieldModelNumber = makeLabel(viewZorvalin, "textFieldModelNumber", detail);
    textFieldHardwareRevision = makeLabel(viewZorvalin, "textFieldHardwareRevision", detail);
    textFieldFirmwareRevision = makeLabel(viewZorvalin, "textFieldFirmwareRevision", detail);
    textFieldBattery = makeLabel(viewZorvalin, "textFieldBattery", detail);
    textFieldBattery2 = makeLabel(viewZorvalin, "textFieldBattery2", detail);
    textFieldDefaultUser = makeLabel(viewZorvalin, "textFieldDefaultUser", detail);
    // The four value fields can be selected for copying. Their minimum width stops short values
    // from collapsing the grid column.
    for (QLabel *value :
         {textFieldModelNumber, textFieldHardwareRevision, textFieldFirmwareRevision, textFieldDefaultUser}) {
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setMinimumWidth(90);
    }
    auto *outline = new BatteryOutline(viewZorvalin);
    batteryLevelView = named(new ZVView(outline), "batteryLevelView");
    // The level bar is placed by hand inside the outline, 2 points in from its corner. It starts
    // at zero width, and a full gauge is kBatteryBarWidth wide.
    batteryLevelView->setGeometry(2, 2, 0, kBatteryBarHeight);
    auto *batteryRow = new QHBoxLayout;
    batteryRow->setSpacing(8);
    batteryRow->addWidget(textFieldBattery);
    batteryRow->addWidget(outline);
    batteryRow->addWidget(textFieldBattery2);
    batteryRow->addStretch(1);
    // Grid columns: 0 and 3 hold right-aligned captions, 1 and 4 hold values, and 2 is an empty
    // gap of at least 24. The value columns share spare width 1:2.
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
    viewButtonBackground = named(new ZVView(viewZorvalinDetail), "viewButtonBackground");
    viewButtonBackground->setBackgroundColor(ZVStyleManager::getZorvalin_DeviceButtonBackgroundColor());
    auto *buttons = new QHBoxLayout(viewButtonBackground);
    buttons->setContentsMargins(28, 10, 28, 10);
    buttons->setSpacing(8);
    buttonUpdate = named(new QPushButton(tr("Update"), viewButtonBackground), "buttonUpdate");
    buttonRestore = named(new QPushButton(tr("Restore"), viewButtonBackground), "buttonRestore");
    buttonErase = named(new QPushButton(tr("Erase"), viewButtonBackground), "buttonErase");
    buttonIdentify = named(new QPushButton(tr("Identify"), viewButtonBackground), "buttonIdentify");
    for (QPushButton *b : {buttonUpdate, buttonRestore, buttonErase, buttonIdentify})
        buttons->addWidget(b);
    // The stretch pushes SYNC to the right end of the bar, apart from the four action buttons.
    buttons->addStretch(1);
    buttonSync = named(new QPushButton(tr("SYNC"), viewButtonBackground), "buttonSync");
    buttonSync->setMinimumWidth(110);
    buttons->addWidget(buttonSync);
    column->addWidget(viewButtonBackground);

    // The sessions.
    viewSynchronization = named(new ZVView(viewZorvalinDetail), "viewSynchronization");
    viewSynchronization->setBackgroundColor(ZVStyleManager::getZorvalin_SessionBackgroundColor());
    auto *sessions = new QVBoxLayout(viewSynchronization);
    sessions->setContentsMargins(28, 14, 28, 18);
    sessions->setSpacing(8);
    auto *sessionsTitle = new QHBoxLayout;
    auto *title =
        makeLabel(viewSynchronization, "labelSessions", ZVStyleManager::getZorvalin_DeviceNameColor(), tr("Sessions"));
    scaleFont(title, 1.15, true);
    labelSessionCounts = makeLabel(viewSynchronization, "labelSessionCounts", detail);
    labelSessionCounts->setToolTip(tr("Synced sessions / all sessions"));
    // The session count starts hidden.
    labelSessionCounts->hide();
    sessionsTitle->addWidget(title);
    sessionsTitle->addStretch(1);
    sessionsTitle->addWidget(labelSessionCounts);
    sessions->addLayout(sessionsTitle);

    // The delegate is parented to the screen so that it has an owner; setting it on the table does
    // not give the table ownership.
    statusDelegate = new ZVSessionStatusDelegate(screen);
    tableViewSessions = named(new QTableView(viewSynchronization), "tableViewSessions");
    // Kept so layoutSessionColumns can measure the model's texts and switch its date format.
    sessionModel = model;
    tableViewSessions->setModel(model);
    tableViewSessions->setItemDelegateForColumn(ZVSessionTableModel::StatusColumn, statusDelegate);
    tableViewSessions->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableViewSessions->setSelectionMode(QAbstractItemView::SingleSelection);
    tableViewSessions->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableViewSessions->setShowGrid(false);
    tableViewSessions->setAlternatingRowColors(true);
    tableViewSessions->setWordWrap(false);
    tableViewSessions->setTextElideMode(Qt::ElideRight);
    tableViewSessions->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Right clicks make the table emit customContextMenuRequested instead of showing a menu of its
    // own.
    tableViewSessions->setContextMenuPolicy(Qt::CustomContextMenu);
    tableViewSessions->verticalHeader()->hide();
    // Fixed row heights and column widths: nothing measures the rows, however many there are.
    tableViewSessions->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tableViewSessions->verticalHeader()->setDefaultSectionSize(30);
    QHeaderView *header = tableViewSessions->horizontalHeader();
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The user column takes whatever width is left. The other three are Fixed, so only
    // layoutSessionColumns sets their widths.
    header->setSectionResizeMode(ZVSessionTableModel::UserColumn, QHeaderView::Stretch);
    for (int section :
         {ZVSessionTableModel::StartColumn, ZVSessionTableModel::DurationColumn, ZVSessionTableModel::StatusColumn})
        header->setSectionResizeMode(section, QHeaderView::Fixed);
    // Narrower, the table could not show its texts whole; the window keeps room for it.
    const SessionColumns needs = sessionColumnNeeds(tableViewSessions, model);
    // The minimum width is the narrowest layout layoutSessionColumns chooses: short dates and bare
    // text widths, plus user room. Frames and a vertical scrollbar's width are added so the
    // viewport keeps that much even with the scrollbar shown.
    tableViewSessions->setMinimumWidth(
        needs.shortStart + needs.duration + needs.status + needs.userRoom + 2 * tableViewSessions->frameWidth() +
        tableViewSessions->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, tableViewSessions));
    // The table takes the sessions panel's spare height, and the panel takes the column's.
    sessions->addWidget(tableViewSessions, 1);
    column->addWidget(viewSynchronization, 1);

    mbCtrl = named(new MessageBoxViewController(screen), "mbCtrl");
}

// Only the four action buttons change; SYNC is left as it is.
void Ui::enableActions(bool enabled, QWidget *keeper) {
    const auto buttons = {buttonErase, buttonIdentify, buttonRestore, buttonUpdate};
    // Disabling the widget that holds focus would pass focus on along the chain. So if one of the
    // four buttons holds the window's focus, keeper takes it first.
    if (!enabled && std::find(buttons.begin(), buttons.end(), keeper->window()->focusWidget()) != buttons.end())
        keeper->setFocus(Qt::OtherFocusReason);
    for (QPushButton *b : buttons)
        b->setEnabled(enabled);
    // When disabled, the buttons lose their tool tips and the function returns before the enabled
    // tips are set.
    if (!enabled) {
        clearActionToolTips();
        return;
    }
    buttonUpdate->setToolTip(tr("Update your Zorvalin Device firmware"));
    buttonRestore->setToolTip(tr("Restore your Zorvalin Device to its original state"));
    buttonErase->setToolTip(tr("Erase the sessions on your Zorvalin Device"));
    buttonIdentify->setToolTip(tr("Flash the leds on your Zorvalin Device"));
}

// Empty strings remove the tips.
void Ui::clearActionToolTips() {
    for (QPushButton *b : {buttonUpdate, buttonRestore, buttonErase, buttonIdentify})
        b->setToolTip(QString());
}

void Ui::layoutSessionColumns() {
    // Widths from the texts the columns hold, so that nothing measures the rows: roomy while the
    // table is wide, the start column taking short dates when the user column would be left too
    // narrow; in a narrow table only what the texts need, the users' names keeping some room. The
    // table is never narrower than that (its minimum width), so the columns always fit it whole:
    // no sideways scrolling that would hide the status.
    QTableView *table = tableViewSessions;
    // Recomputed on each call, so a changed table font is picked up.
    const int em = table->fontMetrics().horizontalAdvance(QLatin1Char('M'));
    // The viewport width excludes the frame and any vertical scrollbar, which is the width the
    // sections must share.
    const int width = table->viewport()->width();
    // Example: em 10, duration 150, status 160, long start 220, short start 120, user room 80,
    // viewport 600.
    const SessionColumns needs = sessionColumnNeeds(table, sessionModel);
    int duration = needs.duration + em;
    // The status column gets at least 150, or its need plus four em when wider. In the example
    // this is max(150, 200) = 200.
    int status = std::max(150, needs.status + 4 * em);
    // Compact when long dates would leave the user column under 160. In the example, 600 − 160 −
    // 200 − 220 − 10 = 10, so compact.
    const bool compact = width - duration - status - needs.longStart - em < 160;
    // The example gives a start width of 130.
    int start = compact ? needs.shortStart + em : needs.longStart + em;
    // The example totals 130 + 160 + 200 + 80 = 570, within 600, so the roomy widths stay. Past
    // the width, each column drops to its bare need.
    if (start + duration + status + needs.userRoom > width) {
        start = compact ? needs.shortStart : needs.longStart;
        duration = needs.duration;
        status = needs.status;
    }
    // The model formats start times short or long to match the width just chosen.
    sessionModel->setCompactDates(compact);
    QHeaderView *header = table->horizontalHeader();
    header->resizeSection(ZVSessionTableModel::StartColumn, start);
    header->resizeSection(ZVSessionTableModel::DurationColumn, duration);
    header->resizeSection(ZVSessionTableModel::StatusColumn, status);
}

}  // namespace zvservices
