#pragma once
// What the Support tab asks of the engine before and while it deletes every locally stored
// session: whether a module is plugged in, an upload runs or sessions are being stored, the
// deletion of the local session store itself, and the follow-up on the device records.
//
// Every call is made on the main thread and returns without blocking it.

#include "zvapiusb/protocol/ZvError.h"

#include <functional>

namespace zvservices {

class ZVLocalStoreControlProtocol {
public:
    using DeleteHandler = std::function<void(const zvapiusb::ZvResult<void> &result)>;

    virtual ~ZVLocalStoreControlProtocol() = default;

    /// True when any device record's module is plugged in (in normal or boot-loader mode).
    virtual bool isAnyDeviceConnected() = 0;
    /// True while any module's device syncher runs an upload.
    virtual bool isSynching() = 0;
    /// True while any session storer fetches sessions or stores session pages.
    virtual bool isStoring() = 0;

    /// Deletes every device folder under the local session store's root, away from the main
    /// thread. handler runs exactly once, later, on the main thread: success when every folder
    /// is gone, else the error of the first folder or file that could not be removed.
    virtual void deleteAllSessionsInfo(DeleteHandler handler) = 0;
    /// Empties the session list of every device record.
    virtual void removeAllSessionsFromDevices() = 0;
    /// Asks the storage cleaner for one cleaning pass now.
    virtual void cleanStorage() = 0;
};

}  // namespace zvservices
