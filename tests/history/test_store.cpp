// The history stores, SQLite and a real PostgreSQL server, through the same
// cases: what is written reads back unchanged and in receive-time order.
#include <corvo/history/store.h>
#include <corvo/history/timeexpr.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "support/pg_cluster.h"
#include "support/temp_dir.h"

namespace h = corvo::history;

namespace {

corvotest::PgCluster* cluster = nullptr;

class ClusterEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (corvotest::PgCluster::installed())
            cluster = new corvotest::PgCluster();
    }
    void TearDown() override
    {
        delete cluster;
        cluster = nullptr;
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

const h::Micros kT0 = 1796690000000000;  // 2026-12-08

h::Sample sample(const std::string& peer, const std::string& property, h::Value value, h::Micros recv)
{
    h::Sample s;
    s.peer = peer;
    s.property = property;
    s.value = std::move(value);
    s.recvTime = recv;
    s.sendTime = recv - 100;
    return s;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        static int counter = 0;
        if (GetParam() == "sqlite") {
            db = dir / "sub/dir/history.db";
        } else {
            if (!cluster)
                GTEST_SKIP() << "PostgreSQL 15 is not installed";
            ASSERT_TRUE(cluster->ok()) << "cluster did not start; see " << cluster->serverLog();
            std::string name = "t" + std::to_string(++counter);
            ASSERT_TRUE(cluster->createDatabase(name));
            db = cluster->url(name);
        }
        store = h::Store::open(db, true);
    }

    std::vector<h::Point> points(const std::string& peer, const std::string& property, h::Micros since = 0,
                                 h::Micros until = INT64_MAX)
    {
        return store->samplesList(peer, property, since, until);
    }

    corvotest::TempDir dir{"corvo-history"};
    std::string db;
    std::unique_ptr<h::Store> store;
    h::Session session{0, kT0, kT0, h::kNoTime};
};

TEST_P(StoreTest, every_value_type_reads_back_unchanged)
{
    const double nan = std::nan("");
    std::vector<h::Value> values = {
        h::Value::ofInt(INT64_MIN),
        h::Value::ofInt(INT64_MAX),
        h::Value::ofReal(-1.25e-300),
        h::Value::ofReal(INFINITY),
        h::Value::ofReal(nan),
        h::Value::ofText(""),
        h::Value::ofText("tab\there\nnew line \\ back\\slash 'quote' \"dq\" \xC3\xA9"),
        h::Value::ofList(h::TYPE_INT_LIST, "[1, -2, 3]"),
        h::Value::ofList(h::TYPE_STR_LIST, "[\"a\", \"\"]"),
        h::Value::ofList(h::TYPE_DOUBLE_LIST, "[]"),
    };
    std::vector<h::Record> batch;
    for (size_t i = 0; i < values.size(); ++i)
        batch.push_back(sample("cam", "p" + std::to_string(i), values[i], kT0 + static_cast<h::Micros>(i)));
    store->write(batch, session);
    for (size_t i = 0; i < values.size(); ++i) {
        auto got = points("cam", "p" + std::to_string(i));
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0].value, values[i]) << i << ": " << got[0].value.toString();
        EXPECT_EQ(got[0].time, kT0 + static_cast<h::Micros>(i));
        EXPECT_EQ(got[0].sendTime, kT0 + static_cast<h::Micros>(i) - 100);
    }
}

TEST_P(StoreTest, samples_come_in_receive_order_within_bounds_across_batches_and_days)
{
    // Written out of order, over three days (three partitions in PostgreSQL).
    std::vector<h::Micros> times = {kT0 + 2 * 86400000000LL, kT0, kT0 + 86400000000LL, kT0 + 5};
    for (h::Micros t : times)
        store->write({sample("cam", "temp", h::Value::ofReal(static_cast<double>(t - kT0)), t)}, session);
    auto got = points("cam", "temp");
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_LT(got[i - 1].time, got[i].time);
    // since inclusive, until exclusive
    auto window = points("cam", "temp", kT0 + 5, kT0 + 86400000000LL);
    ASSERT_EQ(window.size(), 1u);
    EXPECT_EQ(window[0].time, kT0 + 5);
}

