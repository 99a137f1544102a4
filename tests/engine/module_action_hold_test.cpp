// The device manager's hold on its modules on its own: work the engine asks for runs at once on
// a free module and waits for a running action's result otherwise, once, after what the owner
// keeps for a busy module; the actions named by serial or by place on the bus.

#include "tests/support/systemfakes/LogRecorder.h"

#include "zvservices/engine/ZVModuleActionHold.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zvservices;

namespace {

using Action = ZVModuleActionHold::Action;

const QString kSerial = QStringLiteral("ZV0000000000000042");
const QString kOther = QStringLiteral("ZV0000000000000043");
constexpr int32_t kLocation = 0x14200000;
constexpr int32_t kOtherLocation = 0x14300000;

class ModuleActionHoldTest : public ::testing::Test {
protected:
    /// A work that writes its name in the order of what happened.
    std::function<void()> work(const char *name) {
        return [this, name] { happened.push_back(name); };
    }

    std::vector<std::string> happened;
    ZVModuleActionHold hold{[this] { happened.push_back("freed"); }};
};

// Where an action runs decides whether the work waits: on the module by its serial, or by its place
// on the bus (a module back in normal mode where its recovery runs, a module not on the bus asked
// for by serial alone). The action's result runs what waited, once, after the owner's own.
TEST_F(ModuleActionHoldTest, WorkRunsAtOnceOnAFreeModuleAndOnceAtTheEndOfTheActionItWaitedFor) {
    struct Case {
        const char *name;
        std::optional<Action> held;  ///< held on kSerial at kLocation
        QString serial;              ///< the work's module
        int32_t location;
        bool waits;
    };
    const Case cases[] = {
        {"no action runs", std::nullopt, kSerial, kLocation, false},
        {"the module's update runs", Action::Update, kSerial, kLocation, true},
        {"the module is not on the bus", Action::Erase, kSerial, 0, true},
        {"its recovery runs at its place", Action::Recover, kOther, kLocation, true},
        {"another module's action runs", Action::Reset, kOther, kOtherLocation, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        happened.clear();
        if (c.held)
            hold.hold(kSerial, *c.held, kLocation);

        hold.whenFree(c.serial, c.location, "the battery read", work("read"));
        if (!c.waits) {
            EXPECT_EQ(happened, std::vector<std::string>{"read"});
            EXPECT_EQ(hold.waiting(), 0u);  // nothing is kept for a free module
        } else {
            EXPECT_TRUE(happened.empty());
            EXPECT_EQ(hold.waiting(), 1u);
        }
        if (!c.held)
            continue;
        if (*c.held == Action::Recover)
            hold.recoveryEnded(kLocation);
        else
            hold.ended(kSerial, *c.held);
        EXPECT_FALSE(hold.running(kSerial, kLocation));
        using Order = std::vector<std::string>;
        EXPECT_EQ(happened, (c.waits ? Order{"freed", "read"} : Order{"read", "freed"}));
        EXPECT_EQ(hold.waiting(), 0u);
    }
}

// One work of a kind waits per module, in the order asked; what does not end the action (another
// module's result, a result of another kind, a recovery elsewhere) runs nothing; a work that throws
// keeps none of the others from running.
TEST_F(ModuleActionHoldTest, WhatWaitsRunsInItsOrderOnlyAtItsOwnActionsEnd) {
    zvtest::LogRecorder logs;
    hold.hold(kSerial, Action::Update, kLocation);
    hold.hold(kOther, Action::Erase, kOtherLocation);
    hold.whenFree(kSerial, kLocation, "the battery read", work("read"));
    hold.whenFree(kSerial, kLocation, "the battery read", work("read again"));
    hold.whenFree(kSerial, kLocation, "the re-sync", [] { throw std::runtime_error("no network"); });
    hold.whenFree(kSerial, kLocation, "the reads of a module plugged in", work("reads"));
    hold.whenFree(kOther, kOtherLocation, "the battery read", work("other's read"));
    EXPECT_EQ(hold.waiting(), 4u);
    EXPECT_EQ(
        logs.count(QStringLiteral("(ZV0000000000000042)-The module's firmware update is running: the battery read "
                                  "waits for its end")),
        1);

    hold.ended(kSerial, Action::Erase);
    hold.recoveryEnded(kLocation);
    hold.ended(kOther, Action::Update);
    EXPECT_TRUE(happened.empty());
    EXPECT_TRUE(hold.running(kSerial, 0));

    hold.ended(kSerial, Action::Update);
    EXPECT_EQ(happened, (std::vector<std::string>{"freed", "read", "reads"}));
    hold.ended(kSerial, Action::Update);  // already ended
    EXPECT_EQ(happened.size(), 3u);
    hold.ended(kOther, Action::Erase);
    EXPECT_EQ(happened, (std::vector<std::string>{"freed", "read", "reads", "freed", "other's read"}));
    EXPECT_EQ(hold.waiting(), 0u);
}

// A work run at an action's end finds its module held again by an action started meanwhile (by
// work that ran before it): it waits for that one too.
TEST_F(ModuleActionHoldTest, WorkThatFindsItsModuleHeldAgainWaitsForTheNextEnd) {
    hold.hold(kSerial, Action::Erase, kLocation);
    hold.whenFree(kSerial, kLocation, "an update", [this] {
        happened.push_back("update");
        hold.hold(kSerial, Action::Update, kLocation);
        hold.whenFree(kSerial, kLocation, "the battery read", work("read"));
    });
    hold.ended(kSerial, Action::Erase);
    EXPECT_EQ(happened, (std::vector<std::string>{"freed", "update"}));
    const auto *update = hold.running(kSerial, kLocation);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->kind, Action::Update);
    hold.ended(kSerial, Action::Update);
    EXPECT_EQ(happened, (std::vector<std::string>{"freed", "update", "freed", "read"}));
}

}  // namespace
