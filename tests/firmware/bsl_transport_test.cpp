// The HID report transport: descriptor sizes, report framing and the wait for an answer report,
// over a SOCK_SEQPACKET socket pair standing in for /dev/hidraw.
#include "zvapiusb/transport/HidTransport.h"
#include "zvapiusb/transport/hidDevice.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zvapiusb;
using Bytes = std::vector<std::uint8_t>;

// Each size is report size times count in bytes, plus one for the report id byte when the
// descriptor uses ids. Example: 8 bits times 0x3F is 63, plus the id byte is 64.
TEST(HidDescriptor, ReportSizesIncludeTheReportIdByte) {
    // Vendor page, report id 0x3F, 63 bytes in and out: the MSP430 USB data pipe's shape.
    const Bytes numbered = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x3F, 0x75, 0x08,
                            0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0};
    // No report ids: 8 bytes in, 16 out, 2 feature.
    const Bytes plain = {0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0x95, 0x10, 0x91, 0x02, 0x95, 0x02, 0xB1, 0x02};
    // Two report ids: the larger wins; a 4-byte report count item.
    const Bytes two = {0x85, 0x01, 0x75, 0x08, 0x97, 0x04, 0x00, 0x00, 0x00,
                       0x81, 0x02, 0x85, 0x02, 0x95, 0x20, 0x81, 0x02};
    // Truncated item: what was complete before it counts.
    const Bytes cut = {0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0x95};
    struct Case {
        const Bytes *d;
        std::uint64_t in, out, feature;
    } cases[] = {{&numbered, 64, 64, 0}, {&plain, 8, 16, 2}, {&two, 0x21, 0, 0}, {&cut, 4, 0, 0}};
    for (const Case &c : cases) {
        const HidReportSizes s = hidReportSizesFromDescriptor(c.d->data(), c.d->size());
        EXPECT_EQ(s.input, c.in);
        EXPECT_EQ(s.output, c.out);
        EXPECT_EQ(s.feature, c.feature);
    }
}

class HidDeviceOnSocket : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        // SOCK_SEQPACKET keeps each send as one packet, so every recv on the peer end sees exactly
        // one report, as hidraw would.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        // The test keeps this end to play the module; the device owns the other.
        peer = fds[1];
        HidIdentity id;
        id.locationID = 0x14200000;
        id.vendorID = 0x2047;
        id.productID = 0x0200;
        device = std::make_unique<hidDevice>(makeSocketHidTransport(fds[0], {0, 64, 64}), id);
        // A short wait keeps the no-answer case near 300 ms.
        device->setReplyTimeout(std::chrono::milliseconds(300));
    }
    void TearDown() override {
        // The device goes first; the peer is closed only if a test has not closed it already and
        // set it to -1.
        device.reset();
        if (peer >= 0)
            ::close(peer);
    }
    Bytes receive() {
        Bytes b(256);
        const ssize_t n = ::recv(peer, b.data(), b.size(), 0);
        // A failed or closed recv gives an empty buffer instead of resizing to a negative count.
        b.resize(n > 0 ? std::size_t(n) : 0);
        return b;
    }
    void answer(Bytes report) { ASSERT_EQ(::send(peer, report.data(), report.size(), 0), ssize_t(report.size())); }

    int peer = -1;
    std::unique_ptr<hidDevice> device;
};

TEST_F(HidDeviceOnSocket, FramesReportIdLengthAndDataPaddedToTheOutputSize) {
    EXPECT_TRUE(device->opened());
    // 62 is the 64-byte output report minus the report id byte and the length byte.
    EXPECT_EQ(device->maxReportData(), 62u);
    ASSERT_TRUE(device->usbWriteReport(0x3F, {0x19}, nullptr));
    const Bytes sent = receive();
    // The frame is always padded with zeros to the full output size, however little data it
    // carries.
    ASSERT_EQ(sent.size(), 64u);
    EXPECT_EQ(sent[0], 0x3F);
    EXPECT_EQ(sent[1], 1);
    EXPECT_EQ(sent[2], 0x19);
    EXPECT_EQ(sent[3], 0);
}

