#pragma once
// Pieces of the device detail tests: the recording device manager with module and session
// records, a users source the test answers by hand, and the detail screen's widgets found by
// their object names.

#include "tests/support/testutils/FakeDeviceManager.h"
#include "tests/ui/HeldUsersService.h"
#include "tests/ui/UiTestSupport.h"

#include "zvservices/ui/MessageBoxViewController.h"
#include "zvservices/ui/ZVView.h"
#include "zvservices/ui/ZVZorvalinsViewUi.h"

#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include <type_traits>

namespace zvtest {

// The widgets of a device detail screen, looked up by their object names.
inline zvservices::ZVZorvalinsViewUi detailWidgets(QWidget *screen) {
    zvservices::ZVZorvalinsViewUi ui;
    const auto find = [screen](auto *&member, const char *name) {
        member = screen->findChild<std::remove_reference_t<decltype(*member)> *>(QString::fromLatin1(name));
        EXPECT_NE(member, nullptr) << name;
    };
    find(ui.mbCtrl, "mbCtrl");
    find(ui.labelConnected, "labelConnected");
    find(ui.textFieldSerialNumber, "textFieldSerialNumber");
    find(ui.textFieldModelNumber, "textFieldModelNumber");
    find(ui.textFieldHardwareRevision, "textFieldHardwareRevision");
    find(ui.textFieldFirmwareRevision, "textFieldFirmwareRevision");
    find(ui.textFieldBattery, "textFieldBattery");
    find(ui.textFieldBattery2, "textFieldBattery2");
    find(ui.textFieldDefaultUser, "textFieldDefaultUser");
    find(ui.batteryLevelView, "batteryLevelView");
    find(ui.buttonUpdate, "buttonUpdate");
    find(ui.buttonRestore, "buttonRestore");
    find(ui.buttonErase, "buttonErase");
    find(ui.buttonIdentify, "buttonIdentify");
    find(ui.buttonSync, "buttonSync");
    find(ui.labelSessionCounts, "labelSessionCounts");
    find(ui.tableViewSessions, "tableViewSessions");
    return ui;
}

}  // namespace zvtest
