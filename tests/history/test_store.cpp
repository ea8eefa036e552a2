// The history stores, SQLite and a real PostgreSQL server, through the same
// cases: what is written reads back unchanged and in receive-time order.
#include <corvo/history/store.h>
#include <corvo/history/timeexpr.h>
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "pg_store.h"
#include "sqlite_store.h"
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

    // SQL straight to the database, outside the Store.
    void rawExec(const std::string& sql)
    {
        if (GetParam() == "sqlite") {
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
            sqlite3_close(raw);
        } else {
            PGconn* conn = PQconnectdb(db.c_str());
            PGresult* r = PQexec(conn, sql.c_str());
            EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(conn);
            PQclear(r);
            PQfinish(conn);
        }
    }

    // A count; for SQLite, pg_tables is read as sqlite_master.
    int64_t rawCount(std::string sql)
    {
        int64_t n = -1;
        if (GetParam() == "sqlite") {
            size_t at = sql.find("pg_tables WHERE tablename");
            if (at != std::string::npos)
                sql.replace(at, 25, "sqlite_master WHERE name");
            sqlite3* raw = nullptr;
            sqlite3_open(db.c_str(), &raw);
            sqlite3_exec(
                raw, sql.c_str(),
                [](void* out, int, char** values, char**) {
                    *static_cast<int64_t*>(out) = std::atoll(values[0]);
                    return 0;
                },
                &n, nullptr);
            sqlite3_close(raw);
        } else {
            PGconn* conn = PQconnectdb(db.c_str());
            PGresult* r = PQexec(conn, sql.c_str());
            if (PQresultStatus(r) == PGRES_TUPLES_OK)
                n = std::atoll(PQgetvalue(r, 0, 0));
            PQclear(r);
            PQfinish(conn);
        }
        return n;
    }

    // The store's series ids kept between batches, and their bound.
    size_t cachedSeries() const
    {
        if (auto* sqlite = dynamic_cast<h::detail::SqliteStore*>(store.get()))
            return sqlite->cachedSeries();
        return dynamic_cast<h::detail::PgStore&>(*store).cachedSeries();
    }
    size_t maxCachedSeries() const
    {
        return GetParam() == "sqlite" ? h::detail::SqliteStore::kMaxCachedSeries : h::detail::PgStore::kMaxCachedSeries;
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

// Peers that come and go under new names leave series behind: the ids kept
// to save the upsert stay bounded, and a series seen again keeps its id.
TEST_P(StoreTest, the_series_ids_kept_are_bounded_and_a_series_seen_again_keeps_its_id)
{
    const size_t bound = maxCachedSeries();
    const size_t kBatch = 20000;  // the writer's rows per transaction
    std::vector<h::Record> batch;
    for (size_t i = 0; i < bound + 100; ++i) {
        h::Micros t = kT0 + static_cast<h::Micros>(i);
        batch.push_back(sample("peer" + std::to_string(i / 1000), "p" + std::to_string(i % 1000),
                               h::Value::ofInt(static_cast<int64_t>(i)), t));
        if (batch.size() == kBatch || i + 1 == bound + 100) {
            store->write(batch, session);
            batch.clear();
            EXPECT_LE(cachedSeries(), bound);
        }
    }
    EXPECT_EQ(store->list("").size(), bound + 100);
    int64_t first = store->series("peer0", "p0").id;
    store->write({sample("peer0", "p0", h::Value::ofInt(-1), kT0 + 86400000000LL)}, session);
    EXPECT_LE(cachedSeries(), bound);
    EXPECT_EQ(store->series("peer0", "p0").id, first);
    auto got = points("peer0", "p0");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value, h::Value::ofInt(0));
    EXPECT_EQ(got[1].value, h::Value::ofInt(-1));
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

// Retention while a reader is stopped in the middle of a result (a pager
// left open): expire returns and the next batch commits while the reader is
// still there; the rows are deleted at once and a day partition the reader
// kept from being dropped goes at the next run.
TEST_P(StoreTest, retention_and_writes_go_on_while_a_reader_is_stopped_mid_result)
{
    const h::Micros day = 86400000000LL;
    std::vector<h::Record> batch;
    for (int i = 0; i < 100; ++i)
        batch.push_back(sample("cam", "t", h::Value::ofInt(i), kT0 + i));
    batch.push_back(sample("cam", "t", h::Value::ofInt(1000), kT0 + 3 * day));
    store->write(batch, session);
    const std::string oldDay = "samples_20261208";  // the day of kT0 (UTC)
    ASSERT_EQ(rawCount("SELECT count(*) FROM pg_tables WHERE tablename = '" + oldDay + "'"),
              GetParam() == "sqlite" ? 0 : 1);

    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false, release = false;
    int64_t readerRows = 0;
    std::thread reader([&] {
        auto r = h::Store::open(db, false);
        r->samples("cam", "t", 0, INT64_MAX, [&](const h::Point&) {
            std::unique_lock<std::mutex> lock(mutex);
            ++readerRows;
            reading = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
    });
    auto letGo = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        changed.notify_all();
        reader.join();
    };
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return reading; }));
    }

    // Hang guard only: the expire is expected back while the reader waits.
    auto expired = std::async(std::launch::async, [&] { return store->expire(kT0 + day); });
    if (expired.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        letGo();
        expired.wait();
        FAIL() << "expire waited for the reader to end";
    }
    EXPECT_EQ(expired.get(), 100);
    h::Session later = session;
    later.lastSeen = kT0 + 3 * day + 1;
    EXPECT_NO_THROW(store->write({sample("cam", "t", h::Value::ofInt(1001), kT0 + 3 * day + 1)}, later));
    EXPECT_EQ(rawCount("SELECT count(*) FROM samples WHERE recv_time < " + std::to_string(kT0 + day)), 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(readerRows, 1);  // still stopped on its first row
    }
    letGo();

    // The reader read all it had begun to read (its snapshot).
    EXPECT_EQ(readerRows, 101);
    EXPECT_EQ(store->expire(kT0 + day), 0);
    EXPECT_EQ(rawCount("SELECT count(*) FROM pg_tables WHERE tablename = '" + oldDay + "'"), 0);
    auto got = points("cam", "t");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value, h::Value::ofInt(1000));
    EXPECT_EQ(got[1].value, h::Value::ofInt(1001));
}

