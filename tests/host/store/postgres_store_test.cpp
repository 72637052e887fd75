// The PostgreSQL store against a real server (scripts/with-postgres.sh): a
// write refused for what it holds is left out and counted while the rest of
// its transaction commits; hosts storing the same line at once, or taking
// jobs from one queue at once, never collide; a server process that hangs
// is given up within the deadline and its commit is not written twice; and
// each failure reaches the write queue as Busy or Unavailable.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "host/store/postgres/postgres_connection.h"
#include "host/store/store.h"
#include "host_test_support.h"
#include "postgres_test_support.h"
#include "report_sums.h"

namespace {

using namespace pbxhost;
using hosttest::TestDatabase;

// The two steps are checked apart because Refused and Unavailable both end as
// StoreFailure::Unavailable. The failure alone could not tell a write that is itself at fault from
// a server that cannot serve.
TEST(PostgresFaults, EachSqlStateMeansWhatTheWriteQueueMustDo) {
    struct Case {
        const char* sqlState;
        PostgresFault fault;
        StoreFailure failure;
    };
    // The first two characters of a state, its class, do not decide the fault. 53300 is Busy but
    // 53100 is Unavailable, and 57014 is Busy but 57P01 is Unavailable, so states of one class
    // need cases of their own.
    const Case cases[] = {
        {"23505", PostgresFault::Refused, StoreFailure::Unavailable},      // unique violation
        {"23503", PostgresFault::Refused, StoreFailure::Unavailable},      // a message of a job that is not there
        {"22021", PostgresFault::Refused, StoreFailure::Unavailable},      // not UTF-8, a NUL in a text
        {"22003", PostgresFault::Refused, StoreFailure::Unavailable},      // a number out of range
        {"54000", PostgresFault::Refused, StoreFailure::Unavailable},      // a row too large
        {"40001", PostgresFault::Busy, StoreFailure::Busy},                // serialization failure
        {"40P01", PostgresFault::Busy, StoreFailure::Busy},                // deadlock
        {"55P03", PostgresFault::Busy, StoreFailure::Busy},                // lock_timeout
        {"57014", PostgresFault::Busy, StoreFailure::Busy},                // statement_timeout
        {"53300", PostgresFault::Busy, StoreFailure::Busy},                // too many connections
        {"08006", PostgresFault::Unavailable, StoreFailure::Unavailable},  // connection failure
        {"57P01", PostgresFault::Unavailable, StoreFailure::Unavailable},  // the server shuts down
        {"57P03", PostgresFault::Unavailable, StoreFailure::Unavailable},  // the server starts up
        {"3D000", PostgresFault::Unavailable, StoreFailure::Unavailable},  // no such database
        {"28P01", PostgresFault::Unavailable, StoreFailure::Unavailable},  // the password refused
        {"53100", PostgresFault::Unavailable, StoreFailure::Unavailable},  // the disk full
        {"25006", PostgresFault::Unavailable, StoreFailure::Unavailable},  // a read-only server
        {"42P01", PostgresFault::Unavailable, StoreFailure::Unavailable},  // a table dropped behind pbxhost's back
        {"", PostgresFault::Unavailable, StoreFailure::Unavailable},       // the connection lost, no answer at all
    };
    for (const Case& item : cases) {
        EXPECT_EQ(ClassifySqlState(item.sqlState), item.fault) << item.sqlState;
        EXPECT_EQ(StoreFailureOf(ClassifySqlState(item.sqlState)), item.failure) << item.sqlState;
    }
}

// Each test gets a database and a directory of its own, with `store` already open on exchange
// north. `other` stays unopened until a test needs a second host or a second database. `error` is
// shared by every opening and holds what the latest call wrote to it.
class PostgresStore : public ::testing::Test {
protected:
    void SetUp() override {
        // This stands before anything is made. GoogleTest runs TearDown even after a skipped
        // SetUp, and then finds no database, unopened stores and an empty directory name.
        PBX_SKIP_WITHOUT_POSTGRES("PBX_TEST_POSTGRES");
        database = std::make_unique<TestDatabase>();
        directory = hosttest::MakeTemporaryDirectory("pbxhost-postgres");
        ASSERT_EQ(Open(store, "north"), StoreOpened::Opened) << error;
    }
    // The timeouts a test sets come from a local of its body, which is gone by now, so they are
    // put back before the stores are closed. The stores in turn are closed before the fixture's
    // members go, the database among them.
    void TearDown() override {
        SetPostgresTimeoutsForTests(nullptr);
        CloseStore(store);
        CloseStore(other);
        // An empty name means SetUp never got as far as making the directory, so there is nothing
        // to remove.
        if (!directory.empty()) {
            std::filesystem::remove_all(directory);
        }
    }

