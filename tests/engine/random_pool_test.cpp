// The random pool: limits, the keyboard and mouse entries, start and stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/crypto_tables.h"
#include "engine/random_pool.h"
#include "platform/report.h"

namespace tessera {
namespace {

using Bytes = std::vector<uint8_t>;

class RecordingReporter : public Reporter {
public:
    // Each report is recorded by its text, or by its key for an id report, whose number is
    // dropped.
    void ReportText(ReportKind, const std::string& text) override { texts.push_back(text); }
    void ReportTextId(ReportKind, const std::string& key, int) override { texts.push_back(key); }
    std::vector<std::string> texts;
};

class RandomPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous reporter is kept so that TearDown can put it back.
        old_ = SetReporter(&reporter_);
        ASSERT_EQ(PoolStart(), 0);
    }
    void TearDown() override {
        PoolHoldGatherer(false);
        // Stopping with true frees the pool; StartTwiceAndRestart shows that a peek fails after
        // such a stop.
        PoolStop(true);
        SetReporter(old_);
    }
    static Bytes Snapshot() {
        // kRandomPoolSize is 640 bytes, the most a single request may take.
        Bytes b(kRandomPoolSize);
        EXPECT_TRUE(PoolPeekBytes(b.data(), b.size()));
        return b;
    }
    RecordingReporter reporter_;
    Reporter* old_ = nullptr;
};

TEST_F(RandomPoolTest, AtMost640BytesAtOnce) {
    Bytes buf(kRandomPoolSize + 1);
    EXPECT_TRUE(PoolGetBytes(buf.data(), kRandomPoolSize, true));
    EXPECT_TRUE(reporter_.texts.empty());
    // One byte over the limit fails and reports ERR_NOT_ENOUGH_RANDOM_DATA, whatever the third
    // argument is.
    EXPECT_FALSE(PoolGetBytes(buf.data(), kRandomPoolSize + 1, false));
    ASSERT_EQ(reporter_.texts.size(), 1u);
    EXPECT_EQ(reporter_.texts[0], "ERR_NOT_ENOUGH_RANDOM_DATA");
    // The lock was released: the pool still serves.
    EXPECT_TRUE(PoolGetBytes(buf.data(), 16, false));
    // A peek is cut to 640 after the same message.
    EXPECT_TRUE(PoolPeekBytes(buf.data(), kRandomPoolSize + 1));
    // The peek succeeds but adds a second report.
    EXPECT_EQ(reporter_.texts.size(), 2u);
}

TEST_F(RandomPoolTest, SuccessiveRequestsDiffer) {
    // The mix hash is global, so it is reset to PRF_RIPEMD160 afterwards for the tests that
    // follow.
    for (int prf = 1; prf <= kPrfCount; ++prf) {
        PoolSetMixHash(prf);
        Bytes a(64), b(64);
        ASSERT_TRUE(PoolGetBytes(a.data(), a.size(), false));
        ASSERT_TRUE(PoolGetBytes(b.data(), b.size(), false));
        EXPECT_NE(a, b) << prf;
        EXPECT_NE(a, Bytes(64, 0)) << prf;
    }
    PoolSetMixHash(PRF_RIPEMD160);
}

TEST_F(RandomPoolTest, StartTwiceAndRestart) {
    // The tests that compare snapshots hold the gatherer first, so that only the calls under test
    // change the pool.
    PoolHoldGatherer(true);
    // Starting a pool that SetUp has already started still returns 0.
    EXPECT_EQ(PoolStart(), 0);
    EXPECT_TRUE(PoolIsRunning());
    Bytes drawn(32);
    ASSERT_TRUE(PoolGetBytes(drawn.data(), drawn.size(), false));
    PoolStop(false);
    EXPECT_FALSE(PoolIsRunning());
    Bytes kept = Snapshot();  // the pool survives a stop without freeing
    EXPECT_NE(kept, Bytes(kRandomPoolSize, 0));
    EXPECT_EQ(PoolStart(), 0);
    // A restart after a stop with false keeps the same contents.
    EXPECT_EQ(Snapshot(), kept);
    PoolStop(true);
    Bytes none(4);
    EXPECT_FALSE(PoolPeekBytes(none.data(), none.size()));
    EXPECT_EQ(PoolStart(), 0);
}

TEST_F(RandomPoolTest, KeyEventsThatCount) {
    PoolHoldGatherer(true);
    struct Event { const char* name; uint32_t word; bool adds; };
    const Event events[] = {
        {"press", MakeKeyEventWord(0x1E, false, false), false},
        {"release", MakeKeyEventWord(0x1E, true, false), true},
        {"release with ALT", MakeKeyEventWord(0x1F, true, true), false},
        {"auto-repeat", MakeKeyEventWord(0x20, true, false, 3), false},
        {"same key again", MakeKeyEventWord(0x1E, true, false), true},
        {"same key a third time", MakeKeyEventWord(0x1E, true, false), false},
        {"another key", MakeKeyEventWord(0x21, true, false), true},
    };
    uint32_t tick = 1000;
    // Only releases count: a press, a release with ALT and an auto-repeated release add nothing.
    // After two counted releases of key 0x1E, a third in a row is refused until another key comes.
    for (const Event& e : events) {
        Bytes before = Snapshot();
        PoolAddKeyEvent(e.word, tick += 37);
        EXPECT_EQ(Snapshot() != before, e.adds) << e.name;
    }
}

TEST_F(RandomPoolTest, MouseEventsThatCount) {
    PoolHoldGatherer(true);
    uint8_t a[20], b[20], c[20];
    // The three records differ only in position: (10,20), (11,20) and (12,21).
    MakeMouseEventRecord(10, 20, 1, 1, 0, a);
    MakeMouseEventRecord(11, 20, 1, 1, 0, b);
    MakeMouseEventRecord(12, 21, 1, 1, 0, c);
    struct Event { const char* name; const uint8_t* record; bool adds; };
    const Event events[] = {
        {"first", a, true}, {"moved", b, true}, {"back to the first", a, false},
        {"second again", b, false}, {"new place", c, true},
    };
    uint32_t tick = 5000;
    // A record equal to either of the last two counted records adds nothing; only the new place c
    // counts after a and b.
    for (const Event& e : events) {
        Bytes before = Snapshot();
        PoolAddMouseEvent(e.record, tick += 15);
        EXPECT_EQ(Snapshot() != before, e.adds) << e.name;
    }
}

TEST(RandomPoolDeath, BytesFromAStoppedPoolStopTheProcess) {
    // The threadsafe style runs the death test in a newly started copy of the binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PoolStop(true);
    uint8_t buf[8];
    // After a stop with true, drawing bytes ends the process with a message containing "pool".
    EXPECT_DEATH(PoolGetBytes(buf, sizeof buf, false), "pool");
}

}  // namespace
}  // namespace tessera
