// What a test's device manager works with: what the test sets, and the program's own collaborators
// for what it leaves empty.
#pragma once

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/engine/ZVCommandFactory.h"
#include "zvservices/engine/ZVDeviceCommandExecutor.h"
#include "zvservices/engine/ZVDeviceInformationManager.h"
#include "zvservices/engine/ZVDeviceManager.h"
#include "zvservices/engine/ZVReachability.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/engine/ZVSessionStatusInquirer.h"
#include "zvservices/engine/ZVSessionStorer.h"
#include "zvservices/engine/ZVSessionSyncher.h"
#include "zvservices/foundation/ZVHelper.h"

#include <memory>

namespace zvtest {

// The test sets the members it cares about (the registry and keepAwake or sleepManager always:
// a test never reaches the machine's modules or its logind), then makes the device manager with
// ZVDeviceManager::create(setup.complete()).
struct DeviceManagerSetup : zvservices::ZVDeviceManagerOptions {
    // The settings of the command executor made when commandExecutor is left empty; its pauses
    // are also those of the session storers made when storers is left empty.
    zvservices::ZVDeviceCommandExecutorOptions executor;

    // The members left empty get the program's own: the process's reachability, the executor
    // above, a command factory, the local store under $XDG_DATA_HOME (a test points it at a
    // folder of its own), its newest firmware package, session storers, session synchers, the
    // rebuild of the records from the store, the cloud status check on the store and the users of
    // the process's users-and-teams cache. The synchers and the check settle data files through
    // the device manager (each session once no store of it goes on), as the program's do.
    zvservices::ZVDeviceManagerOptions complete() const {
        zvservices::ZVDeviceManagerOptions o = *this;
        if (!o.reachability)
            o.reachability = zvservices::ZVReachability::shared();
        if (!o.commandExecutor)
            o.commandExecutor = zvservices::ZVDeviceCommandExecutor::create(executor);
        if (!o.commandFactory)
            o.commandFactory = std::make_shared<zvservices::ZVCommandFactory>();
        if (!o.repository)
            o.repository = std::make_shared<zvservices::ZVSessionFileRepository>();
        if (!o.firmwareFile)
            o.firmwareFile = [] { return zvservices::ZVHelper::getFirmwareFilePath(); };
        if (!o.storers)
            o.storers = zvservices::ZVSessionStorer::factory(o.repository, executor.timing);
        if (!o.uploads)
            o.uploads = zvservices::ZVSessionSyncher::factory(o.repository);
        if (!o.rebuild)
            o.rebuild = [repository = o.repository](auto done) {
                zvservices::ZVDeviceInformationManager(nullptr, repository)
                    .getDeviceInformationsFromLocalStorage(std::move(done));
            };
        if (!o.users.loaded)
            o.users = zvservices::ZVAccountUsers::of(zvservices::ZVDataLookup::sharedInstance());
        if (!o.statusCheck)
            o.statusCheck = [repository = o.repository](const auto &service, auto sessions, auto done,
                                                        const zvservices::ZVDataFileSettling &settling) {
                zvservices::ZVSessionStatusInquirer(service, repository, settling)
                    .updateSessionsStatusAsync(std::move(sessions), std::move(done));
            };
        return o;
    }
};

}  // namespace zvtest
