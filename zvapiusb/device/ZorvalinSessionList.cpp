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

enum class WalkStep { GetFullRange, GetLastPage, GetFirstPage };

} // namespace

struct ZorvalinSessionWalk {
    ZorvalinTime from, to;
    ZorvalinDeviceCallback callback;
    std::any userinfo;
    uint64_t rangeStartPage = 0;
    std::vector<ZorvalinSDSessionInformation> sessionList;
    uint64_t startPage = 0, endPage = 0;
    ZorvalinTime startRangeTime, endRangeTime;
};

namespace {

void finishWalk(ZorvalinCDCDevice &device, const std::shared_ptr<ZorvalinSessionWalk> &walk, int64_t status, bool withList)
{
    std::any result;
    if (withList)
        result = walk->sessionList;
    device._notifyCaller(walk->callback, status, std::move(result), walk->userinfo);
}

void walkStep(const std::shared_ptr<ZorvalinCDCDevice> &device, const std::shared_ptr<ZorvalinSessionWalk> &walk,
              WalkStep step, int64_t status, const std::any &result);

ZorvalinDeviceCallback next(const std::shared_ptr<ZorvalinSessionWalk> &walk, WalkStep step)
{
    return [walk, step](const std::shared_ptr<ZorvalinCDCDevice> &device, int64_t status, const std::any &result,
                        const std::any &) { walkStep(device, walk, step, status, result); };
}

void readPage(const std::shared_ptr<ZorvalinCDCDevice> &device, const std::shared_ptr<ZorvalinSessionWalk> &walk,
              uint64_t page, WalkStep step, bool keepList)
{
    if (!device->getSDCardPage(page, next(walk, step)))
        finishWalk(*device, walk, ZorvalinErrorQueryDisconnected, keepList);
}

void walkStep(const std::shared_ptr<ZorvalinCDCDevice> &device, const std::shared_ptr<ZorvalinSessionWalk> &walk,
              WalkStep step, int64_t status, const std::any &result)
{
    switch (step) {
    case WalkStep::GetFullRange: {
        if (status != 0)
            return finishWalk(*device, walk, status, false);
        auto *range = std::any_cast<ZorvalinSDRange>(&result);
        if (!range || range->nPage == 0)
            return finishWalk(*device, walk, 0, true);  // an unreadable range counts as an empty card
        walk->rangeStartPage = range->startPage;
        walk->endPage = range->startPage + range->nPage - 1;
        return readPage(device, walk, walk->endPage, WalkStep::GetLastPage, true);
    }
    case WalkStep::GetLastPage: {
        if (status != 0)
            return finishWalk(*device, walk, status, true);
        const auto *page = std::any_cast<std::vector<uint8_t>>(&result);
        if (!page)
            return finishWalk(*device, walk, ZorvalinErrorQueryProcessing, true);
        walk->endRangeTime = pageTime(*page);
        walk->startPage = backPointer(*page);
        if (walk->startPage > walk->endPage)
            return finishWalk(*device, walk, 0, true);
        return readPage(device, walk, walk->startPage, WalkStep::GetFirstPage, true);
    }
    case WalkStep::GetFirstPage: {
        if (status != 0)
            return finishWalk(*device, walk, status, false);
        const auto *page = std::any_cast<std::vector<uint8_t>>(&result);
        auto info = page ? ZorvalinSDSessionInformation::sessionInformationsWithFirstSessionPage(*page) : std::nullopt;
        if (!info)
            return finishWalk(*device, walk, ZorvalinErrorQueryProcessing, false);
        walk->startRangeTime = pageTime(*page);
        info->setStartTime(walk->startRangeTime);
        info->setEndTime(walk->endRangeTime);
        info->setStartPageAddress(walk->startPage);
        info->setEndPageAddress(walk->endPage);
        if (walk->startRangeTime >= walk->from && walk->endRangeTime <= walk->to)
            walk->sessionList.push_back(*info);
        if (walk->rangeStartPage < walk->startPage) {
            walk->endPage = walk->startPage - 1;
            return readPage(device, walk, walk->endPage, WalkStep::GetLastPage, true);
        }
        return finishWalk(*device, walk, 0, true);
    }
    }
}

} // namespace

bool ZorvalinCDCDevice::getSDRecordedSessionListWithTime(ZorvalinTime from, ZorvalinTime to, ZorvalinDeviceCallback cb,
                                                         std::any userinfo)
{
    auto walk = std::make_shared<ZorvalinSessionWalk>();
    walk->from = from;
    walk->to = to;
    walk->callback = std::move(cb);
    walk->userinfo = std::move(userinfo);
    return getSDCardRangeWithTime(from, to, next(walk, WalkStep::GetFullRange));
}

} // namespace zvapiusb
