#pragma once
// What the application asks of the cloud: sign in, the athletes and teams the account may see,
// record search and creation, and the upload of one part of a session's data.
//
// Every handler runs exactly once, on a worker thread of the cloud client: never on the main
// thread, never on the network thread, and never on the caller's thread. Callers move to their
// own threads themselves.
//
// Errors: the service domain "com.drelmontlabs.service" (codes below, or the HTTP status of a
// rejected request); transport failures in the network domain "com.drelmontlabs.network", whose
// codes are all negative. Only ZVServiceErrorUnauthorized of the service domain means that the
// cloud refused the account's credentials.

#include "zvservices/foundation/ZVGetMetaData.h"
#include "zvservices/cloud/ZVNetworkThread.h"
#include "zvservices/foundation/ZVRecord.h"
#include "zvservices/foundation/ZVRecordFilter.h"
#include "zvservices/foundation/ZVTeam.h"
#include "zvservices/cloud/ZVServiceErrors.h"
#include "zvservices/cloud/ZVUrlRequest.h"
#include "zvservices/foundation/ZVUser.h"

#include "zvapiusb/protocol/ZvError.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zvservices {

/// One page of a record search: the paging block and the records.
struct ZVRecordPage {
    ZVGetMetaData meta;
    QList<ZVRecord> records;
};

/// The outcome of one part upload as the cloud answered it.
struct ZVUploadResult {
    int statusCode = 0;    ///< HTTP status of the answer; 0 when none arrived
    QByteArray body;       ///< the answer's body
};

class ZVServiceProtocol {
public:
    using UserHandler = std::function<void(const std::optional<ZVUser> &, const ZVServiceError &)>;
    using UsersHandler = std::function<void(const std::optional<QList<ZVUser>> &, const ZVServiceError &)>;
    using TeamsHandler = std::function<void(const std::optional<QList<ZVTeam>> &, const ZVServiceError &)>;
    using RecordPageHandler = std::function<void(const std::optional<ZVRecordPage> &, const ZVServiceError &)>;
    using RecordsHandler = std::function<void(const std::optional<QList<ZVRecord>> &, const ZVServiceError &)>;
    /// success, the record with the resource_uri the cloud gave it, error.
    using CreateRecordHandler = std::function<void(bool, const ZVRecord &, const ZVServiceError &)>;
    using UploadRequestHandler = std::function<void(const std::optional<ZVUrlRequest> &, const ZVServiceError &)>;
    using UploadProgress = std::function<void(int64_t bytesSent, int64_t bytesTotal)>;
    /// The answer (when one arrived) and the transport error (when the request failed on the way).
    using UploadHandler = std::function<void(const ZVUploadResult &, const ZVServiceError &)>;

    virtual ~ZVServiceProtocol() = default;

    /// Signs in: the account of that user name and password ("account").
    virtual void authenticate(const QString &username, const QString &password, UserHandler handler) = 0;
    /// The account's teams reduced to the athletes it may see, followed by the team
    /// "Athletes not part of any team".
    virtual void getTeams(TeamsHandler handler) = 0;
    /// The signed-in user followed by the users the account may see.
    virtual void getAthletes(UsersHandler handler) = 0;
    /// One page of records matching the filter.
    virtual void getRecordsByFilter(const ZVRecordFilter &filter, RecordPageHandler handler) = 0;
    /// Creates the record on the cloud. Succeeds only when the cloud's answer names the new
    /// record by a resource path ending in its numeric id.
    virtual void createRecord(const ZVRecord &record, CreateRecordHandler handler) = 0;
    /// The signed request that uploads one part file of a session's data file (named
    /// "part_<n>_<first>_<last>.dat") to the record. Built and signed on a worker thread;
    /// reading network time never blocks the caller.
    virtual void createUploadRecordRequest(const ZVRecord &record, const QString &recordDataFile,
                                           uint64_t totalFileSize, UploadRequestHandler handler) = 0;
    /// The signed request that uploads one stretch of a session's data file (totalFileSize bytes
    /// long) to the record: "Content-Range: bytes <offset>-<offset + length - 1>/<total>", the
    /// body streamed from the file while it is sent (no part file is written). The stretch must
    /// lie within the file and hold at least one byte (else ZVServiceErrorBadRequest).
    virtual void createUploadRecordRequest(const ZVRecord &record, const ZVFileRange &range,
                                           uint64_t totalFileSize, UploadRequestHandler handler) = 0;
    /// Sends a request made by createUploadRecordRequest, streaming its body from disk. progress
    /// and handler run on a worker thread, in order; the returned task cancels it.
    virtual std::shared_ptr<ZVNetworkTask> sendUploadRequest(const ZVUrlRequest &request, UploadProgress progress,
                                                             UploadHandler handler) = 0;

    /// Every record matching the filter, following the "next" links of the pages (at the
    /// "offset=" each names). Stops at the last page, at an error, or at a "next" link that
    /// names no offset beyond the current one. The service must outlive the search.
    void getAllRecordsByFilter(const ZVRecordFilter &filter, RecordsHandler handler);
};

}  // namespace zvservices
