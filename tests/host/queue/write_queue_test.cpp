// The write queue in front of the store: every write in the spool before
// it is handed over, the store written by a thread of the queue's own, so
// a store that is locked or full holds up nothing and gets every write
// once, in order, when it works again; the spool outlives a crash without
// a record written twice; one host per spool; a stop within a second.
#include <gtest/gtest.h>

#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host/queue/write_queue.h"
#include "host_test_support.h"

namespace {

using namespace pbxhost;
using Clock = std::chrono::steady_clock;

// Holds what a queue told its owner. `texts` and `priorities` run in step: KeepNote adds to both
// under one lock, so an index into one is good for the other. The mutex lets a test read while the
// queue is still adding notes.
struct Notes {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<LogPriority> priorities;

    // Returns a copy made under the lock, one note to a line, so a test can search it while
    // further notes come in.
    std::string All() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const std::string& text : texts) {
            all += text + "\n";
        }
        return all;
    }
    // The priority of the first note that holds `part`; Debug when none does.
    LogPriority PriorityOf(const std::string& part) {
        // The fallback of Debug makes a check for Warning or Notice fail when the note was not
        // said at all.
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t index = 0; index < texts.size(); ++index) {
            if (texts[index].find(part) != std::string::npos) {
                return priorities[index];
            }
        }
        return LogPriority::Debug;
    }
};

// `owner` has to be the Notes that Settings() gave as noteOwner, since the cast checks nothing.
// That object is a member of the fixture, so it lasts until after TearDown has closed the queue.
void KeepNote(void* owner, LogPriority priority, const std::string& text) {
    Notes& notes = *static_cast<Notes*>(owner);
    std::lock_guard<std::mutex> lock(notes.mutex);
    notes.texts.push_back(text);
    notes.priorities.push_back(priority);
}

// Calls differ in `calling` alone, which is how the tests tell them apart. The cost and the trace
// fields stay as CallRow starts them, and a test that needs them sets them itself.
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

// The 0 stands for no job. Such a message is stored, while one that names a job the store lacks is
// refused by the foreign key.
MessageRow Message(const std::string& text) { return {"2024-12-31 23:00:00", text, 0, "2024-12-31 23:00:01"}; }

