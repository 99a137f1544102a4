/*
 * A fixed-capacity ring of equal-size elements, reached through a C-style handle. readIndex and
 * writeIndex chase each other modulo capacity, and one slot always stays empty, so equal indexes
 * mean empty and at most capacity - 1 elements are held. Add copies in and warns on overrun.
 * CopyOut and Peek read without consuming, while Drop and Get advance readIndex. The search
 * returns positions relative to readIndex. output is scratch space that Get fills. The warning and
 * warningContext fields let an owner receive the overrun message instead of standard output.
 */
#include "zvapiusb/protocol/serialCircBuff.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zvapiusb {

namespace {
// The search caps positions below this, so every found position fits in uint16_t and cannot be
// mistaken for the not-found mark.
constexpr uint64_t kNotFound = 0xFFFF;

void warn(const serialCircBuff_t *ring, const char *message) {
    if (ring->warning)
        ring->warning(ring->warningContext, message);
    else
        std::printf("%s\n", message);
}

uint8_t *elementAt(const serialCircBuff_t *ring, uint64_t position) {
    // Positions count from readIndex, wrap modulo capacity and are scaled by elementSize.
    const uint64_t index = (ring->readIndex + position) % ring->capacity;
    return ring->storage + index * ring->elementSize;
}
}  // namespace

serialCircBuffIndexes_t initializedSerialCircBuffIndexes(void) { return {0, 0}; }

serialCircBuff_t *newSerialCircBuff(uint64_t count, uint64_t size) {
    // Rejects zero sizes and a count * size product that would overflow.
    if (count == 0 || size == 0 || count > SIZE_MAX / size)
        return nullptr;
    // calloc leaves warning null, so overruns print until an owner sets a callback.
    auto *ring = static_cast<serialCircBuff_t *>(std::calloc(1, sizeof(serialCircBuff_t)));
    if (!ring)
        return nullptr;
    ring->storage = static_cast<uint8_t *>(std::calloc(count, size));
    ring->output = static_cast<uint8_t *>(std::calloc(count, size));
    if (!ring->storage || !ring->output) {
        // free(nullptr) does nothing, so whichever allocations succeeded are released.
        std::free(ring->storage);
        std::free(ring->output);
        std::free(ring);
        return nullptr;
    }
    ring->capacity = count;
    ring->elementSize = size;
    return ring;
}

void deleteSerialCircBuff(serialCircBuff_t **ring) {
    if (!ring || !*ring)
        return;
    std::free((*ring)->storage);
    std::free((*ring)->output);
    // The caller's pointer is set to null, so a second delete does nothing.
    std::free(*ring);
    *ring = nullptr;
}

int resetSerialCircBuff(serialCircBuff_t *ring) {
    if (!ring)
        return 0;
    if (ring->storage && ring->capacity && ring->elementSize)
        std::memset(ring->storage, 0, ring->capacity * ring->elementSize);
    ring->readIndex = ring->writeIndex = 0;
    return 0;
}

uint64_t serialCircBuffGetNumberOfElements(const serialCircBuff_t *ring) {
    if (!ring || ring->capacity == 0)
        return 0;
    if (ring->writeIndex >= ring->readIndex)
        return ring->writeIndex - ring->readIndex;
    // The write index has wrapped. For example, with capacity 8, readIndex 6 and writeIndex 2, the
    // ring holds 2 + 8 - 6 = 4 elements.
    return ring->writeIndex + ring->capacity - ring->readIndex;
}

uint16_t serialCircBuffAdd(serialCircBuff_t *ring, const void *src, uint64_t n) {
    if (!ring || !src || !ring->storage || n == 0)
        return 0;
    // One slot stays empty, so at most capacity - 1 elements can be held. Excess input is cut off
    // rather than overwriting unread data.
    const uint64_t room = ring->capacity - 1 - serialCircBuffGetNumberOfElements(ring);
    if (n > room) {
        warn(ring, "Buffer overrunned!!!");
        n = room;
    }
    const auto *bytes = static_cast<const uint8_t *>(src);
    // The copy is split at the end of storage. For example, with capacity 8, writeIndex 6 and n 4,
    // two elements go at the end and two at the start, leaving writeIndex at 2.
    const uint64_t first = n < ring->capacity - ring->writeIndex ? n : ring->capacity - ring->writeIndex;
    if (first)
        std::memcpy(ring->storage + ring->writeIndex * ring->elementSize, bytes, first * ring->elementSize);
    if (n > first)
        std::memcpy(ring->storage, bytes + first * ring->elementSize, (n - first) * ring->elementSize);
    ring->writeIndex = (ring->writeIndex + n) % ring->capacity;
    return uint16_t(n);
}

