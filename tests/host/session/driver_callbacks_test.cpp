// The host's side of DriverContext, called as the driver calls it: what
// ReadByte answers for each thing a link can come to, how the job callbacks
// move a job through the queue, and that a database that fails neither
// stops the driver nor loses a call, nor lets a job be taken twice.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>

#include "common/messages.h"
#include "host/runtime/stop_signal.h"
#include "host/session/command_side.h"
#include "host/session/driver_callbacks.h"
#include "host/session/record_side.h"
#include "host/session/session.h"
#include "host/store/jobs.h"
#include "host_test_support.h"

namespace {

using namespace pbxhost;

// A link whose reads follow a script, one outcome per read.
struct ScriptedLink {
    // Taken from the front by ScriptRead; once empty, every further read times out.
    std::deque<ReadOutcome> outcomes;
    std::deque<uint8_t> bytes;  // the bytes of the Byte outcomes; 'A' once used up
    std::vector<int> timeouts;  // the time-out of every read
    std::string written;
    bool writeFails = false;
};

// The backend is a table of plain functions that get only a Link, so they reach the running test's
// script through this pointer. SetUp points it at the fixture's link and TearDown clears it.
ScriptedLink* scripted = nullptr;

// Notes may arrive from another thread while a test reads them, so both sides take the mutex, and
// All returns a copy built under the lock.
struct Notes {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::string All() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const std::string& text : texts) {
            all += text + "\n";
        }
        return all;
    }
};

// The owner is what SetUp puts in noteOwner and must be a Notes that outlives the write queue.
void KeepNote(void* owner, LogPriority, const std::string& text) {
    Notes& notes = *static_cast<Notes*>(owner);
    std::lock_guard<std::mutex> lock(notes.mutex);
    notes.texts.push_back(text);
}

OpenOutcome ScriptOpen(Link&, std::string&) { return OpenOutcome::Opened; }
// Delivers at most one byte per read, whatever room the caller offers. The time-out is noted
// before the script is looked at, so reads past its end are counted too. Only a Byte outcome uses
// up a scripted byte; for the others the buffer just holds 'A'.
ReadOutcome ScriptRead(Link&, uint8_t* bytes, size_t, size_t& got, int timeoutMs) {
    uint8_t& byte = bytes[0];
    got = 1;
    scripted->timeouts.push_back(timeoutMs);
    if (scripted->outcomes.empty()) {
        return ReadOutcome::TimedOut;
    }
    const ReadOutcome outcome = scripted->outcomes.front();
    scripted->outcomes.pop_front();
    byte = 'A';
    if (outcome == ReadOutcome::Byte && !scripted->bytes.empty()) {
        byte = scripted->bytes.front();
        scripted->bytes.pop_front();
    }
    return outcome;
}
// The bytes are kept even when the write is told to fail, so written shows what was attempted.
bool ScriptWrite(Link&, const uint8_t* bytes, size_t count) {
    scripted->written.append(reinterpret_cast<const char*>(bytes), count);
    return !scripted->writeFails;
}
void ScriptClose(Link&) {}
double ScriptProgress(const Link&) { return -1.0; }
const LinkBackend kScriptBackend = {ScriptOpen, ScriptRead, ScriptWrite, ScriptClose, ScriptClose, ScriptProgress};

