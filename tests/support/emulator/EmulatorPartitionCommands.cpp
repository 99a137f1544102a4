// Partition commands of the emulated module (letters 0 to 5) over its PartitionStore.
// SET parameters arrive at their fixed length (the emulator frames by the command table), so a
// seek to page 13 carries a 0x0D byte without ending the packet.

#include "EmulatorPartitionStore.h"
#include "ModuleEmulator.h"

#include <map>

namespace zvtest {

namespace {

std::mutex &storesMutex() {
    static std::mutex m;
    return m;
}

std::map<ModuleEmulator *, std::shared_ptr<PartitionStore>> &stores() {
    static std::map<ModuleEmulator *, std::shared_ptr<PartitionStore>> s;
    return s;
}

EmulatedReply answer(const PartitionStore::Result &r, bool withPayload) {
    if (r.status < 0)
        return EmulatedReply::error(uint16_t(-r.status));
    return withPayload ? EmulatedReply::payloadOf(r.payload) : EmulatedReply::empty();
}

void installPartitionCommands(ModuleEmulator &e) {
    auto store = std::make_shared<PartitionStore>();
    {
        std::lock_guard lock(storesMutex());
        stores()[&e] = store;  // an emulator at a reused address gets a fresh store
    }
    using S = EmulatedModuleState;
    using Q = EmulatedQuery;
    e.setHandler('0', [store](ModuleEmulator &, S &, const Q &q) {
        return q.isSet() ? answer(store->activate(q.parameters.at(0)), false) : answer(store->activePartition(), true);
    });
    e.setHandler('1', [store](ModuleEmulator &, S &, const Q &q) {
        return q.isSet() ? answer(store->seek(uint32_t(leValue(q.parameters, 0, 4))), false)
                         : answer(store->tell(), true);
    });
    e.setHandler('2', [store](ModuleEmulator &, S &, const Q &q) {
        return q.isSet() ? answer(store->write(q.parameters), false) : answer(store->read(), true);
    });
    e.setHandler('3', [store](ModuleEmulator &, S &, const Q &q) {
        return q.isSet() ? answer(store->erase(), false) : EmulatedReply::error(0x0100);
    });
    e.setHandler('4', [store](ModuleEmulator &, S &, const Q &q) {
        return q.isSet() ? EmulatedReply::error(0x0100) : answer(store->size(), true);
    });
    e.setHandler('5', [store](ModuleEmulator &, S &, const Q &q) {
        return q.isSet() ? answer(store->setFlag(q.parameters.at(0)), false) : answer(store->flag(), true);
    });
}

}  // namespace

std::shared_ptr<PartitionStore> partitionStoreOf(ModuleEmulator &emulator) {
    std::lock_guard lock(storesMutex());
    auto it = stores().find(&emulator);
    return it == stores().end() ? nullptr : it->second;
}

ZV_EMULATOR_COMMAND_SET(installPartitionCommands);

}  // namespace zvtest
