#pragma once
// Reads one 512-byte SD page. Succeeds with the page's bytes (std::vector<uint8_t>). An answer of
// any other length is a failed read and takes the retry road. The report is made on the device
// object's worker, in place, so a chain of page reads never leaves the worker (a retry comes back
// through the main thread's pause timer).

#include "zvservices/engine/ZVCommandCDC.h"

#include <functional>
#include <vector>

namespace zvservices {

class ZVCommandGetPage : public ZVCommandCDC {
public:
    ZVCommandGetPage();

    uint64_t pageNumber() const { return pageNumber_; }
    void setPageNumber(uint64_t v) { pageNumber_ = v; }

    /// How a page is asked for: the device object's getSDCardPage unless replaced (tests put a
    /// reader in between that changes the answers).
    using PageReader = std::function<bool(zvapiusb::ZorvalinCDCDevice &device, uint64_t page,
                                          zvapiusb::ZorvalinCallback<std::vector<uint8_t>> callback)>;
    void setPageReader(PageReader reader) { pageReader_ = std::move(reader); }

protected:
    void executeInternal() override;

private:
    static void answered(ZVCommandGetPage &self, const zvapiusb::ZorvalinResult<std::vector<uint8_t>> &result);

    uint64_t pageNumber_ = 0;
    PageReader pageReader_;
};

}  // namespace zvservices
