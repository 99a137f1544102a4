/*
 * Checks the parsers that turn reply payloads into records: identity text, battery level,
 * diagnostic bits, core status, page ranges, and Bluetooth and core details, plus an RTC helper
 * and a UTF-8 check. Each parser is a static factory that returns an empty optional on input it
 * cannot read. The parsers that take a ZvError pointer fill it with the device error domain and
 * the query-processing code, which expectUnreadable checks. The helpers build payloads byte by
 * byte: le32 writes a 32-bit value low byte first, and time6 writes the low six bytes of a
 * timestamp in the same order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zvapiusb/protocol/ZorvalinError.h"
#include "zvapiusb/protocol/ZorvalinRecords.h"

using namespace zvapiusb;
using Bytes = std::vector<uint8_t>;

namespace {
Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes time6(uint64_t t) {
    Bytes b(6);
    for (int i = 0; i < 6; ++i)
        b[i] = uint8_t(t >> (8 * i));
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
void expectUnreadable(const ZvError &e) {
    EXPECT_EQ(e.domain, kZorvalinDeviceErrorDomain);
    EXPECT_EQ(e.code, ZorvalinErrorQueryProcessing);
}
}  // namespace

TEST(Records, Identity) {
    struct Case {
        std::string text;
        bool valid;
        std::optional<std::string> address;
    };
    // The identity text has five comma-separated fields: model, serial, HW, FW and a Bluetooth
    // address. Only the first 12 characters of the address count, shown uppercase with colons.
    // Fewer than 12 leave the address empty but the record valid. Four or six fields, or bytes
    // that are not UTF-8, make the record unreadable.
    const Case cases[] = {
        {"ZV-M1,ZV0001AB,1.2,3.4,0123456789AB", true, "01:23:45:67:89:AB"},
        {"ZV-M1,ZV0001AB,1.2,3.4,0123456789abcdEXTRA", true, "01:23:45:67:89:AB"},
        {"ZV-M1,ZV0001AB,1.2,3.4,ZZ23456789AB", true, "00:23:45:67:89:AB"},  // no hex digit counts 0
        {"ZV-M1,ZV0001AB,1.2,3.4,012", true, std::nullopt},
        {"ZV-M1,ZV0001AB,1.2,3.4,", true, std::nullopt},
        {"ZV-M1,ZV0001AB,1.2,3.4", false, std::nullopt},
        {"ZV-M1,ZV0001AB,1.2,3.4,0123456789AB,x", false, std::nullopt},
        {"ZV-M1,ZV\xC3\x28,1.2,3.4,0123456789AB", false, std::nullopt},  // not UTF-8
    };
    for (const auto &c : cases) {
        ZvError err;
        const auto info = ZorvalinInformations::infosWithData(bytes(c.text), &err);
        ASSERT_EQ(info.has_value(), c.valid) << c.text;
        if (!info) {
            expectUnreadable(err);
            continue;
        }
        EXPECT_EQ(info->model(), "ZV-M1");
        EXPECT_EQ(info->serial(), "ZV0001AB");
        EXPECT_EQ(info->hwRevision(), "1.2");
        EXPECT_EQ(info->fwRevision(), "3.4");
        EXPECT_EQ(info->formattedBluetoothAddressString(), c.address) << c.text;
    }
    // With no FW RC or ZvBSL value set, the description prints '(null)' for both.
    auto info = *ZorvalinInformations::infosWithData(bytes("M,S,H,F,0123456789AB"));
    EXPECT_EQ(info.bluetoothAddressString(), "0123456789AB");
    EXPECT_EQ(info.description(), "Model: 'M'\tSerial: 'S'\tHW Rev.: 'H'\tFW Rev.: 'F'\tFW RC.: '(null)'\tZvBSL: "
                                  "'(null)'\tBT Addr: '01:23:45:67:89:AB'");
    info.setFwRCRevision("XX");
    EXPECT_EQ(info.fwRCRevision(), "XX");
}

TEST(Records, BatteryDiagnosticAndStatus) {
    // 0xE4 is 0x80 plus 100; the expectations read 100 as the level and the charging flag as set.
    const auto batt = ZorvalinBatteryInformations::battInfosWithData(Bytes{0xE4});
    ASSERT_TRUE(batt);
    EXPECT_EQ(batt->batteryLevel(), 100u);
    EXPECT_TRUE(batt->isCharging());
    EXPECT_EQ(batt->description(), "Battery Level: 100\tBattery Charging: YES");
    // Exactly one byte is required, so empty and two-byte payloads are refused.
    EXPECT_FALSE(ZorvalinBatteryInformations::battInfosWithData(Bytes{}));
    EXPECT_FALSE(ZorvalinBatteryInformations::battInfosWithData(Bytes{1, 2}));

    // Two bytes. In these cases a second byte of 0x00 gives version 0 and 0x40 gives version 1.
    const auto v0 = ZorvalinDiagnostic::diagnosticWithData(Bytes{0x1F, 0x00});
    ASSERT_TRUE(v0);
    EXPECT_EQ(v0->version, 0u);
    EXPECT_TRUE(v0->sdCardPassed && v0->accelerometerPassed && v0->bluetoothPassed && v0->respirationPassed &&
                v0->thorPassed && v0->abdoPassed && v0->ecgPassed && v0->ecgIPassed && v0->ecgIIPassed &&
                v0->temperaturePassed && v0->ppgPassed);
    EXPECT_FALSE(v0->batteryPassed || v0->buttonPassed || v0->ledsPassed);
    EXPECT_TRUE(v0->passed);
    // The description lists SD card, accelerometer, Bluetooth, respiration and ECG as passed, and
    // battery, button and LEDs as failed.
    EXPECT_EQ(v0->description(), "\n-------------------\nDIAGNOSTIC RESULTS:\n-------------------\nSD CARD: PASSED\n"
                                 "ACCELEROMETER: PASSED\nBLUETOOTH: PASSED\nRESPIRATION: PASSED\nECG: PASSED\n"
                                 "BATTERY: FAILED\nBUTTON: FAILED\nLEDS: FAILED\n-------------------");
    const auto v1 = ZorvalinDiagnostic::diagnosticWithData(Bytes{0x00, 0x40});
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->version, 1u);
    EXPECT_FALSE(v1->passed);
    const auto v1all = ZorvalinDiagnostic::diagnosticWithData(Bytes{0xFF, 0x41});  // bits 0-8 set
    EXPECT_TRUE(v1all->passed);
    // For version 1 the overall result can pass while batteryPassed stays false.
    EXPECT_FALSE(v1all->batteryPassed);
    EXPECT_FALSE(ZorvalinDiagnostic::diagnosticWithData(Bytes{1}));

    // Eight bytes. The last four, 0x10 0x0E 0 0, read low byte first, give 0x0E10, which is 3600
    // seconds of uptime.
    const auto st = ZorvalinCoreDeviceStatus::coreDeviceStatusWithData(Bytes{0xE5, 0x3A, 0x07, 0x02, 0x10, 0x0E, 0, 0});
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->bluetoothError() && st->sdCardError() && st->rtcError());
    EXPECT_EQ(st->rebootCode(), 0x25u);
    EXPECT_EQ(st->clockFailures(), 0xAu);
    EXPECT_EQ(st->usbFailures(), 3u);
    EXPECT_EQ(st->powerFailures(), 7u);
    EXPECT_EQ(st->stackCode(), 2u);
    EXPECT_EQ(st->uptime(), 3600.0);
    // The record compares equal to its plain copy.
    const auto copy = *st;
    EXPECT_EQ(copy, *st);
    EXPECT_EQ(
        st->description(),
        "\nErrors:\n\tBT: YES\n\tSD: YES\n\tRTC: YES\n\tUSB: 3\n\tPWR: 7\n\tCLK: 10\nRunning for: 3600\nReboot: 37\nStack: 2");
    // Seven bytes are one short and are refused.
    EXPECT_FALSE(ZorvalinCoreDeviceStatus::coreDeviceStatusWithData(Bytes(7)));
}

TEST(Records, RangesRejectWrongLengthsAsCheckedErrors) {
    // Times count in 256ths of a second, so t1 is exactly one hour after t0.
    const uint64_t t0 = 1420070400ull * 256, t1 = t0 + 256 * 3600;
    // Playback Parameters: 72 bytes, times from the query's parameters.
    const Bytes params = cat({time6(t0), time6(t1)});
    // Start page 100 and page count 200, then 64 more bytes; the last page is start plus count,
    // which is 300.
    const Bytes reply72 = cat({le32(100), le32(200), Bytes(64, 0xAA)});
    auto r = ZorvalinSDRange::SDRangeWithData(reply72, params);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->startPage, 100u);
    EXPECT_EQ(r->nPage, 200u);
    EXPECT_EQ(r->lastPage, 300u);
    EXPECT_EQ(r->startTime, ZorvalinTime(t0));
    EXPECT_EQ(r->endTime, ZorvalinTime(t1));
    // Parameters shorter than two six-byte times leave both times at the distant-future value.
    r = ZorvalinSDRange::SDRangeWithData(reply72, Bytes(11));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->startTime.isDistantFuture());
    EXPECT_TRUE(r->endTime.isDistantFuture());

    // Find Record / List Records: 20 bytes.
    const Bytes reply20 = cat({time6(t0), time6(t1), le32(1000), le32(1500)});
    r = ZorvalinSDRange::SDRangeWithData(reply20);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->startPage, 1000u);
    EXPECT_EQ(r->lastPage, 1500u);
    EXPECT_EQ(r->nPage, 500u);
    EXPECT_EQ(r->description(),
              "Start Time: '2015-01-01 00:00:00 +0000'\tEnd Time: '2015-01-01 01:00:00 +0000'\tStart Page: 1000\t"
              "Number of Page: 500");
    const Bytes backwards = cat({time6(t0), time6(t1), le32(1500), le32(1000)});
    // A last page below the first gives a count of 0 rather than wrapping.
    EXPECT_EQ(ZorvalinSDRange::SDRangeWithData(backwards)->nPage, 0u);

    // Wrong lengths are device input: a checked error, never an abort.
    for (std::size_t n : {0u, 19u, 21u, 72u}) {
        ZvError err;
        EXPECT_FALSE(ZorvalinSDRange::SDRangeWithData(Bytes(n), &err)) << n;
        expectUnreadable(err);
    }
    for (std::size_t n : {0u, 20u, 71u, 73u}) {
        ZvError err;
        EXPECT_FALSE(ZorvalinSDRange::SDRangeWithData(Bytes(n), params, &err)) << n;
        expectUnreadable(err);
    }
}

TEST(Records, BluetoothAndCoreInformation) {
    const auto bt =
        ZorvalinBluetoothInformation::bluetoothInformationWithData(bytes("\"Maker\",\"1.0\",\"2.0\",\"3.0\",\"HW\""));
    ASSERT_TRUE(bt);
    // The text is split at each quote-comma-quote separator, so the first field keeps its opening
    // quote and the last field its closing quote.
    EXPECT_EQ(bt->manufacturer(), "\"Maker");
    EXPECT_EQ(bt->firmwareRevision(), "1.0");
    EXPECT_EQ(bt->stackRevision(), "2.0");
    EXPECT_EQ(bt->linkManagerRevision(), "3.0");
    EXPECT_EQ(bt->hardwareManufacturer(), "HW\"");
    EXPECT_EQ(bt->data(), bytes("\"Maker\",\"1.0\",\"2.0\",\"3.0\",\"HW\""));
    // Four fields are too few, and bytes that are not UTF-8 are refused.
    EXPECT_FALSE(ZorvalinBluetoothInformation::bluetoothInformationWithData(bytes("\"a\",\"b\",\"c\",\"d\"")));
    EXPECT_FALSE(ZorvalinBluetoothInformation::bluetoothInformationWithData(Bytes{0xFF, 0xFE}));

    // 24 bytes. The first two, read low byte first, give model 1234. The next two are FW and HW,
    // each shown as two hex digits. The last 20 form the serial in hex.
    Bytes mcu = {0x34, 0x12, 0x0A, 0xB1};
    for (int i = 0; i < 20; ++i)
        mcu.push_back(uint8_t(i));
    const auto core = ZorvalinCoreDeviceInformation::coreDeviceInformationWithData(mcu);
    ASSERT_TRUE(core);
    EXPECT_EQ(core->model(), "1234");
    EXPECT_EQ(core->firmwareRevision(), "0A");
    EXPECT_EQ(core->hardwareRevision(), "B1");
    EXPECT_EQ(core->serial(), "000102030405060708090A0B0C0D0E0F10111213");
    EXPECT_EQ(
        core->description(),
        "\nCore details\n\tModel:\t1234\n\tFW:\t0A\n\tHW:\tB1\n\tSerial:\t000102030405060708090A0B0C0D0E0F10111213");
    // 23 bytes are refused.
    EXPECT_FALSE(ZorvalinCoreDeviceInformation::coreDeviceInformationWithData(Bytes(23)));
}

TEST(Records, SmallHelpers) {
    uint64_t v = 7;
    const Bytes six = {1, 2, 3, 4, 5, 6};
    // Six bytes read low byte first become 0x060504030201. A length of 5 returns -1 and leaves the
    // output untouched.
    EXPECT_EQ(zorvk_rtc_config_withpar(six.data(), 6, &v), 0);
    EXPECT_EQ(v, 0x060504030201ull);
    EXPECT_EQ(zorvk_rtc_config_withpar(six.data(), 5, &v), -1);
    EXPECT_EQ(v, 0x060504030201ull);
    struct Case {
        Bytes text;
        bool valid;
    };
    // The cases follow strict UTF-8: overlong forms, surrogates, code points past U+10FFFF,
    // truncated sequences and a lone continuation byte are all refused.
    const Case utf8[] = {
        {bytes("plain"), true},
        {Bytes{0xC3, 0xA9}, true},
        {Bytes{0xF0, 0x9F, 0x98, 0x80}, true},
        {Bytes{0xC0, 0x80}, false},              // overlong
        {Bytes{0xED, 0xA0, 0x80}, false},        // surrogate
        {Bytes{0xF4, 0x90, 0x80, 0x80}, false},  // past U+10FFFF
        {Bytes{0xE2, 0x82}, false},              // cut short
        {Bytes{0x80}, false},
    };
    for (const auto &c : utf8)
        EXPECT_EQ(zorvalinIsValidUTF8(c.text), c.valid);
}