    StoreOpened Open(Store& opened, const std::string& exchange, StoreOpening opening = StoreOpening::Migrate) {
        StoreLocation location;
        location.database = database->uri();
        location.exchange = exchange;
        location.localDirectory = directory;
        return OpenStore(location, opening, opened, error);
    }

    // Calls made here differ only in their trace line and occurrence, so those two alone decide
    // whether the store takes two of them for the same call. Occurrence 0 leaves the number to the
    // store, which gives 1 to the first call of a line and 2 to the next; any other value names a
    // known occurrence. The exchange is not set here: the stored row gets it from the location the
    // store was opened with.
    static CallRow Call(const std::string& line, int64_t occurrence = 0) {
        CallRow call;
        call.start = "2026-03-01 10:00:00";
        call.durationS = 61;
        call.calling = "201";
        call.called = "0911234567";
        call.pulses = 3;
        call.receivedAt = "2026-03-01 10:01:01";
        call.traceDate = "2026-03-01";
        call.traceLine = line;
        call.traceOccurrence = occurrence;
        return call;
    }

    static PendingWrite CallWrite(const std::string& line, int64_t occurrence = 0) {
        PendingWrite write;
        write.kind = WriteKind::Call;
        write.call = Call(line, occurrence);
        return write;
    }

    // A jobId of 0 means a message of no job, which is stored although the jobs table is empty.
    // Any other id must be that of a job that exists.
    static PendingWrite MessageWrite(const std::string& text, int64_t jobId = 0) {
        PendingWrite write;
        write.kind = WriteKind::Message;
        write.message = {"2026-03-01 10:01:01", text, jobId, "2026-03-01 10:01:01"};
        return write;
    }

    // Held by pointer so that a test can drop the database while the fixture and its stores live
    // on; it is also null when SetUp skips.
    std::unique_ptr<TestDatabase> database;
    std::string directory;
    Store store;
    Store other;
    std::string error;
};

// The step that sums does nothing here, so the report has to be right straight after each
// statement, with no help from the store's writer.
TEST_F(PostgresStore, ReportsSumsFollowTheCallsThroughEveryInsertChangeAndRemoval) {
    hosttest::ExpectReportsSumsThroughEveryStep(
        [&] {
            // A new store is opened for each step and handed over to the helper, which closes it;
            // the fixture's own store stays open beside it.
            Store reading;
            EXPECT_EQ(Open(reading, "north", StoreOpening::Read), StoreOpened::Opened) << error;
            return reading;
        },
        [&](const std::string& sql) { return database->query(sql); }, [] {});
}

TEST_F(PostgresStore, WriteRefusedForWhatItHoldsIsLeftOutAndTheRestCommitsWithTheSpoolsProgress) {
    // Three of the six must be refused: the message of job 4242, the bytes that are not UTF-8, and
    // the text with a NUL. They stand between good writes, so a refusal that undid its neighbours
    // would show in the counts. The last text gives its length, 5 + 1 + 6 = 12, because a string
    // built from the bare literal would end at the NUL.
    const PendingWrite writes[] = {
        CallWrite("line one"),
        MessageWrite("for a job that is not there", 4242),
        MessageWrite(std::string("not UTF-8: \xff\xfe")),
        MessageWrite("kept"),
        CallWrite("line two"),
        MessageWrite(std::string("a NUL\0inside", 12)),
    };
    BatchOutcome outcome;
    // The progress says 6, the whole batch, though only two calls and one message are stored.
    // Writes left out count as dealt with, otherwise the spool would offer them again for ever.
    ASSERT_TRUE(WriteBatch(store, writes, std::size(writes), SpoolProgress{"spool-7", 6}, outcome)) << outcome.error;
    EXPECT_TRUE(outcome.committed);
    EXPECT_EQ(outcome.dropped, 3);
    EXPECT_EQ(outcome.calls, 2);
    EXPECT_NE(outcome.droppedError.find("cannot store a message"), std::string::npos) << outcome.droppedError;
    EXPECT_EQ(database->count("SELECT COUNT(*) FROM calls"), 2);
    EXPECT_EQ(database->query("SELECT text FROM messages"), (hosttest::PostgresRows{{"kept"}}));
    // The lines differ, so each is the first occurrence of its own text.
    EXPECT_EQ(database->query("SELECT trace_line, trace_occurrence, exchange FROM calls ORDER BY id"),
              (hosttest::PostgresRows{{"line one", "1", "north"}, {"line two", "1", "north"}}));
    int64_t written = 0;
    ASSERT_TRUE(ReadSpoolProgress(store, "spool-7", written, error)) << error;
    EXPECT_EQ(written, 6);

    // The same lines again are their next occurrences; a known occurrence
    // stored before is counted as such.
    const PendingWrite again[] = {CallWrite("line one"), CallWrite("line two", 1)};
    ASSERT_TRUE(WriteBatch(store, again, std::size(again), SpoolProgress{}, outcome)) << outcome.error;
    // The first write asks for the next occurrence and becomes number 2 of its line. The second
    // names occurrence 1, which is already there, so it adds no row. `outcome` is used again and
    // held 3 dropped writes, so the 0 below also shows that a batch starts its counts afresh.
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.callsStoredBefore, 1);
    EXPECT_EQ(outcome.dropped, 0);
    EXPECT_EQ(database->count("SELECT MAX(trace_occurrence) FROM calls WHERE trace_line = 'line one'"), 2);
}