class HostCallbacks : public ::testing::Test {
protected:
    // Opens the database twice: one store is handed to the write queue, the other stays in
    // command.jobs for taking and queueing jobs. The mode is chosen only after the link, the
    // settings and the queue are in place, because that fills the driver's context from the
    // session.
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-callbacks");
        ASSERT_FALSE(directory.empty());
        path = directory + "/pbxhost.db";
        spool = path + ".record.default.test.spool";
        std::string error;
        Store store;
        ASSERT_TRUE(OpenStore(path, store, error)) << error;
        ASSERT_TRUE(OpenStore(path, command.jobs, error)) << error;
        WriteQueueSettings settings;
        settings.spoolPath = spool;
        // Short times keep the tests that lock the database well within the 5000 ms that Settle
        // allows.
        settings.retryMs = 20;
        settings.busyNoteMs = 100;
        settings.groupMs = 0;
        settings.note = KeepNote;
        settings.noteOwner = &notes;
        ASSERT_EQ(OpenWriteQueue(settings, store, session.writes, error), QueueOpening::Opened) << error;
        scripted = &link;
        session.link.backend = &kScriptBackend;
        session.settings.readTimeoutMs = 123;
        session.messageLog = nullptr;
        UseRecordMode();
        // The strings need their own initialisation after the zeroing, before a fetch may fill
        // them. TearDown releases the same list, so a string added here has to be added there.
        std::memset(&job, 0, sizeof job);
        for (HostString* text : {&job.Command, &job.Directory, &job.ReservedText10, &job.Category, &job.ReservedText20,
                                 &job.ReservedText54}) {
            HostStringInit(text);
        }
    }
    void TearDown() override {
        for (HostString* text : {&job.Command, &job.Directory, &job.ReservedText10, &job.Category, &job.ReservedText20,
                                 &job.ReservedText54}) {
            HostStringRelease(text);
        }
        ReleaseDriverContext(context);
        // The lock goes before the queue is closed, so that changes still waiting can be stored
        // within the 2000 ms given. The directory is removed last, when nothing has its files
        // open.
        holder.reset();
        CloseWriteQueue(session.writes, 2000);
        CloseStore(command.jobs);
        // A stop request outlasts the fixture, so one left set would end the driver runs of the
        // next test.
        ClearStopRequest();
        scripted = nullptr;
        std::filesystem::remove_all(directory);
    }

    // Exactly one of record and command is set at a time, and that is what tells the callbacks
    // their mode. The old context is released before it is filled again, and a new run starts so
    // that nothing carries over from the other mode.
    void UseMode(bool commandMode) {
        session.record = commandMode ? nullptr : &record;
        session.command = commandMode ? &command : nullptr;
        ReleaseDriverContext(context);
        FillDriverContext(session, context);
        StartDriverRun(session);
    }
    void UseRecordMode() { UseMode(false); }
    void UseCommandMode() { UseMode(true); }

    // Until the write queue's writer has stored everything handed over.
    void Settle() {
        // Job changes and calls reach the database through the queue, so a test has to settle
        // before it reads rows. On failure the queue's state goes into the message. The assertion
        // leaves only this helper; the test itself goes on.
        const bool stored = WaitUntilStored(*session.writes, 5000);
        const WriteQueueState state = ReadWriteQueueState(*session.writes);
        ASSERT_TRUE(stored) << notes.All() << " memory " << state.inMemory << " spool " << state.inSpool << " failing "
                            << state.failing << " " << state.lastError;
    }

    int Read(char& byte) { return context.ReadByte(context.Owner, &byte); }

    // Every job gets category "1". The id identifies the row in later queries, and ids rise in the
    // order of queueing.
    int64_t Queue(const char* commandCode, const char* directoryNumber) {
        int64_t id = 0;
        std::string error;
        EXPECT_TRUE(QueueJob(command.jobs, commandCode, directoryNumber, "1", id, error)) << error;
        return id;
    }

    // Reads the row straight from the database file, so it shows what is stored and not what still
    // waits in the queue. A null result reads as an empty string, and an unknown id gives an empty
    // vector.
    std::vector<std::string> JobRow(int64_t id) {
        const hosttest::Rows rows = hosttest::Query(
            path, "SELECT state, attempts, COALESCE(result, '') FROM jobs WHERE id = " + std::to_string(id));
        return rows.empty() ? std::vector<std::string>{} : rows[0];
    }

    // Another program's connection takes the database's write lock, or gives it back.
    void HoldDatabase(bool hold) {
        // The lock lasts as long as the holder object lives; releasing it when none is held does
        // nothing.
        if (hold) {
            holder = std::make_unique<hosttest::DatabaseHolder>(path);
            ASSERT_TRUE(holder->held());
        } else {
            holder.reset();
        }
    }

    std::string directory;
    std::string path;
    std::string spool;
    std::unique_ptr<hosttest::DatabaseHolder> holder;
    Notes notes;
    ScriptedLink link;
    HostSession session;
    RecordSide record;
    CommandSide command;
    DriverContext context{};
    CommandJob job{};
};

// Three faults occur in all, but a byte comes between the first and the other two. The link must
// survive, since only faults in a row add up to a lost link.
TEST_F(HostCallbacks, ReadByteAnswersEachLinkOutcomeWithItsCode) {
    struct Step {
        ReadOutcome outcome;
        int code;
    };
    const Step steps[] = {
        {ReadOutcome::Byte, READ_OK},          {ReadOutcome::TimedOut, READ_TIMEOUT},
        {ReadOutcome::Error, kReadLinkError},  {ReadOutcome::Byte, READ_OK},  // a byte between faults: the fault passed
        {ReadOutcome::Error, kReadLinkError},  {ReadOutcome::Error, kReadLinkError},
        {ReadOutcome::TimedOut, READ_TIMEOUT},
    };
    for (const Step& step : steps) {
        link.outcomes.push_back(step.outcome);
    }
    for (const Step& step : steps) {
        char byte = 0;
        EXPECT_EQ(Read(byte), step.code);
        if (step.code == READ_OK) {
            EXPECT_EQ(byte, 'A');
        }
    }
    EXPECT_FALSE(session.run.linkLost);
    EXPECT_EQ(context.IsStopRequested(context.Owner), 0);
    for (const int timeout : link.timeouts) {
        EXPECT_EQ(timeout, 123) << "every read waits the read time-out";
    }
}

