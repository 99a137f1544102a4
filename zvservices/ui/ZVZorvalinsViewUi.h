#pragma once
// The widgets of the device detail screen and the builder that lays them out: the identity panel
// (serial with the connection state, model, hardware, firmware, battery level with its gauge and
// charge state, default user), the row of action buttons with SYNC, and the sessions with their
// count and table. Each widget's object name is its member's name.

#include <QColor>

class QLabel;
class QPushButton;
class QTableView;
class QWidget;

namespace zvservices {

class MessageBoxViewController;
class ZVSessionStatusDelegate;
class ZVSessionTableModel;
class ZVView;

struct ZVZorvalinsViewUi {
    /// Points of a full battery gauge.
    static constexpr int kBatteryBarWidth = 21;
    static constexpr int kBatteryBarHeight = 9;

    /// Builds the widgets into screen, the table showing model.
    void setupUi(QWidget *screen, ZVSessionTableModel *model);
    /// The text colour of a label.
    static void setTextColor(QWidget *widget, const QColor &color);
    /// The four action buttons (Update, Restore, Erase, Identify) enabled with their tool tips,
    /// or disabled without them. A button that loses the keyboard so would hand it on along the
    /// window (into the menu): keeper (the screen) takes it.
    void enableActions(bool enabled, QWidget *keeper);
    /// The action buttons without their tool tips.
    void clearActionToolTips();
    /// The session table's column widths for its width now (each time it changes): from the
    /// texts the columns hold, so that nothing measures the rows. The table is never narrower
    /// than those texts need.
    void layoutSessionColumns();

    MessageBoxViewController *mbCtrl = nullptr;
    ZVView *viewZorvalinDetail = nullptr;
    ZVView *viewZorvalin = nullptr;
    ZVView *viewButtonBackground = nullptr;
    ZVView *viewSynchronization = nullptr;
    QLabel *labelModel = nullptr;
    QLabel *labelHardware = nullptr;
    QLabel *labelFirmware = nullptr;
    QLabel *labelConnected = nullptr;
    QLabel *labelBattery = nullptr;
    QLabel *labelDefaultUser = nullptr;
    QLabel *textFieldSerialNumber = nullptr;
    QLabel *textFieldModelNumber = nullptr;
    QLabel *textFieldHardwareRevision = nullptr;
    QLabel *textFieldFirmwareRevision = nullptr;
    QLabel *textFieldBattery = nullptr;
    QLabel *textFieldBattery2 = nullptr;
    QLabel *textFieldDefaultUser = nullptr;
    ZVView *batteryLevelView = nullptr;
    QPushButton *buttonUpdate = nullptr;
    QPushButton *buttonRestore = nullptr;
    QPushButton *buttonErase = nullptr;
    QPushButton *buttonIdentify = nullptr;
    QPushButton *buttonSync = nullptr;
    QLabel *labelSessionCounts = nullptr;
    QTableView *tableViewSessions = nullptr;
    ZVSessionStatusDelegate *statusDelegate = nullptr;
    ZVSessionTableModel *sessionModel = nullptr;  ///< the table's (the screen's)
};

}  // namespace zvservices
