// The session-list walk: the recorded range, then for each session from the newest, its last page
// (whose bytes 6-9 point back to its first page) and its first page (the id record). Each walk
// keeps its own state, so two walks on one module never mix.
//
// The module's answers are not trusted to end the walk: ranges are computed in 64 bits, a range
// that does not fit the card's 32-bit page numbers is refused, and every step moves strictly
// backwards, so the walk reads at most two pages per session and never more pages than the range
// holds. A back pointer beyond the page that holds it ends the walk with the sessions found so far,
// as a success. A last page that points to itself is a one-page session: its first page is that
// same page, read once, and a page without the session mark lists it with sessionIDCorruption set.

#include "zvapiusb/device/ZorvalinCDCDevice.h"

#include "zvapiusb/protocol/ZorvalinError.h"
#include "zvapiusb/transport/ZvLog.h"

namespace zvapiusb {

namespace {

ZorvalinTime pageTime(const std::vector<uint8_t> &page) {
    return ZorvalinTime::dateWithZorvalinData(
        std::span<const uint8_t>(page.data(), std::min<std::size_t>(6, page.size())));
}

uint64_t backPointer(const std::vector<uint8_t> &page) {
    if (page.size() < 10)
        return ~uint64_t(0);
    return uint64_t(page[6]) | uint64_t(page[7]) << 8 | uint64_t(page[8]) << 16 | uint64_t(page[9]) << 24;
}

/// The last page number the module can address (page numbers travel as 32 bits).
constexpr uint64_t kLastCardPage = 0xFFFFFFFFu;

}  // namespace

using ZorvalinSessionList = std::vector<ZorvalinSDSessionInformation>;

struct ZorvalinSessionWalk {
    ZorvalinTime from, to;
    ZorvalinCallback<ZorvalinSessionList> callback;
    uint64_t rangeStartPage = 0;
    ZorvalinSessionList sessionList;
    uint64_t startPage = 0, endPage = 0;
    ZorvalinTime startRangeTime, endRangeTime;
};

namespace {

using Walk = std::shared_ptr<ZorvalinSessionWalk>;
using Device = std::shared_ptr<ZorvalinCDCDevice>;

void finishWalk(ZorvalinCDCDevice &device, const Walk &walk, int64_t status, bool withList) {
    ZorvalinResult<ZorvalinSessionList> result;
    result.status = status;
    if (withList)
        result.value = walk->sessionList;
    device._notifyCaller(walk->callback, std::move(result));
}

void readPage(const Device &device, const Walk &walk, uint64_t page, bool lastPage);

void rangeRead(const Device &device, const Walk &walk, const ZorvalinResult<ZorvalinSDRange> &r) {
    if (!r.ok())
        return finishWalk(*device, walk, r.status, false);
    if (!r.value || r.value->nPage == 0)
        return finishWalk(*device, walk, 0, true);  // an unreadable range counts as an empty card
    const uint64_t first = r.value->startPage, count = r.value->nPage;
    if (first > kLastCardPage || count - 1 > kLastCardPage - first) {
        zvLog("The module reports %llu pages from page %llu, beyond what its card can hold",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(first));
        return finishWalk(*device, walk, ZorvalinErrorQueryProcessing, true);
    }
    walk->rangeStartPage = first;
    walk->endPage = first + count - 1;
    readPage(device, walk, walk->endPage, true);
}

void listSession(const Device &device, const Walk &walk, const std::vector<uint8_t> &firstPage);

void lastPageRead(const Device &device, const Walk &walk, const ZorvalinResult<std::vector<uint8_t>> &r) {
    if (!r.ok())
        return finishWalk(*device, walk, r.status, true);
    if (!r.value)
        return finishWalk(*device, walk, ZorvalinErrorQueryProcessing, true);
    walk->endRangeTime = pageTime(*r.value);
    walk->startPage = backPointer(*r.value);
    if (walk->startPage > walk->endPage) {
        zvLog("Page %llu points back to page %llu: the session list ends there",
              static_cast<unsigned long long>(walk->endPage), static_cast<unsigned long long>(walk->startPage));
        return finishWalk(*device, walk, 0, true);
    }
    if (walk->startPage == walk->endPage)
        return listSession(device, walk, *r.value);  // one page: it is its own first page
    readPage(device, walk, walk->startPage, false);
}

void firstPageRead(const Device &device, const Walk &walk, const ZorvalinResult<std::vector<uint8_t>> &r) {
    if (!r.ok())
        return finishWalk(*device, walk, r.status, false);
    if (!r.value)
        return finishWalk(*device, walk, ZorvalinErrorQueryProcessing, false);
    listSession(device, walk, *r.value);
}

void listSession(const Device &device, const Walk &walk, const std::vector<uint8_t> &firstPage) {
    auto info = ZorvalinSDSessionInformation::sessionInformationsWithFirstSessionPage(firstPage);
    if (!info)
        return finishWalk(*device, walk, ZorvalinErrorQueryProcessing, false);
    walk->startRangeTime = pageTime(firstPage);
    info->setStartTime(walk->startRangeTime);
    info->setEndTime(walk->endRangeTime);
    info->setStartPageAddress(walk->startPage);
    info->setEndPageAddress(walk->endPage);
    if (walk->startRangeTime >= walk->from && walk->endRangeTime <= walk->to)
        walk->sessionList.push_back(*info);
    if (walk->rangeStartPage < walk->startPage) {
        walk->endPage = walk->startPage - 1;
        return readPage(device, walk, walk->endPage, true);
    }
    finishWalk(*device, walk, 0, true);
}

void readPage(const Device &device, const Walk &walk, uint64_t page, bool lastPage) {
    auto step = lastPage ? &lastPageRead : &firstPageRead;
    if (!device->getSDCardPage(
            page, [walk, step](const Device &d, const ZorvalinResult<std::vector<uint8_t>> &r) { step(d, walk, r); }))
        finishWalk(*device, walk, ZorvalinErrorQueryDisconnected, true);
}

}  // namespace

bool ZorvalinCDCDevice::getSDRecordedSessionListWithTime(ZorvalinTime from, ZorvalinTime to,
                                                         ZorvalinCallback<ZorvalinSessionList> cb) {
    auto walk = std::make_shared<ZorvalinSessionWalk>();
    walk->from = from;
    walk->to = to;
    walk->callback = std::move(cb);
    return getSDCardRangeWithTime(
        from, to, [walk](const Device &d, const ZorvalinResult<ZorvalinSDRange> &r) { rangeRead(d, walk, r); });
}

}  // namespace zvapiusb