class WriteQueueFile : public ::testing::Test {
protected:
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-queue");
        ASSERT_FALSE(directory.empty());
        Place(directory);
    }
    void TearDown() override {
        // The lock on the store goes first, so the close does not have to run against a locked
        // store. The directory goes last because the database and the spool lie in it.
        holder.reset();
        Close();
        std::filesystem::remove_all(directory);
    }

    // Sets both paths together, since Open reads `path` and Settings reads `spool`. It has to run
    // before either; FullDisk calls it a second time to move both files to its small disk.
    void Place(const std::string& where) {
        path = where + "/pbxhost.db";
        spool = path + ".record.default.test.spool";
    }

    // Short times keep the tests quick: the store is tried again soon after a lock ends, and a
    // lasting lock is noted while a test waits for it. The limits on cache, batch and memory keep
    // their defaults unless a test sets them.
    WriteQueueSettings Settings() {
        WriteQueueSettings settings;
        settings.spoolPath = spool;
        settings.retryMs = 20;
        settings.busyNoteMs = 100;
        settings.groupMs = 0;
        settings.note = KeepNote;
        settings.noteOwner = &notes;
        return settings;
    }

    void Open() { Open(Settings()); }
    // Returns nothing because gtest's ASSERT macros need a void function. The local store is not
    // closed here: once the opening succeeds it is the queue's, and a refused opening leaves it
    // with the caller, as the test of the second host checks.
    void Open(const WriteQueueSettings& settings) {
        Store store;
        std::string error;
        ASSERT_TRUE(OpenStore(path, store, error)) << error;
        ASSERT_EQ(OpenWriteQueue(settings, store, queue, error), QueueOpening::Opened) << error;
    }
    QueueClosing Close(int deadlineMs = 2000) {
        QueueClosing closing = CloseWriteQueue(queue, deadlineMs);
        // Cleared so that TearDown, which closes again after a test that closed by itself, does
        // not pass on a pointer to a closed queue.
        queue = nullptr;
        return closing;
    }

    // Hold(true) locks the database through a holder that lives until Hold(false) or TearDown.
    // Writes queued in between pile up in front of the store, which gives a test a backlog of
    // known size.
    void Hold(bool hold) {
        if (hold) {
            holder = std::make_unique<hosttest::DatabaseHolder>(path);
            ASSERT_TRUE(holder->held());
        } else {
            holder.reset();
        }
    }

    // The calls' calling numbers and the messages' texts, in the order they were stored.
    hosttest::Rows Stored() {
        // Ids count up in each table on its own, so the rows are sorted by id and then by kind,
        // 'call' before 'message'. Call 200 (id 1), a message (id 1) and call 201 (id 2) come out
        // in that order.
        return hosttest::Query(path,
                               "SELECT 'call', calling, id FROM calls UNION ALL "
                               "SELECT 'message', text, id FROM messages ORDER BY 3, 1");
    }
    // Has one entry for each stored row, so comparing it with a full list finds a missing call, a
    // call stored twice and a wrong order alike.
    std::vector<std::string> StoredOrder() {
        std::vector<std::string> order;
        for (const auto& row : hosttest::Query(path, "SELECT calling FROM calls ORDER BY id")) {
            order.push_back(row[0]);
        }
        return order;
    }
    // The calling numbers a loop over `first + call` queues: Numbers(300, 3) gives "300", "301",
    // "302".
    static std::vector<std::string> Numbers(int first, int count) {
        std::vector<std::string> numbers;
        for (int number = first; number < first + count; ++number) {
            numbers.push_back(std::to_string(number));
        }
        return numbers;
    }

    std::string directory;
    std::string path;
    std::string spool;
    // Null while no queue is open; set by Open and cleared by Close.
    WriteQueue* queue = nullptr;
    std::unique_ptr<hosttest::DatabaseHolder> holder;
    Notes notes;
};

TEST_F(WriteQueueFile, EveryWriteIsInTheSpoolWhenItIsHandedOverAndStoredInOrder) {
    Open();
    Hold(true);  // nothing reaches the store: what is safe is in the spool
    // Holds a real tab, a line end and a backslash, which would break up a record of tab-separated
    // fields on one line if written as they are. The backslash followed by a "t" checks that it
    // does not come back as a tab.
    const std::string odd = "tab\there\nnew line \\ back\\tslash";
    QueueCall(*queue, Call("200"));
    QueueMessage(*queue, Message(odd));
    QueueCall(*queue, Call("201"));
    // Read with no wait after the last QueueCall, so each record has to be in the file by the time
    // the call that queued it returns.
    const std::string spooled = hosttest::ReadFile(spool);
    EXPECT_NE(spooled.find("200"), std::string::npos) << spooled;
    EXPECT_NE(spooled.find("201"), std::string::npos) << spooled;
    EXPECT_EQ(hosttest::CountRows(path, "calls"), 0);
    Hold(false);
    ASSERT_TRUE(WaitUntilStored(*queue, 5000));
    EXPECT_EQ(Stored(), (hosttest::Rows{{"call", "200", "1"}, {"message", odd, "1"}, {"call", "201", "2"}}));
    const QueueClosing closing = Close();
    EXPECT_EQ(closing.leftInSpool, 0);
    EXPECT_EQ(closing.lost, 0);
    EXPECT_FALSE(std::filesystem::exists(spool)) << "a spool all of whose writes are stored goes";
    // The store's note of how far it took this spool has to go along with the spool, or a row
    // would stay behind for each finished one.
    EXPECT_EQ(hosttest::CountRows(path, "spool_progress"), 0);
}

