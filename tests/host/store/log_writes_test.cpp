// The write-ahead log written in one piece per commit: a commit's pages go
// to the file with one write, and still every committed row is in the file
// before anybody can read it, a write that fails fails its commit, and the
// pages of a transaction given up never reach the file after someone
// else's.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "host/store/messages.h"
#include "host/store/sqlite/log_writes.h"
#include "host/store/sqlite/sqlite_connection.h"
#include "host/store/store.h"
#include "host_test_support.h"

namespace {

using namespace pbxhost;

class LogWrites : public ::testing::Test {
protected:
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-log");
        ASSERT_FALSE(directory.empty());
        path = directory + "/pbxhost.db";
        ASSERT_TRUE(OpenStore(path, store, error)) << error;
        ASSERT_TRUE(UseLogWrites());
    }
    void TearDown() override {
        CloseStore(store);
        std::filesystem::remove_all(directory);
    }

    bool Run(const char* sql) {
        return sqlite3_exec(pbxhost::SqliteHandle(store), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    bool StoreMessages(int count, const std::string& text) {
        for (int index = 0; index < count; ++index) {
            if (!InsertMessage(store, {"2025-01-02 03:04:05", text, 0, "2025-01-02 03:04:05"}, error)) return false;
        }
        return true;
    }
    // What another program sees: its own connection, SQLite's own VFS.
    int64_t MessagesSeenByAnotherProgram() { return hosttest::CountRows(path, "messages"); }
    std::string IntegrityAsAnotherProgramSees() {
        const hosttest::Rows rows = hosttest::Query(path, "PRAGMA integrity_check");
        return rows.empty() || rows[0].empty() ? "no answer" : rows[0][0];
    }

    std::string directory;
    std::string path;
    Store store;
    std::string error;
};

TEST_F(LogWrites, ACommitsPagesGoToTheLogInOneWrite) {
    ASSERT_TRUE(StoreMessages(1, "warm"));
    for (int pages : {1, 3, 10}) {
        SCOPED_TRACE(pages);
        const LogWriteCounts before = CountLogWrites();
        ASSERT_TRUE(Run("BEGIN IMMEDIATE"));
        ASSERT_TRUE(StoreMessages(pages * 3, std::string(1200, 'p')));
        ASSERT_TRUE(Run("COMMIT"));
        const LogWriteCounts after = CountLogWrites();
        EXPECT_GE(after.asked - before.asked, 2u * static_cast<uint64_t>(pages)) << "a header and a page per frame";
        EXPECT_EQ(after.made - before.made, 1u);
    }
}

TEST_F(LogWrites, EveryCommitIsInTheFileBeforeItsCommitReturns) {
    for (int round = 1; round <= 30; ++round) {
        ASSERT_TRUE(Run("BEGIN IMMEDIATE"));
        ASSERT_TRUE(StoreMessages(round % 4 + 1, std::string(static_cast<size_t>(round) * 97, 'r')));
        ASSERT_TRUE(Run("COMMIT"));
        int64_t stored = 0;
        for (int earlier = 1; earlier <= round; ++earlier) stored += earlier % 4 + 1;
        ASSERT_EQ(MessagesSeenByAnotherProgram(), stored) << "round " << round;
    }
    ASSERT_TRUE(Run("PRAGMA wal_checkpoint(TRUNCATE)"));
    EXPECT_EQ(IntegrityAsAnotherProgramSees(), "ok");
}

// A transaction larger than the page cache spills pages to the log before
// its commit and reads them back; given up, its pages must not land in the
// file over the commits another connection makes next.
TEST_F(LogWrites, PagesOfATransactionGivenUpNeverOverwriteAnotherCommit) {
    ASSERT_TRUE(Run("PRAGMA cache_size=5"));
    ASSERT_TRUE(StoreMessages(5, "before"));
    ASSERT_TRUE(Run("BEGIN IMMEDIATE"));
    ASSERT_TRUE(StoreMessages(400, std::string(300, 'g')));
    ASSERT_TRUE(Run("ROLLBACK"));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(sqlite3_exec(other,
                               "INSERT INTO messages (stamp, text, job_id, logged_at) VALUES "
                               "('2025-01-02 03:04:05', hex(randomblob(200)), NULL, '2025-01-02 03:04:05')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    sqlite3_close(other);
    ASSERT_TRUE(StoreMessages(3, "after"));
    EXPECT_EQ(MessagesSeenByAnotherProgram(), 5 + 20 + 3);
    EXPECT_EQ(IntegrityAsAnotherProgramSees(), "ok");
    ASSERT_TRUE(Run("PRAGMA wal_checkpoint(TRUNCATE)"));
    EXPECT_EQ(IntegrityAsAnotherProgramSees(), "ok");
}

// The log cannot grow: the commit whose pages cannot be written fails (it is
// not reported done), and once the log may grow again the database holds
// every commit before it and nothing of it.
TEST_F(LogWrites, ACommitWhoseWriteFailsFailsAndLeavesTheDatabaseWhole) {
    ASSERT_TRUE(StoreMessages(10, "kept"));
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit saved = limit;
    const auto logSize = static_cast<rlim_t>(std::filesystem::file_size(path + "-wal"));
    limit.rlim_cur = logSize + 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    // A few pages: the commit's write is the one its sync makes.
    bool failed = !Run("BEGIN IMMEDIATE") || !StoreMessages(3, std::string(2000, 'f')) || !Run("COMMIT");
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_TRUE(failed) << "a commit that could not be written was reported done";
    Run("ROLLBACK");

    EXPECT_EQ(MessagesSeenByAnotherProgram(), 10);
    EXPECT_EQ(IntegrityAsAnotherProgramSees(), "ok");
    ASSERT_TRUE(StoreMessages(2, "later")) << error;
    EXPECT_EQ(MessagesSeenByAnotherProgram(), 12);
}

}  // namespace