TEST_F(PostgresStore, HostsStoringTheSameLineAtOnceEachGetAnOccurrenceOfTheirOwn) {
    ASSERT_EQ(Open(other, "north"), StoreOpened::Opened) << error;
    constexpr int kEach = 60;
    // Each thread has a store and counters of its own, and the counters are read only after both
    // joins. ADD_FAILURE does not leave the loop, so one failed write does not hide what the rest
    // do.
    auto storeCalls = [](Store* into, int64_t* stored, int64_t* dropped) {
        for (int index = 0; index < kEach; ++index) {
            const PendingWrite write = CallWrite("the same line");
            BatchOutcome outcome;
            if (WriteBatch(*into, &write, 1, SpoolProgress{}, outcome)) {
                *stored += outcome.calls;
                *dropped += outcome.dropped;
            } else {
                ADD_FAILURE() << outcome.error;
            }
        }
    };
    int64_t stored[2] = {0, 0};
    int64_t dropped[2] = {0, 0};
    std::thread first(storeCalls, &store, &stored[0], &dropped[0]);
    std::thread second(storeCalls, &other, &stored[1], &dropped[1]);
    first.join();
    second.join();
    EXPECT_EQ(stored[0] + stored[1], 2 * kEach);
    EXPECT_EQ(dropped[0] + dropped[1], 0);
    // 120 different numbers of which the greatest is 120 can only be 1 to 120, so no occurrence
    // was given twice and none was passed over.
    EXPECT_EQ(database->count("SELECT COUNT(DISTINCT trace_occurrence) FROM calls"), 2 * kEach);
    EXPECT_EQ(database->count("SELECT MAX(trace_occurrence) FROM calls"), 2 * kEach);
}