TEST_F(WriteQueueFile, LockedStoreHoldsUpNoCallbackAndGetsEveryWriteOnceWhenFree) {
    // Under this umask a file created with the usual 0666 would end up as 0664, so the 0600
    // checked below has to come from the mode the queue asks for. The umask belongs to the whole
    // process and is put back right after the opening.
    const mode_t previous = umask(0002);  // a permissive umask: the spool is still its owner's alone
    Open();
    umask(previous);
    Hold(true);
    int64_t slowestMs = 0;
    for (int call = 0; call < 50; ++call) {
        const auto started = Clock::now();
        QueueCall(*queue, Call(std::to_string(300 + call)));
        // Keeps the slowest single call, not the sum, so one call held up by the lock shows even
        // when the other 49 are quick.
        slowestMs = std::max<int64_t>(
            slowestMs, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    }
    EXPECT_LT(slowestMs, 50) << "a call is handed over without waiting for the store";
    ASSERT_TRUE(hosttest::WaitFor([&] { return notes.All().find("database is locked") != std::string::npos; }))
        << notes.All();
    EXPECT_TRUE(ReadWriteQueueState(*queue).failing);
    struct stat info {};
    ASSERT_EQ(stat(spool.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Hold(false);
    ASSERT_TRUE(WaitUntilStored(*queue, 5000));
    EXPECT_EQ(StoredOrder(), Numbers(300, 50));
    const std::string said = notes.All();
    // However often the store was tried during the lock, the fault may appear in one note; the
    // count is taken after the recovery so that it covers the whole time.
    EXPECT_EQ(hosttest::Occurrences(said, "database is locked"), 1u) << "said once while it lasts: " << said;
    EXPECT_NE(said.find("works again"), std::string::npos) << said;
    EXPECT_EQ(notes.PriorityOf("database is locked"), LogPriority::Warning) << "a fault that loses nothing";
    EXPECT_EQ(notes.PriorityOf("works again"), LogPriority::Notice);
    EXPECT_FALSE(ReadWriteQueueState(*queue).failing);
}

TEST_F(WriteQueueFile, PastTheCacheTheSpoolAloneKeepsTheRestAndMemoryStaysSmall) {
    WriteQueueSettings settings = Settings();
    // With 40 calls and room for 3 in memory, at least 37 have to be read back from the spool.
    // With 4 to a batch they need ten transactions or more, so the order has to hold across many
    // refills.
    settings.cacheLimit = 3;
    settings.batchLimit = 4;
    Open(settings);
    Hold(true);
    for (int call = 0; call < 40; ++call) {
        QueueCall(*queue, Call(std::to_string(400 + call)));
    }
    const WriteQueueState state = ReadWriteQueueState(*queue);
    EXPECT_LE(state.inMemory, 3);
    // Counts each write still waiting, also those that memory holds as well.
    EXPECT_EQ(state.inSpool, 40);
    Hold(false);
    ASSERT_TRUE(WaitUntilStored(*queue, 5000));
    EXPECT_EQ(StoredOrder(), Numbers(400, 40)) << "each once, in order, in transactions of four";
}

TEST_F(WriteQueueFile, SpoolOfAnEarlierRunIsStoredFirstAndNeverTwice) {
    Open();
    Hold(true);
    QueueCall(*queue, Call("501"));
    QueueMessage(*queue, Message("kept"));
    QueueCall(*queue, Call("502"));
    EXPECT_EQ(Close(100).leftInSpool, 3) << "a stop while the store fails keeps what waits in the spool";
    Hold(false);
    ASSERT_TRUE(std::filesystem::exists(spool));
    // Kept before the next run takes the spool and deletes it; written back below to play the
    // crash. It holds three records: call 501, the message and call 502.
    const std::string left = hosttest::ReadFile(spool);

    Open();
    // Queued right after the opening, when the earlier spool may not have been read yet; the new
    // call still has to come after 501 and 502.
    QueueCall(*queue, Call("503"));
    ASSERT_TRUE(WaitUntilStored(*queue, 5000));
    EXPECT_EQ(StoredOrder(), (std::vector<std::string>{"501", "502", "503"})) << "the earlier run's first";
    EXPECT_EQ(hosttest::CountRows(path, "messages"), 1);
    Close();
    EXPECT_FALSE(std::filesystem::exists(spool));

    // A crash after the commit but before the spool was deleted: the spool
    // is back, and so is the store's note of how far it took it.
    hosttest::WriteFile(spool, left);
    const std::string firstLine = "pbxhost spool 2 ";
    ASSERT_EQ(left.rfind(firstLine, 0), 0u) << left;
    // The first line carries the spool's name between its fixed start and the first tab. The
    // progress row is kept under that name, which ties it to this spool and no other.
    const std::string name = left.substr(firstLine.size(), left.find('\t') - firstLine.size());
    // The 3 is the sequence number of the last record in `left`, so the store claims all three,
    // and replaying any of them would store it a second time.
    ASSERT_TRUE(hosttest::Execute(path, "INSERT INTO spool_progress VALUES ('" + name + "', 3)"));
    Open();
    ASSERT_TRUE(WaitUntilStored(*queue, 5000));
    EXPECT_EQ(StoredOrder(), (std::vector<std::string>{"501", "502", "503"})) << "nothing written twice";
    Close();

    // A record cut short by a crash in the middle of its append is no record.
    Open();
    Hold(true);
    QueueCall(*queue, Call("504"));
    Close(100);
    Hold(false);
    std::FILE* append = std::fopen(spool.c_str(), "ab");
    ASSERT_NE(append, nullptr);
    // Starts a record after 504's but ends within its time, with no length, checksum or line end.
    // The file is opened for appending so that the whole record before it stays as it was.
    std::fputs("C\t2\t2024-12-31 23:", append);
    std::fclose(append);
    Open();
    ASSERT_TRUE(WaitUntilStored(*queue, 5000));
    EXPECT_EQ(StoredOrder(), (std::vector<std::string>{"501", "502", "503", "504"}));
}

TEST_F(WriteQueueFile, DamagedSpoolRecordStopsTheReplayTheRestKeptAsideAndRecordingGoesOn) {
    Open();
    Hold(true);
    for (const char* calling : {"511", "512", "513"}) {
        QueueCall(*queue, Call(calling));
    }
    Close(100);
    Hold(false);
    // One byte of the second record changed, as a failing disk might.
    std::string bytes = hosttest::ReadFile(spool);
    const size_t second = bytes.find("512");
    ASSERT_NE(second, std::string::npos);
    // Turns "512" into "592". The line keeps its length and its fields still read well, so the
    // checksum is what gives the change away.
    bytes[second + 1] = '9';
    hosttest::WriteFile(spool, bytes);

    Open();
    QueueCall(*queue, Call("514"));
    ASSERT_TRUE(WaitUntilStored(*queue, 5000));
    // Call 513 is undamaged but lies behind the damage, so it is put aside and not stored. Call
    // 514, queued by the new run, does not wait for it.
    EXPECT_EQ(StoredOrder(), (std::vector<std::string>{"511", "514"})) << "nothing damaged is stored";
    const std::string said = notes.All();
    EXPECT_NE(said.find("moved to " + spool + ".bad"), std::string::npos) << said;
    EXPECT_NE(hosttest::ReadFile(spool + ".bad").find("592"), std::string::npos)
        << "the damaged record and the one after it are kept for the operator";
    // Records moved aside are still on the disk, so they do not count as lost.
    EXPECT_EQ(Close().lost, 0);
}

TEST_F(WriteQueueFile, SpoolKeepsACallsCostAndTraceLineAndAJobsOutcome) {
    int64_t job = 0;
    {
        Store store;
        std::string error;
        ASSERT_TRUE(OpenStore(path, store, error)) << error;
        // The job has to be in the store first, since finishing it changes a row that exists. The
        // block closes this store before the queue opens its own.
        ASSERT_TRUE(QueueJob(store, "66", "201", "1", job, error)) << error;
        CloseStore(store);
    }
    CallRow priced = Call("601");
    priced.cost = 1234;
    priced.costDecimals = 3;
    priced.currency = "EUR";
    priced.traceDate = "2024-12-31";
    // The tab and the backslash have to come through the spool's escaping unchanged.
    priced.traceLine = "12312300 0010\t \\ line";
    priced.traceOccurrence = 1;
    CallRow imported = Call("602");
    imported.traceDate = "2024-12-31";
    imported.traceLine = "another line";
    imported.traceOccurrence = 3;
    Open();
    Hold(true);
    QueueCall(*queue, priced);
    QueueCall(*queue, imported);
    QueueJobChange(*queue, {JobChangeKind::Finish, job, 0, "", "2024-12-31 23:02:00", kOutcomeRefused});
    // The close while the store is locked forces all three writes through the spool file: the next
    // queue has nothing but the file's text to rebuild them from.
    Close(100);
    Hold(false);
    Open();
    ASSERT_TRUE(WaitUntilStored(*queue, 5000));
    // COALESCE turns NULL into text that can be compared, so 'none' shows that call 602, which has
    // no cost, was not stored with a cost of 0.
    EXPECT_EQ(hosttest::Query(path,
                              "SELECT calling, COALESCE(cost, 'none'), COALESCE(cost_decimals, ''), "
                              "COALESCE(currency, ''), trace_date, trace_line, trace_occurrence FROM calls "
                              "ORDER BY id"),
              (hosttest::Rows{{"601", "1234", "3", "EUR", "2024-12-31", "12312300 0010\t \\ line", "1"},
                              {"602", "none", "", "", "2024-12-31", "another line", "3"}}));
    EXPECT_EQ(hosttest::Query(path, "SELECT state, outcome FROM jobs"), (hosttest::Rows{{"done", "refused"}}));
}

TEST_F(WriteQueueFile, WriteTheStoreRefusesForGoodDoesNotHoldUpTheRest) {
    Open();
    MessageRow orphan = Message("of a job that is gone");
    orphan.jobId = 999;  // no such job: the foreign key refuses it, now and always
    QueueMessage(*queue, orphan);
    QueueCall(*queue, Call("701"));
    // Succeeds although the orphan is not stored: a write given up for good no longer counts as
    // waiting, it counts as lost.
    ASSERT_TRUE(WaitUntilStored(*queue, 5000));
    EXPECT_EQ(StoredOrder(), (std::vector<std::string>{"701"}));
    EXPECT_EQ(ReadWriteQueueState(*queue).lost, 1);
    EXPECT_NE(notes.All().find("FOREIGN KEY"), std::string::npos) << notes.All();
}

TEST_F(WriteQueueFile, SecondHostOfTheSameSpoolIsRefusedAndTheFirstKeepsIt) {
    Open();
    Store second;
    std::string error;
    ASSERT_TRUE(OpenStore(path, second, error)) << error;
    WriteQueue* other = nullptr;
    // Both queues are in one process, so the spool's lock has to work there too. A lock owned by
    // the process, as fcntl's plain record locks are, would let the second one in.
    EXPECT_EQ(OpenWriteQueue(Settings(), second, other, error), QueueOpening::SpoolHeld);
    EXPECT_EQ(other, nullptr);
    EXPECT_TRUE(StoreIsOpen(second)) << "the store stays with the caller";
    CloseStore(second);
    QueueCall(*queue, Call("801"));
    ASSERT_TRUE(WaitUntilStored(*queue, 5000));
    EXPECT_EQ(StoredOrder(), (std::vector<std::string>{"801"}));
}

TEST_F(WriteQueueFile, StopEndsWithinASecondInALockAndLosesNothing) {
    Open();
    Hold(true);
    for (int call = 0; call < 20; ++call) {
        QueueCall(*queue, Call(std::to_string(900 + call)));
    }
    const auto started = Clock::now();
    const QueueClosing closing = Close(700);
    // The close gets 700 ms to try, which leaves 300 ms for ending the thread and closing the
    // files.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(), 1000);
    EXPECT_EQ(closing.leftInSpool, 20);
    EXPECT_EQ(closing.lost, 0);
    Hold(false);
    Open();
    ASSERT_TRUE(WaitUntilStored(*queue, 5000));
    EXPECT_EQ(StoredOrder(), Numbers(900, 20));
}

// Global because the function that reads it takes no argument, and atomic because one thread sets
// it while another reads it. It outlives a test, so the test resets it before opening and again at
// the end.
std::atomic<bool> stopForTheClose{false};
bool StopForTheCloseAsked() { return stopForTheClose.load(); }

// The end of a link that ends (a file) waits long for the store to take a
// large backlog; a stop that comes meanwhile ends the wait within a second,
// the rest kept in the spool for the next start.
TEST_F(WriteQueueFile, AStopDuringALongCloseEndsItWithinASecondAndLosesNothing) {
    // Large enough that the store is still busy when the stop comes 100 ms later. If it were done
    // by then, nothing would be left in the spool and the test would show nothing.
    constexpr int kCalls = 200000;
    WriteQueueSettings settings = Settings();
    settings.stopAsked = StopForTheCloseAsked;
    stopForTheClose = false;
    Open(settings);
    Hold(true);
    for (int call = 0; call < kCalls; ++call) {
        QueueCall(*queue, Call(std::to_string(100000 + call)));
    }
    // Released before the close, so the close waits for a store that is working. It is the stop
    // that has to end the wait, not a lock.
    Hold(false);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopForTheClose = true;
    });
    const auto started = Clock::now();
    // Ten minutes, so a close that ends within a second cannot have run into its deadline.
    const QueueClosing closing = Close(600000);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    stopper.join();
    stopForTheClose = false;
    EXPECT_LT(tookMs, 1000);
    EXPECT_GT(closing.leftInSpool, 0) << "the store took everything before the stop: make the backlog larger";
    EXPECT_EQ(closing.lost, 0);
    Open();
    ASSERT_TRUE(WaitUntilStored(*queue, 60000));
    // Part of the calls went in before the stop and the rest from the spool afterwards; an equal
    // list shows that none was dropped or repeated where the two meet.
    EXPECT_EQ(StoredOrder(), Numbers(100000, kCalls));
}

// The end of a link that ends (a file) closes with a long deadline, and may
// come before the writer has looked at an earlier run's spool: once it
// finds nothing left there to store, the close ends at once.
TEST_F(WriteQueueFile, AnEarlierSpoolWithNothingLeftToStoreLetsALongCloseEndAtOnce) {
    struct Case {
        const char* name;
        bool damageFirstLine;  // else the store's note says it holds every record
    };
    for (const Case& each : {Case{"first line damaged", true}, Case{"every record stored already", false}}) {
        SCOPED_TRACE(each.name);
        Open();
        Hold(true);
        QueueCall(*queue, Call("601"));
        QueueCall(*queue, Call("602"));
        ASSERT_EQ(Close(100).leftInSpool, 2);
        Hold(false);
        const std::string left = hosttest::ReadFile(spool);
        const std::string firstLine = "pbxhost spool 2 ";
        ASSERT_EQ(left.rfind(firstLine, 0), 0u) << left;
        const std::string name = left.substr(firstLine.size(), left.find('\t') - firstLine.size());
        if (each.damageFirstLine) {
            std::string bytes = left;
            // Flipping the lowest bit changes the byte for certain, a '1' into a '0' for example,
            // and keeps the length. The fixed start before the name stays readable.
            bytes[firstLine.size()] = static_cast<char>(bytes[firstLine.size()] ^ 0x01);
            hosttest::WriteFile(spool, bytes);
        } else {
            // Both records are claimed as stored although neither is. If the queue replayed them
            // anyway, the count of calls would rise, which is what the check after the rounds
            // looks for.
            ASSERT_TRUE(hosttest::Execute(path, "INSERT INTO spool_progress VALUES ('" + name + "', 2)"));
        }
        const std::string prepared = hosttest::ReadFile(spool);
        const int64_t storedBefore = hosttest::CountRows(path, "calls");
        // Twenty tries at the moment of the close, each with the same spool.
        for (int round = 0; round < 20; ++round) {
            // Each close deletes the spool, and the progress row goes with it, so both are put
            // back for every round. The row needs OR REPLACE because in the first round the one
            // inserted above is still there.
            hosttest::WriteFile(spool, prepared);
            if (!each.damageFirstLine) {
                ASSERT_TRUE(
                    hosttest::Execute(path, "INSERT OR REPLACE INTO spool_progress VALUES ('" + name + "', 2)"));
            }
            Open();
            const auto started = Clock::now();
            const QueueClosing closing = Close(60000);
            const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            // Far below the deadline of 60000 ms: a close that missed the news that nothing is
            // left would wait a whole minute.
            ASSERT_LT(tookMs, 2000) << "round " << round;
            EXPECT_EQ(closing.lost, 0);
            EXPECT_EQ(closing.leftInSpool, 0);
            EXPECT_FALSE(std::filesystem::exists(spool)) << "round " << round;
            // The damaged case leaves this file behind. Without removing it, later rounds would
            // not start from the same state.
            std::filesystem::remove(spool + ".bad");
        }
        EXPECT_EQ(hosttest::CountRows(path, "calls"), storedBefore) << "nothing of it stored";
        ASSERT_TRUE(hosttest::Execute(path, "DELETE FROM spool_progress"));
    }
}

// The store and the spool on one small file system of the test's own (a
// mount namespace), filled to the last block.
class FullDisk : public WriteQueueFile {
protected:
    void SetUp() override {
        WriteQueueFile::SetUp();
        disk = directory + "/disk";
        std::filesystem::create_directories(disk);
        // The private namespace keeps the small disk out of the rest of the system, and MS_PRIVATE
        // stops the mount from spreading back. Threads started later share the namespace, so this
        // has to come before Open. Without the privilege for it the test is skipped, and TearDown
        // still runs.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
            GTEST_SKIP() << "no mount namespace here";
        }
        Place(disk);
    }
    void TearDown() override {
        // The queue closes first because its files are on the disk. Detaching works even while a
        // file there is still open, when a plain unmount would fail as busy, and it has to come
        // before the base class removes the directory, which cannot be done to a mount point.
        Close(0);
        umount2(disk.c_str(), MNT_DETACH);
        WriteQueueFile::TearDown();
    }
    // Writes until the file system takes no more. The space sits in one file of its own, so a test
    // can give some back by cutting or removing it without touching the database or the spool.
    void Fill() {
        const int fd = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string chunk(4096, 'x');
        while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0) {}
        close(fd);
    }
    // Raises the limit from 1 MB to 8 MB in place; the files and the filler stay, and the queue's
    // open files remain valid.
    void Grow() { ASSERT_EQ(mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, "size=8m"), 0); }

    std::string disk;
};

