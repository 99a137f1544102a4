#pragma once
// One upload of one stored session, as a module's device syncher runs it on its queue: started
// once, cancellable at any time, and saying once that it has ended. The session's own sync
// status and "OnSessionSyncStatusChanged" tell how it ended (synced, failed or cancelled).
//
// An upload cancelled before it was started is started all the same and ends at once through
// its cancel road, so its session still gets its cancelled status.

#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/engine/ZVSessionRepositoryProtocol.h"
#include "zvservices/foundation/ZVSession.h"

#include <functional>
#include <memory>

namespace zvservices {

class ZVSessionUpload {
public:
    virtual ~ZVSessionUpload() = default;

    /// Starts the upload and returns at once (on the thread that starts it: the main thread).
    /// `finished` is called exactly once when the upload has ended, on any thread, never inside
    /// this call's callers' locks; the upload keeps itself alive until then.
    virtual void start(std::function<void()> finished) = 0;
    /// Asks the upload to stop (any thread, any time, also before start); it still calls
    /// `finished` once.
    virtual void cancel() = 0;
};

/// Makes the upload of a session with the cloud client.
using ZVSessionUploadFactory = std::function<std::shared_ptr<ZVSessionUpload>(
    const std::shared_ptr<ZVSession> &session, const std::shared_ptr<ZVServiceProtocol> &service)>;
/// The same, the upload settling the session's data file through `settling` (the device manager
/// gives its dataFileSettling).
using ZVSettlingUploadFactory = std::function<std::shared_ptr<ZVSessionUpload>(
    const std::shared_ptr<ZVSession> &session, const std::shared_ptr<ZVServiceProtocol> &service,
    const ZVDataFileSettling &settling)>;

}  // namespace zvservices
