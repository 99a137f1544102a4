/*
 * Support tab with three actions: toggling the log preference, packing the log files into a zip
 * moved to the desktop, and deleting every local session. The archive is made on a pool thread,
 * and its outcome comes back to the main thread for display. The archiving_ and deleting_ flags,
 * together with the disabled buttons, keep each long action to one run at a time. QPointer guards
 * let late callbacks skip a destroyed view. preferences_ and deviceManager_ are weak and locked on
 * every use, so a missing one makes the action do nothing.
 */
#include "zvservices/ui/ZVSupportViewController.h"

#include "zvservices/foundation/ZVFileLoggerManager.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/ui/ZVScreenText.h"
#include "zvservices/ui/ZVStyleManager.h"
#include "zvservices/ui/ZVView.h"

#include "zvapiusb/transport/ZvQueuedCall.h"

#include "zvconfig.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QThreadPool>
#include <QVBoxLayout>

#include <exception>

namespace zvservices {

ZVSupportViewController::ZVSupportViewController(QWidget *parent) : ZVBaseViewController(parent) {
    // makePanel fills viewContainerBackground, which then parents every widget below.
    QVBoxLayout *panel = makePanel(ZVStyleManager::getSupport_BackgroundColor(), &viewContainerBackground);
    QWidget *view = viewContainerBackground;
    panel->addWidget(makeTitle(tr("Support"), view));
    panel->addSpacing(6);

    checkAllowLog = new QCheckBox(tr("Allow Log"), view);
    panel->addWidget(checkAllowLog);
    panel->addWidget(makeNote(tr("ZvServices writes what it does into log files on this computer. "
                                 "They help the support team find the cause of a problem."),
                              view));
    panel->addSpacing(14);

    auto *logsRow = new QHBoxLayout;
    logsRow->addWidget(makeNote(tr("Pack the log files into one zip archive to send to the support team."), view), 1);
    buttonSendLogs = new QPushButton(tr("Create Log Archive"), view);
    logsRow->addWidget(buttonSendLogs, 0, Qt::AlignTop);
    panel->addLayout(logsRow);
    panel->addSpacing(14);

    auto *deleteRow = new QHBoxLayout;
    deleteRow->addWidget(makeNote(tr("Delete every session stored on this computer. Sessions on your modules "
                                     "and in the cloud stay as they are."),
                                  view),
                         1);
    buttonDelete = new QPushButton(tr("Delete Local Sessions"), view);
    deleteRow->addWidget(buttonDelete, 0, Qt::AlignTop);
    panel->addLayout(deleteRow);
    panel->addStretch(1);

    // clicked fires only on user clicks, so setChecked in initializeView does not write the
    // preference back.
    connect(checkAllowLog, &QCheckBox::clicked, this, &ZVSupportViewController::onAllowLogCheck);
    connect(buttonSendLogs, &QPushButton::clicked, this, &ZVSupportViewController::onSendLogs);
    connect(buttonDelete, &QPushButton::clicked, this, &ZVSupportViewController::onDelete);
}

void ZVSupportViewController::initializeView() {
    // If the preferences are gone, the box keeps whatever state it had.
    if (const auto prefs = preferences_.lock())
        checkAllowLog->setChecked(prefs->getAllowLog());
}

void ZVSupportViewController::onAllowLogCheck() {
    if (const auto prefs = preferences_.lock())
        prefs->setAllowLog(checkAllowLog->checkState() == Qt::Checked);
}

// --- log archive ------------------------------------------------------------------------------

ZVSupportViewController::ArchiveOutcome ZVSupportViewController::makeArchive(const QString &logsDirectory,
                                                                             const QString &desktopFolder) {
    // Runs on a pool thread; the catch turns any exception into a failed outcome, so nothing
    // escapes the job.
    try {
        ZVLogger::sharedInstance().flush();  // the archive holds every line written so far
        const auto zipped = ZVFileLoggerManager(logsDirectory).zipLogFiles();
        if (!zipped.ok())
            return {false, QString(), QString::fromStdString(zipped.error().message)};
        const QString archive = zipped.value();
        // The desktop location is empty when the system names none; the outcome is then ok and its
        // path points into the logs folder.
        if (desktopFolder.isEmpty() || !QFileInfo(desktopFolder).isDir())
            return {true, archive, QString()};  // no desktop folder: the archive stays where it is
        const QString target = QDir(desktopFolder).filePath(QFileInfo(archive).fileName());
        QFile file(archive);
        // A failed rename still carries the archive's path, since the zip was made and stays in
        // the logs folder.
        if (!file.rename(target))  // never replaces a file already there
            return {false, archive, file.errorString()};
        return {true, target, QString()};
    } catch (const std::exception &e) {
        // Failure before or during zipping leaves the path empty.
        return {false, QString(), QString::fromLocal8Bit(e.what())};
    }
}

void ZVSupportViewController::onSendLogs() {
    // Together with the disabled button, this ignores clicks while an archive is being made.
    if (archiving_)
        return;
    archiving_ = true;
    buttonSendLogs->setEnabled(false);
    // Both folders are read here and copied into the job, so the pool thread touches no widget.
    const QString logs = ZVLogger::defaultLogsDirectory();
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // The view may be destroyed while the job runs; the guard is tested on the main thread, where
    // deletion happens.
    QPointer<ZVSupportViewController> self(this);
    zvapiusb::zvStartOnPool(QThreadPool::globalInstance(), [self, logs, desktop] {
        const ArchiveOutcome outcome = makeArchive(logs, desktop);
        ZVNotificationCenter::runOnMainThread([self, outcome] {
            if (self)
                self->showArchiveOutcome(outcome);
        });
    });
}

void ZVSupportViewController::showArchiveOutcome(const ArchiveOutcome &outcome) {
    // Reset before branching, so both success and failure make the button usable again.
    archiving_ = false;
    buttonSendLogs->setEnabled(true);
    if (!outcome.ok) {
        // The box shows the reason shortened; the log keeps all of it.
        ZVLOG("The log archive could not be made: %s", qPrintable(outcome.error));
        showMessage(tr("Error"), ZVScreenText(outcome.error), QMessageBox::Critical);
        return;
    }
    showMessage(tr("Log files"),
                tr("A zip file containing the logs have been created and saved at %1. \n\n"
                   "Please send the log archive to %2 and describe them your issue. Thank you.")
                    .arg(QDir::toNativeSeparators(outcome.path), QString::fromUtf8(zvconfig::kSupportEmail)));
}

// --- deleting local sessions ------------------------------------------------------------------

bool ZVSupportViewController::refuseDeleting(ZVLocalStoreControlProtocol &deviceManager) {
    // Checked in order; the first reason found shows its alert and returns true, so at most one
    // alert appears.
    if (deviceManager.isAnyDeviceConnected()) {
        showAlert(QMessageBox::Information, tr("Zorvalins connected."),
                  tr("In order to delete local session, all Zorvalins must be unplugged."), {tr("OK")});
        return true;
    }
    if (deviceManager.isSynching()) {
        showAlert(QMessageBox::Information, tr("Syncing"),
                  tr("In order to delete local session, all sessions syncing must be aborted."), {tr("OK")});
        return true;
    }
    if (deviceManager.isStoring()) {
        showAlert(QMessageBox::Information, tr("Storing"),
                  tr("In order to delete local session, all sessions storing must be finished."), {tr("OK")});
        return true;
    }
    return false;
}

void ZVSupportViewController::onDelete() {
    const auto deviceManager = deviceManager_.lock();
    // deleting_ ignores clicks while a delete is running.
    if (!deviceManager || deleting_ || refuseDeleting(*deviceManager))
        return;
    QPointer<ZVSupportViewController> self(this);
    showAlert(QMessageBox::Critical, tr("Delete ALL local sessions?"), tr("Deleted sessions cannot be restored."),
              {tr("OK"), tr("Cancel")}, [self](int button) {
                  if (self && button == 0)
                      self->deleteAllLocalSessions();
              });
}

void ZVSupportViewController::deleteAllLocalSessions() {
    const auto deviceManager = deviceManager_.lock();
    // The confirmation did not hold the program still: look again before deleting.
    if (!deviceManager || deleting_ || refuseDeleting(*deviceManager))
        return;
    // Stays set until the callback runs, which blocks another delete and keeps the button
    // disabled.
    deleting_ = true;
    buttonDelete->setEnabled(false);
    QPointer<ZVSupportViewController> self(this);
    deviceManager->deleteAllSessionsInfo([self](const zvapiusb::ZvResult<void> &result) {
        if (!self)
            return;
        // Reset before checking the result, so both outcomes re-enable the button.
        self->deleting_ = false;
        self->buttonDelete->setEnabled(true);
        if (!result) {
            ZVLOG("Deleting the local sessions failed: %s", result.error().description().c_str());
            self->showMessage(tr("Error"), ZVScreenText(QString::fromStdString(result.error().message)),
                              QMessageBox::Critical);
            return;
        }
        // The manager is locked again because it may be gone by now. Only after a successful
        // delete are sessions removed from the device entries and storage cleaned.
        if (const auto manager = self->deviceManager_.lock()) {
            manager->removeAllSessionsFromDevices();
            manager->cleanStorage();
        }
    });
}

}  // namespace zvservices