TEST_F(FullDisk, WritesWaitInMemoryAndAreStoredOnceInOrderWhenSpaceReturns) {
    WriteQueueSettings settings = Settings();
    // Well above the 300 calls queued, so memory can take whatever the spool cannot and nothing
    // may be lost. The 300 then need at least three transactions of 100.
    settings.memoryLimit = 5000;
    settings.batchLimit = 100;
    Open(settings);
    Fill();
    const std::string number(400, '9');  // calls large enough to need pages of their own
    for (int call = 0; call < 300; ++call) {
        QueueCall(*queue, Call(std::to_string(1000 + call) + number));
    }
    ASSERT_TRUE(hosttest::WaitFor([&] { return ReadWriteQueueState(*queue).failing; })) << notes.All();
    const std::string said = notes.All();
    EXPECT_NE(said.find("full"), std::string::npos) << said;
    EXPECT_NE(said.find("kept in memory only"), std::string::npos) << said;
    EXPECT_EQ(ReadWriteQueueState(*queue).lost, 0);
    Grow();
    ASSERT_TRUE(WaitUntilStored(*queue, 10000)) << notes.All();
    // The first four digits, 1000 to 1299, tell the calls apart; the 400 nines after them are
    // there for size.
    const hosttest::Rows rows = hosttest::Query(path, "SELECT substr(calling, 1, 4) FROM calls ORDER BY id");
    ASSERT_EQ(rows.size(), 300u);
    for (int call = 0; call < 300; ++call) {
        EXPECT_EQ(rows[static_cast<size_t>(call)][0], std::to_string(1000 + call));
    }
    EXPECT_EQ(Close().lost, 0);
}

