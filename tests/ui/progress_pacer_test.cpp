// Progress repaints at a human rate: the first figure at once, then the newest figure of each key
// once per interval while progress keeps coming.
#include "tests/ui/UiTestSupport.h"

#include "zvservices/ui/ZVProgressPacer.h"

#include <gtest/gtest.h>

#include <QObject>

#include <map>

using namespace zvservices;
using namespace zvtest;
using namespace std::chrono_literals;

namespace {

// What a screen showed: the figures repainted, by key, in order.
struct Painted {
    std::map<QString, std::vector<int>> figures;
    int repaints = 0;
    ZVProgressPacer::Repaint of(const QString &key, int figure) {
        return [this, key, figure] {
            figures[key].push_back(figure);
            ++repaints;
        };
    }
};

}  // namespace

TEST(ProgressPacer, ABurstShowsItsFirstFigureAtOnceAndItsNewestAtTheIntervalsEnd) {
    QObject owner;
    Painted painted;
    {
        // An interval no test outlasts: what the burst leaves waits, whatever the machine's speed.
        ZVProgressPacer pacer(&owner, 1h);
        pacer.request("a", painted.of("a", 1));
        EXPECT_EQ(painted.figures["a"], std::vector<int>{1}) << "the first figure shows at once";
        for (int figure = 2; figure <= 100; ++figure)
            pacer.request("a", painted.of("a", figure));
        pacer.request("b", painted.of("b", 7));
        spin(20ms);
        EXPECT_EQ(painted.repaints, 1) << "the rest of the burst waits for the interval's end";
        EXPECT_EQ(pacer.pendingCount(), 2u) << "one repaint waits per key, the newest";
        pacer.request("a", {});  // no repaint given: nothing changes
        EXPECT_EQ(pacer.pendingCount(), 2u);
        pacer.clear();
        EXPECT_EQ(pacer.pendingCount(), 0u);
    }
    {
        ZVProgressPacer pacer(&owner, 30ms);
        painted = {};
        for (int figure = 1; figure <= 100; ++figure)
            pacer.request("a", painted.of("a", figure));
        pacer.request("b", painted.of("b", 7));
        ASSERT_TRUE(waitFor([&] { return painted.figures["a"].size() == 2 && painted.figures["b"].size() == 1; }));
        EXPECT_EQ(painted.figures["a"], (std::vector<int>{1, 100}));
        EXPECT_EQ(painted.figures["b"], std::vector<int>{7});
        // Quiet for an interval after the last repaint: the next figure shows at once again.
        ASSERT_TRUE(waitFor([&] {
            const int before = painted.repaints;
            pacer.request("c", painted.of("c", 1));
            pacer.clear();
            return painted.repaints > before;
        }));
        EXPECT_EQ(painted.figures["c"].back(), 1);
    }
}
