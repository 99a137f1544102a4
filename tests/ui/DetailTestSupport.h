#pragma once
// Pieces of the device detail tests: the recording device manager with module and session
// records, and a users source the test answers by hand.

#include "tests/ui/FakeDeviceManager.h"
#include "tests/ui/HeldUsersService.h"
#include "tests/ui/UiTestSupport.h"