// A reader stopped in its callback (a pager left open) while the archiver
// writes batch after batch: with SQLite the WAL file does not grow with the
// number of batches (the reader holds no read open, so checkpoints restart
// it); every row the reader asked for comes once and in order, across pages
// and across rows that share a receive time.
TEST_P(StoreTest, a_stopped_reader_reads_every_row_once_and_the_wal_stays_bounded)
{
    const int64_t rows = 30001;
    std::vector<h::Record> batch;
    for (int64_t i = 0; i < rows; ++i)
        batch.push_back(sample("cam", "t", h::Value::ofInt(i), kT0 + i / 3));  // three rows per time
    store->write(batch, session);

    const int batches = 300;
    const std::string blob(2000, 'x');
    const std::string wal = db + "-wal";
    off_t largestWal = 0;
    std::vector<int64_t> read;
    auto reader = h::Store::open(db, false);
    reader->samples("cam", "t", 0, kT0 + rows, [&](const h::Point& p) {
        read.push_back(p.value.intValue);
        if (read.size() != 1)
            return;
        for (int b = 0; b < batches; ++b) {
            std::vector<h::Record> more;
            for (int i = 0; i < 100; ++i)
                more.push_back(sample("cam", "blob", h::Value::ofText(blob), kT0 + rows + b * 100 + i));
            session.lastSeen = kT0 + rows + b * 100;
            store->write(more, session);
            struct stat st {};
            if (::stat(wal.c_str(), &st) == 0)
                largestWal = std::max(largestWal, st.st_size);
        }
    });
    std::vector<int64_t> expected(rows);
    for (int64_t i = 0; i < rows; ++i)
        expected[i] = i;
    EXPECT_EQ(read, expected);
    if (GetParam() == "sqlite") {
        // One checkpoint's worth (1,000 pages of 4 KiB) and a batch; the
        // batches written come to about 60 MB.
        EXPECT_GT(largestWal, 0);
        EXPECT_LT(largestWal, 12 << 20) << "bytes";
    }
    EXPECT_EQ(rawCount("SELECT count(*) FROM samples"), rows + batches * 100);
}

