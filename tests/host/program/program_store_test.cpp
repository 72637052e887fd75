// How the real pbxhost finds and opens its store: a relative db from
// state_dir for every subcommand, a store of an older pbxhost refused by
// the listings and brought up to date by migrate, a place that refuses
// writes named with what to change, and no empty store left by a refused
// start.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include "host/store/store.h"
#include "host_test_support.h"

namespace {

using namespace hosttest;

class ProgramStore : public Installation {};

// The tables of pbxhost 0.9, with one call and one finished job.
constexpr const char* kVersionOneStore = R"sql(
CREATE TABLE calls (id INTEGER PRIMARY KEY, start TEXT NOT NULL, duration_s INTEGER NOT NULL, calling TEXT NOT NULL,
  called TEXT NOT NULL, pulses INTEGER NOT NULL, received_at TEXT NOT NULL, cost INTEGER, cost_decimals INTEGER,
  currency TEXT, trace_date TEXT, trace_line TEXT, trace_occurrence INTEGER);
CREATE TABLE jobs (id INTEGER PRIMARY KEY, command TEXT NOT NULL, directory TEXT NOT NULL, category TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'waiting' CHECK (state IN ('waiting', 'sent', 'awaiting', 'done', 'failed')),
  attempts INTEGER NOT NULL DEFAULT 0, result TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  finished_at TEXT, outcome TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY, stamp TEXT NOT NULL, text TEXT NOT NULL,
  job_id INTEGER REFERENCES jobs (id), logged_at TEXT NOT NULL);
CREATE TABLE spool_progress (spool TEXT PRIMARY KEY, written INTEGER NOT NULL);
CREATE UNIQUE INDEX calls_by_trace_line ON calls (trace_date, trace_line, trace_occurrence);
INSERT INTO calls VALUES (1, '2026-12-01 10:00:00', 60, '201', '0915550000', 2, '2026-12-01 10:01:00', NULL, NULL,
  NULL, '2026-12-01', 'a line', 1);
INSERT INTO jobs VALUES (1, '66', '201', '1', 'done', 1, NULL, 't', 't', 't', 'executed');
)sql";

TEST_F(ProgramStore, StoreOfAnOlderPbxhostIsRefusedByListingsAndBroughtUpToDateByMigrate) {
    WriteFile(db, "");  // Execute opens an existing file only
    ASSERT_TRUE(Execute(db, kVersionOneStore));
    for (const char* listing : {"calls", "jobs", "report"}) {
        SCOPED_TRACE(listing);
        EXPECT_EQ(RunHost({listing, "--db", db}), 2);
        EXPECT_NE(lastErr.find("pbxhost migrate --db " + db), std::string::npos) << lastErr;
    }
    EXPECT_EQ(RunHost({"allow", "202", "--db", db}), 2) << "queueing writes: it needs the current schema";
    EXPECT_EQ(CountRows(db, "jobs"), 1);

    ASSERT_EQ(RunHost({"migrate", "--db", db, "--exchange", "hq"}), 0) << lastErr;
    EXPECT_NE(lastOut.find("brought up to schema " + std::to_string(pbxhost::kSchemaVersion) +
                           "; its rows are exchange hq's"),
              std::string::npos)
        << lastOut;
    EXPECT_EQ(Query(db, "SELECT exchange, calling FROM calls"), (Rows{{"hq", "201"}}));
    EXPECT_EQ(Query(db, "SELECT exchange, outcome FROM jobs"), (Rows{{"hq", "executed"}}));
    ASSERT_EQ(RunHost({"migrate", "--db", db}), 0);
    EXPECT_NE(lastOut.find("up to date"), std::string::npos) << lastOut;
    ASSERT_EQ(RunHost({"calls", "--db", db, "--csv"}), 0) << lastErr;
    EXPECT_NE(lastOut.find("0915550000"), std::string::npos) << lastOut;
}