TEST_P(StoreTest, aggregate_buckets_by_interval_and_refuses_text)
{
    std::vector<h::Record> batch;
    // Two per minute: minute 0 holds 1 and 3, minute 1 holds 10 and NaN.
    batch.push_back(sample("cam", "temp", h::Value::ofReal(1), kT0));
    batch.push_back(sample("cam", "temp", h::Value::ofReal(3), kT0 + 30000000));
    batch.push_back(sample("cam", "temp", h::Value::ofReal(10), kT0 + 60000000));
    batch.push_back(sample("cam", "temp", h::Value::ofReal(std::nan("")), kT0 + 61000000));
    batch.push_back(sample("cam", "count", h::Value::ofInt(7), kT0));
    batch.push_back(sample("cam", "name", h::Value::ofText("x"), kT0));
    store->write(batch, session);
    h::Micros minute = 60000000;
    auto buckets = store->aggregate("cam", "temp", kT0 - minute, kT0 + 10 * minute, minute);
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0].start, kT0 / minute * minute);
    EXPECT_DOUBLE_EQ(buckets[0].min, 1);
    EXPECT_DOUBLE_EQ(buckets[0].mean, 2);
    EXPECT_DOUBLE_EQ(buckets[0].max, 3);
    EXPECT_EQ(buckets[0].count, 2);
    EXPECT_DOUBLE_EQ(buckets[1].mean, 10);
    EXPECT_EQ(buckets[1].count, 1);  // the NaN is not a number to average
    auto ints = store->aggregate("cam", "count", kT0 - minute, kT0 + minute, minute);
    ASSERT_EQ(ints.size(), 1u);
    EXPECT_DOUBLE_EQ(ints[0].max, 7);
    EXPECT_THROW(store->aggregate("cam", "name", 0, INT64_MAX, minute), h::NotFoundError);
}

TEST_P(StoreTest, unknown_peer_and_property_are_not_found)
{
    store->write({sample("cam", "temp", h::Value::ofReal(1), kT0)}, session);
    EXPECT_THROW(points("nobody", "temp"), h::NotFoundError);
    EXPECT_THROW(points("cam", "nothing"), h::NotFoundError);
    EXPECT_THROW(store->statuses("nobody", 0, INT64_MAX, [](const h::StatusChange&) {}), h::NotFoundError);
    // Known but empty in the window: no error, no rows.
    EXPECT_TRUE(points("cam", "temp", 0, kT0).empty());
}

TEST_P(StoreTest, logs_status_events_and_peer_text_round_trip)
{
    h::LogRecord log{"cam", kT0 - 7, "cam", 4, "disk\tfull\n\\", kT0 + 1};
    h::StatusChange status{"cam", 3, "EXPOSE", kT0 + 2};
    h::PeerEvent enter{"cam", "ABCD", "enter", "camera", kT0};
    h::LogRecord other{"mount", h::kNoTime, "mount", 2, "ok", kT0 + 3};
    store->write({log, status, enter, other}, session);
    std::vector<h::LogRecord> logs;
    store->logs("", 0, INT64_MAX, [&](const h::LogRecord& r) { logs.push_back(r); });
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].text, log.text);
    EXPECT_EQ(logs[0].time, log.time);
    EXPECT_EQ(logs[0].level, 4);
    EXPECT_EQ(logs[1].time, h::kNoTime);
    logs.clear();
    store->logs("mount", 0, INT64_MAX, [&](const h::LogRecord& r) { logs.push_back(r); });
    ASSERT_EQ(logs.size(), 1u);
    std::vector<h::StatusChange> statuses;
    store->statuses("cam", 0, INT64_MAX, [&](const h::StatusChange& s) { statuses.push_back(s); });
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].value, 3u);
    EXPECT_EQ(statuses[0].name, "EXPOSE");
    std::vector<h::PeerEvent> events;
    store->events("cam", 0, INT64_MAX, [&](const h::PeerEvent& e) { events.push_back(e); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].peerType, "camera");
}

