// A module that goes quiet for a while (lost packets, late replies, a cancel) and then answers
// everything on time again: no query ever takes a reply that is not its own, and once the module
// answers again every kind of query is answered again, without a re-plug.

#include "tests/device/DeviceTestSupport.h"
#include "tests/support/testutils/EventLoopWait.h"

#include "zvapiusb/protocol/ZorvalinError.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

using namespace zvapiusb;
using namespace zvtest;

namespace {

constexpr auto kTimeout = 100ms;
constexpr uint16_t kChargerError = 0x0105;  // the module refuses the charger read: -261

// Hands reading over as the port does and counts the packets written: the n-th packet written is
// the n-th the emulator receives.
class CountingTransport final : public ForwardingTransport {
public:
    using ForwardingTransport::ForwardingTransport;
    int sendSerialBytes(const uint8_t *bytes, std::size_t length) override {
        ++written;
        return port_->sendSerialBytes(bytes, length);
    }
    bool holdReading() override { return port_->holdReading(); }
    void releaseReading() override { port_->releaseReading(); }
    HeldRead readHeldNow(uint8_t *buffer, std::size_t capacity) override {
        return port_->readHeldNow(buffer, capacity);
    }
    HeldRead readHeldUntil(uint8_t *buffer, std::size_t capacity, int wakeFd,
                           std::chrono::steady_clock::time_point deadline) override {
        return port_->readHeldUntil(buffer, capacity, wakeFd, deadline);
    }
    std::atomic<uint64_t> written{0};
};

// One answer reduced to what the test checks: the status and a number that tells whose reply it
// carries (the packet's index for most reads, the page number for a page).
struct Outcome {
    int64_t status = 1;
    std::optional<uint64_t> tag;
};

// A kind of query the test asks again and again. The emulated module answers each read with a
// value made from the index of the packet it answers, so a reply taken for another packet shows.
struct Kind {
    const char *name;
    std::function<bool(ZorvalinCDCDevice &, uint64_t page, std::function<void(Outcome)>)> ask;
    uint64_t modulus = 0;  // the tag is the packet's index modulo this; 0: the page asked
    int64_t expected = 0;  // the module's own answer: 0, or its error code negated
};

template <class T>
ZorvalinCallback<T> reduce(std::function<void(Outcome)> done, uint64_t (*tagOf)(const T &)) {
    return [done = std::move(done), tagOf](const auto &, const ZorvalinResult<T> &r) {
        Outcome o{r.status, std::nullopt};
        if (r.value)
            o.tag = tagOf(*r.value);
        done(o);
    };
}

const Kind kBatteryLevel{"battery level",
                         [](ZorvalinCDCDevice &d, uint64_t, std::function<void(Outcome)> done) {
                             return d.getBatteryInformationsAndNotify(reduce<ZorvalinBatteryInformations>(
                                 std::move(done), [](const auto &b) { return uint64_t(b.batteryLevel()); }));
                         },
                         128};
const Kind kRawBattery{"raw battery",
                       [](ZorvalinCDCDevice &d, uint64_t, std::function<void(Outcome)> done) {
                           return d.getBatteryValueAndNotify(
                               reduce<uint64_t>(std::move(done), [](const uint64_t &v) { return v; }));
                       },
                       65536};
const Kind kCoreTemperature{"core temperature",
                            [](ZorvalinCDCDevice &d, uint64_t, std::function<void(Outcome)> done) {
                                return d.getCoreTemperatureAndNotify(
                                    reduce<uint64_t>(std::move(done), [](const uint64_t &v) { return v; }));
                            },
                            256};
const Kind kIdentity{"identity",
                     [](ZorvalinCDCDevice &d, uint64_t, std::function<void(Outcome)> done) {
                         return d.getCoreDeviceInformation(
                             reduce<ZorvalinCoreDeviceInformation>(std::move(done), [](const auto &info) {
                                 uint64_t v = 0;
                                 std::memcpy(&v, info.data().data() + 4, sizeof v);
                                 return v;
                             }));
                     },
                     uint64_t(1) << 63};
const Kind kClock{"clock",
                  [](ZorvalinCDCDevice &d, uint64_t, std::function<void(Outcome)> done) {
                      return d.getRTCAndNotify(
                          reduce<ZorvalinTime>(std::move(done), [](const ZorvalinTime &t) { return t.ticks(); }));
                  },
                  uint64_t(1) << 40};
const Kind kPage{"page",
                 [](ZorvalinCDCDevice &d, uint64_t page, std::function<void(Outcome)> done) {
                     return d.getSDCardPage(page, reduce<std::vector<uint8_t>>(std::move(done), [](const auto &bytes) {
                                                uint32_t p = UINT32_MAX;
                                                if (bytes.size() == 512)
                                                    std::memcpy(&p, bytes.data(), sizeof p);
                                                return uint64_t(p);
                                            }));
                 },
                 0};
const Kind kRefusedCharger{"charger (refused by the module)",
                           [](ZorvalinCDCDevice &d, uint64_t, std::function<void(Outcome)> done) {
                               return d.getChargerStatusAndNotify(
                                   reduce<bool>(std::move(done), [](const bool &on) { return uint64_t(on); }));
                           },
                           0, -261};

}  // namespace

