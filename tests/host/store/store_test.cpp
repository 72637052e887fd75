// The SQLite store: values always travel as bound parameters, so a text
// that looks like SQL is kept as it is, and the job queue hands out the
// oldest waiting job with its own count of attempts.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

#include "host/store/calls.h"
#include "host/store/jobs.h"
#include "host/store/messages.h"
#include "host/store/report.h"
#include "host/store/sqlite/sqlite_backend.h"
#include "host/store/sqlite/sqlite_connection.h"
#include "host/store/store.h"
#include "host_test_support.h"
#include "report_sums.h"

namespace {

using namespace pbxhost;

// Every test gets a store in a directory of its own. The path is kept beside the open store so
// that tests can read the file over a second connection, and the store is closed before its
// directory is removed.
class StoreFile : public ::testing::Test {
protected:
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-store");
        ASSERT_FALSE(directory.empty());
        path = directory + "/pbxhost.db";
        ASSERT_TRUE(OpenStore(path, store, error)) << error;
    }
    void TearDown() override {
        CloseStore(store);
        std::filesystem::remove_all(directory);
    }

    std::string directory;
    std::string path;
    Store store;
    std::string error;
};

TEST_F(StoreFile, TextsThatLookLikeSqlAreStoredVerbatim) {
    // Pasted into a statement, the first text would close its literal and drop the jobs table, and
    // the fourth would be replaced by the schema's SQL. The last one looks like parameters and
    // must not be taken for any.
    const std::string hostile[] = {
        "1'); DROP TABLE jobs;--", "'; DELETE FROM calls; SELECT '",
        "204\" OR 1=1 --",         "x'||(SELECT sql FROM sqlite_master)||'",
        "?1 ?2 :name @value $var",
    };
    for (const std::string& text : hostile) {
        int64_t id = 0;
        ASSERT_TRUE(QueueJob(store, "66", text, text, id, error)) << error;
        CallRow call;
        call.start = "2024-12-31 23:00:00";
        call.calling = text;
        call.called = text;
        call.receivedAt = text;
        ASSERT_TRUE(InsertCall(store, call, error)) << error;
        // The id that QueueJob just gave ties the message to its job, which is why the listing
        // below can show the same text as the job's lastMessage.
        ASSERT_TRUE(InsertMessage(store, {text, text, id, text}, error)) << error;
    }
    std::vector<JobRow> jobs;
    ASSERT_TRUE(ListJobs(store, jobs, error)) << error;
    std::vector<CallRow> calls;
    ASSERT_TRUE(ListCalls(store, CallFilter{}, calls, error)) << error;
    // The counts matter as much as the texts: a DELETE that got through would leave fewer rows
    // than were stored.
    ASSERT_EQ(jobs.size(), std::size(hostile));
    ASSERT_EQ(calls.size(), std::size(hostile));
    for (size_t index = 0; index < std::size(hostile); ++index) {
        EXPECT_EQ(jobs[index].directory, hostile[index]);
        EXPECT_EQ(jobs[index].category, hostile[index]);
        EXPECT_EQ(jobs[index].lastMessage, hostile[index]);
        EXPECT_EQ(calls[index].calling, hostile[index]);
        EXPECT_EQ(calls[index].called, hostile[index]);
    }
    // Read back by another connection, as the raw tables.
    const hosttest::Rows stored = hosttest::Query(path, "SELECT directory FROM jobs ORDER BY id");
    ASSERT_EQ(stored.size(), std::size(hostile));
    EXPECT_EQ(stored[0][0], hostile[0]);
    EXPECT_EQ(hosttest::CountRows(path, "messages"), static_cast<int64_t>(std::size(hostile)));
}

