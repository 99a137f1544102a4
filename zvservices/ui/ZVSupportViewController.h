#pragma once
// The Support tab: switches logging on and off, packs the log files into a zip archive on the
// user's desktop folder, and deletes every locally stored session after its guards and a
// confirmation.

#include "zvservices/ui/ZVBaseViewController.h"

#include "zvservices/foundation/ZVPreferencesManagerProtocol.h"
#include "zvservices/ui/ZVLocalStoreControlProtocol.h"

#include <memory>

class QCheckBox;
class QPushButton;

namespace zvservices {

class ZVView;

class ZVSupportViewController : public ZVBaseViewController {
    Q_OBJECT
public:
    explicit ZVSupportViewController(QWidget *parent = nullptr);

    void setPreferences(std::weak_ptr<ZVPreferencesManagerProtocol> preferences) {
        preferences_ = std::move(preferences);
    }
    void setDeviceManager(std::weak_ptr<ZVLocalStoreControlProtocol> deviceManager) {
        deviceManager_ = std::move(deviceManager);
    }

    void initializeView() override;

    void onAllowLogCheck();
    /// Packs the log files into "ZvServices_logs_<yyyyMMddHHmmss>.zip" away from the main thread
    /// and moves the archive into the desktop folder (when there is one; else it stays in the
    /// log folder), then says where it is, or shows "Error" with the reason.
    void onSendLogs();
    /// Deletes every local session: refused while a module is plugged in, an upload runs or
    /// sessions are being stored; asks first; empties the device records' session lists only
    /// when the store was deleted, else shows "Error" with the reason.
    void onDelete();

    bool isArchiving() const { return archiving_; }
    bool isDeleting() const { return deleting_; }

    ZVView *viewContainerBackground = nullptr;
    QCheckBox *checkAllowLog = nullptr;
    QPushButton *buttonSendLogs = nullptr;
    QPushButton *buttonDelete = nullptr;

private:
    struct ArchiveOutcome {
        bool ok = false;
        QString path;   // where the archive lies
        QString error;  // why it failed
    };
    static ArchiveOutcome makeArchive(const QString &logsDirectory, const QString &desktopFolder);
    void showArchiveOutcome(const ArchiveOutcome &outcome);
    /// Shows the alert of the first guard that refuses deleting; false when none does.
    bool refuseDeleting(ZVLocalStoreControlProtocol &deviceManager);
    void deleteAllLocalSessions();

    std::weak_ptr<ZVPreferencesManagerProtocol> preferences_;
    std::weak_ptr<ZVLocalStoreControlProtocol> deviceManager_;
    bool archiving_ = false;
    bool deleting_ = false;
};

}  // namespace zvservices
