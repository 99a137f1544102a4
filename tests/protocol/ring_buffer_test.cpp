/*
 * Tests the C-style ring buffer, which stores fixed-size elements between a read index and a write
 * index. Ring owns one buffer for a test's lifetime and routes its warning callback into a vector,
 * through the warningContext pointer, so overruns can be counted. add and get wrap the C calls,
 * and get copies the returned elements out of the buffer's output area.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "zvapiusb/protocol/serialCircBuff.h"

using namespace zvapiusb;

namespace {
struct Ring {
    serialCircBuff_t *r;
    std::vector<std::string> warnings;
    explicit Ring(uint64_t count, uint64_t size = 1) : r(newSerialCircBuff(count, size)) {
        r->warning = [](void *ctx, const char *m) { static_cast<Ring *>(ctx)->warnings.emplace_back(m); };
        r->warningContext = this;
    }
    ~Ring() { deleteSerialCircBuff(&r); }
    uint16_t add(const std::vector<uint8_t> &v) { return serialCircBuffAdd(r, v.data(), v.size()); }
    std::vector<uint8_t> get(uint64_t n) {
        const uint16_t got = serialCircBuffGet(r, n);
        // got counts elements, so the byte length is got times elementSize.
        return std::vector<uint8_t>(r->output, r->output + got * r->elementSize);
    }
};
std::vector<uint8_t> seq(std::size_t n, uint8_t from = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}
}  // namespace

TEST(RingBuffer, CreationAndDeletion) {
    const auto idx = initializedSerialCircBuffIndexes();
    EXPECT_EQ(idx.read, 0u);
    EXPECT_EQ(idx.write, 0u);
    // A zero count, and a count whose byte size overflows 64 bits, are both refused with null.
    EXPECT_EQ(newSerialCircBuff(0, 1), nullptr);
    EXPECT_EQ(newSerialCircBuff(UINT64_MAX, 2), nullptr);
    serialCircBuff_t *r = newSerialCircBuff(16, 4);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->capacity, 16u);
    EXPECT_EQ(r->elementSize, 4u);
    EXPECT_EQ(serialCircBuffGetNumberOfElements(r), 0u);
    deleteSerialCircBuff(&r);
    // Deletion clears the caller's pointer, so a repeat delete or a null delete does nothing.
    EXPECT_EQ(r, nullptr);
    deleteSerialCircBuff(&r);  // ignored
    deleteSerialCircBuff(nullptr);
}

TEST(RingBuffer, WrapsAroundAndKeepsOrder) {
    Ring ring(8);
    EXPECT_EQ(ring.add(seq(6)), 6);
    EXPECT_EQ(ring.get(5), seq(5));
    // After 6 in and 5 out, read is at 5 and write at 6. Six more writes reach 12, which wraps to
    // 4 in 8 slots.
    EXPECT_EQ(ring.add(seq(6, 10)), 6);  // wraps: write index goes past the end
    EXPECT_EQ(ring.r->writeIndex, 4u);
    EXPECT_EQ(serialCircBuffGetNumberOfElements(ring.r), 7u);
    // Peek offsets count from the oldest held element: 0 is 5, and 6 is the newest, 15. Offsets 7
    // and -1 fall outside.
    EXPECT_EQ(*static_cast<uint8_t *>(serialCircBuffPeek(ring.r, 0)), 5);
    EXPECT_EQ(*static_cast<uint8_t *>(serialCircBuffPeek(ring.r, 6)), 15);
    EXPECT_EQ(serialCircBuffPeek(ring.r, 7), nullptr);
    EXPECT_EQ(serialCircBuffPeek(ring.r, -1), nullptr);
    // get returns at most what is held, here all 7.
    EXPECT_EQ(ring.get(100), (std::vector<uint8_t>{5, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(ring.get(1), std::vector<uint8_t>{});
    EXPECT_EQ(serialCircBuffPeek(ring.r, 0), nullptr);
    EXPECT_TRUE(ring.warnings.empty());
}

TEST(RingBuffer, FindsAValueAcrossTheWrap) {
    Ring ring(8);
    ring.add(seq(6));
    ring.get(5);  // read index 5
    ring.add({20, 21, 22, 0x0D, 24});
    // Held, oldest first: 5 20 21 | 22 0x0D 24 (the storage wraps after 21).
    const uint8_t cr = 0x0D, five = 5, absent = 99;
    // The index is relative to the read position: CR sits in storage slot 1 but is the fifth
    // element held.
    EXPECT_EQ(serialCircBuffFirstValueIndex(ring.r, &cr), 4);
    EXPECT_EQ(serialCircBuffFirstValueIndex(ring.r, &five), 0);
    EXPECT_EQ(serialCircBuffFirstValueIndex(ring.r, &absent), 0xFFFF);
    // The Within variant searches only the first n elements, so 4 misses the CR at index 4 and 5
    // finds it. A miss is 0xFFFF.
    EXPECT_EQ(serialCircBuffFirstValueIndexWithin(ring.r, &cr, 4), 0xFFFF);
    EXPECT_EQ(serialCircBuffFirstValueIndexWithin(ring.r, &cr, 5), 4);

    Ring wide(5, 2);  // two-byte elements
    const std::vector<uint8_t> pairs = {1, 2, 3, 4, 5, 6};
    serialCircBuffAdd(wide.r, pairs.data(), 3);
    serialCircBuffGet(wide.r, 2);
    const std::vector<uint8_t> more = {7, 8, 9, 10, 11, 12};
    serialCircBuffAdd(wide.r, more.data(), 3);
    const uint8_t want[2] = {9, 10};
    // Elements match only as whole two-byte values. After (1,2) and (3,4) are read, (9,10) is the
    // third element held.
    EXPECT_EQ(serialCircBuffFirstValueIndex(wide.r, want), 2);
}

TEST(RingBuffer, OverrunAppendsOnlyTheFreeRoom) {
    Ring ring(65536);
    // A 65536-slot ring holds at most 65535 elements, so only 5 of the next 10 fit, and add
    // reports the number stored.
    EXPECT_EQ(ring.add(std::vector<uint8_t>(65530, 1)), 65530);
    EXPECT_EQ(ring.add(std::vector<uint8_t>(10, 2)), 5);
    ASSERT_EQ(ring.warnings.size(), 1u);
    EXPECT_EQ(ring.warnings[0], "Buffer overrunned!!!");
    EXPECT_EQ(serialCircBuffGetNumberOfElements(ring.r), 65535u);
    // Each overrun raises its own warning.
    EXPECT_EQ(ring.add({3}), 0);  // full: nothing more
    EXPECT_EQ(ring.warnings.size(), 2u);
    EXPECT_EQ(serialCircBuffAdd(ring.r, nullptr, 4), 0);
    const auto all = ring.get(65535);
    EXPECT_EQ(all.size(), 65535u);
    // The last element comes from the second batch, so the partial add kept order.
    EXPECT_EQ(all.back(), 2);
}

TEST(RingBuffer, ResetEmptiesAndZeroFills) {
    Ring ring(8);
    ring.add(seq(5, 1));
    // Reset empties the ring, zeroes its storage and returns 0; it also returns 0 when given null.
    EXPECT_EQ(resetSerialCircBuff(ring.r), 0);
    EXPECT_EQ(serialCircBuffGetNumberOfElements(ring.r), 0u);
    EXPECT_EQ(ring.r->readIndex, 0u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ring.r->storage[i], 0);
    EXPECT_EQ(resetSerialCircBuff(nullptr), 0);
}
