// The firmware file server's listing: which links count, the package names taken from them,
// and the package addresses made from them (which folder addresses are allowed: helpers_test).
#include "zvservices/engine/ZVFirmwareListing.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QUrl>

#include <ostream>

using namespace zvservices;

// Lets googletest print QString values in failure messages as quoted text.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Duplicates are kept in document order. Parsing stops at the first XML error, such as a
// mismatched end tag or the undefined &nbsp; entity, keeping only the links read before it. The
// fourth case expects nothing from upper-case A, upper-case HREF, a prefixed element, a
// capitalised name, a missing href or "../". A default XHTML namespace still counts, while empty
// or non-XML input yields no links.
TEST(FirmwareListing, LinksAreReadLenientlyAndOnlyFromLowerCaseAElements) {
    const struct {
        const char *listing;
        QStringList links;
    } cases[] = {
        {"<html><body><a href=\"zorvalin_1_2_3.zff\">x</a><a href=\"zorvalin_1_2_3.zff\"/></body></html>",
         {"zorvalin_1_2_3.zff", "zorvalin_1_2_3.zff"}},
        // Links read before an error count; none after it.
        {"<html><a href=\"zorvalin_1_0_0.zff\"/><hr><a href=\"zorvalin_1_0_1.zff\"/></body><a href=\"zorvalin_9_0_0.zff\"/>",
         {"zorvalin_1_0_0.zff", "zorvalin_1_0_1.zff"}},
        {"<a href=\"zorvalin_1_0_0.zff\"/>&nbsp;<a href=\"zorvalin_2_0_0.zff\"/>", {"zorvalin_1_0_0.zff"}},
        {"<p><A href=\"zorvalin_1_0_0.zff\"/><a HREF=\"zorvalin_1_0_1.zff\"/><x:a xmlns:x=\"u\" href=\"zorvalin_3.zff\"/>"
         "<a href=\"Zorvalin_1_0_2.zff\"/><a name=\"zorvalin\"/><a href=\"../\"/></p>",
         {}},
        {"<html xmlns=\"http://www.w3.org/1999/xhtml\"><a href=\"sub/zorvalin_1_0_0.zff\"/></html>",
         {"sub/zorvalin_1_0_0.zff"}},
        {"", {}},
        {"not xml at all zorvalin", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZVFirmwareListing::linksInListing(c.listing), c.links) << c.listing;
}

// A name is taken from the link's last path segment, even through "../", a full address with query
// and fragment, or percent-encoded "%2e%2e%2F". It is kept only if it is zorvalin_, three or four
// groups of ASCII digits, then .zff in lower case. Anything else, including a trailing slash, a
// suffix, a non-ASCII digit or an encoded NUL, gives an empty name.
TEST(FirmwareListing, PackageNameIsTheStrictPatternOfTheLastSegment) {
    const struct {
        const char *link;
        const char *name;
    } cases[] = {
        {"zorvalin_1_2_3.zff", "zorvalin_1_2_3.zff"},
        {"zorvalin_1_2_3_4.zff", "zorvalin_1_2_3_4.zff"},
        {"zorvalin_01_2_30.zff", "zorvalin_01_2_30.zff"},
        {"../zorvalin_1_2_3.zff", "zorvalin_1_2_3.zff"},
        {"../../../../etc/zorvalin_1_2_3.zff", "zorvalin_1_2_3.zff"},
        {"https://elsewhere.example/x/zorvalin_1_2_3.zff?a=b#c", "zorvalin_1_2_3.zff"},
        {"%2e%2e%2Fzorvalin_1_2_3.zff", "zorvalin_1_2_3.zff"},
        {"zorvalin_1_2.zff", ""},
        {"zorvalin_1_2_3_4_5.zff", ""},
        {"zorvalin_1_2_3.zff/", ""},
        {"zorvalin_1_2_3.zff/../../x", ""},
        {"zorvalin_1_2_3.ZFF", ""},
        {"zorvalin_1_2_3.zff.sh", ""},
        {"zorvalin_1_2_3beta.zff", ""},
        {"zorvalin_a_2_3.zff", ""},
        {"zorvalin_\xd9\xa1_2_3.zff", ""},  // a non-ASCII digit
        {"zorvalin_1_2_3.zff%00.txt", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZVFirmwareListing::packageNameFromLink(QString::fromUtf8(c.link)), c.name) << c.link;

    EXPECT_EQ(
        ZVFirmwareListing::packageUrl(QUrl("https://files.example/ZvServices/firmware/?x=1#y"), "zorvalin_1_2_3.zff"),
        QUrl("https://files.example/ZvServices/firmware/zorvalin_1_2_3.zff"));
    EXPECT_EQ(ZVFirmwareListing::packageUrl(QUrl("https://files.example/fw"), "zorvalin_1_2_3.zff"),
              QUrl("https://files.example/fw/zorvalin_1_2_3.zff"));
}

}  // namespace