TEST_F(FullDisk, DeletingALittleLetsTheBacklogGoInBoundedSteps) {
    WriteQueueSettings settings = Settings();
    // The 300 calls left waiting need at least 15 transactions of 20. The store has to get through
    // them in the 256 KiB given back below, which it could not count on with one transaction for
    // the whole backlog.
    settings.batchLimit = 20;
    Open(settings);
    for (int call = 0; call < 100; ++call) {
        QueueCall(*queue, Call(std::to_string(2000 + call)));
    }
    ASSERT_TRUE(WaitUntilStored(*queue, 5000));
    Fill();
    for (int call = 100; call < 400; ++call) {
        QueueCall(*queue, Call(std::to_string(2000 + call)));
    }
    ASSERT_TRUE(hosttest::WaitFor([&] { return ReadWriteQueueState(*queue).failing; })) << notes.All();
    // A little room: the size of a few transactions, not of the backlog.
    ASSERT_EQ(truncate((disk + "/filler").c_str(),
                       std::max<off_t>(0, std::filesystem::file_size(disk + "/filler") - 256 * 1024)),
              0);
    // The state is read before the assertion, so a failure reports what the queue looked like when
    // the wait ran out.
    const bool stored = WaitUntilStored(*queue, 10000);
    const WriteQueueState state = ReadWriteQueueState(*queue);
    ASSERT_TRUE(stored) << notes.All() << state.inMemory << " in memory, " << state.lastError << ", stored "
                        << hosttest::CountRows(path, "calls");
    EXPECT_EQ(StoredOrder(), Numbers(2000, 400));
}

