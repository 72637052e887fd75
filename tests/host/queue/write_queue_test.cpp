// The write queue in front of SQLite: messages grouped and committed with
// the next call or within their group time; a database that fails (locked
// by another connection, full) loses nothing and gets every write once, in
// order, when it works again; the spool outlives a crash without a record
// written twice; memory past its limit overflows into the spool.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/queue/write_queue.h"
#include "host/store/sqlite/sqlite_connection.h"
#include "host_test_support.h"

namespace {

using namespace pbxhost;

int64_t fakeNowMs = 0;
int64_t FakeNow() { return fakeNowMs; }

void KeepNote(void* owner, const std::string& text) { static_cast<std::vector<std::string>*>(owner)->push_back(text); }

CallRow Call(const std::string& calling) {
    CallRow call;
    call.start = "2024-12-31 23:00:00";
    call.durationS = 60;
    call.calling = calling;
    call.called = "0981234";
    call.pulses = 3;
    call.receivedAt = "2024-12-31 23:01:00";
    return call;
}

MessageRow Message(const std::string& text) { return {"2024-12-31 23:00:00", text, 0, "2024-12-31 23:00:01"}; }

class WriteQueueFile : public ::testing::Test {
protected:
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-queue");
        ASSERT_FALSE(directory.empty());
        path = directory + "/pbxhost.db";
        Open();
    }
    void TearDown() override {
        Hold(false);
        Close();
        std::filesystem::remove_all(directory);
    }

    void Open() {
        std::string error;
        ASSERT_TRUE(OpenStore(path, store, error)) << error;
        queue = WriteQueue{};
        queue.now = FakeNow;
        queue.busyTimeoutMs = 50;
        queue.note = KeepNote;
        queue.noteOwner = &notes;
        ASSERT_TRUE(OpenWriteQueue(queue, store, error)) << error;
    }
    void Close() {
        CloseWriteQueue(queue);
        CloseStore(store);
    }
    // As a crash would leave it: nothing more written, the spool left as it is.
    void Crash() {
        CloseSpool(queue.spool);
        queue.store = nullptr;
        CloseStore(store);
    }

    void Hold(bool hold) {
        if (hold) {
            ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        } else if (holder != nullptr) {
            sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(holder);
            holder = nullptr;
        }
    }

    // The calls' calling numbers and the messages' texts, in the order they were stored.
    hosttest::Rows Stored() {
        return hosttest::Query(path,
                               "SELECT 'call', calling, id FROM calls UNION ALL "
                               "SELECT 'message', text, id FROM messages ORDER BY 3, 1");
    }
    std::vector<std::string> StoredOrder() {
        std::vector<std::string> order;
        for (const auto& row : hosttest::Query(path, "SELECT calling FROM calls ORDER BY id")) {
            order.push_back(row[0]);
        }
        return order;
    }

    std::string directory;
    std::string path;
    Store store;
    WriteQueue queue;
    sqlite3* holder = nullptr;
    std::vector<std::string> notes;
};

TEST_F(WriteQueueFile, MessagesWaitAtMostTheirGroupTimeOrGoWithTheNextCall) {
    QueueMessage(queue, Message("first"));
    fakeNowMs += 400;
    QueueMessage(queue, Message("second"));
    EXPECT_EQ(hosttest::CountRows(path, "messages"), 0) << "grouped, not committed one by one";
    EXPECT_EQ(MillisecondsUntilDue(queue), 600) << "due a second after the oldest came";
    QueueCall(queue, Call("201"));
    EXPECT_EQ(hosttest::CountRows(path, "messages"), 2) << "committed with the call";
    EXPECT_EQ(hosttest::CountRows(path, "calls"), 1);
    EXPECT_EQ(MillisecondsUntilDue(queue), -1);

    QueueMessage(queue, Message("third"));
    fakeNowMs += 999;
    EXPECT_FALSE(WriteDueWrites(queue));
    EXPECT_EQ(hosttest::CountRows(path, "messages"), 2);
    fakeNowMs += 1;
    EXPECT_TRUE(WriteDueWrites(queue));
    EXPECT_EQ(hosttest::CountRows(path, "messages"), 3);
    EXPECT_TRUE(notes.empty());
    EXPECT_FALSE(std::filesystem::exists(path + ".spool")) << "no spool while the database works";
}

