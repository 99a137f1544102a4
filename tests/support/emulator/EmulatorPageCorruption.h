#pragma once
// Knob: the emulated module answers a chosen SD page with one byte of its record area changed,
// for a given number of reads of that page (one by default: a transient fault that a second
// read of the session does not meet). Every other read answers the image's bytes.

#include "tests/support/emulator/ModuleEmulator.h"

#include <cstdint>

namespace zvtest {

/// Replaces the emulator's SD page reader ('G'). The count is per emulator, reset by each call.
void corruptPageReads(ModuleEmulator &emulator, uint64_t page, int times = 1);
/// Reads of the page that were answered corrupted so far.
int corruptedPageReads(ModuleEmulator &emulator);

}  // namespace zvtest
