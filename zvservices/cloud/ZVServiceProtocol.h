#pragma once
// What the application asks of the cloud: sign in, the athletes and teams the account may see,
// record search and creation, and the upload of a session's data.
//
// Threads: every call returns at once. Every handler (and every progress report) runs later,
// exactly once (progress: in order, before the handler), on a worker of the cloud client's
// pool: never on the main thread, never on the network thread, never inside the call. Callers
// move to their own threads themselves.
//
// Outcomes: each handler gets a zvapiusb::ZvResult: the value, or a ZvError of the service or
// network domain (ZVServiceErrors.h) carrying what was being done as its context; a failure to
// read the cloud's answer is ZVServiceErrorUnhandledException wrapping the model layer's error
// as its cause, and so is an exception thrown by a step of the request (logged; the handler
// still gets its one answer). Only ZVIsUnauthorizedError(error) means that the cloud refused the
// account.

#include "zvservices/cloud/ZVNetworkThread.h"
#include "zvservices/cloud/ZVServiceErrors.h"
#include "zvservices/cloud/ZVUrlRequest.h"
#include "zvservices/foundation/ZVGetMetaData.h"
#include "zvservices/foundation/ZVRecord.h"
#include "zvservices/foundation/ZVRecordFilter.h"
#include "zvservices/foundation/ZVTeam.h"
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

/// The cloud's answer to an accepted upload (a status from 200 to 399).
struct ZVUploadResult {
    int statusCode = 0;  ///< HTTP status of the answer
    QByteArray body;     ///< the answer's body
};

class ZVServiceProtocol {
public:
    template <class T>
    using Result = zvapiusb::ZvResult<T>;
    using UserHandler = std::function<void(const Result<ZVUser> &)>;
    using UsersHandler = std::function<void(const Result<QList<ZVUser>> &)>;
    using TeamsHandler = std::function<void(const Result<QList<ZVTeam>> &)>;
    using RecordPageHandler = std::function<void(const Result<ZVRecordPage> &)>;
    using RecordsHandler = std::function<void(const Result<QList<ZVRecord>> &)>;
    /// The record given, with the resource_uri the cloud gave it.
    using CreateRecordHandler = std::function<void(const Result<ZVRecord> &)>;
    using UploadRequestHandler = std::function<void(const Result<ZVUrlRequest> &)>;
    /// Body bytes sent so far and the body's size; never falls back.
    using UploadProgress = std::function<void(int64_t bytesSent, int64_t bytesTotal)>;
    /// The answer of an accepted upload; else the error: no answer (network domain), the
    /// credentials refused (ZVServiceErrorUnauthorized), or the upload rejected (service
    /// domain, code = the HTTP status, "Error: <reason>, <body>").
    using UploadHandler = std::function<void(const Result<ZVUploadResult> &)>;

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
    /// reading network time never blocks the caller. Not sent.
    virtual void createUploadRecordRequest(const ZVRecord &record, const QString &recordDataFile,
                                           uint64_t totalFileSize, UploadRequestHandler handler) = 0;
    /// The signed request that uploads one stretch of a session's data file (totalFileSize bytes
    /// long) to the record: "Content-Range: bytes <offset>-<offset + length - 1>/<total>", the
    /// body streamed from the file while it is sent (no part file is written). The stretch must
    /// lie within the file and hold at least one byte (else ZVServiceErrorBadRequest).
    virtual void createUploadRecordRequest(const ZVRecord &record, const ZVFileRange &range, uint64_t totalFileSize,
                                           UploadRequestHandler handler) = 0;
    /// Sends a request made by createUploadRecordRequest, streaming its body from disk. The
    /// returned task cancels it (the handler then gets ZVNetworkErrorCancelled).
    virtual std::shared_ptr<ZVNetworkTask> sendUploadRequest(const ZVUrlRequest &request, UploadProgress progress,
                                                             UploadHandler handler) = 0;

    /// Every record matching the filter, following the "next" links of the pages (at the
    /// "offset=" each names). Stops at the last page, at an error (which is the outcome), or at a
    /// "next" link that names no offset beyond the current one. The service must outlive the
    /// search.
    void getAllRecordsByFilter(const ZVRecordFilter &filter, RecordsHandler handler);
};

}  // namespace zvservices
