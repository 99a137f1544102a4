#pragma once
// A byte-oriented ring buffer of fixed-size elements (plain functions over a plain structure).
// Equal indexes mean empty; the ring holds at most capacity - 1 elements. Not thread-safe:
// one thread appends and removes.
//
// Threads: the warning function is called synchronously by serialCircBuffAdd(), on the caller's thread.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <cstddef>
#include <cstdint>

namespace zvapiusb {

/// Receives the ring's warnings (e.g. "Buffer overrunned!!!"); context is the ring's warningContext.
typedef void (*serialCircBuffWarningFn)(void *context, const char *message);

struct ZVAPIUSB_EXPORT serialCircBuff_t {
    uint64_t readIndex;               ///< element index of the oldest element
    uint64_t writeIndex;              ///< element index where the next element goes
    uint8_t *storage;                 ///< capacity x elementSize bytes, zero-filled at creation
    uint8_t *output;                  ///< same size; serialCircBuffGet copies the removed elements here
    uint64_t capacity;                ///< element count of the storage
    uint64_t elementSize;             ///< bytes per element
    serialCircBuffWarningFn warning;  ///< where warnings go; NULL prints them to standard output
    void *warningContext;             ///< passed to warning
};

/// A pair of element indexes.
struct ZVAPIUSB_EXPORT serialCircBuffIndexes_t {
    uint64_t read;   ///< read index
    uint64_t write;  ///< write index
};

/// A pair of zero indexes (read, write).
ZVAPIUSB_EXPORT serialCircBuffIndexes_t initializedSerialCircBuffIndexes(void);
/// A new ring of count elements of size bytes, storage and output zero-filled, indexes 0.
/// NULL when count or size is 0, when count x size overflows, or when memory runs out (nothing leaks).
ZVAPIUSB_EXPORT serialCircBuff_t *newSerialCircBuff(uint64_t count, uint64_t size);
/// Frees the ring and its arrays and sets *ring to NULL; a NULL pointer or NULL ring is ignored.
ZVAPIUSB_EXPORT void deleteSerialCircBuff(serialCircBuff_t **ring);
/// Zero-fills the storage and sets both indexes to 0; returns 0 (also for a NULL ring).
ZVAPIUSB_EXPORT int resetSerialCircBuff(serialCircBuff_t *ring);
/// Appends up to n elements from src and returns how many were appended (16-bit). When n exceeds
/// the free room (capacity - 1 - held), warns "Buffer overrunned!!!" and appends only the free
/// room; the rest is dropped. 0 for a NULL ring or src.
ZVAPIUSB_EXPORT uint16_t serialCircBuffAdd(serialCircBuff_t *ring, const void *src, uint64_t n);
/// Removes min(n, held) of the oldest elements, copies them in order into ring->output (valid
/// until the next call) and returns their number (16-bit); 0 when empty, without storage or n is 0.
ZVAPIUSB_EXPORT uint16_t serialCircBuffGet(serialCircBuff_t *ring, uint64_t n);
/// Address of the i-th oldest element; NULL when i is negative or not below the held count.
ZVAPIUSB_EXPORT void *serialCircBuffPeek(const serialCircBuff_t *ring, int16_t i);
/// Number of elements held.
ZVAPIUSB_EXPORT uint64_t serialCircBuffGetNumberOfElements(const serialCircBuff_t *ring);
/// Position (relative to the oldest element) of the first element equal to the elementSize bytes
/// at value; 0xFFFF when none matches.
ZVAPIUSB_EXPORT uint16_t serialCircBuffFirstValueIndex(const serialCircBuff_t *ring, const void *value);
/// As serialCircBuffFirstValueIndex, looking at the oldest `limit` elements only.
ZVAPIUSB_EXPORT uint16_t serialCircBuffFirstValueIndexWithin(const serialCircBuff_t *ring, const void *value,
                                                             uint64_t limit);
/// Removes min(n, held) of the oldest elements without copying them; returns how many.
ZVAPIUSB_EXPORT uint64_t serialCircBuffDrop(serialCircBuff_t *ring, uint64_t n);
/// Copies the n oldest elements (n <= held) into dst without removing them; false when fewer are held.
ZVAPIUSB_EXPORT bool serialCircBuffCopyOut(const serialCircBuff_t *ring, uint64_t n, void *dst);

}  // namespace zvapiusb