// A reply is owed from the moment a line end is written until the prompt '<' arrives or a read
// times out. While it is owed a read waits readTimeoutMs, here 5000, otherwise only byteGapMs,
// here 70. The two values are far apart so that each read shows which one was used.
TEST_F(HostCallbacks, CommandModeWaitsLongOnlyForAReplyTheExchangeOwes) {
    session.settings.readTimeoutMs = 5000;
    session.settings.byteGapMs = 70;
    UseCommandMode();
    struct Step {
        const char* written;  // sent before the read; null: nothing
        ReadOutcome outcome;
        uint8_t byte;
        int wait;  // what the read must wait
    };
    const Step steps[] = {
        {nullptr, ReadOutcome::TimedOut, 0, 70},   // the link check's drain: nothing owed
        {"S", ReadOutcome::Byte, 'S', 70},         // the probe is no line: answered at once or not at all
        {"SSSS;", ReadOutcome::Byte, 'x', 70},     // echoes of bytes before the line end
        {"\r", ReadOutcome::Byte, 'B', 5000},      // the wake-up's line end: banner, then prompt
        {nullptr, ReadOutcome::Byte, '\n', 5000},  // still before the prompt: the exchange may pause
        {nullptr, ReadOutcome::Byte, '<', 5000},
        {nullptr, ReadOutcome::TimedOut, 0, 70},  // after the prompt nothing more is owed
        {"EXCAC:DIR=201,CAT=1;", ReadOutcome::Byte, 'E', 70},
        {"\r", ReadOutcome::TimedOut, 0, 5000},   // the command's answer did not come in time ...
        {nullptr, ReadOutcome::TimedOut, 0, 70},  // ... and is not waited for a second time
        {"\r", ReadOutcome::Error, 0, 5000},      // a fault that may pass leaves the reply owed
        {nullptr, ReadOutcome::Byte, '<', 5000},
        {nullptr, ReadOutcome::Byte, '\n', 70},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "read " << (&step - steps));
        if (step.written != nullptr) {
            context.WriteBytes(context.Owner, step.written, static_cast<int>(std::strlen(step.written)));
        }
        // The byte is queued even for a step that times out or fails. Such steps do not use it up,
        // which is why the bytes are cleared after every read; otherwise a later step would get a
        // stale one.
        link.outcomes.push_back(step.outcome);
        link.bytes.push_back(step.byte);
        char byte = 0;
        Read(byte);
        ASSERT_FALSE(link.timeouts.empty());
        EXPECT_EQ(link.timeouts.back(), step.wait);
        link.bytes.clear();
    }
    StartDriverRun(session);
    // Writing the line end makes a reply owed; the second start of a run has to forget it. The
    // script is empty here, so the read itself just times out.
    context.WriteBytes(context.Owner, "\r", 1);
    StartDriverRun(session);
    char byte = 0;
    Read(byte);
    EXPECT_EQ(link.timeouts.back(), 70) << "a new run of the driver owes nothing from the last one";

    UseRecordMode();
    context.WriteBytes(context.Owner, "S", 1);
    Read(byte);
    EXPECT_EQ(link.timeouts.back(), 5000) << "record mode waits the read time-out for every byte";
}

TEST_F(HostCallbacks, LinkGoneOrStopAskedEndsTheRunWithReadAbort) {
    struct Case {
        std::deque<ReadOutcome> outcomes;
        bool lost;
        bool ended;
    };
    // Lost and Ended set their own flag, while Stopped ends the read without touching either,
    // since the link is still good.
    const Case cases[] = {
        {{ReadOutcome::Lost}, true, false},
        {{ReadOutcome::Ended}, false, true},
        {{ReadOutcome::Stopped}, false, false},
        // Faults in a row are a lost link: the last of them still reports the fault.
        {{ReadOutcome::Error, ReadOutcome::Error, ReadOutcome::Error}, true, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.outcomes.size());
        StartDriverRun(session);
        link.outcomes = item.outcomes;
        char byte = 0;
        int code = 0;
        // Reads until the script is used up, so code holds the answer to the last outcome only.
        while (!link.outcomes.empty()) {
            code = Read(byte);
        }
        // The third fault in a row sets linkLost but still returns the fault's own code.
        // READ_ABORT comes with the read after it.
        EXPECT_EQ(code, item.outcomes.back() == ReadOutcome::Error ? kReadLinkError : READ_ABORT);
        EXPECT_EQ(session.run.linkLost, item.lost);
        EXPECT_EQ(session.run.linkEnded, item.ended);
        if (item.lost || item.ended) {
            // The count of time-outs is the count of backend reads, so an unchanged size proves
            // the abort was answered without asking the link.
            const size_t readsBefore = link.timeouts.size();
            EXPECT_EQ(Read(byte), READ_ABORT);
            EXPECT_EQ(link.timeouts.size(), readsBefore) << "a gone link is not read again";
            EXPECT_NE(context.IsStopRequested(context.Owner), 0);
        }
    }
    StartDriverRun(session);
    // With its script empty the link would answer with a time-out, so the abort can only come from
    // the stop request.
    RequestStop();
    char byte = 0;
    EXPECT_EQ(Read(byte), READ_ABORT);
    EXPECT_NE(context.IsStopRequested(context.Owner), 0);
}

