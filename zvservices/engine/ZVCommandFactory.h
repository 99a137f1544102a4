#pragma once
// Makes the commands that the storers use. Neither sets a delegate, a module or retries: the
// caller does, then executes the command.

#include "zvapiusb/protocol/ZorvalinTime.h"

#include <cstdint>
#include <memory>

namespace zvservices {

class ZVCommandGetPage;
class ZVCommandGetSessionList;

class ZVCommandFactoryProtocol {
public:
    virtual ~ZVCommandFactoryProtocol() = default;
    /// A page command for the page number.
    virtual std::shared_ptr<ZVCommandGetPage> createGetPageCommand(uint64_t pageNumber) = 0;
    /// A session-list command for the sessions between the two device times.
    virtual std::shared_ptr<ZVCommandGetSessionList> createGetSessionListCommand(zvapiusb::ZorvalinTime fromDate,
                                                                                 zvapiusb::ZorvalinTime toDate) = 0;
};

class ZVCommandFactory : public ZVCommandFactoryProtocol {
public:
    std::shared_ptr<ZVCommandGetPage> createGetPageCommand(uint64_t pageNumber) override;
    std::shared_ptr<ZVCommandGetSessionList> createGetSessionListCommand(zvapiusb::ZorvalinTime fromDate,
                                                                         zvapiusb::ZorvalinTime toDate) override;
};

}  // namespace zvservices