TEST_F(StoreFile, QueueHandsOutTheOldestWaitingJobWithItsOwnAttempts) {
    int64_t first = 0, second = 0;
    ASSERT_TRUE(QueueJob(store, "66", "201", "1", first, error));
    ASSERT_TRUE(QueueJob(store, "67", "202", "5", second, error));

    JobRow job;
    ASSERT_EQ(TakeOldestWaitingJob(store, job, error), JobTaking::Taken) << error;
    EXPECT_EQ(job.id, first);
    EXPECT_EQ(job.attempts, 0);
    // Put back after a time-out with its count: still the oldest, and it keeps the count.
    ASSERT_TRUE(PutJobBack(store, first, 1, error));
    // The second job has been waiting all along, yet the first comes out again, so putting a job
    // back does not move it to the end of the queue.
    ASSERT_EQ(TakeOldestWaitingJob(store, job, error), JobTaking::Taken);
    EXPECT_EQ(job.id, first);
    EXPECT_EQ(job.attempts, 1);
    ASSERT_TRUE(MarkJobAwaiting(store, first, error));
    // The held job is not handed out twice; the next one is.
    ASSERT_EQ(TakeOldestWaitingJob(store, job, error), JobTaking::Taken);
    EXPECT_EQ(job.id, second);
    EXPECT_EQ(job.attempts, 0);
    // The first job awaits its answer and the second is taken. Neither is waiting, so nothing is
    // handed out, but both still count as unfinished.
    EXPECT_EQ(TakeOldestWaitingJob(store, job, error), JobTaking::NoneWaiting);
    // Starts at a count that cannot occur, so a call that succeeds without writing it would be
    // noticed.
    int64_t unfinished = -1;
    ASSERT_TRUE(CountUnfinishedJobs(store, unfinished, error)) << error;
    EXPECT_EQ(unfinished, 2);

    // The result decides the final state: the job finished with 0001 is read back as failed, the
    // one finished without a code as done. The attempts are stored as given here.
    ASSERT_TRUE(MarkJobFinished(store, first, 2, "0001", error));
    ASSERT_TRUE(MarkJobFinished(store, second, 0, "", error));
    ASSERT_TRUE(CountUnfinishedJobs(store, unfinished, error)) << error;
    EXPECT_EQ(unfinished, 0);
    const hosttest::Rows rows = hosttest::Query(path, "SELECT state, attempts, result FROM jobs ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"failed", "2", "0001"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"done", "0", ""}));
}

// Whether the jobs' listing needs its exchange column, known before it
// reads a job: none, one exchange's, and one of another among them.
TEST_F(StoreFile, JobsOfSeveralExchangesAreToldApartFromThoseOfOne) {
    struct Step {
        const char* exchange;  // queued under it; none: nothing queued
        bool several;
    };
    // The steps build on each other, as jobs queued by earlier ones stay in the table. The last
    // step queues under hq again and still expects true, because the branch job is there.
    const Step steps[] = {{nullptr, false}, {"hq", false}, {"hq", false}, {"branch", true}, {"hq", true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.exchange != nullptr ? step.exchange : "none");
        if (step.exchange != nullptr) {
            // QueueJob takes no exchange argument; the row gets the one set on the store at that
            // moment.
            store.exchange = step.exchange;
            int64_t id = 0;
            ASSERT_TRUE(QueueJob(store, "66", "201", "1", id, error)) << error;
        }
        // Set to the opposite of the expected answer, so a call that leaves it untouched fails the
        // check.
        bool several = !step.several;
        ASSERT_TRUE(JobsOfSeveralExchanges(store, several, error)) << error;
        EXPECT_EQ(several, step.several);
    }
}

TEST_F(StoreFile, JobsHeldWhenTheDriverStoppedGoBackToTheQueue) {
    int64_t sent = 0, awaiting = 0, done = 0;
    ASSERT_TRUE(QueueJob(store, "66", "201", "1", sent, error));
    ASSERT_TRUE(QueueJob(store, "66", "202", "1", awaiting, error));
    ASSERT_TRUE(QueueJob(store, "66", "203", "1", done, error));
    JobRow job;
    // All three are taken before any is marked, so that one stays merely taken, one goes on to
    // awaiting and one to done. Requeuing must bring back the first two and leave the third.
    for (int taken = 0; taken < 3; ++taken) {
        ASSERT_EQ(TakeOldestWaitingJob(store, job, error), JobTaking::Taken);
    }
    ASSERT_TRUE(MarkJobAwaiting(store, awaiting, error));
    ASSERT_TRUE(MarkJobFinished(store, done, 0, "", error));
    ASSERT_TRUE(RequeueUnfinishedJobs(store, error));
    const hosttest::Rows rows = hosttest::Query(path, "SELECT state FROM jobs ORDER BY id");
    EXPECT_EQ(rows, (hosttest::Rows{{"waiting"}, {"waiting"}, {"done"}}));
}

TEST_F(StoreFile, EachLinkKeepsOneStatusRowWithItsLatestState) {
    LinkStatusRow record{"hq",
                         "record",
                         "tcp:192.0.2.1:4001",
                         "pbx1",
                         100,
                         "2026-12-25 08:00:00",
                         "2026-12-25 08:00:05",
                         true,
                         "2026-12-25 08:00:04",
                         3,
                         0,
                         0,
                         ""};
    // The copy differs in its mode alone, so the two rows show that one exchange can have a status
    // for each mode.
    LinkStatusRow command = record;
    command.mode = "command";
    ASSERT_TRUE(WriteLinkStatus(store, record, error)) << error;
    ASSERT_TRUE(WriteLinkStatus(store, command, error)) << error;
    record.updatedAt = "2026-12-25 08:00:10";
    record.linkUp = false;
    record.lastError = "link lost";
    record.spoolDepth = 7;
    ASSERT_TRUE(WriteLinkStatus(store, record, error)) << error;
    std::vector<LinkStatusRow> rows;
    ASSERT_TRUE(ForEachLinkStatus(
        store,
        [&rows](const LinkStatusRow& row) {
            rows.push_back(row);
            return true;
        },
        error))
        << error;
    // Three writes leave two rows: the third write replaced the state of the record link instead
    // of adding to it.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].mode, "command");
    // The later write for the record link must not touch the command link's row, which still says
    // the link is up.
    EXPECT_TRUE(rows[0].linkUp);
    EXPECT_EQ(rows[1].mode, "record");
    EXPECT_FALSE(rows[1].linkUp);
    EXPECT_EQ(rows[1].updatedAt, "2026-12-25 08:00:10");
    EXPECT_EQ(rows[1].lastError, "link lost");
    EXPECT_EQ(rows[1].spoolDepth, 7);
    EXPECT_EQ(rows[1].lastRecordAt, "2026-12-25 08:00:04");
}

TEST_F(StoreFile, DatabaseThatCannotBeOpenedIsReportedWithItsPath) {
    Store other;
    const std::string missing = directory + "/no/such/dir/pbxhost.db";
    EXPECT_FALSE(OpenStore(missing, other, error));
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_FALSE(StoreIsOpen(other));
    // This path exists, unlike the one above, so the refusal comes from what it is and not from a
    // missing parent directory.
    EXPECT_FALSE(OpenStore(directory, other, error)) << "a directory is no database";
    EXPECT_FALSE(StoreIsOpen(other));
}

TEST_F(StoreFile, FailedWriteIsReportedNotSwallowed) {
    int64_t waiting = 0;
    // Queued while writing still works. With an empty queue the last check would meet NoneWaiting
    // and never reach the write that has to fail.
    ASSERT_TRUE(QueueJob(store, "66", "200", "1", waiting, error)) << error;
    // With query_only on, SQLite refuses every change made through this connection but still
    // reads, so the writes fail without touching the file's permissions.
    ASSERT_EQ(sqlite3_exec(pbxhost::SqliteHandle(store), "PRAGMA query_only = ON", nullptr, nullptr, nullptr),
              SQLITE_OK);
    CallRow call;
    EXPECT_FALSE(InsertCall(store, call, error));
    EXPECT_NE(error.find(path + ": attempt to write a readonly database"), std::string::npos) << error;
    int64_t id = 0;
    EXPECT_FALSE(QueueJob(store, "66", "201", "1", id, error));
    EXPECT_FALSE(InsertMessage(store, {"2024-12-31 23:00:00", "text", 0, "2024-12-31 23:00:00"}, error));
    // A job that waits but cannot be taken is a failure, not an empty queue.
    JobRow job;
    EXPECT_EQ(TakeOldestWaitingJob(store, job, error), JobTaking::Failed);
    EXPECT_NE(error.find("cannot take a job"), std::string::npos) << error;
}

TEST_F(StoreFile, ReportsSumsFollowTheCallsThroughEveryInsertChangeAndRemoval) {
    // The steps below open the file themselves through its path, so the fixture's own connection
    // is closed first and opened again at the end for TearDown.
    CloseStore(store);
    hosttest::ExpectReportsSumsThroughEveryStep(
        [&] {
            Store reading;
            EXPECT_TRUE(OpenStoreForReading(path, reading, error)) << error;
            return reading;
        },
        [&](const std::string& sql) {
            // Searching backwards from position 0 can match only at the very start, so this asks
            // whether the text begins with SELECT. Such a text returns its rows; any other is
            // executed and gives none.
            if (sql.rfind("SELECT", 0) == 0) {
                return hosttest::Query(path, sql);
            }
            EXPECT_TRUE(hosttest::Execute(path, sql)) << sql;
            return hosttest::Rows{};
        },
        [&] {
            // Adding new calls to the day sums and moving the mark go together in one text. If the
            // mark stayed behind, the same calls would count as new again.
            EXPECT_TRUE(hosttest::Execute(path, std::string(kFoldNewCallsIntoDays) + kMoveDaysMark));
            // SQLite gives 1 when the mark equals the highest call id. In an empty calls table
            // MAX(id) is NULL and so is the comparison, so this step needs at least one call.
            EXPECT_EQ(hosttest::Query(path, "SELECT summed_through = (SELECT MAX(id) FROM calls) FROM call_days_mark"),
                      (hosttest::Rows{{"1"}}));
        });
    ASSERT_TRUE(OpenStore(path, store, error)) << error;
}

// Which tables and indexes SQLite reads for a statement, from its plan
// (one line each: "SEARCH calls USING INDEX calls_by_start (start>? AND
// start<?)" and the like).
std::string PlanOf(const std::string& path, const std::string& sql) {
    std::string plan;
    // EXPLAIN QUERY PLAN describes the statement without running it, so its parameters can stay
    // unbound. The readable detail is the last column of each row, hence back().
    for (const auto& row : hosttest::Query(path, "EXPLAIN QUERY PLAN " + sql)) {
        plan += row.back() + "\n";
    }
    return plan;
}

// Every filter that picks a few calls finds them through an index (the
// dialled number's prefix alone reads every call), and every report but
// one by that prefix reads the day's sums.
TEST_F(StoreFile, ListingsAndReportsFindTheirRowsThroughAnIndex) {
    struct Case {
        CallFilter filter;
        const char* callsPlan;   // in the calls' listing
        const char* reportPlan;  // in the report
    };
    // A from date alone still gives both a lower and an upper bound in the plan, so an open end is
    // bounded as well. A number prefix sends the report to calls instead of call_days, with or
    // without a date.
    const std::vector<Case> cases = {
        {{"2026-12-20", "", "", "", ""},
         "SEARCH calls USING INDEX calls_by_start (start>? AND start<?)",
         "SEARCH call_days USING PRIMARY KEY (day>? AND day<?)"},
        // Up to a day, a listing takes most calls: read in their order, not sorted.
        {{"", "2026-12-20", "", "", ""}, "SCAN calls", "SEARCH call_days USING PRIMARY KEY (day<?)"},
        {{"2026-12-01", "2026-12-20", "", "", ""},
         "SEARCH calls USING INDEX calls_by_start (start>? AND start<?)",
         "SEARCH call_days USING PRIMARY KEY (day>? AND day<?)"},
        {{"", "", "201", "", ""}, "SEARCH calls USING INDEX calls_by_calling (calling=?)", "SCAN call_days"},
        {{"2026-12-01", "", "201", "", ""},
         "SEARCH calls USING INDEX calls_by_calling (calling=? AND start>? AND start<?)",
         "SEARCH call_days USING PRIMARY KEY (day>? AND day<?)"},
        {{"", "", "", "0038", ""}, "SCAN calls", "SCAN calls"},
        {{"2026-12-01", "", "", "0038", ""},
         "SEARCH calls USING INDEX calls_by_start (start>? AND start<?)",
         "SEARCH calls USING INDEX calls_by_start (start>? AND start<?)"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.filter.fromDate + ".." + item.filter.toDate + " ext " + item.filter.extension + " prefix " +
                     item.filter.numberPrefix);
        const std::string calls = PlanOf(path, SqliteCallsSql(item.filter));
        // Only a fragment has to appear, so further plan lines, such as one for sorting, do no
        // harm. The wording is SQLite's own, though, and a library that phrases its plans
        // differently would fail here with the same index in use.
        EXPECT_NE(calls.find(item.callsPlan), std::string::npos) << calls;
        const std::string report = PlanOf(path, SqliteReportSql(item.filter));
        EXPECT_NE(report.find(item.reportPlan), std::string::npos) << report;
    }
}

TEST(DatabasePath, ThoseThatKeepNothingAreToldFromFiles) {
    struct Case {
        const char* path;
        bool keeps;
    };
    const Case cases[] = {
        {"", false},
        {":memory:", false},
        {"file::memory:", false},
        {"file::memory:?cache=shared", false},
        {"file:x.db?mode=memory", false},
        {"file:x.db?cache=shared&mode=memory", false},
        {"file:x.db?mode=%6demory", false},
        {"file:%3Amemory%3A", false},
        {"file:/x.db?vfs=memdb", false},
        {"file:", false},
        {"file:?mode=rwc", false},
        {"file://localhost", false},
        {"file:///?mode=memory", false},
        {"calls.db", true},
        {"/var/lib/pbx/calls.db", true},
        {"memory.db", true},
        {":memory", true},
        {"./:memory:", true},
        {"file:calls.db", true},
        {"file:calls.db?mode=rwc", true},
        {"file:///var/lib/pbx/calls.db", true},
        {"file:calls.db#mode=memory", true},
    };
    for (const Case& item : cases) {
        std::string error;
        EXPECT_EQ(pbxhost::DatabasePathKeepsData(item.path, error), item.keeps) << "'" << item.path << "'";
        // The text must be filled exactly when the path is refused. It is declared inside the loop
        // so that an earlier refusal cannot leave its message behind.
        EXPECT_EQ(error.empty(), item.keeps) << error;
    }
    pbxhost::Store store;
    std::string error;
    // SQLite itself would open this name without complaint, so the refusal has to come from
    // OpenStore's own check.
    EXPECT_FALSE(pbxhost::OpenStore(":memory:", store, error));
    EXPECT_FALSE(pbxhost::StoreIsOpen(store));
    EXPECT_NE(error.find("keeps nothing"), std::string::npos) << error;
}

// The tables as the first pbxhost made them, with a few finished jobs.
constexpr const char* kFirstSchemaWithJobs = R"sql(
CREATE TABLE calls (id INTEGER PRIMARY KEY, start TEXT NOT NULL, duration_s INTEGER NOT NULL, calling TEXT NOT NULL,
  called TEXT NOT NULL, pulses INTEGER NOT NULL, received_at TEXT NOT NULL);
CREATE TABLE jobs (id INTEGER PRIMARY KEY, command TEXT NOT NULL, directory TEXT NOT NULL, category TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'waiting' CHECK (state IN ('waiting', 'sent', 'awaiting', 'done', 'failed')),
  attempts INTEGER NOT NULL DEFAULT 0, result TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  finished_at TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY, stamp TEXT NOT NULL, text TEXT NOT NULL,
  job_id INTEGER REFERENCES jobs (id), logged_at TEXT NOT NULL);
INSERT INTO calls VALUES (1, '2026-12-01 10:00:00', 60, '201', '0915550000', 2, '2026-12-01 10:01:00');
INSERT INTO jobs (id, command, directory, category, state, result, created_at, updated_at) VALUES
  (1, '66', '201', '1', 'done', NULL, 't', 't'),
  (2, '66', '203', '1', 'done', NULL, 't', 't'),
  (3, '67', '204', '5', 'failed', '0001', 't', 't'),
  (4, '68', '205', '1', 'failed', '0003', 't', 't'),
  (5, '67', '206;', '5', 'failed', '0004', 't', 't'),
  (6, '66', '207', '1', 'done', NULL, 't', 't'),
  (7, '66', '208', '1', 'waiting', NULL, 't', 't');
INSERT INTO messages (stamp, text, job_id, logged_at) VALUES
  ('t', 'Poslano je: Dozvola vanjske linije za 201', 1, 't'),
  ('t', 'Promjena kategorije je izvršena', 1, 't'),
  ('t', 'Telefonska centrala nije izvršila promjenu kategorije', 2, 't'),
  ('t', 'Telefonska centrala nije izvršila promjenu kategorije (nije dozvoljeno)', 2, 't'),
  ('t', 'Zahtjev je odbačen nakon 3 pokušaja', 3, 't');
)sql";