// One failed write is enough, unlike read faults, of which it takes three in a row. The loss shows
// at the next read, because the write callback's result is not what ends the run.
TEST_F(HostCallbacks, WriteThatFailsLosesTheLink) {
    const char bytes[] = "SSSS;";
    context.WriteBytes(context.Owner, bytes, 5);
    EXPECT_EQ(link.written, "SSSS;");
    EXPECT_FALSE(session.run.linkLost);
    link.writeFails = true;
    context.WriteBytes(context.Owner, bytes, 1);
    EXPECT_TRUE(session.run.linkLost);
    char byte = 0;
    EXPECT_EQ(Read(byte), READ_ABORT);
}

TEST_F(HostCallbacks, JobCallbacksMoveEachJobThroughTheQueueWithItsOwnCount) {
    UseCommandMode();
    const int64_t first = Queue("66", "201");
    const int64_t second = Queue("67", "202");

    // FetchJob returns 0 with a job and a negative number without one. The job's count comes from
    // its row, not from what the record held before.
    ASSERT_EQ(context.FetchJob(context.Owner, &job), 0);
    EXPECT_NE(job.Active, 0);
    EXPECT_STREQ(job.Command.Text, "66");
    EXPECT_STREQ(job.Directory.Text, "201");
    EXPECT_STREQ(job.Category.Text, "1");
    EXPECT_EQ(job.Attempts, 0);
    context.SetAwaiting(context.Owner, 1);
    Settle();
    EXPECT_EQ(JobRow(first), (std::vector<std::string>{"awaiting", "0", ""}));

    // The answer timed out: the driver counts the attempt and hands the job back.
    job.Attempts = 1;
    // The host stores the count it finds in job.Attempts, so the driver has to raise it before
    // handing the job back.
    context.RetryJob(context.Owner, &job);
    Settle();
    EXPECT_EQ(JobRow(first), (std::vector<std::string>{"waiting", "1", ""}));
    context.SetAwaiting(context.Owner, 0);
    // Jobs are handed out by age, not by when they were put back: the retried job comes before the
    // one queued second.
    ASSERT_EQ(context.FetchJob(context.Owner, &job), 0);
    EXPECT_STREQ(job.Directory.Text, "201") << "the retried job is still the oldest";
    EXPECT_EQ(job.Attempts, 1);

    job.Attempts = 2;
    // The result code is given before the finish and decides its state: with "0001" the job ends
    // as failed, without a code as done.
    context.SetJobResult(context.Owner, "0001", &job);
    context.FinishJob(context.Owner, &job);
    Settle();
    EXPECT_EQ(JobRow(first), (std::vector<std::string>{"failed", "2", "0001"}));

    // The record still holds the last job's count; the next job comes with its own.
    ASSERT_EQ(context.FetchJob(context.Owner, &job), 0);
    EXPECT_STREQ(job.Command.Text, "67");
    EXPECT_EQ(job.Attempts, 0);
    context.FinishJob(context.Owner, &job);
    Settle();
    EXPECT_EQ(JobRow(second), (std::vector<std::string>{"done", "0", ""}));

    EXPECT_LT(context.FetchJob(context.Owner, &job), 0) << "no job waiting";
    // A job queued while the queue is idle is handed out within the few
    // fetches between two looks at the queue.
    const int64_t third = Queue("66", "203");
    // After a fetch that found nothing, the host does not look at the queue on every call. The
    // counter goes up only for fetches without a job, so reaching the limit means the job was
    // never handed out.
    int fetches = 0;
    while (fetches < kIdleFetchesPerLook && context.FetchJob(context.Owner, &job) != 0) {
        ++fetches;
    }
    ASSERT_LT(fetches, kIdleFetchesPerLook);
    EXPECT_STREQ(job.Directory.Text, "203");
    context.FinishJob(context.Owner, &job);
    Settle();
    EXPECT_EQ(JobRow(third), (std::vector<std::string>{"done", "0", ""}));
}

TEST_F(HostCallbacks, UntilIdleStopsOnlyOnceNothingIsWaitingOrOutstanding) {
    UseCommandMode();
    // Stopping takes two things: no job outstanding, and a fetch that found none waiting.
    // Finishing the last job is therefore not enough on its own.
    command.untilIdle = true;
    Queue("66", "201");
    EXPECT_EQ(context.IsStopRequested(context.Owner), 0);
    ASSERT_EQ(context.FetchJob(context.Owner, &job), 0);
    EXPECT_EQ(context.IsStopRequested(context.Owner), 0) << "the job in hand is outstanding";
    context.FinishJob(context.Owner, &job);
    EXPECT_EQ(context.IsStopRequested(context.Owner), 0) << "what the driver says after a finish still comes";
    // The finish has to be stored first, because no job is fetched while changes still wait and
    // such a fetch would say nothing about the queue being empty.
    Settle();
    EXPECT_LT(context.FetchJob(context.Owner, &job), 0);
    EXPECT_NE(context.IsStopRequested(context.Owner), 0) << "a fetch found nothing left to do";
    EXPECT_TRUE(session.run.idle);
}

