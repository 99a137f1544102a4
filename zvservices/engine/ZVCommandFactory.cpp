/*
 * Builds page and session-list commands with only their kind's fields filled in.
 */
#include "zvservices/engine/ZVCommandFactory.h"

#include "zvservices/engine/ZVCommandGetPage.h"
#include "zvservices/engine/ZVCommandGetSessionList.h"

namespace zvservices {

std::shared_ptr<ZVCommandGetPage> ZVCommandFactory::createGetPageCommand(uint64_t pageNumber) {
    // make_shared is needed because a command keeps itself alive through shared_from_this once it
    // is executed.
    auto command = std::make_shared<ZVCommandGetPage>();
    command->setPageNumber(pageNumber);
    return command;
}

std::shared_ptr<ZVCommandGetSessionList> ZVCommandFactory::createGetSessionListCommand(zvapiusb::ZorvalinTime fromDate,
                                                                                       zvapiusb::ZorvalinTime toDate) {
    auto command = std::make_shared<ZVCommandGetSessionList>();
    // Both bounds are device times and are passed on to the session-list query unchanged.
    command->setFromDate(fromDate);
    command->setToDate(toDate);
    return command;
}

}  // namespace zvservices