TEST_F(PostgresStore, HostsOfOneExchangeTakeEachOfItsJobsOnceAndLeaveOtherExchangesJobs) {
    ASSERT_EQ(Open(other, "north"), StoreOpened::Opened) << error;
    Store south;
    ASSERT_EQ(Open(south, "south"), StoreOpened::Opened) << error;
    constexpr int kJobs = 40;
    int64_t id = 0;
    for (int index = 0; index < kJobs; ++index) {
        ASSERT_TRUE(QueueJob(store, "66", std::to_string(100 + index), "1", id, error)) << error;
        // True for 0, 8, 16, 24 and 32, so the south exchange gets five jobs among the forty of
        // north.
        if (index % 8 == 0) {
            ASSERT_TRUE(QueueJob(south, "67", std::to_string(500 + index), "5", id, error)) << error;
        }
    }
    CloseStore(south);
    auto take = [](Store* from, std::vector<int64_t>* taken) {
        JobRow job;
        std::string failure;
        JobTaking taking = JobTaking::Taken;
        int tries = 0;
        // An outcome that is neither Taken nor NoneWaiting is simply tried again. The limit of 200
        // tries, which successful ones use up too, ends the loop if the queue never reports itself
        // empty.
        while (tries < 200 && (taking = TakeOldestWaitingJob(*from, job, failure)) != JobTaking::NoneWaiting) {
            ++tries;
            if (taking == JobTaking::Taken) {
                taken->push_back(job.id);
                EXPECT_EQ(job.exchange, "north");
            }
        }
    };
    std::vector<int64_t> first, second;
    std::thread one(take, &store, &first);
    std::thread two(take, &other, &second);
    one.join();
    two.join();
    std::set<int64_t> all(first.begin(), first.end());
    all.insert(second.begin(), second.end());
    // Both numbers are needed. If one job were taken twice and another missed, the sum would still
    // be 40, but the set would hold only 39.
    EXPECT_EQ(first.size() + second.size(), static_cast<size_t>(kJobs)) << "a job was taken twice or not at all";
    EXPECT_EQ(all.size(), static_cast<size_t>(kJobs));
    EXPECT_EQ(database->count("SELECT COUNT(*) FROM jobs WHERE exchange = 'north' AND state = 'sent'"), kJobs);
    EXPECT_EQ(database->count("SELECT COUNT(*) FROM jobs WHERE exchange = 'south' AND state = 'waiting'"), 5);
    // Jobs already sent still count as unfinished, and only those of the store's own exchange do:
    // with south's five the count would be 45.
    int64_t unfinished = 0;
    ASSERT_TRUE(CountUnfinishedJobs(store, unfinished, error)) << error;
    EXPECT_EQ(unfinished, kJobs);
}

// The pid of the server process of the store's connection, as the server lists it.
int BackendOf(const TestDatabase& database) {
    const hosttest::PostgresRows rows = database.query(
        "SELECT pid FROM pg_stat_activity WHERE application_name = 'pbxhost' AND datname = current_database()");
    // Gives 0 unless exactly one connection matches, so a second open store would make the answer
    // 0 rather than the wrong process.
    return rows.size() == 1 ? std::atoi(rows[0][0].c_str()) : 0;
}

TEST_F(PostgresStore, HungServerProcessIsGivenUpWithinTheDeadlineAndItsCommitIsNotWrittenTwice) {
    // The silence allowed is longer than the statement's time, so a server that still runs would
    // cancel the statement itself after 1000 ms. A stopped process cannot do that, and only the
    // client's own 1200 ms end the wait.
    PostgresTimeouts quick;
    quick.connectMs = 2000;
    quick.statementMs = 1000;
    quick.silenceMs = 1200;
    SetPostgresTimeoutsForTests(&quick);
    // The connection made in SetUp dates from before these timeouts, so the store is opened again
    // under them.
    CloseStore(store);
    ASSERT_EQ(Open(store, "north"), StoreOpened::Opened) << error;
    const int backend = BackendOf(*database);
    // This must stop the test before any signal is sent: kill with a pid of 0 would stop the
    // test's own process group. The signals also need the server to run on this machine.
    ASSERT_GT(backend, 0);

    // The process stops (as a hung server would) with the transaction sent
    // to it: the client gives it up, and cannot know whether it commits.
    ASSERT_EQ(kill(backend, SIGSTOP), 0);
    const PendingWrite write = CallWrite("sent to a hung server");
    BatchOutcome outcome;
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_FALSE(WriteBatch(store, &write, 1, SpoolProgress{}, outcome));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    // With 1200 ms of silence allowed, the wait must lie between 1100 and 2700 ms. The lower bound
    // shows that the deadline ended it, not an early error.
    EXPECT_GE(waited, quick.silenceMs - 100);
    EXPECT_LT(waited, quick.silenceMs + 1500);
    EXPECT_EQ(outcome.failure, StoreFailure::Unavailable);
    EXPECT_NE(outcome.error.find("sent nothing"), std::string::npos) << outcome.error;

    // While it stays stopped it may yet commit: the write waits.
    EXPECT_FALSE(WriteBatch(store, &write, 1, SpoolProgress{}, outcome));
    EXPECT_EQ(outcome.failure, StoreFailure::Busy) << outcome.error;

    // Once it goes on, it commits or not; either way the call is there once.
    ASSERT_EQ(kill(backend, SIGCONT), 0);
    ASSERT_TRUE(hosttest::WaitFor([&] { return WriteBatch(store, &write, 1, SpoolProgress{}, outcome); }, 10000))
        << outcome.error;
    // The write names no occurrence, so blindly sending it again after a commit would store it as
    // occurrence 2 and give two rows. One row shows that the fate of the first transaction was
    // settled before the write was repeated.
    EXPECT_EQ(database->count("SELECT COUNT(*) FROM calls"), 1);
    const PendingWrite next = CallWrite("after the hang");
    ASSERT_TRUE(WriteBatch(store, &next, 1, SpoolProgress{}, outcome)) << outcome.error;
    EXPECT_EQ(database->count("SELECT COUNT(*) FROM calls"), 2);
}