TEST_F(HostCallbacks, CallRecordIsInTheSpoolAtOnceAndStoredThroughAFailingDatabase) {
    // 31 December 2024, 23:00:38, as days since 30 December 1899.
    const DateTime start{45657.0 + (23 * 3600 + 38) / 86400.0, 0};
    // Times and durations are fractions of a day: 502 / 86400 is 502 seconds and must come back as
    // exactly that, without losing one to rounding.
    const DateTimeSpan duration{502 / 86400.0, 0};
    context.StoreCallRecord(context.Owner, 105, &start, &start, &duration, "387", 17, 0, 0, "0963\xe8");
    Settle();
    const hosttest::Rows rows =
        hosttest::Query(path, "SELECT start, duration_s, calling, called, pulses, received_at FROM calls");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "2024-12-31 23:00:38");
    EXPECT_EQ(rows[0][1], "502");
    EXPECT_EQ(rows[0][2], "387");
    // The driver's text is in a single-byte code page where 0xE8 is č; the database holds it as
    // UTF-8.
    EXPECT_EQ(rows[0][3], "0963č");
    EXPECT_EQ(rows[0][4], "17");
    // Only the length is checked, that of "YYYY-MM-DD HH:MM:SS", since the value is the time of
    // the test run.
    EXPECT_EQ(rows[0][5].size(), 19u);

    HoldDatabase(true);
    context.StoreCallRecord(context.Owner, 105, &start, &start, &duration, "388", 1, 0, 0, "1");
    // Both calls are on disk (the kernel has them) when their callbacks return.
    context.StoreCallRecord(context.Owner, 105, &start, &start, &duration, "389", 2, 0, 0, "2");
    // Read without settling first: with the database locked, the spool is where the calls must
    // already be when the callback returns. The fields are separated by tabs, the calling number
    // before the pulses.
    const std::string spooled = hosttest::ReadFile(spool);
    EXPECT_NE(spooled.find("\t388\t1\t"), std::string::npos) << spooled;
    EXPECT_NE(spooled.find("\t389\t2\t"), std::string::npos) << spooled;
    EXPECT_FALSE(session.run.fatal);
    EXPECT_EQ(context.IsStopRequested(context.Owner), 0) << "the driver goes on";
    char byte = 0;
    link.outcomes = {ReadOutcome::Byte};
    EXPECT_EQ(Read(byte), READ_OK) << "the link is still read";
    // The note comes some time after the lock is first met, so the test waits for it instead of
    // looking once.
    ASSERT_TRUE(hosttest::WaitFor([&] { return notes.All().find("database is locked") != std::string::npos; }))
        << notes.All();
    EXPECT_NE(notes.All().find(spool), std::string::npos) << notes.All();

    HoldDatabase(false);
    Settle();
    // The ids follow the order of the callbacks, so the calls from the spool were stored in the
    // order they came, none twice.
    EXPECT_EQ(hosttest::Query(path, "SELECT calling FROM calls ORDER BY id"),
              (hosttest::Rows{{"387"}, {"388"}, {"389"}}));
    // The queue retries many times while the lock is held, yet the whole failure gives one note at
    // its start and one at its end.
    EXPECT_EQ(hosttest::Occurrences(notes.All(), "database is locked"), 1u) << "said once: " << notes.All();
    EXPECT_NE(notes.All().find("works again"), std::string::npos) << notes.All();
}

TEST_F(HostCallbacks, FailingDatabaseHandsOutNoJobAndKeepsEveryChangeInOrder) {
    UseCommandMode();
    const int64_t first = Queue("66", "201");
    const int64_t second = Queue("67", "202");
    // The job has to be taken before the lock, as taking one needs the database. The three changes
    // after it then have nowhere to go but the queue.
    ASSERT_EQ(context.FetchJob(context.Owner, &job), 0);
    HoldDatabase(true);
    context.SetAwaiting(context.Owner, 1);
    context.SetJobResult(context.Owner, "0001", &job);
    context.FinishJob(context.Owner, &job);
    // Reading still works under the write lock and shows the state from before the changes.
    EXPECT_EQ(JobRow(first), (std::vector<std::string>{"sent", "0", ""}));
    for (int retry = 0; retry < 3; ++retry) {
        // The row still says "sent" and the finish is not stored, so a fetch now would decide on
        // old states. Having no job is the answer, and the driver keeps running and asks again.
        EXPECT_LT(context.FetchJob(context.Owner, &job), 0) << "no job is taken while the changes wait";
        EXPECT_EQ(context.IsStopRequested(context.Owner), 0);
    }
    EXPECT_FALSE(session.run.fatal);
    HoldDatabase(false);
    Settle();
    ASSERT_EQ(context.FetchJob(context.Owner, &job), 0);
    EXPECT_STREQ(job.Directory.Text, "202") << "the finished job is not handed out again";
    // The changes were applied in the order awaiting, result, finish; in another order the row
    // could end without its code or in an earlier state.
    EXPECT_EQ(JobRow(first), (std::vector<std::string>{"failed", "0", "0001"}));
    EXPECT_EQ(JobRow(second), (std::vector<std::string>{"sent", "0", ""}));
}