// The schema as a list of "table column type notnull default" and of the
// indexes' SQL, in order, for comparing two databases.
hosttest::Rows SchemaOf(const std::string& path) {
    // Columns are sorted by name, not by position, because ALTER TABLE ADD COLUMN appends them: a
    // migrated table may hold the same columns as a new one in another order. The word notnull is
    // quoted because it is also an SQL keyword.
    hosttest::Rows rows = hosttest::Query(path,
                                          "SELECT m.name, p.name, p.type, p.\"notnull\", COALESCE(p.dflt_value, '') "
                                          "FROM sqlite_master m, pragma_table_info(m.name) p "
                                          "WHERE m.type = 'table' ORDER BY m.name, p.name");
    // Indexes that SQLite makes itself for a UNIQUE or PRIMARY KEY constraint have NULL as their
    // SQL; COALESCE turns that into text so that they can be compared too.
    const hosttest::Rows indexes =
        hosttest::Query(path, "SELECT name, COALESCE(sql, '') FROM sqlite_master WHERE type = 'index' ORDER BY name");
    rows.insert(rows.end(), indexes.begin(), indexes.end());
    return rows;
}

TEST(StoreUpgrade, DatabaseOfTheFirstSchemaIsRefusedByListingsAndMigratedByARecordingHost) {
    const std::string directory = hosttest::MakeTemporaryDirectory("pbxhost-upgrade");
    ASSERT_FALSE(directory.empty());
    const std::string path = directory + "/old.db";
    sqlite3* db = nullptr;
    // Built through SQLite directly, since opening it as a store would bring in the current
    // schema. It is closed before the store code opens the same file.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kFirstSchemaWithJobs, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const hosttest::Rows firstSchema = SchemaOf(path);

    std::string error;
    // Neither a reader nor a plain writer may upgrade the file on its own; both must stop and name
    // the migrate command. The schema is compared with the earlier copy afterwards, as a half-done
    // upgrade could still return the right code.
    for (const StoreOpening opening : {StoreOpening::Read, StoreOpening::Write}) {
        Store refused;
        StoreLocation location{path, "", "branch-1", ""};
        EXPECT_EQ(OpenStore(location, opening, refused, error), StoreOpened::OlderSchema);
        EXPECT_NE(error.find("pbxhost migrate --db " + path), std::string::npos) << error;
        EXPECT_FALSE(StoreIsOpen(refused));
    }
    EXPECT_EQ(SchemaOf(path), firstSchema) << "a refused opening changes nothing";

    Store migrated;
    StoreLocation location{path, "", "branch-1", ""};
    // The first schema has no exchange column, so the old rows get theirs from this location, as
    // the jobs and the one call show below.
    ASSERT_EQ(OpenStore(location, StoreOpening::Migrate, migrated, error), StoreOpened::Opened) << error;
    std::vector<JobRow> jobs;
    ASSERT_TRUE(ListJobs(migrated, jobs, error)) << error;
    std::vector<std::string> outcomes;
    for (const JobRow& job : jobs) {
        outcomes.push_back(job.outcome);
        EXPECT_EQ(job.exchange, "branch-1") << "the jobs of the store are the configured exchange's";
    }
    // Jobs 1, 2 and 6 are all done without a result, so only their messages tell them apart: job
    // 1's report the change, job 2's say it was not carried out, and job 6 has none and stays
    // unknown. Jobs 3, 4 and 5 failed with 0001, 0003 and 0004. Job 7 still waits and has no
    // outcome.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"executed", "refused", "given up", "unknown command", "unsafe",
                                                  "unknown", ""}));
    CloseStore(migrated);
    // The call stored before the upgrade must also be in the report's sums, so the report is
    // checked against the calls themselves.
    hosttest::ExpectReportAsTheCallsSay(
        [&] {
            Store reading;
            EXPECT_TRUE(OpenStoreForReading(path, reading, error)) << error;
            return reading;
        },
        [&](const std::string& sql) { return hosttest::Query(path, sql); });
    EXPECT_EQ(hosttest::Query(path, "SELECT exchange, start, calling FROM calls"),
              (hosttest::Rows{{"branch-1", "2026-12-01 10:00:00", "201"}}));
    EXPECT_EQ(hosttest::Query(path, "SELECT version FROM schema_version"),
              (hosttest::Rows{{std::to_string(kSchemaVersion)}}));

    // A migrated store is the same as a new one, and both now read.
    const std::string fresh = directory + "/new.db";
    Store made;
    ASSERT_TRUE(OpenStore(fresh, made, error)) << error;
    CloseStore(made);
    // Catches a column or index added to the tables of a new store but forgotten in the migration,
    // or the other way round.
    EXPECT_EQ(SchemaOf(path), SchemaOf(fresh));
    Store reading;
    EXPECT_TRUE(OpenStoreForReading(path, reading, error)) << error;
    CloseStore(reading);
    std::filesystem::remove_all(directory);
}

