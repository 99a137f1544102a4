/*
 * Checks how device status codes become errors. A zero status yields no error. Each listed
 * negative code maps to a fixed message in the kZorvalinDeviceErrorDomain domain, and any other
 * code reads as "Unknown Error". The tests also pin the table to exactly the listed codes and fix
 * the text of description(). They cover the ZvResult value-or-error wrapper with its context and
 * cause chain, and the mapping of 16-bit module codes onto statuses, which must stay within
 * -256..-323.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zvapiusb/protocol/ZorvalinError.h"

using namespace zvapiusb;

// A zero status is success, so no error object is built at all; -1 in the table below still yields
// an error, with the unknown message.
TEST(ZorvalinError, SuccessGivesNoError) { EXPECT_FALSE(ZorvalinError::errorWithZorvalinCode(0).has_value()); }

TEST(ZorvalinError, EveryCodeCarriesItsMessageInTheDomain) {
    struct Case {
        int64_t code;
        const char *message;
    };
    // The codes come in bands with holes: -4360 and -4364 lie inside the -4352 band yet have no
    // entry, so they must fall through to the unknown message like codes outside every band.
    const Case cases[] = {
        {-256, "Unrecognized command."},
        {-257, "Bad number of parameter for command."},
        {-258, "Bad user pin."},
        {-259, "Bad pin len."},
        {-260, "The BT device for unbound does not exists."},
        {-261, "Bad RTC time value."},
        {-262, "Could not set the configuration."},
        {-263, "Bad length for parameter."},
        {-264, "Unavailable sensor."},
        {-265, "Unavailable feature."},
        {-266, "Could not set the configuration."},
        {-267, "Could not set recording."},
        {-304, "The command passed the decoding but cannot be executed."},
        {-305,
         "The command passed the decoding but was not executed by the good methods (i.e. exec uart instead of connectBlue)."},
        {-320, "The sd card did not initialized and all call are unavailable. Critical error."},
        {-321, "Cannot open SD partition."},
        {-322, "Cannot access SD partition, need to be open first."},
        {-323, "Error accessing a SD partition."},
        {-4096, "Failure while processing the query"},
        {-4097, "Query failed, cancelled or device disconnected."},
        {-4098, "Query failed, device disconnection."},
        {-4099, "Query failed, timeout."},
        {-4100, "Could not start query, device is disconnected."},
        {-4352, "Device is not present for loading the firmware."},
        {-4353, "Could not open the device."},
        {-4354, "Could not erase the device."},
        {-4355, "Could not unlock the device for loading the firmware."},
        {-4356, "Cannot send the RAM BSL."},
        {-4357, "Could not start the RAM BSL."},
        {-4358, "Could not unlock the RAM BSL."},
        {-4359, "Invalid RAM BSL version; this might be caused by corruption."},
        {-4361, "Could not send the Zorvalin Firmware."},
        {-4362, "Invalid CRC! The Firmware on the device is corrupted."},
        {-4363, "Could not restart the device."},
        {-4365, "Firmware upload failed."},
        {-4608, "No CRC packet was found in the recording session."},
        {-4609, "Device CRC does not match the local CRC, this might be a data corruption."},
        // Not codes: the two gaps, and anything else.
        {-4360, "Unknown Error"},
        {-4364, "Unknown Error"},
        {-1, "Unknown Error"},
        {5, "Unknown Error"},
        {-255, "Unknown Error"},
    };
    for (const auto &c : cases) {
        const auto err = ZorvalinError::errorWithZorvalinCode(c.code);
        // ASSERT rather than EXPECT, because the next lines dereference err and a missing value
        // must stop the test before that.
        ASSERT_TRUE(err.has_value()) << c.code;
        EXPECT_EQ(err->domain, "kZorvalinDeviceErrorDomain");
        EXPECT_EQ(err->code, c.code);
        EXPECT_EQ(err->message, c.message) << c.code;
        // The bare description lookup must agree with the message carried in the error, for
        // unknown codes as well.
        EXPECT_EQ(ZorvalinError::_errorDescriptionWithCode(c.code), c.message);
    }
    // The table holds exactly the listed codes, each once.
    std::set<int64_t> codes;
    // insert returns false for a repeated code, so a duplicate table entry fails and reports its
    // name.
    for (const auto &e : ZorvalinError::table())
        EXPECT_TRUE(codes.insert(e.code).second) << e.name;
    // The known codes are taken from the cases whose message is not the unknown one, so a table
    // entry with no case here, or a case with no entry, breaks the set comparison.
    std::set<int64_t> known;
    for (const auto &c : cases)
        if (std::string(c.message) != "Unknown Error")
            known.insert(c.code);
    EXPECT_EQ(codes, known);
}

TEST(ZorvalinError, NamedCodesAndDescription) {
    EXPECT_EQ(ZorvalinErrorBadRTCTime, -261);
    EXPECT_STREQ(ZorvalinError::entryForCode(-4099)->name, "ZorvalinErrorQueryTimeout");
    // description() puts domain, code and the quoted message on one line; -261 gives the string
    // below.
    EXPECT_EQ(ZorvalinError::errorWithZorvalinCode(-261)->description(),
              "Error Domain=kZorvalinDeviceErrorDomain Code=-261 \"Bad RTC time value.\"");
}

// ZvResult holds either a value or a ZvError; asking for the side it does not hold throws
// std::logic_error instead of returning a default.
TEST(ZvResultTest, ValueOrErrorWithContextAndCause) {
    using zvapiusb::ZvError;
    using zvapiusb::ZvResult;
    const ZvResult<int> good = 7;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    EXPECT_THROW((void)good.error(), std::logic_error);

    const ZvError low{"kZorvalinDeviceErrorDomain", -4099, "Timeout"};
    // wrappedAs builds a new error in another domain that keeps low as its cause; the fourth
    // argument is the context, printed in parentheses.
    const ZvError high = low.wrappedAs("com.drelmontlabs.device.command", 2, "Reading failed", "page 12 of ZV1");
    const ZvResult<int> bad = high;
    ASSERT_FALSE(bad.ok());
    EXPECT_THROW((void)bad.value(), std::logic_error);
    EXPECT_EQ(bad.error().cause->code, -4099);
    // The description chains the outer error and its context, then "; caused by: " and the cause's
    // own description.
    EXPECT_EQ(bad.error().description(),
              "Error Domain=com.drelmontlabs.device.command Code=2 \"Reading failed\" (page 12 of ZV1); "
              "caused by: Error Domain=kZorvalinDeviceErrorDomain Code=-4099 \"Timeout\"");

    const ZvResult<void> done = ZvResult<void>::success();
    EXPECT_TRUE(done.ok());
    // A ZvError converts into a failed ZvResult<void>, and the context set by withContext stays
    // readable through it.
    const ZvResult<void> failed = low.withContext("opening ZV1");
    EXPECT_EQ(failed.error().context, "opening ZV1");
}

// Module codes 0x0100..0x0143 map to statuses by negation, so 0x0105 gives -261 and 0x0110 gives
// -272. Anything outside that range, including zero, 0xFFFF and 0x1001 (whose negation -4097 would
// read as a query status), gives ZorvalinErrorUnknownModuleCode.
TEST(ZorvalinError, AModuleCodeOutsideItsRangeNeverReadsAsALibraryStatus) {
    struct Case {
        uint16_t code;
        int64_t status;
    };
    const Case cases[] = {
        {0x0100, -256},
        {0x0105, -261},
        {0x0143, -323},
        {0x0110, -272},  // the module's range
        {0x1001, ZorvalinErrorUnknownModuleCode},
        {0x1002, ZorvalinErrorUnknownModuleCode},
        {0x1003, ZorvalinErrorUnknownModuleCode},
        {0x1200, ZorvalinErrorUnknownModuleCode},
        {0x0000, ZorvalinErrorUnknownModuleCode},
        {0x00FF, ZorvalinErrorUnknownModuleCode},
        {0x0144, ZorvalinErrorUnknownModuleCode},
        {0xFFFF, ZorvalinErrorUnknownModuleCode},
    };
    for (const auto &c : cases) {
        const int64_t status = ZorvalinError::statusForModuleCode(c.code);
        EXPECT_EQ(status, c.status) << std::hex << c.code;
        // Every result, the unknown-module status included, must stay inside the command band, so
        // no module code can pose as a query or firmware status.
        EXPECT_TRUE(status <= -256 && status >= -323) << std::hex << c.code;
    }
    // The unknown-module status sits in the band but has no table entry, so it describes itself as
    // unknown.
    EXPECT_EQ(ZorvalinError::_errorDescriptionWithCode(ZorvalinErrorUnknownModuleCode), "Unknown Error");
}