TEST_F(HidDeviceOnSocket, OverLongDataIsRefusedAndNothingIsSent) {
    // 63 data bytes exceed the 62 that fit, so the write is refused before anything reaches the
    // socket.
    EXPECT_FALSE(device->usbWriteReport(0x3F, Bytes(63, 0xAA), nullptr));
    ASSERT_TRUE(device->usbWriteReport(0x3F, Bytes(62, 0xAA), nullptr));
    const Bytes sent = receive();  // the first report on the wire is the 62-byte one
    EXPECT_EQ(sent[1], 62);
}

TEST_F(HidDeviceOnSocket, AFailedSendIsReported) {
    ::close(peer);
    peer = -1;
    // With the peer closed the send fails, and the write reports it instead of waiting for an
    // answer.
    EXPECT_FALSE(device->usbWriteReport(0x3F, {0x1B, 0, 0x25, 0, 1, 2}, nullptr));
}

TEST_F(HidDeviceOnSocket, ReportsStayListedUntilTheNextWriteEmptiesTheList) {
    ASSERT_TRUE(device->usbWriteReport(0x3F, {0x1B, 0x00, 0x25, 0x00, 0x01, 0x02}, nullptr));
    receive();
    answer({0x3F, 2, 0x3B, 0x05});
    answer({0x3F, 2, 0x3B, 0x07});
    // Reports that arrive with no write awaiting them gather in responseArray; the poll gives the
    // reader thread up to about two seconds.
    for (int i = 0; i < 2000 && device->responseArray().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(device->responseArray().size(), 2u);

    std::thread peerThread([this] {
        receive();
        answer({0x3F, 3, 0x3A, 0x12, 0x34});
    });
    // Starting at 0xEE shows the reply is overwritten with the answer to this write.
    Bytes reply{0xEE};
    ASSERT_TRUE(device->usbWriteReport(0x3F, {0x16, 0x00, 0x44, 0x00, 0x02, 0x00}, &reply));
    peerThread.join();
    ASSERT_GE(reply.size(), 5u);
    EXPECT_EQ(reply[2], 0x3A);  // the answer to this write, not a stale one
    EXPECT_EQ(reply[3], 0x12);
    // A new write empties the list first, so the answer it takes cannot be one of the two stale
    // reports.
    EXPECT_TRUE(device->responseArray().empty());
}

TEST_F(HidDeviceOnSocket, AnAnswerThatComesLaterWithinTheTimeOutIsTaken) {
    // Later, but well within the time-out however busy the machine is.
    device->setReplyTimeout(std::chrono::seconds(30));
    std::thread peerThread([this] {
        receive();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        answer({0x3F, 2, 0x3B, 0x00});
    });
    Bytes reply;
    ASSERT_TRUE(device->usbWriteReport(0x3F, {0x19}, &reply));
    peerThread.join();
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(reply[2], 0x3B);
}

TEST_F(HidDeviceOnSocket, NoAnswerGivesFalseAndLeavesTheReplyAsItWas) {
    Bytes reply{0xEE};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(device->usbWriteReport(0x3F, {0x19}, &reply));
    // The wait lasts about the 300 ms time-out; 250 ms leaves slack for a coarse clock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // With no answer the reply is left untouched, not cleared.
    EXPECT_EQ(reply, Bytes{0xEE});
}

TEST_F(HidDeviceOnSocket, AVanishedDeviceEndsTheWaitAtOnce) {
    device->setReplyTimeout(std::chrono::seconds(30));
    std::thread peerThread([this] {
        receive();
        ::close(peer);
        peer = -1;
    });
    Bytes reply;
    EXPECT_FALSE(device->usbWriteReport(0x3F, {0x19}, &reply));
    peerThread.join();
    // Once the peer is gone, later writes fail too.
    EXPECT_FALSE(device->usbWriteReport(0x3F, {0x19}, nullptr));
}

TEST(HidDeviceUnopened, IsListedButRefusesWrites) {
    // The identity is given positionally with the location first and the device node last; no
    // transport is passed, so the device is never opened.
    hidDevice device(nullptr, HidIdentity{0x1234, 0x2047, 0x0200, "", "", "", "/dev/hidraw9"});
    EXPECT_FALSE(device.opened());
    EXPECT_EQ(device.locationID(), 0x1234u);
    Bytes reply;
    // An unopened device is still listed with its identity but refuses every write.
    EXPECT_FALSE(device.usbWriteReport(0x3F, {0x19}, &reply));
}