TEST_P(StoreTest, gaps_show_drops_and_time_between_sessions)
{
    h::Gap dropped{kT0 + 10, kT0 + 20, 5, "dropped"};
    session.lastSeen = kT0 + 100;
    session.ended = kT0 + 100;
    store->write({dropped}, session);
    EXPECT_NE(session.id, 0);
    // A second archiver run starts later: the time between is a gap.
    h::Session next{0, kT0 + 1000, kT0 + 2000, h::kNoTime};
    store->write({}, next);
    EXPECT_NE(next.id, session.id);
    auto gaps = store->gaps(0, INT64_MAX);
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0].reason, "dropped");
    EXPECT_EQ(gaps[0].dropped, 5);
    EXPECT_EQ(gaps[1].reason, "not recording");
    EXPECT_EQ(gaps[1].start, kT0 + 100);
    EXPECT_EQ(gaps[1].end, kT0 + 1000);
    EXPECT_TRUE(store->gaps(kT0 + 3000, INT64_MAX).empty());
}

TEST_P(StoreTest, a_type_change_keeps_each_sample_in_its_own_type)
{
    store->write({sample("cam", "mode", h::Value::ofInt(1), kT0)}, session);
    store->write({sample("cam", "mode", h::Value::ofText("fast"), kT0 + 1)}, session);
    auto got = points("cam", "mode");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value, h::Value::ofInt(1));
    EXPECT_EQ(got[1].value, h::Value::ofText("fast"));
    EXPECT_EQ(store->series("cam", "mode").type, h::TYPE_STRING);
}

TEST_P(StoreTest, a_reader_sees_what_was_written_and_cannot_write)
{
    store->write({sample("cam", "temp", h::Value::ofReal(1), kT0)}, session);
    store.reset();
    auto reader = h::Store::open(db, false);
    EXPECT_EQ(reader->samplesList("cam", "temp", 0, INT64_MAX).size(), 1u);
    EXPECT_THROW(reader->write({sample("cam", "temp", h::Value::ofReal(2), kT0 + 1)}, session), h::DatabaseError)
        << "a read-only store refuses to write";
    EXPECT_EQ(reader->samplesList("cam", "temp", 0, INT64_MAX).size(), 1u);
}

TEST_P(StoreTest, expire_deletes_what_is_older)
{
    store->write({sample("cam", "t", h::Value::ofInt(1), kT0),
                  sample("cam", "t", h::Value::ofInt(2), kT0 + 3 * h::Micros(86400000000))},
                 session);
    store->expire(kT0 + 86400000000LL);
    auto got = points("cam", "t");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, h::Value::ofInt(2));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(StoreOpen, missing_or_foreign_databases_are_errors)
{
    corvotest::TempDir dir{"corvo-history"};
    EXPECT_THROW(h::Store::open(dir / "absent.db", false), h::DatabaseError);
    std::string foreign = dir.makeFile("foreign.db", "");
    EXPECT_THROW(h::Store::open(foreign, false), h::DatabaseError);
    EXPECT_THROW(h::Store::open("postgresql://nobody@/none?host=" + dir.path() + "&connect_timeout=2", false),
                 h::DatabaseError);
}

TEST(StoreOpen, descriptions_never_hold_the_password)
{
    std::string text = h::Store::describe("postgresql://arch:s3cret@db.example:5433/history?sslmode=require");
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("db.example:5433/history"), std::string::npos) << text;
    text = h::Store::describe("postgresql:///history?host=/run/pg&password=s3cret");
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

}  // namespace