TEST_F(WriteQueueFile, LockedDatabaseGetsEveryWriteOnceInOrderWhenItIsFree) {
    const mode_t previous = umask(0002);  // a permissive umask: the spool is still its owner's alone
    QueueCall(queue, Call("200"));
    Hold(true);
    // Texts with the spool's own separators travel through it unchanged.
    const std::string odd = "tab\there\nnew line \\ back\\tslash";
    QueueMessage(queue, Message(odd));
    QueueCall(queue, Call("201"));
    QueueCall(queue, Call("202"));
    EXPECT_TRUE(queue.failing);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("database is locked"), std::string::npos) << notes[0];
    EXPECT_EQ(WritesWaiting(queue), 3);
    struct stat info {};
    ASSERT_EQ(stat((path + ".spool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    umask(previous);
    fakeNowMs += 5000;
    EXPECT_FALSE(WriteDueWrites(queue)) << "still locked";
    EXPECT_EQ(notes.size(), 1u) << "said once while it lasts";
    Hold(false);
    EXPECT_FALSE(WriteDueWrites(queue)) << "the next try a second after the last";
    fakeNowMs += 1000;
    EXPECT_TRUE(WriteDueWrites(queue));
    EXPECT_FALSE(queue.failing);
    EXPECT_EQ(Stored(), (hosttest::Rows{
                            {"call", "200", "1"}, {"message", odd, "1"}, {"call", "201", "2"}, {"call", "202", "3"}}));
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[1].find("works again; 3 waiting writes stored"), std::string::npos) << notes[1];
    EXPECT_FALSE(std::filesystem::exists(path + ".spool"));
    EXPECT_EQ(hosttest::CountRows(path, "spool_progress"), 0);
}

TEST_F(WriteQueueFile, MemoryALockFilledIsGivenBackOnceItsWritesAreStored) {
    Hold(true);
    for (int index = 0; index < 3000; ++index) QueueMessage(queue, Message("waits " + std::to_string(index)));
    EXPECT_EQ(WritesWaiting(queue), 3000);
    Hold(false);
    fakeNowMs += 1000;
    EXPECT_TRUE(WriteDueWrites(queue));
    EXPECT_EQ(hosttest::CountRows(path, "messages"), 3000);
    EXPECT_LE(queue.pending.capacity(), kGroupLimit);
    QueueCall(queue, Call("201"));
    EXPECT_EQ(hosttest::CountRows(path, "calls"), 1) << "the queue goes on in the slots it kept";
}

TEST_F(WriteQueueFile, PastTheMemoryLimitTheSpoolAloneKeepsTheRestInOrder) {
    queue.memoryLimit = 3;
    Hold(true);
    for (int call = 0; call < 10; ++call) {
        QueueCall(queue, Call(std::to_string(300 + call)));
    }
    EXPECT_EQ(queue.waiting, 3u);
    EXPECT_EQ(WritesWaiting(queue), 10);
    EXPECT_EQ(queue.lost, 0);
    Hold(false);
    fakeNowMs += 1000;
    EXPECT_TRUE(WriteDueWrites(queue));
    EXPECT_EQ(StoredOrder(),
              (std::vector<std::string>{"300", "301", "302", "303", "304", "305", "306", "307", "308", "309"}));
}

TEST_F(WriteQueueFile, SpoolOfACrashedRunIsWrittenFirstAndNeverTwice) {
    Hold(true);
    QueueCall(queue, Call("401"));
    QueueMessage(queue, Message("kept"));
    QueueCall(queue, Call("402"));
    Hold(false);
    Crash();
    const std::string spool = path + ".spool";
    ASSERT_TRUE(std::filesystem::exists(spool));
    const std::string left = hosttest::ReadFile(spool);

    Open();
    EXPECT_EQ(StoredOrder(), (std::vector<std::string>{"401", "402"}));
    EXPECT_EQ(hosttest::CountRows(path, "messages"), 1);
    EXPECT_FALSE(std::filesystem::exists(spool));
    QueueCall(queue, Call("403"));
    Close();

    // A crash after the commit but before the spool was deleted: the spool
    // is back, and so is the database's note of how far it took it.
    hosttest::WriteFile(spool, left);
    const std::string firstLine = "pbxhost spool 1 ";
    ASSERT_EQ(left.rfind(firstLine, 0), 0u) << left;
    const std::string name = left.substr(firstLine.size(), left.find('\n') - firstLine.size());
    ASSERT_TRUE(hosttest::Execute(path, "INSERT INTO spool_progress VALUES ('" + name + "', 3)"));
    Open();
    EXPECT_EQ(StoredOrder(), (std::vector<std::string>{"401", "402", "403"})) << "nothing written twice";
    EXPECT_FALSE(std::filesystem::exists(spool));

    // A record cut short by a crash in the middle of its append is no record.
    Hold(true);
    QueueCall(queue, Call("404"));
    Hold(false);
    Crash();
    std::FILE* append = std::fopen(spool.c_str(), "ab");
    ASSERT_NE(append, nullptr);
    std::fputs("C\t2\t2024-12-31 23:", append);
    std::fclose(append);
    Open();
    EXPECT_EQ(StoredOrder(), (std::vector<std::string>{"401", "402", "403", "404"}));
}

TEST_F(WriteQueueFile, SpoolKeepsACallsCostAndTraceLineAndAJobsOutcome) {
    int64_t job = 0;
    std::string error;
    ASSERT_TRUE(QueueJob(store, "66", "201", "1", job, error)) << error;
    CallRow priced = Call("401");
    priced.cost = 1234;
    priced.costDecimals = 3;
    priced.currency = "EUR";
    priced.traceDate = "2024-12-31";
    priced.traceLine = "12312300 0010\t \\ line";
    CallRow imported = Call("402");
    imported.traceDate = "2024-12-31";
    imported.traceLine = "another line";
    imported.traceOccurrence = 3;
    Hold(true);
    QueueCall(queue, priced);
    QueueCall(queue, imported);
    QueueJobChange(queue, {JobChangeKind::Finish, job, 0, "", "2024-12-31 23:02:00", kOutcomeRefused});
    Hold(false);
    Crash();
    Open();
    EXPECT_EQ(hosttest::Query(path,
                              "SELECT calling, COALESCE(cost, 'none'), COALESCE(cost_decimals, ''), "
                              "COALESCE(currency, ''), trace_date, trace_line, trace_occurrence FROM calls "
                              "ORDER BY id"),
              (hosttest::Rows{{"401", "1234", "3", "EUR", "2024-12-31", "12312300 0010\t \\ line", "1"},
                              {"402", "none", "", "", "2024-12-31", "another line", "3"}}));
    EXPECT_EQ(hosttest::Query(path, "SELECT state, outcome FROM jobs"), (hosttest::Rows{{"done", "refused"}}));
}

TEST_F(WriteQueueFile, FullDatabaseKeepsWritesUntilThereIsRoomAgain) {
    // SQLite's page limit stands for a full disk: the same SQLITE_FULL.
    sqlite3* db = pbxhost::SqliteHandle(store);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const std::string pages = std::to_string(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    ASSERT_EQ(sqlite3_exec(db, ("PRAGMA max_page_count = " + pages).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string filler(3000, 'x');
    int queued = 0;
    while (!queue.failing && queued < 100) {
        QueueMessage(queue, Message(filler));
        QueueCall(queue, Call(std::to_string(500 + queued++)));
    }
    ASSERT_TRUE(queue.failing) << "the page limit never filled";
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes[0].find("full"), std::string::npos) << notes[0];
    for (int more = 0; more < 5; ++more) {
        QueueCall(queue, Call(std::to_string(500 + queued++)));
    }
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 1000000", nullptr, nullptr, nullptr), SQLITE_OK);
    fakeNowMs += 1000;
    EXPECT_TRUE(WriteDueWrites(queue));
    std::vector<std::string> expected;
    for (int call = 0; call < queued; ++call) {
        expected.push_back(std::to_string(500 + call));
    }
    EXPECT_EQ(StoredOrder(), expected);
    EXPECT_EQ(hosttest::CountRows(path, "messages"), static_cast<int64_t>(queued - 5));
}

TEST_F(WriteQueueFile, WriteTheDatabaseRefusesForGoodDoesNotHoldUpTheRest) {
    MessageRow orphan = Message("of a job that is gone");
    orphan.jobId = 999;  // no such job: the foreign key refuses it, now and always
    QueueMessage(queue, orphan);
    QueueCall(queue, Call("601"));
    EXPECT_FALSE(queue.failing);
    EXPECT_EQ(StoredOrder(), (std::vector<std::string>{"601"}));
    EXPECT_EQ(queue.lost, 1);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("FOREIGN KEY"), std::string::npos) << notes[0];
}

TEST_F(WriteQueueFile, WritesNeitherMemoryNorTheSpoolCanTakeAreCountedAndSaid) {
    queue.memoryLimit = 2;
    std::filesystem::create_directory(path + ".spool");  // a spool that cannot be opened
    Hold(true);
    for (int call = 0; call < 4; ++call) {
        QueueCall(queue, Call(std::to_string(700 + call)));
    }
    EXPECT_EQ(queue.lost, 2);
    std::string said;
    for (const std::string& note : notes) {
        said += note + "\n";
    }
    EXPECT_NE(said.find("cannot open the spool"), std::string::npos) << said;
    EXPECT_NE(said.find("writes are being lost"), std::string::npos) << said;
    Hold(false);
    fakeNowMs += 1000;
    EXPECT_TRUE(WriteDueWrites(queue));
    EXPECT_EQ(StoredOrder(), (std::vector<std::string>{"700", "701"})) << "memory's writes are kept";
    EXPECT_FALSE(CloseWriteQueue(queue)) << "a loss is a failure at the end";
    std::filesystem::remove(path + ".spool");
}

TEST_F(WriteQueueFile, SpoolAnotherQueueHoldsIsLeftToIt) {
    Hold(true);
    QueueCall(queue, Call("801"));
    const std::string spool = path + ".spool";
    ASSERT_TRUE(std::filesystem::exists(spool));
    const std::string before = hosttest::ReadFile(spool);

    // A second pbxhost on the same database with the same spool: told, and memory only.
    Store second;
    WriteQueue other;
    std::vector<std::string> otherNotes;
    other.now = FakeNow;
    other.busyTimeoutMs = 50;
    other.note = KeepNote;
    other.noteOwner = &otherNotes;
    std::string error;
    ASSERT_TRUE(OpenStore(path, second, error)) << error;
    ASSERT_TRUE(OpenWriteQueue(other, second, error)) << error;
    ASSERT_FALSE(otherNotes.empty());
    EXPECT_NE(otherNotes[0].find("in use by another pbxhost"), std::string::npos) << otherNotes[0];
    QueueCall(other, Call("802"));
    EXPECT_EQ(hosttest::ReadFile(spool), before) << "the other's spool is not touched";
    Hold(false);
    fakeNowMs += 1000;
    EXPECT_TRUE(WriteDueWrites(other));
    EXPECT_TRUE(CloseWriteQueue(other));
    CloseStore(second);
    EXPECT_TRUE(std::filesystem::exists(spool)) << "only its holder deletes it";
    EXPECT_TRUE(WriteDueWrites(queue));
    EXPECT_FALSE(std::filesystem::exists(spool));
    EXPECT_EQ(StoredOrder(), (std::vector<std::string>{"802", "801"}));
}

}  // namespace