// A series over three days in batches that share roll-up buckets, with
// values that make min, max, mean and last differ: the same answer whatever
// the interval and however the span cuts the buckets.
class RollupTest : public StoreTest {
protected:
    void fill()
    {
        std::vector<h::Record> batch;
        uint64_t state = 12345;
        for (int i = 0; i < 3 * 24 * 60; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            double v = static_cast<double>(state >> 40) / 1000.0;
            h::Micros t = day0 + static_cast<h::Micros>(i) * 60000000 + 17000000 + (i % 7) * 1000000;
            batch.push_back(
                sample("cam", "temp", i % 97 == 0 ? h::Value::ofReal(std::nan("")) : h::Value::ofReal(v), t));
            if (i % 3 == 0)
                batch.push_back(sample("cam", "temp", h::Value::ofReal(-v), t + 1000));
            if (batch.size() >= 500) {
                store->write(batch, session);
                batch.clear();
            }
        }
        store->write(batch, session);
    }

    // min, mean, max, count and last computed here from the samples.
    std::vector<h::Bucket> expected(h::Micros since, h::Micros until, h::Micros every)
    {
        std::map<h::Micros, std::vector<double>> by;
        for (const h::Point& p : points("cam", "temp", since, until))
            if (!std::isnan(p.value.realValue))
                by[p.time / every * every].push_back(p.value.realValue);
        std::vector<h::Bucket> out;
        for (const auto& [start, values] : by) {
            h::Bucket b;
            b.start = start;
            b.min = *std::min_element(values.begin(), values.end());
            b.max = *std::max_element(values.begin(), values.end());
            double sum = 0;
            for (double v : values)
                sum += v;
            b.mean = sum / values.size();
            b.count = static_cast<int64_t>(values.size());
            b.last = values.back();
            out.push_back(b);
        }
        return out;
    }

    void expectSame(h::Micros since, h::Micros until, h::Micros every)
    {
        auto got = store->aggregate("cam", "temp", since, until, every);
        auto want = expected(since, until, every);
        ASSERT_EQ(got.size(), want.size()) << "every " << every;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, want[i].start);
            EXPECT_EQ(got[i].count, want[i].count) << "bucket " << i << " every " << every;
            EXPECT_DOUBLE_EQ(got[i].min, want[i].min);
            EXPECT_DOUBLE_EQ(got[i].max, want[i].max);
            EXPECT_NEAR(got[i].mean, want[i].mean, 1e-6 * (1 + std::fabs(want[i].mean)));
            EXPECT_DOUBLE_EQ(got[i].last, want[i].last);
        }
    }

    void expectAllSame()
    {
        const h::Micros minute = 60000000, hour = 60 * minute, day = 24 * hour;
        for (h::Micros every : std::vector<h::Micros>{minute, 5 * minute, hour, 6 * hour, day, 90 * 1000000LL, 7})
            expectSame(day0, day0 + 3 * day, every);
        // Spans that cut buckets of every tier.
        expectSame(day0 + 7 * hour + 13 * minute + 5, day0 + 2 * day + 5 * hour + 59 * minute, hour);
        expectSame(day0 + 90 * minute + 30000000, day0 + 2 * day + 1, day);
        expectSame(day0 + 3 * minute, day0 + 4 * minute, minute);
    }

    const h::Micros day0 = kT0 / 86400000000LL * 86400000000LL;
};

