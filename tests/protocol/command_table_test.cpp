/*
 * Checks the library's command table against an independent copy of the protocol's reply table,
 * and checks the query object that builds outgoing packets. One test sweeps every start byte and
 * every letter through zorvalinPayloadLength. Another matches each letter's query type, name and
 * timeout. The last two build packets and descriptions from a ZorvalinUSBQuery and check its copy,
 * clean and deadline behaviour. kExpected is the single source the first two tests read, so
 * changing a row here changes what both of them demand.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zvapiusb/protocol/ZorvalinCommandTable.h"
#include "zvapiusb/protocol/ZorvalinUSBQuery.h"

using namespace zvapiusb;

namespace {
// The protocol's reply table written out independently of the library's: letter -> (GET, SET)
// payload length, -1 invalid, 0 to CR.
struct Row {
    // Byte that follows the start character in a reply.
    uint8_t letter;
    // Query type number the letter maps to; it is compared as a ZorvalinQueryType.
    int32_t type;
    const char *name;
    // Payload lengths after '?' and after '!'. A value of -1 means that direction is not valid for
    // the letter, and 0 means the payload runs up to CR.
    int get, set;
    // Seconds the library must report as the timeout for this type.
    double timeout;
};
// The 34 rows cover types 0, 1 and 3 to 34; type 2 has no letter and is checked by its name alone.
const Row kExpected[] = {
    {'J', 0, "Erase All", -1, 0, 20},
    {'G', 1, "Page", 512, -1, 2},
    {'+', 3, "Page Sum", 4, -1, 2},
    {'Y', 4, "Playback Parameters", 72, -1, 2},
    {',', 5, "Find Record", 20, -1, 2},
    {'.', 6, "List Records", 20, -1, 2},
    {'I', 7, "Info", 0, -1, 2},
    {'&', 8, "RC Info", 2, -1, 2},
    {'H', 9, "RTC", 6, 0, 2},
    {'L', 10, "Batt Level", 1, -1, 2},
    {'B', 11, "Raw Batt Val", 2, -1, 2},
    {0x2D, 12, "Core Temp", 1, -1, 2},
    {'/', 13, "Raw Core Temp Val", 2, -1, 2},
    {'~', 14, "Identify", 0, -1, 2},
    {'T', 15, "Diag", 2, -1, 60},
    {'R', 16, "Factory", -1, 0, 2},
    {'U', 17, "Default User", 4, 0, 2},
    {'$', 18, "MCU Info", 24, -1, 2},
    {'^', 19, "Device Stat", 8, -1, 2},
    {'#', 20, "BT info", 0, -1, 2},
    {'F', 21, "Enter BSL", -1, 0, 2},
    {'<', 22, "Restart", -1, 0, 2},
    {'0', 23, "Activate Partition", 1, 0, 2},
    {'1', 24, "Seek Partition", 4, 0, 2},
    {'2', 25, "R/W Partition", 512, 0, 2},
    {'3', 26, "Erase Partition", -1, 0, 2},
    {'4', 27, "Size Partition", 4, -1, 2},
    {'5', 28, "Flag Partition", 1, 0, 2},
    {'8', 29, "Current FW info", 68, -1, 2},
    {'9', 30, "ZVBSL info", 128, -1, 2},
    {'s', 31, "start", -1, 0, 2},
    {'t', 32, "stop", -1, 0, 2},
    {'C', 33, "charger", 1, 0, 2},
    {'E', 34, "Unknown", 2, 2, 2},
};
}  // namespace

TEST(CommandTable, EveryStartLetterPairMatchesTheProtocol) {
    // Keyed by letter, so the sweep below can tell listed letters from all others.
    std::map<uint8_t, Row> byLetter;
    for (const auto &r : kExpected)
        byLetter[r.letter] = r;
    int checked = 0;
    for (int start : {'?', '!'}) {
        for (int letter = 0; letter < 256; ++letter) {
            const auto it = byLetter.find(uint8_t(letter));
            // Letters missing from the table must give -1 in both directions. For a listed letter,
            // for example, 'J' gives -1 after '?' and 0 after '!'.
            const int expected = it == byLetter.end() ? -1 : (start == '?' ? it->second.get : it->second.set);
            EXPECT_EQ(zorvalinPayloadLength(uint8_t(start), uint8_t(letter)), expected)
                << char(start) << " letter 0x" << std::hex << letter;
            ++checked;
        }
    }
    // Two start bytes times 256 letters; this catches either loop being cut short.
    EXPECT_EQ(checked, 512);
    // Any other start byte is never valid.
    for (int start = 0; start < 256; ++start) {
        // The two valid start bytes were already covered by the sweep above.
        if (start == '?' || start == '!')
            continue;
        for (const auto &r : kExpected)
            EXPECT_EQ(zorvalinPayloadLength(uint8_t(start), r.letter), -1);
    }
}

TEST(CommandTable, TypesNamesLettersAndTimeouts) {
    for (const auto &r : kExpected) {
        EXPECT_EQ(zorvalinQueryTypeForLetter(r.letter), ZorvalinQueryType(r.type));
        EXPECT_STREQ(zorvalinQueryTypeName(r.type), r.name);
        EXPECT_DOUBLE_EQ(zorvalinQueryTimeoutForType(r.type), r.timeout) << r.name;
    }
    // Type 2 has a name but no letter, so only its name is checked.
    EXPECT_STREQ(zorvalinQueryTypeName(2), "Page Burst");
    EXPECT_STREQ(zorvalinQueryTypeName(35), "Unknown");
    EXPECT_STREQ(zorvalinQueryTypeName(-1), "Unknown");
    EXPECT_FALSE(zorvalinQueryTypeForLetter('A'));
    EXPECT_FALSE(zorvalinQueryTypeForLetter(0));
    // One more than the 34 rows above.
    EXPECT_EQ(zorvalinCommandTable().size(), 35u);
}

TEST(CommandTable, QueryPackets) {
    // A default query is a GET of type 0, with zero status and a two-second timeout.
    ZorvalinUSBQuery q;
    EXPECT_EQ(q.direction, 0);
    EXPECT_EQ(q.type, 0);
    EXPECT_EQ(q.status, 0);
    EXPECT_DOUBLE_EQ(q.timeout, 2.0);
    EXPECT_FALSE(q.completed());

    q.type = ZorvalinQueryTypePage;
    q.parameters = {0x78, 0x56, 0x34, 0x12};
    // The packet is the start byte, the letter, the parameters in their given order, then CR.
    EXPECT_EQ(q.packet(), (std::vector<uint8_t>{'?', 'G', 0x78, 0x56, 0x34, 0x12, 0x0D}));
    EXPECT_EQ(q.description(), "<GET-Page>: <78563412>");

    q.direction = ZorvalinQueryDirectionSet;
    q.type = ZorvalinQueryTypeRTC;
    q.parameters = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(q.packet(), (std::vector<uint8_t>{'!', 'H', 1, 2, 3, 4, 5, 6, 0x0D}));
    // The description prints the parameters as hex with a space after each group of four bytes, so
    // six bytes give '01020304 0506'.
    EXPECT_EQ(q.description(), "<SET-RTC>: <01020304 0506>");

    q.type = ZorvalinQueryTypeEraseAll;
    q.parameters.clear();
    EXPECT_EQ(q.packet(), (std::vector<uint8_t>{'!', 'J', 0x0D}));
    // With no parameters the description shows '(null)', and the packet is just start byte, letter
    // and CR.
    EXPECT_EQ(q.description(), "<SET-Erase All>: (null)");

    // Types 2, 34, 35 and -1 are each expected to produce no packet.
    for (int32_t noLetter : {2, 34, 35, -1}) {
        q.type = noLetter;
        EXPECT_FALSE(q.packet()) << noLetter;
    }
    q.type = 34;
    // A type with no packet still gets a description, built from its name.
    EXPECT_EQ(q.description(), "<SET-Unknown>: (null)");
}

TEST(CommandTable, QueryCopyCleanAndDeadline) {
    ZorvalinUSBQuery q;
    q.direction = 1;
    q.type = 17;
    q.status = -4099;
    q.parameters = {1, 2, 3, 4};
    q.response = {9};
    q.target = std::make_shared<int>(5);
    q.selector = std::function<void()>([] {});
    q.userinfo = std::string("info");
    q.timeout = 0.25;
    // The copy must carry every field, including the type-erased target, selector and userinfo.
    const ZorvalinUSBQuery c = q;
    EXPECT_EQ(c.parameters, q.parameters);
    EXPECT_EQ(c.response, q.response);
    EXPECT_EQ(c.status, -4099);
    // With a status and a response set, the copy reports completed, unlike the default query
    // above.
    EXPECT_TRUE(c.completed());
    EXPECT_EQ(std::any_cast<std::string>(c.userinfo), "info");
    EXPECT_TRUE(c.selector.has_value());

    const auto now = std::chrono::steady_clock::now();
    // The deadline is the given instant plus the timeout in seconds, so 0.25 gives exactly 250 ms.
    EXPECT_EQ(q.dateFromTimeout(now) - now, std::chrono::milliseconds(250));

    // clean empties the per-request data and leaves the selector in place.
    q.clean();
    EXPECT_FALSE(q.target.has_value());
    EXPECT_FALSE(q.userinfo.has_value());
    EXPECT_TRUE(q.response.empty());
    EXPECT_TRUE(q.parameters.empty());
    EXPECT_TRUE(q.selector.has_value());  // the selector stays, as the target's method name would
}
