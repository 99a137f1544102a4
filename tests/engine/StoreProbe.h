#pragma once
// The store probe (tests/support/storeprobe): another program at work on the local store, driven
// line by line (zvtest::PeerProcess). Its path comes from the build (ZV_STORE_PROBE).

#include "tests/support/testutils/PeerProcess.h"

namespace zvtest {

class StoreProbe : public PeerProcess {
public:
    explicit StoreProbe(const QStringList &arguments) : PeerProcess(ZV_STORE_PROBE, arguments) {}
    /// Lets it go on from where it waits.
    void goOn() { send("go on"); }
};

}  // namespace zvtest
