/*
 * Reads one SD page by number through the replaceable page reader and accepts only an answer of
 * exactly the SD page size.
 */
#include "zvservices/engine/ZVCommandGetPage.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/protocol/zorvk_recordersessionid.h"
#include "zvservices/foundation/ZVLogger.h"

namespace zvservices {

ZVCommandGetPage::ZVCommandGetPage() : ZVCommandCDC(ZVCommandKind::GetPage, "ZVCommandGetPage") {}

void ZVCommandGetPage::executeInternal() {
    auto device = requireCDCDevice();
    // The send lambda runs inside sendQuery, so capturing device and page by reference is enough.
    const uint64_t page = pageNumber_;
    sendQuery<std::vector<uint8_t>>(
        [&](auto cb) {
            // A reader that has been set handles the whole request, including reporting whether
            // the callback was taken.
            return pageReader_ ? pageReader_(*device, page, std::move(cb)) : device->getSDCardPage(page, std::move(cb));
        },
        &ZVCommandGetPage::answered);
}

void ZVCommandGetPage::answered(ZVCommandGetPage &self, const zvapiusb::ZorvalinResult<std::vector<uint8_t>> &result) {
    if (!result.ok()) {
        const QByteArray d = self.description().toUtf8(), s = self.serial().toUtf8();
        ZVLOG("%s command on device %s failed! with status %i. PageNumber = %ld", d.constData(), s.constData(),
              int(result.status), long(self.pageNumber_));
        self.onCommandFailed();
        return;
    }
    // A missing value counts as length 0 and so fails the check below.
    const std::size_t length = result.value ? result.value->size() : 0;
    if (length != zvapiusb::kZorvalinSDPageSize) {
        // A short, long or missing page is no page: read it again.
        ZVLOG("Asked for page %ld and the size of the page is %ld", long(self.pageNumber_), long(length));
        self.onCommandFailed();
        return;
    }
    // The page's bytes are reported on the answering worker thread.
    self.onCommandSucceed(*result.value);
}

}  // namespace zvservices