TEST_F(HostCallbacks, LogPrintsStampedUtf8AndKeepsTheMessageWithItsJob) {
    UseCommandMode();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Without its thread the writer prints at once, so the pipe holds the lines on return.
    LogWriter log;
    // Both destinations are the same pipe, so the lines arrive in one stream in the order they
    // were logged, whatever their priority.
    log.SetDestination(LogDestination{out[1], out[1], true});
    session.messageLog = &log;
    const int64_t id = Queue("66", "201");
    // The job in hand is what the messages are stored under, so it has to be fetched before
    // anything is logged.
    ASSERT_EQ(context.FetchJob(context.Owner, &job), 0);
    const DateTime stamp{45657.0 + (8 * 3600 + 5 * 60 + 9) / 86400.0, 0};
    context.Log(context.Owner, &stamp,
                "Promjena kategorije je izvr\x9a"
                "ena\x07 C:\\x\x81");
    context.Log(context.Owner, &stamp, pbxdrv::messages::kCommandsNotAccepted.c_str());
    // The writer is a local that goes away before the fixture does, so the session must not keep
    // pointing at it.
    session.messageLog = nullptr;
    char printed[256] = {};
    // One read gets both lines, as they are already in the pipe. Leaving out the last byte of the
    // zeroed buffer keeps the text terminated.
    ASSERT_GT(read(out[0], printed, sizeof printed - 1), 0);
    close(out[0]);
    close(out[1]);
    // Printed in the log form, each with its priority; stored as the text, nothing escaped.
    EXPECT_STREQ(printed,
                 "<6>2024-12-31 08:05:09 Promjena kategorije je izvršena\\x07 C:\\\\x\\x81\n"
                 "<4>2024-12-31 08:05:09 Telefonska centrala ne prihvaća komande\n");
    Settle();
    const hosttest::Rows rows = hosttest::Query(path, "SELECT stamp, text, job_id FROM messages ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"2024-12-31 08:05:09", "Promjena kategorije je izvršena\x07 C:\\x\u0081",
                                        std::to_string(id)}));
}

TEST_F(HostCallbacks, RecordModeKeepsItsWarningsInTheStoreAndItsReportsInTheLogOnly) {
    const DateTime stamp{45657.0, 0};
    namespace text = pbxdrv::messages;
    // Raw lines are judged by the message before them: the whole line after kPacketReceived is
    // left out, while "1231" after kPartialPacket is kept along with that warning. Of six messages
    // four are stored.
    for (const char* message : {text::kPacketReceived.c_str(), "12312300 a whole line ", text::kPacketTooShort.c_str(),
                                text::kPartialPacket.c_str(), "1231", text::kTraceWriteFailed.c_str()}) {
        context.Log(context.Owner, &stamp, message);
    }
    Settle();
    EXPECT_EQ(hosttest::Query(path, "SELECT text FROM messages ORDER BY id"),
              (hosttest::Rows{{"Primljeni su podaci premale dužine"},
                              {"Primljen je dio paketa podataka:"},
                              {"1231"},
                              {"Nije uspjelo zapisivanje u TRACE datoteku"}}));
    record.keepRecordMessages = true;
    context.Log(context.Owner, &stamp, text::kPacketReceived.c_str());
    Settle();
    // The four from before and the one logged with the flag set.
    EXPECT_EQ(hosttest::CountRows(path, "messages"), 5) << "kept too when asked";
}