TEST_F(PostgresStore, LockHeldByAnotherProgramIsBusyAndTheServerAwayIsUnavailable) {
    PostgresTimeouts quick;
    // Here the server is well and its own 500 ms run out long before the 3000 ms of silence, so
    // the answer is a cancelled statement, Busy, and not a connection given up.
    quick.statementMs = 500;
    quick.silenceMs = 3000;
    SetPostgresTimeoutsForTests(&quick);
    CloseStore(store);
    ASSERT_EQ(Open(store, "north"), StoreOpened::Opened) << error;
    PGconn* holder = PQconnectdb(database->uri().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    // An insert conflicts with this lock. The transaction is left open on purpose, since the lock
    // lasts only until the ROLLBACK below.
    PQclear(PQexec(holder, "BEGIN; LOCK TABLE calls IN ACCESS EXCLUSIVE MODE"));
    const PendingWrite write = CallWrite("waits for the lock");
    BatchOutcome outcome;
    EXPECT_FALSE(WriteBatch(store, &write, 1, SpoolProgress{}, outcome));
    EXPECT_EQ(outcome.failure, StoreFailure::Busy) << outcome.error;
    PQclear(PQexec(holder, "ROLLBACK"));
    PQfinish(holder);
    ASSERT_TRUE(WriteBatch(store, &write, 1, SpoolProgress{}, outcome)) << outcome.error;

    // The connection ended by the server (as at its shutdown), and the
    // database gone: Unavailable, with the reason.
    database->query(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'pbxhost' AND "
        "datname = current_database()");
    // Copied first, because the next line destroys the object that knows it.
    const std::string uri = database->uri();
    database.reset();
    // This write meets the connection the server has ended. The next one has to connect anew, and
    // only then can the error say that the database does not exist.
    EXPECT_FALSE(WriteBatch(store, &write, 1, SpoolProgress{}, outcome));
    EXPECT_EQ(outcome.failure, StoreFailure::Unavailable);
    EXPECT_FALSE(WriteBatch(store, &write, 1, SpoolProgress{}, outcome));
    EXPECT_EQ(outcome.failure, StoreFailure::Unavailable);
    EXPECT_NE(outcome.error.find("does not exist"), std::string::npos) << outcome.error;
    EXPECT_NE(outcome.error.find(uri.substr(uri.rfind('/'))), std::string::npos) << outcome.error;
}

TEST_F(PostgresStore, LocationsThatCannotServeAreRefusedWithTheReasonButNeverThePassword) {
    const std::string password = "pw-9Hq2Lx7";
    // Roles belong to the whole server and not to one database, so the database's name is made
    // part of the role's to keep it unique.
    const std::string role = "secret_" + database->name();
    // The role password_required must already exist on the server, and the server must ask its
    // members for a password, or the first two cases would be let in.
    database->query("CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "' IN ROLE password_required");
    database->query("GRANT ALL ON DATABASE " + database->name() + " TO " + role);
    // This reaches only tables that exist now, which is enough because SetUp has already migrated
    // the database.
    database->query("GRANT ALL ON ALL TABLES IN SCHEMA public TO " + role);
    const std::string uri = database->uri();
    // Keeps what follows the @ and puts the new role before it without a password, so the password
    // has to come from the location's own field.
    const std::string withRole = "postgresql://" + role + "@" + uri.substr(uri.find('@') + 1);
    struct Case {
        std::string database;
        std::string password;
        StoreOpened outcome;
        const char* said;
    };
    // The wrong password contains the right one, so the search below would also catch an error
    // that repeats what was tried. The third case carries the password inside a URI whose bracket
    // is never closed, where quoting the URI would give it away. The server that cannot be reached
    // is Failed, while the others turned away are Refused.
    const Case cases[] = {
        {withRole, "wrong-" + password, StoreOpened::Refused, "password authentication failed"},
        {withRole, "", StoreOpened::Refused, "refuses"},
        {"postgresql://" + role + ":" + password + "@[::1/db", "", StoreOpened::Refused, "not a PostgreSQL URI"},
        {"host=127.0.0.1 port=1 dbname=x connect_timeout=1", "", StoreOpened::Failed, "cannot connect"},
        {hosttest::WithDatabase(uri, "not_there"), "", StoreOpened::Refused, "no database"},
        {withRole, password, StoreOpened::Opened, ""},
    };
    for (const Case& item : cases) {
        StoreLocation location;
        location.database = item.database;
        location.password = item.password;
        location.localDirectory = directory;
        Store opened;
        // Otherwise the text of the case before could satisfy the search for this one.
        error.clear();
        EXPECT_EQ(OpenStore(location, StoreOpening::Migrate, opened, error), item.outcome) << item.database << error;
        // The empty text of the last case is found in any string, so this asks nothing of a store
        // that opens.
        EXPECT_NE(error.find(item.said), std::string::npos) << error;
        EXPECT_EQ(error.find(password), std::string::npos) << error;
        EXPECT_EQ(opened.name.find(password), std::string::npos) << opened.name;
        EXPECT_TRUE(location.password.empty()) << "the password is wiped once the store is open";
        CloseStore(opened);
    }
    // PostgreSQL will not drop a role that still holds privileges, so the grants go first, and the
    // role goes through the server's connection since it would outlive the database.
    database->query("DROP OWNED BY " + role);
    hosttest::PostgresQuery(database->server(), "DROP ROLE " + role);
}

TEST_F(PostgresStore, SchemaOfAnotherVersionIsRefusedAsInTheSqliteStore) {
    CloseStore(store);
    database->query("UPDATE schema_version SET version = 1");
    EXPECT_EQ(Open(store, "north", StoreOpening::Read), StoreOpened::OlderSchema);
    EXPECT_NE(error.find("`pbxhost migrate --db postgresql://"), std::string::npos) << error;
    database->query("UPDATE schema_version SET version = " + std::to_string(kSchemaVersion + 1));
    // Even Migrate must refuse here, as it has no way back from a newer schema.
    for (const StoreOpening opening : {StoreOpening::Read, StoreOpening::Write, StoreOpening::Migrate}) {
        EXPECT_EQ(Open(store, "north", opening), StoreOpened::NewerSchema);
        EXPECT_NE(error.find("newer pbxhost"), std::string::npos) << error;
    }
    // With the number put back the same database opens, so the version alone was the reason for
    // refusing it.
    database->query("UPDATE schema_version SET version = " + std::to_string(kSchemaVersion));
    EXPECT_EQ(Open(store, "north", StoreOpening::Read), StoreOpened::Opened) << error;
}

TEST_F(PostgresStore, FilesBelongingWithTheStoreLieInTheLocalDirectoryOnePerDatabase) {
    const std::string base = StoreFileBase(store);
    // rfind from position 0 can match only at the start, so this asks whether the base begins with
    // the directory and the database's name.
    EXPECT_EQ(base.rfind(directory + "/pbxhost-postgresql-" + database->name() + "-", 0), 0u) << base;
    TestDatabase another;
    StoreLocation location;
    location.database = another.uri();
    location.localDirectory = directory;
    ASSERT_EQ(OpenStore(location, StoreOpening::Migrate, other, error), StoreOpened::Opened) << error;
    // Both stores share one directory, so equal bases would make two databases use the same files.
    EXPECT_NE(StoreFileBase(other), base);
}

}  // namespace