namespace {

// How the module treats the packet with the given index (0: the first it receives) while it
// misbehaves; every packet from `misbehaving` on is answered on time.
struct Row {
    std::string what;
    int misbehaving;
    std::function<ReplyPlan(int index, ReplyGate &gate)> plan;
    std::vector<const Kind *> kinds = {&kBatteryLevel, &kRawBattery, &kCoreTemperature, &kIdentity,
                                       &kClock,        &kPage,       &kRefusedCharger};
};

ReplyPlan dropped() {
    ReplyPlan plan;
    plan.drop = true;
    return plan;
}

ReplyPlan lateBy(int timeOuts) {
    ReplyPlan plan;
    plan.delay = kTimeout * timeOuts + 20ms;
    return plan;
}

Row lost(int n) {
    return {"the first " + std::to_string(n) + " packets lost", n, [](int, ReplyGate &) { return dropped(); }};
}

// The emulated module: each read's value is made from the index of the packet it answers.
void answerWithPacketIndex(ModuleEmulator &emulator, const std::shared_ptr<std::atomic<int>> &current) {
    using S = EmulatedModuleState;
    using Q = EmulatedQuery;
    const auto index = [current] { return uint64_t(current->load()); };
    emulator.setHandler(
        'L', [index](ModuleEmulator &, S &, const Q &) { return EmulatedReply::payloadOf({uint8_t(index() % 128)}); });
    emulator.setHandler('B', [index](ModuleEmulator &, S &, const Q &) {
        return EmulatedReply::payloadOf(leBytes(index() % 65536, 2));
    });
    emulator.setHandler(
        '-', [index](ModuleEmulator &, S &, const Q &) { return EmulatedReply::payloadOf({uint8_t(index() % 256)}); });
    emulator.setHandler('$', [index](ModuleEmulator &, S &, const Q &) {
        auto bytes = std::vector<uint8_t>(24, 0x21);
        const auto v = leBytes(index(), 8);
        std::copy(v.begin(), v.end(), bytes.begin() + 4);
        return EmulatedReply::payloadOf(bytes);
    });
    emulator.setHandler('H', [index](ModuleEmulator &, S &, const Q &q) {
        return q.isSet() ? EmulatedReply::empty() : EmulatedReply::payloadOf(leBytes(index(), 6));
    });
}

}  // namespace

