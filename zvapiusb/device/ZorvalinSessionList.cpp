// The session-list walk: the recorded range, then for each session from the newest, its last page
// (whose bytes 6-9 point back to its first page) and its first page (the id record). Each walk
// keeps its own state, so two walks on one module never mix.

#include "zvapiusb/device/ZorvalinCDCDevice.h"

#include "zvapiusb/protocol/ZorvalinError.h"

namespace zvapiusb {

namespace {

ZorvalinTime pageTime(const std::vector<uint8_t> &page)
{
    return ZorvalinTime::dateWithZorvalinData(std::span<const uint8_t>(page.data(), std::min<std::size_t>(6, page.size())));
}

uint64_t backPointer(const std::vector<uint8_t> &page)
{
    if (page.size() < 10)
        return ~uint64_t(0);
    return uint64_t(page[6]) | uint64_t(page[7]) << 8 | uint64_t(page[8]) << 16 | uint64_t(page[9]) << 24;
}

} // namespace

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

void finishWalk(ZorvalinCDCDevice &device, const Walk &walk, int64_t status, bool withList)
{
    ZorvalinResult<ZorvalinSessionList> result;
    result.status = status;
    if (withList)
        result.value = walk->sessionList;
    device._notifyCaller(walk->callback, std::move(result));
}

void readPage(const Device &device, const Walk &walk, uint64_t page, bool lastPage);

void rangeRead(const Device &device, const Walk &walk, const ZorvalinResult<ZorvalinSDRange> &r)
{
    if (!r.ok())
        return finishWalk(*device, walk, r.status, false);
    if (!r.value || r.value->nPage == 0)
        return finishWalk(*device, walk, 0, true);  // an unreadable range counts as an empty card
    walk->rangeStartPage = r.value->startPage;
    walk->endPage = r.value->startPage + r.value->nPage - 1;
    readPage(device, walk, walk->endPage, true);
}

void lastPageRead(const Device &device, const Walk &walk, const ZorvalinResult<std::vector<uint8_t>> &r)
{
    if (!r.ok())
        return finishWalk(*device, walk, r.status, true);
    if (!r.value)
        return finishWalk(*device, walk, ZorvalinErrorQueryProcessing, true);
    walk->endRangeTime = pageTime(*r.value);
    walk->startPage = backPointer(*r.value);
    if (walk->startPage > walk->endPage)
        return finishWalk(*device, walk, 0, true);
    readPage(device, walk, walk->startPage, false);
}

void firstPageRead(const Device &device, const Walk &walk, const ZorvalinResult<std::vector<uint8_t>> &r)
{
    if (!r.ok())
        return finishWalk(*device, walk, r.status, false);
    auto info = r.value ? ZorvalinSDSessionInformation::sessionInformationsWithFirstSessionPage(*r.value) : std::nullopt;
    if (!info)
        return finishWalk(*device, walk, ZorvalinErrorQueryProcessing, false);
    walk->startRangeTime = pageTime(*r.value);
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

void readPage(const Device &device, const Walk &walk, uint64_t page, bool lastPage)
{
    auto step = lastPage ? &lastPageRead : &firstPageRead;
    if (!device->getSDCardPage(page, [walk, step](const Device &d, const ZorvalinResult<std::vector<uint8_t>> &r) {
            step(d, walk, r);
        }))
        finishWalk(*device, walk, ZorvalinErrorQueryDisconnected, true);
}

} // namespace

bool ZorvalinCDCDevice::getSDRecordedSessionListWithTime(ZorvalinTime from, ZorvalinTime to,
                                                         ZorvalinCallback<ZorvalinSessionList> cb)
{
    auto walk = std::make_shared<ZorvalinSessionWalk>();
    walk->from = from;
    walk->to = to;
    walk->callback = std::move(cb);
    return getSDCardRangeWithTime(from, to, [walk](const Device &d, const ZorvalinResult<ZorvalinSDRange> &r) {
        rangeRead(d, walk, r);
    });
}

} // namespace zvapiusb