// Copies the oldest n elements without moving readIndex. It fails, copying nothing, when fewer
// than n are held.
bool serialCircBuffCopyOut(const serialCircBuff_t *ring, uint64_t n, void *dst) {
    if (!ring || !ring->storage || n > serialCircBuffGetNumberOfElements(ring))
        return false;
    if (n == 0)
        return true;
    auto *out = static_cast<uint8_t *>(dst);
    const uint64_t first = n < ring->capacity - ring->readIndex ? n : ring->capacity - ring->readIndex;
    std::memcpy(out, ring->storage + ring->readIndex * ring->elementSize, first * ring->elementSize);
    if (n > first)
        std::memcpy(out + first * ring->elementSize, ring->storage, (n - first) * ring->elementSize);
    return true;
}

uint64_t serialCircBuffDrop(serialCircBuff_t *ring, uint64_t n) {
    if (!ring || ring->capacity == 0)
        return 0;
    const uint64_t held = serialCircBuffGetNumberOfElements(ring);
    // Clamped to what is held, and the return value says how many were actually dropped.
    if (n > held)
        n = held;
    ring->readIndex = (ring->readIndex + n) % ring->capacity;
    return n;
}

uint16_t serialCircBuffGet(serialCircBuff_t *ring, uint64_t n) {
    if (!ring || !ring->storage || n == 0)
        return 0;
    const uint64_t held = serialCircBuffGetNumberOfElements(ring);
    if (held == 0)
        return 0;
    if (n > held)
        n = held;
    // output holds the elements only until the next Get.
    serialCircBuffCopyOut(ring, n, ring->output);
    ring->readIndex = (ring->readIndex + n) % ring->capacity;
    return uint16_t(n);
}

void *serialCircBuffPeek(const serialCircBuff_t *ring, int16_t i) {
    // i counts from readIndex. A negative i, or one at or beyond the held count, gives null.
    if (!ring || !ring->storage || i < 0 || uint64_t(i) >= serialCircBuffGetNumberOfElements(ring))
        return nullptr;
    return elementAt(ring, uint64_t(i));
}

uint16_t serialCircBuffFirstValueIndexWithin(const serialCircBuff_t *ring, const void *value, uint64_t limit) {
    if (!ring || !ring->storage || !value)
        return uint16_t(kNotFound);
    uint64_t held = serialCircBuffGetNumberOfElements(ring);
    if (held > limit)
        held = limit;
    // Without this cap, a found position of 0xFFFF or more would be cut when cast to uint16_t.
    if (held > kNotFound)  // positions must fit below the "not found" mark
        held = kNotFound;
    if (ring->elementSize == 1) {
        const uint8_t v = *static_cast<const uint8_t *>(value);
        const uint64_t first = held < ring->capacity - ring->readIndex ? held : ring->capacity - ring->readIndex;
        // For single-byte elements, memchr searches each contiguous piece, first from readIndex to
        // the end of storage, then from the start of storage.
        if (const void *p = std::memchr(ring->storage + ring->readIndex, v, first))
            return uint16_t(static_cast<const uint8_t *>(p) - (ring->storage + ring->readIndex));
        if (held > first)
            if (const void *p = std::memchr(ring->storage, v, held - first))
                return uint16_t(first + uint64_t(static_cast<const uint8_t *>(p) - ring->storage));
        return uint16_t(kNotFound);
    }
    for (uint64_t pos = 0; pos < held; ++pos)
        if (std::memcmp(elementAt(ring, pos), value, ring->elementSize) == 0)
            return uint16_t(pos);
    return uint16_t(kNotFound);
}

uint16_t serialCircBuffFirstValueIndex(const serialCircBuff_t *ring, const void *value) {
    // Bounded only by the held count and the 0xFFFF cap.
    return serialCircBuffFirstValueIndexWithin(ring, value, UINT64_MAX);
}

}  // namespace zvapiusb