TEST_F(HostCallbacks, FinishedJobKeepsHowItEndedAlsoThroughAFailingDatabase) {
    UseCommandMode();
    namespace text = pbxdrv::messages;
    const DateTime stamp{45657.0, 0};
    struct Case {
        const char* directory;
        std::vector<const char*> messages;  // the driver's messages for the job, in order
        const char* result;                 // SetJobResult's code, if any
        const char* outcome;
    };
    // The outcome is drawn from the driver's messages and the result code. The last telling
    // message wins, as for 203, and a job with neither ends as unknown. A message counts only when
    // it matches exactly: for 208 a plain s in place of š is enough to make it mean nothing.
    const std::vector<Case> cases = {
        {"201", {text::kAllowSent.c_str(), text::kCategoryChanged.c_str()}, nullptr, "executed"},
        // An attempt without an answer, then an answer: the answer counts.
        {"203", {text::kCategoryNotChanged.c_str(), text::kCategoryChanged.c_str()}, nullptr, "executed"},
        {"204", {text::kUnsafeJobFields.c_str()}, "0004", "unsafe"},
        {"205", {text::kAnswerTimedOut.c_str()}, "0001", "unknown"},  // the change may have been made
        {"206", {}, "0003", "unknown command"},
        {"207", {}, nullptr, "unknown"},
        // The answer text of another job's message, or a look-alike, tells nothing.
        {"208", {"Promjena kategorije je izvrsena"}, nullptr, "unknown"},
        {"209", {text::kCategoryRefused.c_str()}, nullptr, "refused"},
    };
    for (const Case& item : cases) {
        Queue("66", item.directory);
    }
    for (size_t index = 0; index < cases.size(); ++index) {
        const Case& item = cases[index];
        // The previous job's finish must be stored first, or the fetch would hand out nothing.
        Settle();
        ASSERT_EQ(context.FetchJob(context.Owner, &job), 0) << item.directory;
        // The last job ends while the database is locked: its outcome, which
        // no result code tells, waits in the spool.
        if (index + 1 == cases.size()) {
            // Locked only after the fetch, which would find no job otherwise.
            HoldDatabase(true);
        }
        for (const char* message : item.messages) {
            context.Log(context.Owner, &stamp, message);
        }
        if (item.result != nullptr) {
            context.SetJobResult(context.Owner, item.result, &job);
        }
        context.FinishJob(context.Owner, &job);
    }
    HoldDatabase(false);
    Settle();
    // The queue is empty, so none of the jobs was put back or handed out twice.
    EXPECT_LT(context.FetchJob(context.Owner, &job), 0);
    const hosttest::Rows rows = hosttest::Query(path, "SELECT directory, outcome FROM jobs ORDER BY id");
    ASSERT_EQ(rows.size(), cases.size());
    for (size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(rows[index], (std::vector<std::string>{cases[index].directory, cases[index].outcome}));
    }
}

// An answer can reach the host in two ways: as bytes the driver read and passed over, or as bytes
// still on the link when the job is retried or given up. In both cases the job ends as the
// exchange answered, so a change already made is not sent a second time. Only without an answer
// does the driver's own verdict stand.
TEST_F(HostCallbacks, AnswerTheDriverMissedFinishesTheJobAsTheExchangeAnswered) {
    UseCommandMode();
    session.linkOpen = true;
    struct Case {
        const char* directory;
        std::string passedThrough;  // answer bytes the driver read but did not take
        std::string readLate;       // answer bytes the host reads itself at the retry
        bool givenUp;               // the driver gives the job up instead of retrying it
        std::vector<std::string> row;
    };
    const std::vector<Case> cases = {
        {"201", "EXECUTED\n<", "", false, {"done", "executed"}},
        {"202", "", "\r\nEXECUTED\r\n<", false, {"done", "executed"}},
        {"203", "", "NOT ACCEPTED\r<", false, {"done", "refused"}},
        {"204", "", "", false, {"waiting", ""}},
        {"205", "", "\r\nEXECUTED\r\n", true, {"done", "executed"}},
        {"206", "", "", true, {"failed", "unknown"}},
        // Bytes before the command went out are no answer to it.
        {"207", "", "", false, {"waiting", ""}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.directory);
        const int64_t id = Queue("66", item.directory);
        Settle();
        ASSERT_EQ(context.FetchJob(context.Owner, &job), 0);
        if (std::string(item.directory) == "207") {
            // This byte is read before any command was written, so it must not be counted as an
            // answer, and the job goes back to waiting.
            link.outcomes = {ReadOutcome::Byte};
            link.bytes = {'E'};
            char byte = 0;
            Read(byte);  // a banner's byte, before the command
        }
        // The command goes out in two writes, as its pieces may; the line end in the second one
        // completes it.
        context.WriteBytes(context.Owner, "EXCAC:", 6);
        context.WriteBytes(context.Owner, "DIR=1,CAT=1;\r", 13);
        for (const char byte : item.passedThrough) {
            link.outcomes.push_back(ReadOutcome::Byte);
            link.bytes.push_back(static_cast<uint8_t>(byte));
            char read = 0;
            Read(read);
        }
        context.SetAwaiting(context.Owner, 1);
        // Scripted after the driver's last read, so these bytes can only be taken by the host,
        // inside RetryJob or FinishJob below.
        for (const char byte : item.readLate) {
            link.outcomes.push_back(ReadOutcome::Byte);
            link.bytes.push_back(static_cast<uint8_t>(byte));
        }
        job.Attempts = 1;
        if (item.givenUp) {
            // Alone, "0001" would end the job as failed, as it does for 206. For 205 the late
            // answer overrides it and the job is done.
            context.SetJobResult(context.Owner, "0001", &job);
            context.FinishJob(context.Owner, &job);
        } else {
            context.RetryJob(context.Owner, &job);
        }
        // Whatever was not read would otherwise be taken as the answer to the next case's command.
        link.outcomes.clear();
        link.bytes.clear();
        Settle();
        EXPECT_EQ(
            hosttest::Query(path, "SELECT state, COALESCE(outcome, '') FROM jobs WHERE id = " + std::to_string(id)),
            (hosttest::Rows{item.row}));
        // A job put back is taken again by the next case's fetch: out of the way.
        if (item.row[0] == "waiting") {
            std::string error;
            // Applied directly to the store, not through the queue. That is in order here because
            // Settle has just emptied it. Being older, the waiting job would be fetched ahead of
            // the next case's.
            ASSERT_TRUE(ApplyJobChange(command.jobs, {JobChangeKind::Finish, id, 1, "0003", "t", ""}, error)) << error;
        }
    }
}

