#pragma once
// What libzvapiusb exports. The library is built with hidden visibility (inline functions
// included); only what is marked ZVAPIUSB_EXPORT is seen by the program and the other users of
// the library (tests, module emulator, benchmarks, fuzzers).
//
// The API:
//  - protocol/: the packet codec (query, decoder, command table, CRC, ring buffer), the reply and
//    session records, device time, the version texts, the error values (ZvError, the device
//    statuses and their domain);
//  - transport/: the discovery interface and its sources, the serial and HID transports the
//    device objects are made over, the location id, the library log and the queued hand-over to
//    another thread (zvPostQueued);
//  - device/: the device objects (ZorvalinUSBDevice, ZorvalinCDCDevice), the registry with its
//    boot-loader support interface, session listing and verification, partition descriptors;
//  - firmware/: the firmware package and its readers (TI-TXT, row files), digests and cipher, the
//    boot-loader device and its support, the partition writer and channel, the firmware update
//    and the devices' firmware entry points, the firmware error domain.
// Also exported, for the tests that drive them directly and the fuzzers that feed them: TI's
// boot-loader framing and command layer (TiBslCore, TiBslLoader), the owned background stages of
// the firmware update and its private temporary file. Everything else (the helpers inside each
// .cpp, the device object's worker and framing state) stays inside the library.
//
// A class is marked as a whole (its members, vtable and type information); a free function one
// by one. Templates and inline functions in headers need no mark.

#define ZVAPIUSB_EXPORT __attribute__((visibility("default")))
