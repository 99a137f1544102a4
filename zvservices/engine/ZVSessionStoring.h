#pragma once
// One run of a session storer (ZVSessionStorer), as the device manager starts and cancels it.
//
// The device manager runs at most one storer per module: a request made while one runs waits
// (see ZVDeviceManager.h). A run tells its end only through its record: it sets the record's
// fetch status to fetched, failed or none and posts "OnDeviceSessionFetchStatusChanged" with the
// record as object, once.

#include "zvservices/cloud/ZVServiceProtocol.h"
#include "zvservices/engine/ZVCommandFactory.h"
#include "zvservices/engine/ZVDeviceInfo.h"
#include "zvservices/foundation/ZVSession.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zvapiusb {
class ZorvalinCDCDevice;
}

namespace zvservices {

class ZVDeviceManagerSyncProtocol;
class ZVStoringSessions;

class ZVSessionStoring {
public:
    virtual ~ZVSessionStoring() = default;
    /// Cancels every queued and running page storer of the run (main thread).
    virtual void cancelStoring() = 0;
};

/// What one run is asked to do.
struct ZVSessionStoringRequest {
    std::shared_ptr<zvapiusb::ZorvalinCDCDevice> usbDevice;  ///< the module in normal mode
    std::shared_ptr<ZVDeviceInfo> deviceInfo;                ///< its record
    bool storePages = false;                                 ///< store the data of sessions that lack it ("Auto Store")
    bool syncAfterStoring = false;                           ///< hand stored sessions to uploading ("Auto Sync")
    bool forceStoring = false;                               ///< store every given session whatever its state
    /// Nothing: the full flow (read the list, save, check, store). Sessions: store the pages of
    /// these sessions only.
    std::optional<std::vector<std::shared_ptr<ZVSession>>> sessionPages;
};

/// What the device manager gives every run. The cloud client and the receiver of the hand-overs
/// are the run's own gate, held by the device manager while the run is registered: after the
/// account signs out it refuses the run's cloud requests and drops its hand-overs.
struct ZVSessionStoringContext {
    std::shared_ptr<ZVCommandFactoryProtocol> commandFactory;
    std::weak_ptr<ZVServiceProtocol> service;
    std::weak_ptr<ZVDeviceManagerSyncProtocol> deviceMgr;  ///< receives the hand-overs to uploading
    /// Where the run marks each session whose data it is about to write, until that store has
    /// ended (none: nothing is marked).
    std::shared_ptr<ZVStoringSessions> storing;
};

/// Makes a storer for the request and starts it (on the main thread); nullptr when none could be
/// made.
using ZVSessionStorerFactory = std::function<std::shared_ptr<ZVSessionStoring>(const ZVSessionStoringRequest &request,
                                                                               const ZVSessionStoringContext &context)>;

}  // namespace zvservices