TEST_F(HostCallbacks, CallIsPricedAndIdentifiedByItsTracedLineWhenStored) {
    session.settings.tariff.currency = "EUR";
    session.settings.tariff.decimals = 2;
    session.settings.tariff.pulsePrice = 12;
    // Prices are whole numbers in the currency's smallest unit, given by the decimals. For the
    // prefix "00" a call costs 50 once and 120 for each started minute: 61 seconds are two
    // minutes, so 50 + 240 = 290. Other numbers go by pulses, 3 * 12 = 36.
    session.settings.tariff.prefixes = {{"00", 50, 120}};
    const DateTime start{45657.0 + (23 * 3600) / 86400.0, 0};
    const DateTimeSpan minuteAndASecond{61 / 86400.0, 0};
    const DateTimeSpan backwards{-60 / 86400.0, 0};
    const std::string line = "12312300 0010  3" + std::string(46, ' ') + "\\\x81\x9e ";
    // Follows the driver's order for one call. The raw line logged after kPacketReceived is
    // remembered and attached to the call stored next, so a call logged in another order would not
    // find its line.
    auto deliver = [&](const std::string& recordLine, const DateTimeSpan& duration, const char* called, int pulses) {
        context.Log(context.Owner, &start, pbxdrv::messages::kPacketReceived.c_str());
        context.Log(context.Owner, &start, recordLine.c_str());
        context.Log(context.Owner, &start, "Primljeno je - razgovor sa broja 201, ...");
        context.StoreCallRecord(context.Owner, 105, &start, &start, &duration, "201", pulses, 0, 0, called);
    };
    deliver(line, minuteAndASecond, "0038591234\\", 3);   // by its prefix: 0.50 + 2 started minutes of 1.20
    deliver(line, minuteAndASecond, "6123456", 3);        // the same line again: its second occurrence
    deliver(line + "x", minuteAndASecond, "6123456", 3);  // by its pulses: 3 of 0.12
    deliver(line + "y", backwards, "6123456", 3);         // a negative duration: unpriced
    // Price, line and occurrence have to survive the spool as well, so the last call must give the
    // same 290 as the first although it has no pulses.
    HoldDatabase(true);
    deliver(line + "z", minuteAndASecond, "0049", 0);  // through the spool
    HoldDatabase(false);
    Settle();

    // The day of the trace file is the driver's: that of the line's stamp.
    const std::string day = "2024-12-31";
    // The last three bytes of the line are replaced by their UTF-8 form: 0x81 has no letter and
    // becomes U+0081, 0x9E becomes ž, and the space stays.
    const std::string traced = line.substr(0, line.size() - 3) + "\u0081ž ";
    const hosttest::Rows rows = hosttest::Query(
        path,
        "SELECT COALESCE(cost, 'none'), COALESCE(cost_decimals, ''), COALESCE(currency, ''), trace_date, "
        "trace_line, trace_occurrence FROM calls ORDER BY id");
    // The occurrence counts equal lines within a day: the repeated line gets 2, while one more
    // character makes it another line, starting again at 1. The unpriced call has null in all
    // three price columns, which the query turns into text.
    EXPECT_EQ(rows, (hosttest::Rows{{"290", "2", "EUR", day, traced, "1"},
                                    {"36", "2", "EUR", day, traced, "2"},
                                    {"36", "2", "EUR", day, traced + "x", "1"},
                                    {"none", "", "", day, traced + "y", "1"},
                                    {"290", "2", "EUR", day, traced + "z", "1"}}));
    EXPECT_EQ(hosttest::Query(path, "SELECT called FROM calls WHERE id = 1"), (hosttest::Rows{{"0038591234\\"}}))
        << "the number as recorded";
}

TEST(ReconnectPause, DoublesUpToTheCap) {
    struct Case {
        int pause, maximum, next;
    };
    // Around the cap, 15000 doubles to exactly 30000, and 16000 would give 32000 and is cut to
    // 30000. At the cap the pause stays where it is.
    const Case cases[] = {
        {500, 30000, 1000},    {1000, 30000, 2000}, {14000, 30000, 28000}, {15000, 30000, 30000}, {16000, 30000, 30000},
        {30000, 30000, 30000}, {10, 50, 20},        {20, 50, 40},          {40, 50, 50},          {50, 50, 50},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(NextReconnectPause(item.pause, item.maximum), item.next) << item.pause << " " << item.maximum;
    }
    int pause = 500;
    // Six steps lead from 500 to the cap; the rest show that the pause neither grows past it nor
    // overflows, however long the link stays away.
    for (int attempt = 0; attempt < 100; ++attempt) {
        pause = NextReconnectPause(pause, 30000);
    }
    EXPECT_EQ(pause, 30000);
}

}  // namespace