TEST_F(FullDisk, WritesNeitherTheStoreTheSpoolNorMemoryTakeAreCountedAndSaid) {
    WriteQueueSettings settings = Settings();
    // Of the four calls, 3000 and 3001 fill memory, and 3002 and 3003 find no room anywhere. That
    // makes the 2 lost, and the earliest writes are the ones kept.
    settings.memoryLimit = 2;
    Open(settings);
    Hold(true);  // the store takes nothing, and the disk is full
    Fill();
    const std::string number(8000, '9');  // no spooled record fits the file's last block
    for (int call = 0; call < 4; ++call) {
        QueueCall(*queue, Call(std::to_string(3000 + call) + number));
    }
    EXPECT_EQ(ReadWriteQueueState(*queue).lost, 2);
    EXPECT_NE(notes.All().find("writes are being lost"), std::string::npos) << notes.All();
    Hold(false);
    std::filesystem::remove(disk + "/filler");
    ASSERT_TRUE(WaitUntilStored(*queue, 5000));
    EXPECT_EQ(hosttest::Query(path, "SELECT substr(calling, 1, 4) FROM calls ORDER BY id"),
              (hosttest::Rows{{"3000"}, {"3001"}}))
        << "memory's writes are kept";
    // The count covers the queue's whole life: the recovery in between does not set it back.
    EXPECT_EQ(Close().lost, 2) << "a loss is said at the end";
}

TEST(SpoolPath, NamesTheModeTheExchangeAndTheLink) {
    const std::string directory = hosttest::MakeTemporaryDirectory("pbxhost-spool-name");
    Store store;
    std::string error;
    ASSERT_TRUE(OpenStore(directory + "/calls.db", store, error)) << error;
    EXPECT_EQ(SpoolPathFor(store, "record", "hq-1", "tcp:192.0.2.10:4002"),
              directory + "/calls.db.record.hq-1.tcp_192.0.2.10_4002.spool");
    // Each colon, slash and comma becomes an underscore, one for one, so ":/" gives two. Dots and
    // hyphens stay. A slash left in would make the link's name a path into another directory.
    EXPECT_EQ(SpoolPathFor(store, "command", "hq-1", "serial:/dev/ttyUSB0,9600"),
              directory + "/calls.db.command.hq-1.serial__dev_ttyUSB0_9600.spool");
    CloseStore(store);
    std::filesystem::remove_all(directory);
}

}  // namespace
