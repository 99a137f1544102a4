#include "zvservices/cloud/ZVServiceProtocol.h"

#include "zvservices/cloud/ZVAnswerOnce.h"

#include <memory>

namespace zvservices {

namespace {

// The offset named by a "next" link: the first "&"-separated part holding "offset=", the text
// after its "=". Nothing when there is no such part or it is not a number.
std::optional<qint64> offsetOfNextLink(const QString &next) {
    const QStringList parts = next.split(QLatin1Char('&'));
    for (const QString &part : parts) {
        const int at = part.indexOf(QLatin1String("offset="));
        if (at < 0)
            continue;
        bool ok = false;
        const qint64 value = part.mid(at + 7).toLongLong(&ok);
        if (!ok || value < 0)
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

struct PagedSearch : std::enable_shared_from_this<PagedSearch> {
    explicit PagedSearch(ZVServiceProtocol::RecordsHandler h) : handler(std::move(h)) {}

    ZVServiceProtocol *service = nullptr;
    ZVRecordFilter filter;
    QList<ZVRecord> records;
    const ZVAnswerOnce<ZVServiceProtocol::RecordsHandler> handler;

    void next() {
        auto self = shared_from_this();
        const auto readPage = [self](const ZVServiceProtocol::Result<ZVRecordPage> &page) {
            if (!page) {
                self->handler(page.error());
                return;
            }
            self->records.append(page->records);
            const std::optional<qint64> offset =
                page->meta.next.isNull() ? std::nullopt : offsetOfNextLink(page->meta.next);
            // A link that names no offset, or one that does not move forward, ends the search:
            // following it could ask for the same page forever.
            if (!offset || *offset <= self->filter.offset.value_or(0) || page->records.isEmpty()) {
                self->handler(self->records);
                return;
            }
            self->filter.offset = *offset;
            self->next();
        };
        service->getRecordsByFilter(filter, zvAnsweringIfThrown(handler, readPage));
    }
};

}  // namespace

void ZVServiceProtocol::getAllRecordsByFilter(const ZVRecordFilter &filter, RecordsHandler handler) {
    auto search = std::make_shared<PagedSearch>(std::move(handler));
    search->service = this;
    search->filter = filter;
    search->next();
}

}  // namespace zvservices