TEST(StoreUpgrade, TextsKeptInTheLogFormAreTheRecordsTextAgainAndIdentifiedByIt) {
    const std::string directory = hosttest::MakeTemporaryDirectory("pbxhost-mend");
    ASSERT_FALSE(directory.empty());
    const std::string path = directory + "/old.db";
    {
        Store store;
        std::string error;
        // The tables of 0.9 with its columns, as its own upgrade left them.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kFirstSchemaWithJobs, nullptr, nullptr, nullptr), SQLITE_OK);
        // The added columns are nullable and have no default, so the call already in the table has
        // NULL in each, including trace_line.
        for (const char* alter :
             {"ALTER TABLE calls ADD COLUMN cost INTEGER", "ALTER TABLE calls ADD COLUMN cost_decimals INTEGER",
              "ALTER TABLE calls ADD COLUMN currency TEXT", "ALTER TABLE calls ADD COLUMN trace_date TEXT",
              "ALTER TABLE calls ADD COLUMN trace_line TEXT", "ALTER TABLE calls ADD COLUMN trace_occurrence INTEGER",
              "ALTER TABLE jobs ADD COLUMN outcome TEXT"}) {
            ASSERT_EQ(sqlite3_exec(db, alter, nullptr, nullptr, nullptr), SQLITE_OK) << alter;
        }
        // 0.9 doubled a backslash and wrote a control byte as \xNN.
        ASSERT_EQ(
            sqlite3_exec(db,
                         "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at, trace_date, "
                         "trace_line, trace_occurrence) VALUES ('2026-12-01 10:00:00', 60, '201', '0599\\\\9', "
                         "1, 't', '2026-12-01', 'line \\x07 0599\\\\9', 1);"
                         "INSERT INTO messages (stamp, text, logged_at) VALUES ('t', 'C:\\\\x\\x81', 't')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
        // This form of OpenStore upgrades an older file by itself, unlike the explicit Read and
        // Write openings, which refuse one.
        ASSERT_TRUE(OpenStore(path, store, error)) << error;
        CloseStore(store);
    }
    // Two layers of escapes apply: the four backslashes in the C++ source are two in the stored
    // text and must become one. The four characters \x07 become the single byte 7. The filter
    // leaves out the first schema's call, which has no trace line.
    EXPECT_EQ(hosttest::Query(path, "SELECT called, trace_line FROM calls WHERE trace_line IS NOT NULL"),
              (hosttest::Rows{{"0599\\9", "line \x07 0599\\9"}}));
    // The stored text is C:\\x\x81 and has to be undone from left to right: the doubled backslash
    // becomes one, the x after it is plain text, and only then does \x81 become U+0081. Replacing
    // \x first would misread the x that follows the doubled backslash.
    EXPECT_EQ(hosttest::Query(path, "SELECT text FROM messages WHERE text LIKE 'C:%'"),
              (hosttest::Rows{{"C:\\x\u0081"}}));
    // The same line imported now is the call stored then.
    Store store;
    std::string error;
    ASSERT_TRUE(OpenStore(path, store, error)) << error;
    // Repeats the stored call with its texts in the mended form. Had the upgrade left the trace
    // line as it was, this would look like a different line and be stored a second time.
    CallRow again;
    again.start = "2026-12-01 10:00:00";
    again.calling = "201";
    again.called = "0599\\9";
    again.receivedAt = "t";
    again.traceDate = "2026-12-01";
    again.traceLine = "line \x07 0599\\9";
    again.traceOccurrence = 1;
    // Starts as true so that only InsertCall can make it false. A call that is already there is no
    // error: the function still returns true and reports the duplicate through this flag.
    bool inserted = true;
    ASSERT_TRUE(InsertCall(store, again, error, &inserted)) << error;
    EXPECT_FALSE(inserted);
    CloseStore(store);
    std::filesystem::remove_all(directory);
}

TEST(StoreUpgrade, StoreOfANewerSchemaIsRefusedByEveryOpening) {
    const std::string directory = hosttest::MakeTemporaryDirectory("pbxhost-newer");
    ASSERT_FALSE(directory.empty());
    const std::string path = directory + "/newer.db";
    std::string error;
    Store store;
    ASSERT_TRUE(OpenStore(path, store, error)) << error;
    // Raising the version by one makes the file newer than this program whatever kSchemaVersion
    // is, so the test needs no change when the schema moves on.
    ASSERT_EQ(
        sqlite3_exec(SqliteHandle(store), "UPDATE schema_version SET version = version + 1", nullptr, nullptr, nullptr),
        SQLITE_OK);
    CloseStore(store);
    // Migrate is in the list too: it leads from older schemas to the current one and must not
    // touch a newer one.
    for (const StoreOpening opening : {StoreOpening::Read, StoreOpening::Write, StoreOpening::Migrate}) {
        StoreLocation location{path, "", "default", ""};
        EXPECT_EQ(OpenStore(location, opening, store, error), StoreOpened::NewerSchema);
        EXPECT_NE(error.find("newer pbxhost"), std::string::npos) << error;
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