TEST_P(RollupTest, aggregates_from_roll_ups_equal_those_from_the_samples)
{
    fill();
    expectAllSame();
    // A point budget picks an interval the roll-ups answer.
    h::Micros every = h::Store::everyForPoints(day0, day0 + 3 * 86400000000LL, 50);
    EXPECT_EQ(every % 3600000000LL, 0);
    EXPECT_LE(store->aggregate("cam", "temp", day0, day0 + 3 * 86400000000LL, every).size(), 50u);
    EXPECT_EQ(h::Store::everyForPoints(0, 365 * 86400000000LL, 1000), 9 * 3600000000LL);
    EXPECT_EQ(h::Store::everyForPoints(0, 30000000, 1000), 30000);
    // The intervals are aligned to the epoch: a span that starts between two
    // of them still gets no more than the points asked for, from samples
    // that fill every minute of it.
    const h::Micros minute = 60000000, hour = 60 * minute;
    for (h::Micros since : {day0 + 7 * hour + 13 * minute + 5, day0 + 30 * minute + 1, day0 + 59 * minute})
        for (h::Micros span : {hour, 3 * hour, 25 * hour, 2 * 24 * hour})
            for (int64_t points : {1, 2, 3, 7, 24, 50, 60, 1000}) {
                h::Micros until = since + span, every = h::Store::everyForPoints(since, until, points);
                auto got = store->aggregate("cam", "temp", since, until, every);
                EXPECT_LE(got.size(), static_cast<size_t>(points))
                    << "since " << since - day0 << " span " << span << " points " << points << " every " << every;
                // Still an interval the roll-ups answer.
                if (every >= minute) {
                    EXPECT_EQ(every % minute, 0) << every;
                }
                if (points > 1) {
                    EXPECT_GE(got.size(), std::min<size_t>(points, span / minute) / 2) << every;
                }
            }
    // The hourly roll-ups are what answers an hourly query.
    rawExec("UPDATE rollups SET vmax = 1e300 WHERE tier = 3600000000");
    auto hourly = store->aggregate("cam", "temp", day0, day0 + 86400000000LL, 3600000000LL);
    ASSERT_EQ(hourly.size(), 24u);
    EXPECT_EQ(hourly[5].max, 1e300);
}

// An archive written before the roll-ups existed: readers get the same
// answers from the samples; the archiver builds the roll-ups once when it
// opens it.
TEST_P(RollupTest, an_archive_without_roll_ups_is_read_and_then_migrated)
{
    fill();
    store.reset();
    rawExec("DROP TABLE rollups; DROP TABLE meta;");
    store = h::Store::open(db, false);
    expectAllSame();
    EXPECT_EQ(rawCount("SELECT count(*) FROM pg_tables WHERE tablename = 'rollups'"), 0);
    store = h::Store::open(db, true);
    EXPECT_GT(rawCount("SELECT count(*) FROM rollups WHERE tier = 60000000"), 3 * 24 * 60 - 100);
    EXPECT_EQ(rawCount("SELECT count(*) FROM rollups WHERE tier = 86400000000"), 3);
    store = h::Store::open(db, false);
    expectAllSame();
}

INSTANTIATE_TEST_SUITE_P(Backends, RollupTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// --list: every series with its first and last time and count.
TEST_P(StoreTest, list_names_every_series_with_its_span_and_count)
{
    store->write({sample("cam", "temp", h::Value::ofReal(1), kT0), sample("cam", "temp", h::Value::ofReal(2), kT0 + 9),
                  sample("cam", "name", h::Value::ofText("x"), kT0 + 5),
                  sample("wheel", "pos", h::Value::ofInt(3), kT0 + 7)},
                 session);
    auto all = store->list("");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].peer + " " + all[0].property, "cam name");
    EXPECT_EQ(all[1].property, "temp");
    EXPECT_EQ(all[1].first, kT0);
    EXPECT_EQ(all[1].last, kT0 + 9);
    EXPECT_EQ(all[1].count, 2);
    EXPECT_EQ(all[2].peer, "wheel");
    EXPECT_EQ(store->list("wheel").size(), 1u);
    EXPECT_THROW(store->list("nobody"), h::NotFoundError);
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