TEST(QuietModule, EveryKindIsAnsweredAgainOnceTheModuleAnswersAndNoReplyIsTakenForAnotherQuery) {
    std::vector<Row> rows = {
        {"one battery read and its retries while 6 packets are lost, as a retrying caller reads",
         6,
         [](int, ReplyGate &) { return dropped(); },
         {&kBatteryLevel}},
        lost(1),
        lost(3),
        lost(5),
        lost(6),
        lost(8),
        lost(12),
        lost(20),
        {"replies late by one, two and three time-outs", 6,
         [](int index, ReplyGate &) { return index % 2 ? lateBy(1 + index / 2) : ReplyPlan{}; }},
        {"every reply late by one to three time-outs", 8, [](int index, ReplyGate &) { return lateBy(1 + index % 3); }},
        {"lost and late mixed", 12,
         [](int index, ReplyGate &) { return index % 3 == 0   ? lateBy(2)
                                             : index % 3 == 1 ? dropped()
                                                              : ReplyPlan{}; }},
        {"lost or late at random, or on time", 20,
         [](int index, ReplyGate &) {
             std::mt19937 rng(uint32_t(index) * 7919u + 13u);
             switch (rng() % 3) {
             case 0:
                 return dropped();
             case 1:
                 return lateBy(1 + int(rng() % 3));
             default:
                 return ReplyPlan{};
             }
         }},
        {"a cancel in the middle of lost packets", 9,
         [](int index, ReplyGate &gate) {
             if (index == 4) {
                 gate.hold();  // the test cancels meanwhile; the reply then comes late
                 return ReplyPlan{};
             }
             return dropped();
         }},
    };
    std::vector<uint8_t> image(512 * 256, 0);
    for (uint32_t p = 0; p < 256; ++p)
        std::memcpy(&image[std::size_t(p) * 512], &p, sizeof p);

    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        ModuleEmulator emulator;
        ASSERT_TRUE(emulator.start());
        emulator.setSdImage(image, 0);
        auto current = std::make_shared<std::atomic<int>>(-1);
        answerWithPacketIndex(emulator, current);
        ReplyGate gate;
        emulator.setPlanner([&row, &gate, current](const EmulatedQuery &q, int index) {
            *current = index;
            ReplyPlan plan = index < row.misbehaving ? row.plan(index, gate) : ReplyPlan{};
            if (q.letter == 'C' && !q.isSet())
                plan.errorCode = kChargerError;
            return plan;
        });
        // Cancels the query in flight while the module holds a reply back, then lets it go.
        std::thread canceller;
        std::atomic<bool> rowDone{false};
        auto transport = std::make_shared<CountingTransport>(emulator.path());
        auto port = cdcDevice::cdcDeviceWithTransport(transport,
                                                      FakeModuleDiscovery::normalModule(emulator.path(), 0x14700000));
        ASSERT_TRUE(port);
        std::atomic<uint64_t> packetOfQuery{0};
        auto options = withoutIdentity(kTimeout);
        // The next packet written after this is the query's own (if it is sent at all).
        options.queryObserver = [&](const ZorvalinUSBQuery &) { packetOfQuery = transport->written.load(); };
        auto device = ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(port, options);
        ASSERT_TRUE(device);
        canceller = std::thread([&] {
            while (!rowDone && !gate.holding())
                std::this_thread::sleep_for(1ms);
            if (!rowDone)
                device->cancelQuery();
            gate.open();
        });

        uint64_t tries = 0;
        bool wrong = false;  // a query took a reply that was not its own
        // Asks one kind once; checks that an answer with the module's status is its own.
        const auto ask = [&](const Kind &kind) -> int64_t {
            const uint64_t page = tries++ % 256;
            std::mutex m;
            std::condition_variable cv;
            std::optional<Outcome> outcome;
            EXPECT_TRUE(kind.ask(*device, page, [&](Outcome o) {
                std::lock_guard lock(m);
                outcome = o;
                cv.notify_all();
            }));
            std::unique_lock lock(m);
            EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return outcome.has_value(); })) << kind.name << " never answered";
            if (!outcome)
                return 1;
            const int64_t status = outcome->status;
            if (kind.expected == 0 && status == 0) {
                const uint64_t own = kind.modulus ? packetOfQuery.load() % kind.modulus : page;
                wrong = wrong || outcome->tag != own;
                EXPECT_EQ(outcome->tag, own) << kind.name << " took a reply that is not its own";
            } else {
                EXPECT_TRUE(status == kind.expected || status == ZorvalinErrorQueryTimeout ||
                            status == ZorvalinErrorQueryCancelled)
                    << kind.name << " status " << status;
            }
            return status;
        };

        // While the module misbehaves.
        for (std::size_t i = 0; int(emulator.receivedCount()) < row.misbehaving; ++i) {
            ASSERT_LT(i, 500u) << "the misbehaving packets never went out";
            ask(*row.kinds[i % row.kinds.size()]);
        }
        // Then it answers every packet on time: a round in which every kind gets the module's
        // own answer comes, without a re-plug.
        bool clean = false;
        int rounds = 0;
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (!clean && !wrong && std::chrono::steady_clock::now() < giveUp) {
            ++rounds;
            clean = true;
            for (const Kind *kind : row.kinds)
                clean = ask(*kind) == kind->expected && clean;
        }
        EXPECT_TRUE(clean) << "some kind is never answered again";
        std::printf("%s: answered again in round %d\n", row.what.c_str(), rounds);
        rowDone = true;
        gate.open();
        canceller.join();
        device->terminate();
        EXPECT_TRUE(device->waitUntilClosed(3000ms));
    }
}