TEST_F(ProgramStore, RelativeDatabaseIsTakenFromStateDirByEverySubcommand) {
    const std::string state = root + "/state";
    std::filesystem::create_directories(state);
    const std::string settings = root + "/settings.toml";
    WriteFile(settings, "state_dir = \"" + state + "\"\ndb = \"main.db\"\n");
    // pbxhost runs in `root`; the store must land in state_dir all the same.
    ASSERT_EQ(RunHost({"allow", "201", "--config", settings}), 0) << lastErr;
    ASSERT_EQ(RunHost({"jobs", "--config", settings, "--csv"}), 0) << lastErr;
    EXPECT_NE(lastOut.find("201"), std::string::npos) << lastOut;
    ASSERT_EQ(RunHost({"command", "--config", settings, "--link", "sim", "--until-idle", "--read-timeout-ms", "200"}),
              0)
        << lastErr;
    ASSERT_EQ(RunHost({"record", "--config", settings, "--link", "sim:rate=0,count=5", "--trace-dir", root}), 0)
        << lastErr;
    ASSERT_EQ(RunHost({"report", "--config", settings}), 0) << lastErr;
    EXPECT_EQ(Query(state + "/main.db", "SELECT state FROM jobs"), (Rows{{"done"}}));
    EXPECT_GT(CountRows(state + "/main.db", "calls"), 0);
    EXPECT_FALSE(std::filesystem::exists(root + "/main.db"));
    // An absolute db stays where it says.
    ASSERT_EQ(RunHost({"allow", "202", "--config", settings, "--db", db}), 0) << lastErr;
    EXPECT_EQ(CountRows(db, "jobs"), 1);
}

TEST_F(ProgramStore, PlaceThatRefusesWritesIsNamedWithTheSettingAndNoRetryHelps) {
    // A read-only file system of this test's own (a mount namespace), as a
    // service's sandbox shows a path outside its ReadWritePaths=.
    const std::string readOnly = root + "/read-only";
    std::filesystem::create_directories(readOnly);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
        GTEST_SKIP() << "no mount namespace here";
    }
    const std::string refusedDb = readOnly + "/calls.db";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"record", "--db", refusedDb, "--link", "sim:rate=0,count=3"},
          std::vector<std::string>{"command", "--db", refusedDb, "--link", "sim", "--until-idle"},
          std::vector<std::string>{"allow", "201", "--db", refusedDb}}) {
        SCOPED_TRACE(arguments[0]);
        EXPECT_EQ(RunHost(arguments), 2);
        EXPECT_NE(lastErr.find("ReadWritePaths="), std::string::npos) << lastErr;
        EXPECT_NE(lastErr.find(refusedDb), std::string::npos) << lastErr;
    }
    EXPECT_EQ(RunHost({"record", "--db", db, "--link", "sim:rate=0,count=3", "--trace-dir", readOnly}), 2);
    EXPECT_NE(lastErr.find("trace_dir"), std::string::npos) << lastErr;
    EXPECT_NE(lastErr.find("ReadWritePaths="), std::string::npos) << lastErr;
    EXPECT_FALSE(std::filesystem::exists(db)) << "refused before the store was made";
}

TEST_F(ProgramStore, RefusedStartLeavesNoEmptyStore) {
    // A replay of a directory is refused when the link opens, after the store did.
    const std::string directory = root + "/not-a-capture";
    std::filesystem::create_directories(directory);
    EXPECT_EQ(RunHost({"record", "--db", db, "--link", "file:" + directory}), 1);
    EXPECT_FALSE(std::filesystem::exists(db)) << lastErr;
    // A read-only URI creates nothing, and a writer is refused it.
    EXPECT_EQ(RunHost({"record", "--db", "file:" + db + "?mode=ro", "--link", "sim:rate=0,count=3"}), 1);
    EXPECT_FALSE(std::filesystem::exists(db)) << lastErr;
    // A store that holds something is kept, whatever the start came to.
    ASSERT_EQ(RunHost({"allow", "201", "--db", db}), 0);
    EXPECT_EQ(RunHost({"record", "--db", db, "--link", "file:" + directory}), 1);
    EXPECT_EQ(CountRows(db, "jobs"), 1);
}

}  // namespace
