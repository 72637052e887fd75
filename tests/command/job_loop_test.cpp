// The job loop against the fake host and its fake clock: what each job
// leads to, in which order the host hears of it, the answer time-out,
// retries and give-ups, and every point at which a stop is noticed.
#include "tests/command/command_test_support.h"

#include "command/job_loop.h"
#include "platform/host_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace pbxtest {
namespace {

using enum pbxdrv::CommandStepResult;

// These constants carry the "Log:" prefix that Trace puts before a logged text, so they compare
// with whole Trace entries. LogTexts and LogStampsOf work on the bare text, so pass them the
// strings from the header instead. Both "sent" messages are fixed to directory 201; a test that
// uses another directory has to spell out its own line.
const std::string kAllowSent201 = "Log:Poslano je: Dozvola vanjske linije za 201";
const std::string kBarSent201 = "Log:Poslano je: Zabrana vanjske linije za 201";
const std::string kTimedOut = "Log:" + kAnswerTimedOut;
const std::string kResent = "Log:" + kJobWillBeResent;
const std::string kAwaiting = "Log:" + kAwaitingAnswer;
const std::string kChanged = "Log:" + kCategoryChanged;
const std::string kNotActive = "Log:" + kLineNotActive;
const std::string kUnsafe = "Log:" + kUnsafeJobFields;

// The prefix is four characters long, and several tests strip it with substr(4) to get the bare
// text for LogStampsOf. Changing the prefix here means changing those calls too.
std::string GivenUpAfter(int attempts) { return "Log:" + JobGivenUpAfter(attempts); }

// The leading 0 is what FetchJob returns when it placed a job. The default count of -1 stands for
// a host that gives no count of its own, so the record keeps the one the driver left there; the
// test on Attempts between jobs depends on that. Pass 0 or more to play a host that keeps the
// count itself.
FetchStep Job(const char* command, const char* directory = "201", const char* category = "3", int attempts = -1) {
    return FetchStep{0, command, directory, category, attempts};
}
// A negative result means "nothing to do" and the loop goes on polling, while a positive one ends
// command mode.
FetchStep NoJob() { return FetchStep{-1, "", "", "", -1}; }

// The time of day of a stamp, for readable comparisons.
std::string TimeOf(const DateTime& stamp) {
    // A stamp that cannot be split gives "invalid" instead of a time, so the comparison fails with
    // a readable value. Only the time of day is kept: two stamps a day apart look the same here,
    // and a test that cares about the date has to compare Days as well.
    pbxdrv::DateTimeParts parts{};
    if (!pbxdrv::ReadDateTimeParts(stamp, parts)) return "invalid";
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.hour, parts.minute, parts.second);
    return text;
}

// Matches the whole bare text, without "Log:". There is one entry for each time the text was
// logged, in order, so comparing the result with a list also checks how often the message
// appeared. A text that was not logged gives an empty list.
std::vector<std::string> LogStampsOf(const FakeHost& host, const std::string& text) {
    std::vector<std::string> stamps;
    for (const Event& event : host.EventsOf("Log"))
        if (event.text == text) stamps.push_back(TimeOf(event.stamp));
    return stamps;
}

// Entries are dropped only when they match in full. Dropping "IsStopRequested:0" therefore keeps
// an "IsStopRequested:1" in the trace, and the order of what remains is unchanged.
std::vector<std::string> Without(const std::vector<std::string>& trace, const std::vector<std::string>& dropped) {
    std::vector<std::string> kept;
    for (const std::string& entry : trace)
        if (std::find(dropped.begin(), dropped.end(), entry) == dropped.end()) kept.push_back(entry);
    return kept;
}

// Counts whole entries, not parts of them. The cast is there because std::count returns a signed
// difference, while the tests compare with sizes.
size_t CountOf(const std::vector<std::string>& trace, const std::string& entry) {
    return static_cast<size_t>(std::count(trace.begin(), trace.end(), entry));
}

// Host strings keep their reference count in the first of three words in
// front of the characters.
int32_t ReferenceCount(const HostString& text) {
    // Three 32-bit words are 12 bytes, so the copy starts 12 bytes before the characters and
    // header[0] is the count. The text must really have such a header in front of it, so call this
    // only for a string that was assigned some characters. Copying the bytes avoids reading them
    // through a pointer of another type.
    int32_t header[3];
    std::memcpy(header, text.Text - sizeof header, sizeof header);
    return header[0];
}

// An exchange that executes every change it is sent.
void ExchangeExecutes(FakeHost& host, int jobs = 1) {
    // Each job uses up one full conversation: the quiet line, 'S' and '<' of ReadyExchange, then
    // the answer, then a time-out that ends the drain after the answer. Without that last time-out
    // the drain would take the quiet line that belongs to the next job's link check, and the
    // following scripts would be off by one.
    for (int job = 0; job < jobs; ++job) {
        host.Script(ReadyExchange());
        host.Script(Bytes("EXECUTED\r"));
        host.Script(Timeout());
    }
}

// --- the job record -----------------------------------------------------

TEST(CommandJobRecord, IsCreatedEmptyWithSentAtNowAndReleasedEmpty) {
    FakeHost host;
    host.clock.Set(2025, 6, 1, 8, 30, 15);
    CommandJob job;
    // Filling the record with a junk pattern first makes a field that CreateCommandJob forgets to
    // set stand out, where zeroed memory could hide it. It also means that creation must treat the
    // old text pointers as garbage and not try to release them.
    std::memset(&job, 0xA5, sizeof job);
    pbxdrv::CreateCommandJob(job);
    EXPECT_EQ(job.Active, 0);
    EXPECT_EQ(job.Attempts, 0);
    EXPECT_EQ(job.Reserved40, 0);
    for (const HostString* text :
         {&job.Command, &job.Directory, &job.ReservedText10, &job.Category, &job.ReservedText20, &job.ReservedText54})
        EXPECT_STREQ(pbxrt::HostStringText(*text), "");
    // The record's dates sit on 4-byte boundaries: read them as copies.
    for (DateTime date : {job.ReservedDate24, job.ReservedDate30}) {
        EXPECT_EQ(date.Days, 0.0);
        EXPECT_EQ(date.Status, DATETIME_VALID);
    }
    DateTime sentAt = job.SentAt;
    EXPECT_EQ(TimeOf(sentAt), "08:30:15");
    // The time of day alone would accept a wrong date, so the whole day count is compared too,
    // exactly and without a tolerance.
    EXPECT_EQ(sentAt.Days, pbxdrv::MakeDateTime(2025, 6, 1, 8, 30, 15).Days);

    // One string is shared by all six texts of the record, so its reference count shows whether
    // each was released: 1 for the holder plus 6 copies makes 7, and after ReleaseCommandJob only
    // the holder's 1 may remain. A count of 2 would mean one text was forgotten, a count of 0 that
    // one was released twice.
    HostString kept;
    HostStringInit(&kept);
    HostStringAssign(&kept, "held by the host");
    for (HostString* text :
         {&job.Command, &job.Directory, &job.ReservedText10, &job.Category, &job.ReservedText20, &job.ReservedText54})
        pbxrt::HostStringCopy(text, kept);
    EXPECT_EQ(ReferenceCount(kept), 7);
    pbxdrv::ReleaseCommandJob(job);
    EXPECT_EQ(ReferenceCount(kept), 1);
    EXPECT_STREQ(pbxrt::HostStringText(job.ReservedText54), "");
    HostStringRelease(&kept);
}

// Uses the same shared string as the test above, but lets RunCommandMode own the record. Whichever
// way the loop is left, the count has to return to 1, so a new exit from the loop deserves a row
// here.
TEST(CommandJobRecord, ItsTextsAreReleasedHoweverCommandModeEnds) {
    struct Case {
        const char* name;
        std::vector<FetchStep> fetches;
        int whenFetchScriptEnds;
        int stopAtCheck;  // 0: never
        bool exchangeAborts;
    };
    // The stop checks are counted from 1, so 0 never matches. Check 2 comes right after the first
    // fetch and check 4 after the step that finished the job. The abort row scripts no reads at
    // all, so the job already fails while it is being sent.
    const Case cases[] = {
        {"FetchJob fails", {Job("66")}, 1, 0, false},
        {"stop right after a fetch", {Job("66")}, 1, 2, false},
        {"stop after a step", {Job("66")}, -1, 4, false},
        {"abort while the job is sent", {Job("66")}, 1, 0, true},
    };
    for (const Case& c : cases) {
        FakeHost host;
        HostString kept;
        HostStringInit(&kept);
        HostStringAssign(&kept, "held by the host");
        host.fetchScript.assign(c.fetches.begin(), c.fetches.end());
        host.whenFetchScriptEnds = c.whenFetchScriptEnds;
        // The hook also runs for fetches past the end of the script, as the idle test below relies
        // on. A fetch that reports failure can therefore still leave texts in the record that have
        // to be released.
        host.onFetch = [&](CommandJob* job) {
            for (HostString* text : {&job->Command, &job->Directory, &job->ReservedText10, &job->Category,
                                     &job->ReservedText20, &job->ReservedText54})
                pbxrt::HostStringCopy(text, kept);
        };
        const int stopAt = c.stopAtCheck;
        host.stopRule = [stopAt](int check) { return check == stopAt ? 1 : 0; };
        if (!c.exchangeAborts) ExchangeExecutes(host);
        EXPECT_EQ(pbxdrv::RunCommandMode(host.context), 0) << c.name;
        // Makes sure the loop got as far as a fetch. Without one, the record would hold no copies
        // and a count of 1 would prove nothing.
        EXPECT_FALSE(host.EventsOf("FetchJob").empty()) << c.name;
        EXPECT_EQ(ReferenceCount(kept), 1) << c.name;
        HostStringRelease(&kept);
    }
}

// --- the loop's rhythm --------------------------------------------------

TEST(RunCommandMode, AStopAtTheStartRunsNoStep) {
    // The start pause of 1000 ms comes before the first stop check, so even a stop that is already
    // pending costs that one pause. No fetch and no exchange traffic may follow.
    FakeHost host;
    host.stopRule = [](int) { return 1; };
    EXPECT_EQ(pbxdrv::RunCommandMode(host.context), 0);
    EXPECT_EQ(Trace(host, true), std::vector<std::string>{"IsStopRequested:1"});
    EXPECT_EQ(host.clock.sleeps, std::vector<int>{1000});
}

// An idle step asks for a stop twice, once right after the fetch and once after the step. Check 1
// follows the start pause, the three full steps use checks 2 to 7, and check 8 falls right after
// the fourth fetch. The pauses agree: 10 ms before each of the four steps and 10 ms after each of
// the three completed ones make seven.
TEST(RunCommandMode, PollsFetchJobEveryTwentyMillisecondsWhileIdle) {
    FakeHost host;
    host.whenFetchScriptEnds = -1;
    // A host that reports no job but leaves Active set: the driver clears it,
    // so no step waits for an answer.
    host.onFetch = [](CommandJob* job) { job->Active = 1; };
    host.stopRule = [](int check) { return check == 8 ? 1 : 0; };
    EXPECT_EQ(pbxdrv::RunCommandMode(host.context), 0);
    const std::vector<std::string> idleStep{"SetAwaiting:0", "FetchJob:-1", "IsStopRequested:0", "IsStopRequested:0"};
    std::vector<std::string> expected{"IsStopRequested:0"};
    for (int step = 0; step < 3; ++step) expected.insert(expected.end(), idleStep.begin(), idleStep.end());
    expected.insert(expected.end(), {"SetAwaiting:0", "FetchJob:-1", "IsStopRequested:1"});
    EXPECT_EQ(Trace(host, true), expected);
    EXPECT_EQ(host.clock.sleeps, (std::vector<int>{1000, 10, 10, 10, 10, 10, 10, 10}));
}

// The positive result does not skip the stop check right after the fetch, but nothing follows that
// check: no log entry, no further step. RunCommandMode returns 0 here just as it does for a stop.
TEST(RunCommandMode, APositiveFetchEndsCommandMode) {
    FakeHost host;
    host.whenFetchScriptEnds = 3;
    EXPECT_EQ(pbxdrv::RunCommandMode(host.context), 0);
    EXPECT_EQ(Trace(host, true),
              (std::vector<std::string>{"IsStopRequested:0", "SetAwaiting:0", "FetchJob:3", "IsStopRequested:0"}));
}

// An answer of either kind settles the job. An accepted and a refused change give the same
// callbacks and differ only in the logged outcome; SetJobResult is not called for either, so a
// host that wants to tell them apart has to look at the log text.
TEST(RunCommandMode, AnAnsweredJobIsFinishedWithoutAResult) {
    struct Case {
        const char* command;
        std::string sentMessage;
        std::string answer;
        std::string outcomeMessage;
    };
    const Case cases[] = {
        {"66", kAllowSent201, "EXECUTED\r", kChanged},
        {"67", kBarSent201, "EXECUTED\r", kChanged},
        {"66", kAllowSent201, "NOT ACCEPTED\r", "Log:" + kCategoryRefused},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.fetchScript = {Job(c.command)};
        host.whenFetchScriptEnds = 1;
        host.Script(ReadyExchange());
        host.Script(Bytes(c.answer));
        // Ends the drain after the answer, which reads until the line is quiet.
        host.Script(Timeout());
        EXPECT_EQ(pbxdrv::RunCommandMode(host.context), 0);
        EXPECT_EQ(Trace(host),
                  (std::vector<std::string>{"IsStopRequested:0", "SetAwaiting:0", "FetchJob:0", "IsStopRequested:0",
                                            c.sentMessage, "GetLoginText1", "GetLoginText2", c.outcomeMessage,
                                            "FinishJob", "IsStopRequested:0", "IsStopRequested:0", "SetAwaiting:0",
                                            "FetchJob:1", "IsStopRequested:0"}))
            << c.command << " " << Escape(c.answer);
        EXPECT_TRUE(host.Written().find("EXCAC:DIR=201,CAT=3;\r") != std::string::npos);
        // FinishJob comes first; Active is cleared after it.
        EXPECT_EQ(host.EventsOf("FinishJob").at(0).active, 1);
        // The second fetch sees the record as the finished job left it, so Active must be 0 by
        // then. FinishJob above still saw 1.
        EXPECT_EQ(host.EventsOf("FetchJob").at(1).active, 0);
        // In order: the start pause, 10 ms before the step, 100 ms during the exchange, 10 ms
        // after the step and 10 ms before the next one, whose fetch returns 1 and ends the run.
        EXPECT_EQ(host.clock.sleeps, (std::vector<int>{1000, 10, 100, 10, 10}));
    }
}

// Goes in through the mode switch instead of calling RunCommandMode directly, so it also covers
// the choice made from CommandMode. The directory and category differ from the defaults of Job,
// which shows that they come from the job itself.
TEST(Run, CommandModeRunsAJobEndToEnd) {
    FakeHost host;
    host.context.CommandMode = 1;
    host.fetchScript = {Job("67", "305", "12")};
    host.whenFetchScriptEnds = 1;
    ExchangeExecutes(host);
    EXPECT_EQ(RunSelectedMode(host), 0);
    EXPECT_EQ(host.LogTexts(),
              (std::vector<std::string>{"Poslano je: Zabrana vanjske linije za 305", kCategoryChanged}));
    // The whole output is compared, not just searched. The first 'S' is the link probe, "SSSS;"
    // with a carriage return is the wake-up, and the command line follows. The login texts add
    // nothing to it in this run.
    EXPECT_EQ(host.Written(), "SSSSS;\rEXCAC:DIR=305,CAT=12;\r");
    EXPECT_EQ(host.EventsOf("FinishJob").size(), 1u);
}

// --- dispatch -----------------------------------------------------------

TEST(ProcessCommandStep, UnrecognisedCodesAreFinishedWithResult0003AndNeverSent) {
    // The code must match in full: a leading zero or blank, an extra digit or a lone "6" are all
    // unknown. The message shows only the first character of the code, so "68" is reported as 6
    // and "066" as 0.
    struct Case {
        std::string command;
        std::string expectedMessage;
    };
    const Case cases[] = {
        {"68", "Log:Nije poslano: Nepoznata komanda 6 za 201"},
        {"066", "Log:Nije poslano: Nepoznata komanda 0 za 201"},
        {" 66", "Log:Nije poslano: Nepoznata komanda   za 201"},
        {"666", "Log:Nije poslano: Nepoznata komanda 6 za 201"},
        {"6", "Log:Nije poslano: Nepoznata komanda 6 za 201"},
        {"X", "Log:Nije poslano: Nepoznata komanda X za 201"},
        // An empty text has no first character to show; the directory
        // still does.
        {"", "Log:Nije poslano: Nepoznata komanda  za 201"},
        {"\x9e"
         "6",
         "Log:Nije poslano: Nepoznata komanda \x9e za 201"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        // The category could not be sent either, yet the expected result is 0003 and not 0004. The
        // code is therefore judged before the fields, and a job with both faults is reported by
        // its code.
        host.fetchScript = {Job(c.command.c_str(), "201", "3;EXCAC")};
        pbxdrv::CommandJobRecord record;
        EXPECT_EQ(pbxdrv::ProcessCommandStep(host.context, record.job), GoOn) << c.command;
        EXPECT_EQ(Trace(host, true),
                  (std::vector<std::string>{"SetAwaiting:0", "FetchJob:0", "IsStopRequested:0", c.expectedMessage,
                                            "SetJobResult:0003", "FinishJob", "IsStopRequested:0"}))
            << c.command;
        // A rejected job is finished at once and may not stay outstanding, otherwise the next step
        // would wait for an answer to something that was never sent.
        EXPECT_EQ(record.job.Active, 0) << c.command;
    }
}

// The two fields are placed into a command line where comma, semicolon and carriage return have a
// meaning, so a field containing one could add parameters or a second command. Such a job is
// refused before the link is even probed, which is why the trace with exchange traffic shows no
// read or write.
TEST(ProcessCommandStep, UnsafeFieldsAreFinishedWithResult0004AndNothingReachesTheExchange) {
    struct Case {
        const char* name;
        std::string directory;
        std::string category;
    };
    // The last row holds nothing but digits, so only its length can be refused: 600 + 408 = 1008
    // characters, and with the 17 of "EXCAC:DIR=,CAT=;" and the carriage return the line would
    // come to 1025.
    const Case cases[] = {
        {"a second command in the category", "201", "3;EXCAC:DIR=202,CAT=1"},
        {"a parameter in the directory", "201,CAT=1", "3"},
        {"a blank", "20 1", "3"},
        {"a carriage return", "201\r", "3"},
        {"a byte above 0x7E", "201", "3\x9e"},
        {"too long together", std::string(600, '1'), std::string(408, '2')},
    };
    // Both codes go through every row, so neither of them can reach the exchange around the field
    // check.
    for (const char* command : {"66", "67"}) {
        for (const Case& c : cases) {
            FakeHost host;
            host.clock.Set(2025, 3, 10, 9, 15, 0);
            host.fetchScript = {FetchStep{0, command, c.directory, c.category, -1}};
            pbxdrv::CommandJobRecord record;
            EXPECT_EQ(pbxdrv::ProcessCommandStep(host.context, record.job), GoOn) << c.name;
            EXPECT_EQ(Trace(host, true),
                      (std::vector<std::string>{"SetAwaiting:0", "FetchJob:0", "IsStopRequested:0", kUnsafe,
                                                "SetJobResult:0004", "FinishJob", "IsStopRequested:0"}))
                << c.name;
            EXPECT_EQ(LogStampsOf(host, kUnsafeJobFields), std::vector<std::string>{"09:15:00"}) << c.name;
            EXPECT_EQ(record.job.Active, 0) << c.name;
        }
    }
}

// Empty is not the same as unsafe: the line goes out with nothing after DIR= and CAT=, and the job
// then follows the normal path for an answered one. The log message simply ends after "za ".
TEST(ProcessCommandStep, EmptyFieldsAreStillSent) {
    FakeHost host;
    host.fetchScript = {Job("66", "", "")};
    ExchangeExecutes(host);
    pbxdrv::CommandJobRecord record;
    EXPECT_EQ(pbxdrv::ProcessCommandStep(host.context, record.job), GoOn);
    EXPECT_TRUE(host.Written().find("EXCAC:DIR=,CAT=;\r") != std::string::npos);
    EXPECT_EQ(host.LogTexts(), (std::vector<std::string>{"Poslano je: Dozvola vanjske linije za ", kCategoryChanged}));
}

// A dead link does not finish the job. It stays active and is left to the answer time-out, which
// is measured from SentAt, so SentAt has to keep the moment of dispatch and not the moment the
// failure was found.
TEST(ProcessCommandStep, AJobWithoutAnAnswerStaysOutstandingWithTheDispatchTime) {
    FakeHost host;
    host.clock.Set(2025, 3, 10, 10, 0, 0);
    host.fetchScript = {Job("66")};
    // A silent line; each time-out takes the host 1.5 s, so the failure is
    // reported well after the dispatch.
    host.whenScriptEnds = READ_TIMEOUT;
    host.timeoutAdvanceMilliseconds = 1500;
    pbxdrv::CommandJobRecord record;
    EXPECT_EQ(pbxdrv::ProcessCommandStep(host.context, record.job), GoOn);
    EXPECT_EQ(Trace(host), (std::vector<std::string>{"SetAwaiting:0", "FetchJob:0", "IsStopRequested:0", kAllowSent201,
                                                     kNotActive, kAwaiting}));
    // The waiting message is logged after the inactive-line message but carries the earlier
    // dispatch time. A silent link check makes 11 reads, and 11 times 1.5 s is 16.5 s, hence
    // 10:00:16 for the failure and still 10:00:00 here.
    EXPECT_EQ(LogStampsOf(host, kAwaitingAnswer), std::vector<std::string>{"10:00:00"});
    EXPECT_EQ(LogStampsOf(host, kLineNotActive), std::vector<std::string>{"10:00:16"});
    EXPECT_EQ(record.job.Active, 1);
    EXPECT_EQ(TimeOf(record.job.SentAt), "10:00:00");
}

// The answer breaks off after "EXEC", which must not count as an answer. The step logs no outcome
// and calls neither SetJobResult nor FinishJob, so the job is still active when command mode ends.
TEST(ProcessCommandStep, AnAbortWhileSendingEndsCommandModeWithoutFinishingTheJob) {
    FakeHost host;
    host.fetchScript = {Job("66")};
    host.Script(ReadyExchange());
    host.Script(Bytes("EXEC"));
    host.Script(Failure(READ_ABORT));
    pbxdrv::CommandJobRecord record;
    EXPECT_EQ(pbxdrv::ProcessCommandStep(host.context, record.job), EndCommandMode);
    EXPECT_EQ(Trace(host), (std::vector<std::string>{"SetAwaiting:0", "FetchJob:0", "IsStopRequested:0", kAllowSent201,
                                                     "GetLoginText1", "GetLoginText2"}));
    EXPECT_EQ(record.job.Active, 1);
}

TEST(RunCommandMode, ALinkThatAbortsEndsCommandModeWhereverItIsMet) {
    // The link stays gone once it aborts. Only the drain after an answer
    // passes over it; the next job's link check then meets it.
    const std::vector<ReadStep> linkAlive{Timeout(), ReadStep{READ_OK, 'S'}};
    // Takes the steps by value, so linkAlive stays unchanged and can be extended again in the next
    // row.
    const auto then = [](std::vector<ReadStep> first, const std::string& text) {
        for (ReadStep step : Bytes(text)) first.push_back(step);
        return first;
    };
    struct Case {
        const char* name;
        int echoOn;
        const char* loginText1;
        const char* loginText2;
        std::vector<ReadStep> beforeAbort;
        size_t expectedAbortReads;
        size_t expectedFinished;
        std::vector<std::string> expectedLogs;
    };
    const std::string allowSent = "Poslano je: Dozvola vanjske linije za 201";
    // The two counts after the script are the aborted reads and the finished jobs. One aborted
    // read means the code stopped at the first one; two mean that one stage passed over it and the
    // next stage met it again. In the last row the drain ignores the first abort, job one is
    // finished, and job two is announced before its link check meets the second.
    const Case cases[] = {
        {"drain of the link check", 0, "", "", {}, 1, 0, {allowSent}},
        {"answer to a probe", 0, "", "", {Timeout(), Timeout()}, 1, 0, {allowSent}},
        {"echo of the wake-up", 1, "", "", then(linkAlive, "SS"), 2, 0, {allowSent}},
        {"prompt wait after the wake-up", 0, "", "", linkAlive, 2, 0, {allowSent}},
        {"prompt wait after a login text", 0, "dummy-1", "", ReadyExchange(), 1, 0, {allowSent}},
        // After the first text the echo's result is not looked at: the
        // prompt wait meets the abort next.
        {"echo of the CR after the first login text", 1, "dummy-1", "", then(linkAlive, "SSSS;\r<"), 2, 0, {allowSent}},
        {"echo of the CR after the second login text",
         1,
         "",
         "dummy-2",
         then(linkAlive, "SSSS;\r<"),
         1,
         0,
         {allowSent}},
        {"echo of the command", 1, "", "", then(linkAlive, "SSSS;\r<EXCAC"), 1, 0, {allowSent, kCategoryNotChanged}},
        {"answer", 0, "", "", then(ReadyExchange(), "STATUS\r"), 1, 0, {allowSent}},
        {"drain after the answer",
         0,
         "",
         "",
         then(ReadyExchange(), "EXECUTED\r\n"),
         2,
         1,
         {allowSent, kCategoryChanged, allowSent}},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.context.EchoOn = c.echoOn;
        host.loginText1 = c.loginText1;
        host.loginText2 = c.loginText2;
        // Two jobs are offered, so a loop that wrongly carried on would fetch the second one. Only
        // the row with the drain may get that far.
        host.fetchScript = {Job("66"), Job("66")};
        host.Script(c.beforeAbort);
        host.whenScriptEnds = READ_ABORT;
        EXPECT_EQ(pbxdrv::RunCommandMode(host.context), 0) << c.name;
        EXPECT_EQ(host.LogTexts(), c.expectedLogs) << c.name;
        size_t abortReads = 0;
        for (const Event& read : host.EventsOf("ReadByte")) abortReads += read.number == READ_ABORT ? 1 : 0;
        EXPECT_EQ(abortReads, c.expectedAbortReads) << c.name;
        EXPECT_EQ(host.EventsOf("FinishJob").size(), c.expectedFinished) << c.name;
        // The run ends inside the job after the last finished one, so there is always one fetch
        // more than there are finished jobs.
        EXPECT_EQ(host.EventsOf("FetchJob").size(), c.expectedFinished + 1) << c.name;
        // Nothing more goes to or comes from the exchange after the abort.
        std::vector<std::string> traffic;
        for (const std::string& entry : Trace(host, true))
            if (entry.rfind("R:", 0) == 0 || entry.rfind("W:", 0) == 0) traffic.push_back(entry);
        // Calling back() on an empty list is undefined, so an empty list stops the test here.
        ASSERT_FALSE(traffic.empty()) << c.name;
        // Trace prints a read that gave no byte as its code, and -99 is the code of READ_ABORT. As
        // the last entry of the traffic it proves that nothing was written or read after it.
        EXPECT_EQ(traffic.back(), "R:-99") << c.name;
    }
}

// --- stop checks --------------------------------------------------------

TEST(RunCommandMode, NoticesAStopAtEachCheckPoint) {
    // Each scenario stops at one check; the trace shows nothing after it.
    struct Case {
        const char* name;
        std::vector<FetchStep> fetches;
        int answerTimeoutSec;
        int maxRetries;
        bool exchangeExecutes;
        int stopAtCheck;
        std::vector<std::string> expectedTrace;
    };
    // What every scenario but the first has in common: check 1 passes and a job is fetched. The
    // rows then begin with check 2.
    const std::vector<std::string> start{"IsStopRequested:0", "SetAwaiting:0", "FetchJob:0"};
    const auto after = [&start](std::vector<std::string> rest) {
        std::vector<std::string> all = start;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    // Check 1 follows the start pause and check 2 the fetch. For a job finished in its first step,
    // check 3 follows FinishJob and check 4 the step. For a job left unanswered, check 3 already
    // closes the step that sent it, and check 4 comes after RetryJob or FinishJob in the next one.
    // A stop there also suppresses the message about the resend or the give-up.
    const Case cases[] = {
        {"after the start pause", {Job("66")}, 5, 2, true, 1, {"IsStopRequested:1"}},
        {"right after a job was placed", {Job("66")}, 5, 2, true, 2, after({"IsStopRequested:1"})},
        {"after an answered job",
         {Job("66")},
         5,
         2,
         true,
         3,
         after({"IsStopRequested:0", kAllowSent201, "GetLoginText1", "GetLoginText2", kChanged, "FinishJob",
                "IsStopRequested:1"})},
        {"after the step",
         {Job("66")},
         5,
         2,
         true,
         4,
         after({"IsStopRequested:0", kAllowSent201, "GetLoginText1", "GetLoginText2", kChanged, "FinishJob",
                "IsStopRequested:0", "IsStopRequested:1"})},
        {"after an unrecognised code",
         {Job("99")},
         5,
         2,
         true,
         3,
         after({"IsStopRequested:0", "Log:Nije poslano: Nepoznata komanda 9 za 201", "SetJobResult:0003", "FinishJob",
                "IsStopRequested:1"})},
        {"after unsafe fields",
         {Job("66", "2;1")},
         5,
         2,
         true,
         3,
         after({"IsStopRequested:0", kUnsafe, "SetJobResult:0004", "FinishJob", "IsStopRequested:1"})},
        {"after a retry",
         {Job("66")},
         0,
         2,
         false,
         4,
         after({"IsStopRequested:0", kAllowSent201, kNotActive, kAwaiting, "IsStopRequested:0", "SetAwaiting:1",
                kTimedOut, "RetryJob", "IsStopRequested:1"})},
        {"after a give-up",
         {Job("66")},
         0,
         0,
         false,
         4,
         after({"IsStopRequested:0", kAllowSent201, kNotActive, kAwaiting, "IsStopRequested:0", "SetAwaiting:1",
                kTimedOut, "SetJobResult:0001", "FinishJob", "IsStopRequested:1"})},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.fetchScript.assign(c.fetches.begin(), c.fetches.end());
        host.context.AnswerTimeoutSec = c.answerTimeoutSec;
        host.context.MaxRetries = c.maxRetries;
        // The rows without an executing exchange face a silent line. Together with a time-out of 0
        // seconds the job then times out in the very next step.
        if (c.exchangeExecutes)
            ExchangeExecutes(host);
        else
            host.whenScriptEnds = READ_TIMEOUT;
        const int stopAt = c.stopAtCheck;
        host.stopRule = [stopAt](int check) { return check == stopAt ? 1 : 0; };
        EXPECT_EQ(pbxdrv::RunCommandMode(host.context), 0) << c.name;
        EXPECT_EQ(Trace(host), c.expectedTrace) << c.name;
    }
}

TEST(RunCommandMode, AStopRightAfterAFetchLeavesTheJobUnsent) {
    FakeHost host;
    host.fetchScript = {Job("66")};
    // The exchange is ready to answer, so the silence checked below can only come from the stop
    // and not from a dead line.
    ExchangeExecutes(host);
    host.stopRule = [](int check) { return check == 2 ? 1 : 0; };
    pbxdrv::RunCommandMode(host.context);
    EXPECT_TRUE(host.LogTexts().empty());
    EXPECT_TRUE(host.EventsOf("WriteBytes").empty());
    EXPECT_TRUE(host.EventsOf("ReadByte").empty());
    // The host is not told that the job was finished, although it had already handed it over.
    EXPECT_TRUE(host.EventsOf("FinishJob").empty());
}

// --- answer time-out, retries and give-ups -------------------------------

// A host that hands a retried job back at once with its count, in front of
// an exchange that never answers.
void HandBackRetriedJobs(FakeHost& host, int sends) {
    // The counts run from 0 to sends - 1; three sends give 0, 1 and 2. Each handed-back job thus
    // carries the count the driver had reached at its last RetryJob. After them the fetch returns
    // 1, which ends the run.
    host.fetchScript = {Job("66", "201", "3", 0)};
    for (int count = 1; count < sends; ++count) host.fetchScript.push_back(Job("66", "201", "3", count));
    host.whenFetchScriptEnds = 1;
    host.whenScriptEnds = READ_TIMEOUT;
}

TEST(RunCommandMode, TheAnswerTimeOutRunsFromSentAtOnTheFakeClock) {
    FakeHost host;
    host.clock.Set(2025, 3, 10, 12, 0, 0);
    // Two retries allowed means three sends, each waiting about five seconds on the fake clock, so
    // no real time passes.
    host.context.AnswerTimeoutSec = 5;
    host.context.MaxRetries = 2;
    HandBackRetriedJobs(host, 3);
    EXPECT_EQ(pbxdrv::RunCommandMode(host.context), 0);

    const std::vector<std::string> sent{"SetAwaiting:0", "FetchJob:0", kAllowSent201, kNotActive, kAwaiting};
    std::vector<std::string> expected = sent;
    expected.insert(expected.end(), {kTimedOut, "RetryJob", kResent});
    expected.insert(expected.end(), sent.begin(), sent.end());
    expected.insert(expected.end(), {kTimedOut, "RetryJob", kResent});
    expected.insert(expected.end(), sent.begin(), sent.end());
    expected.insert(expected.end(),
                    {kTimedOut, "SetJobResult:0001", "FinishJob", GivenUpAfter(3), "SetAwaiting:0", "FetchJob:1"});
    // The dropped entries are the repeated ones from the waiting steps. Their number is checked
    // separately below, so this comparison is only about the order of events.
    EXPECT_EQ(Without(Trace(host), {"IsStopRequested:0", "SetAwaiting:1"}), expected);

    // The start pause ends at 12:00:01, when the job is sent; each time-out
    // fires at the first step at least five whole seconds after SentAt.
    EXPECT_EQ(LogStampsOf(host, "Poslano je: Dozvola vanjske linije za 201"),
              (std::vector<std::string>{"12:00:01", "12:00:06", "12:00:11"}));
    // A time-out and the next send share a stamp because the step that finds the time-out also
    // fetches again and sends the job. The give-up after the third one falls at 12:00:16.
    EXPECT_EQ(LogStampsOf(host, kAnswerTimedOut), (std::vector<std::string>{"12:00:06", "12:00:11", "12:00:16"}));
    EXPECT_EQ(LogStampsOf(host, kJobWillBeResent), (std::vector<std::string>{"12:00:06", "12:00:11"}));
    EXPECT_EQ(LogStampsOf(host, GivenUpAfter(3).substr(4)), std::vector<std::string>{"12:00:16"});
    // Waiting steps take 10 ms before, 10 ms inside and 10 ms after the
    // check, the first check at 1.040 s: the 167th, at 6.020 s, is the
    // first at least five seconds after 12:00:01 and times out.
    std::vector<std::string> trace = Trace(host);
    auto firstTimeOut = std::find(trace.begin(), trace.end(), kTimedOut);
    // The steps are 30 ms apart, so check 167 is at 1.040 + 166 * 0.030 = 6.020 s, while the one
    // before it, at 5.990 s, is still too early. A changed pause anywhere in the loop shifts this
    // number.
    EXPECT_EQ(std::count(trace.begin(), firstTimeOut, "SetAwaiting:1"), 167);
    // No reading while a job waits: only the three silent link checks.
    EXPECT_EQ(ReadCount(host), 3u * 11u);

    std::vector<Event> retries = host.EventsOf("RetryJob");
    ASSERT_EQ(retries.size(), 2u);
    // The attempt is counted before RetryJob is called, so the host sees 1 after the first send
    // and can store that value for the next one. Active is still 1 at that moment.
    EXPECT_EQ(retries[0].attempts, 1);
    EXPECT_EQ(retries[1].attempts, 2);
    EXPECT_EQ(retries[0].active, 1);
    Event result = host.EventsOf("SetJobResult").at(0);
    // The third send came back with a count of 2 and its time-out makes it 3, which is above
    // MaxRetries. The host sees the same number that the give-up message shows.
    EXPECT_EQ(result.attempts, 3);
    EXPECT_EQ(host.EventsOf("FinishJob").at(0).active, 1);
    EXPECT_EQ(host.EventsOf("FetchJob").back().active, 0);
    // One record serves the whole run.
    ASSERT_NE(host.lastJob, nullptr);
    for (const char* callback : {"FetchJob", "RetryJob", "SetJobResult", "FinishJob"})
        for (const Event& event : host.EventsOf(callback)) EXPECT_EQ(event.job, host.lastJob) << callback;
}

// SentAt is set after a fetch even when it returned no job. Each event holds SentAt as it was at
// the moment of the callback, so a fetch shows the value left by the one before it: the first
// shows the creation time, the second the end of the first fetch. Seconds are cut off, so 3.010 s
// reads as 12:00:03.
TEST(RunCommandMode, SentAtIsTakenAfterEveryFetchWhateverItGives) {
    FakeHost host;
    host.clock.Set(2025, 3, 10, 12, 0, 0);
    // Every fetch takes the host two seconds, so the time after it shows.
    host.onFetch = [&host](CommandJob*) { host.clock.Advance(2000); };
    host.fetchScript = {NoJob(), Job("99"), NoJob()};
    host.whenFetchScriptEnds = 1;
    EXPECT_EQ(pbxdrv::RunCommandMode(host.context), 0);
    std::vector<std::string> seenByFetch;
    for (const Event& event : host.EventsOf("FetchJob")) seenByFetch.push_back(TimeOf(event.sentAt));
    // Creation at 12:00:00; the fetches return at 3.010 s, 5.030 s and 7.070 s.
    EXPECT_EQ(seenByFetch, (std::vector<std::string>{"12:00:00", "12:00:03", "12:00:05", "12:00:07"}));
    // Within the step itself the new time is already in place: the result of the unknown code
    // carries the end of its own fetch.
    EXPECT_EQ(TimeOf(host.EventsOf("SetJobResult").at(0).sentAt), "12:00:05");
}

TEST(RunCommandMode, TheDriverNeverResetsAttemptsBetweenJobs) {
    // A host that places every job without a count of its own: the second
    // job starts from the first one's time-out and is given up at its first.
    FakeHost host;
    host.context.AnswerTimeoutSec = 0;
    // With one retry allowed, the first time-out takes the count from 0 to 1 and asks for a retry.
    // The host then places a different job and gives no count, so that job starts at 1, reaches 2
    // at its first time-out and is given up without a resend. A host that wants a fresh start has
    // to set Attempts itself.
    host.context.MaxRetries = 1;
    host.fetchScript = {Job("66"), Job("67", "305")};
    host.whenFetchScriptEnds = 1;
    host.whenScriptEnds = READ_TIMEOUT;
    pbxdrv::RunCommandMode(host.context);
    EXPECT_EQ(Without(Trace(host), {"IsStopRequested:0", "SetAwaiting:1"}),
              (std::vector<std::string>{
                  "SetAwaiting:0", "FetchJob:0", kAllowSent201, kNotActive, kAwaiting, kTimedOut, "RetryJob", kResent,
                  "SetAwaiting:0", "FetchJob:0", "Log:Poslano je: Zabrana vanjske linije za 305", kNotActive, kAwaiting,
                  kTimedOut, "SetJobResult:0001", "FinishJob", GivenUpAfter(2), "SetAwaiting:0", "FetchJob:1"}));
    EXPECT_EQ(host.EventsOf("RetryJob").at(0).attempts, 1);
    EXPECT_EQ(host.EventsOf("SetJobResult").at(0).attempts, 2);
}

TEST(RunCommandMode, MaxRetriesDecidesHowOftenAJobIsSent) {
    struct Case {
        int maxRetries;
        int expectedSends;
    };
    // The first send is not a retry, so a job goes out MaxRetries + 1 times. A negative setting
    // acts like 0: the job is still sent once.
    const Case cases[] = {{0, 1}, {-4, 1}, {1, 2}, {2, 3}};
    for (const Case& c : cases) {
        FakeHost host;
        host.context.AnswerTimeoutSec = 0;
        host.context.MaxRetries = c.maxRetries;
        HandBackRetriedJobs(host, c.expectedSends);
        pbxdrv::RunCommandMode(host.context);
        std::vector<std::string> trace = Trace(host);
        EXPECT_EQ(CountOf(trace, kAllowSent201), static_cast<size_t>(c.expectedSends)) << c.maxRetries;
        EXPECT_EQ(CountOf(trace, "RetryJob"), static_cast<size_t>(c.expectedSends - 1)) << c.maxRetries;
        EXPECT_EQ(CountOf(trace, kResent), static_cast<size_t>(c.expectedSends - 1)) << c.maxRetries;
        EXPECT_EQ(CountOf(trace, "SetJobResult:0001"), 1u) << c.maxRetries;
        EXPECT_EQ(CountOf(trace, GivenUpAfter(c.expectedSends)), 1u) << c.maxRetries;
        // The give-up is announced instead of the resend, then the same step
        // fetches again.
        std::vector<std::string> tail(trace.end() - 7, trace.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"SetJobResult:0001", "FinishJob", "IsStopRequested:0",
                                                  GivenUpAfter(c.expectedSends), "SetAwaiting:0", "FetchJob:1",
                                                  "IsStopRequested:0"}))
            << c.maxRetries;
    }
}

TEST(RunCommandMode, ATimeOutSettingOfZeroOrLessFiresAtTheNextStep) {
    struct Case {
        int answerTimeoutSec;
        bool timesOutAtNextStep;
    };
    // INT_MIN is included because a comparison that negated or multiplied the setting would
    // overflow there. The row with 1 second shows the opposite case, a step that finds the job
    // still waiting.
    const Case cases[] = {{0, true}, {-3, true}, {INT_MIN, true}, {1, false}};
    for (const Case& c : cases) {
        FakeHost host;
        host.context.AnswerTimeoutSec = c.answerTimeoutSec;
        host.fetchScript = {Job("66")};
        host.whenScriptEnds = READ_TIMEOUT;
        // Stop after the first step that watches the job.
        host.stopRule = [](int check) { return check == 5 ? 1 : 0; };
        pbxdrv::RunCommandMode(host.context);
        std::vector<std::string> trace = Trace(host);
        // The first seven entries, from the start check to the waiting message, are the same in
        // each row, so only what follows is compared.
        std::vector<std::string> tail(trace.begin() + 7, trace.end());
        // Check 5 falls at different places. After a time-out, checks 4 and 5 both belong to the
        // second step, after RetryJob and after the new fetch. While the job is only waiting, a
        // step has a single check, so check 5 closes the third step.
        if (c.timesOutAtNextStep)
            EXPECT_EQ(tail, (std::vector<std::string>{"IsStopRequested:0", "SetAwaiting:1", kTimedOut, "RetryJob",
                                                      "IsStopRequested:0", kResent, "SetAwaiting:0", "FetchJob:-1",
                                                      "IsStopRequested:1"}))
                << c.answerTimeoutSec;
        else
            EXPECT_EQ(tail, (std::vector<std::string>{"IsStopRequested:0", "SetAwaiting:1", "IsStopRequested:0",
                                                      "SetAwaiting:1", "IsStopRequested:1"}))
                << c.answerTimeoutSec;
    }
}

// The two settings cover both continuations: 2 leads to the resend message and 0 to the give-up
// after one attempt.
TEST(RunCommandMode, WhatFollowsATimeOutCarriesTheTimeOfTheTimeOut) {
    // The clock moves on while the host handles the time-out; the message
    // after it still shows when the time-out was found.
    for (const int maxRetries : {2, 0}) {
        FakeHost host;
        host.clock.Set(2025, 3, 10, 12, 0, 0);
        host.context.AnswerTimeoutSec = 0;
        host.context.MaxRetries = maxRetries;
        host.fetchScript = {Job("66")};
        host.whenFetchScriptEnds = 1;
        host.whenScriptEnds = READ_TIMEOUT;
        // Three seconds pass inside the logging of the time-out itself. If the next message took a
        // fresh time, its stamp would be three seconds later than the one before it.
        host.onLog = [&host](const std::string& text) {
            if (text == kAnswerTimedOut) host.clock.Advance(3000);
        };
        pbxdrv::RunCommandMode(host.context);
        const std::string following = maxRetries > 0 ? kJobWillBeResent : GivenUpAfter(1).substr(4);
        const std::vector<std::string> timedOut = LogStampsOf(host, kAnswerTimedOut);
        ASSERT_FALSE(timedOut.empty()) << maxRetries;
        EXPECT_EQ(LogStampsOf(host, following).at(0), timedOut.at(0)) << maxRetries;
    }
}

// RetryJob only asks the host to offer the job again; the driver does not send it by itself. When
// the next fetch brings nothing, the job is no longer outstanding, so the later steps report
// SetAwaiting:0 and no second time-out is logged.
TEST(RunCommandMode, AJobNotHandedBackAfterARetryIsNoLongerWatched) {
    FakeHost host;
    host.context.AnswerTimeoutSec = 0;
    host.fetchScript = {Job("66"), NoJob(), NoJob()};
    host.whenFetchScriptEnds = 1;
    host.whenScriptEnds = READ_TIMEOUT;
    pbxdrv::RunCommandMode(host.context);
    std::vector<std::string> trace = Without(Trace(host), {"IsStopRequested:0"});
    // Skips the five entries of the send itself, which remain after the stop checks have been
    // dropped.
    std::vector<std::string> tail(trace.begin() + 5, trace.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"SetAwaiting:1", kTimedOut, "RetryJob", kResent, "SetAwaiting:0", "FetchJob:-1",
                                        "SetAwaiting:0", "FetchJob:-1", "SetAwaiting:0", "FetchJob:1"}));
}

// The elapsed time turns negative when the clock goes back, and that must not count as a time-out.
// The job is sent at 12:00:01 and is due at 12:00:06 local time; after the jump the clock needs
// the lost minute plus the five seconds to get there.
TEST(RunCommandMode, AClockSetBackDelaysTheTimeOutUntilItPassesSentAtAgain) {
    FakeHost host;
    host.context.AnswerTimeoutSec = 5;
    host.context.MaxRetries = 0;
    host.fetchScript = {Job("66")};
    host.whenFetchScriptEnds = 1;
    host.whenScriptEnds = READ_TIMEOUT;
    // Once the job is outstanding, the local clock goes back one minute.
    host.stopRule = [&host](int check) {
        // Check 3 closes the step that sent the job, so SentAt is already set when the clock
        // jumps. The rule always returns 0 and serves only as a hook at a known point.
        if (check == 3) host.clock.Advance(-60000);
        return 0;
    };
    pbxdrv::RunCommandMode(host.context);
    EXPECT_EQ(LogStampsOf(host, kAnswerTimedOut), std::vector<std::string>{"12:00:06"});
    // The start pause, then about 65 s of steps before it.
    EXPECT_GE(host.clock.sleptMilliseconds, 66000);
    // The total counts the pauses and not the jump: 1 s at the start plus 65 s of waiting. The 100
    // ms of room allow for the waiting steps of 30 ms, which seldom land exactly on the second.
    EXPECT_LT(host.clock.sleptMilliseconds, 66100);
}

// Calls the function directly to pin down its rule: the attempt is added first, then the new count
// is compared, and the job is given up only when it is above MaxRetries. So 1 of 2 becomes 2 and
// is retried, while 2 of 2 becomes 3 and is given up. The return value is true for a give-up.
TEST(RetryOrGiveUp, CountsTheAttemptAndRetriesOrGivesUp) {
    struct Case {
        int attemptsBefore;
        int maxRetries;
        bool expectGivenUp;
        int expectedAttempts;
        std::vector<std::string> expectedTrace;
    };
    // A negative count from the host is taken as it is: -5 becomes -4, which is not above 0, so
    // the job is retried. At INT_MAX the count stays where it is, and the comparison alone
    // decides: above 2 it gives up, but against a limit of INT_MAX it is not greater and retries.
    const Case cases[] = {
        {0, 2, false, 1, {"RetryJob"}},
        {1, 2, false, 2, {"RetryJob"}},
        {2, 2, true, 3, {"SetJobResult:0001", "FinishJob"}},
        {0, 0, true, 1, {"SetJobResult:0001", "FinishJob"}},
        {-5, 0, false, -4, {"RetryJob"}},
        {7, -1, true, 8, {"SetJobResult:0001", "FinishJob"}},
        // A count the host handed back at its largest does not overflow.
        {INT_MAX, 2, true, INT_MAX, {"SetJobResult:0001", "FinishJob"}},
        {INT_MAX, INT_MAX, false, INT_MAX, {"RetryJob"}},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.clock.Set(2025, 3, 10, 14, 0, 0);
        host.context.MaxRetries = c.maxRetries;
        pbxdrv::CommandJobRecord record;
        record.job.Active = 1;
        record.job.Attempts = c.attemptsBefore;
        // Moves the clock away from the record's creation time, so the check of SentAt below shows
        // that the function set it anew, for a retry as well as for a give-up.
        host.clock.Advance(42000);
        EXPECT_EQ(pbxdrv::RetryOrGiveUp(host.context, record.job), c.expectGivenUp) << c.attemptsBefore;
        EXPECT_EQ(Trace(host), c.expectedTrace) << c.attemptsBefore;
        EXPECT_EQ(record.job.Attempts, c.expectedAttempts) << c.attemptsBefore;
        // A retry leaves the job active until the next fetch decides about it; a give-up ends it
        // here.
        EXPECT_EQ(record.job.Active, c.expectGivenUp ? 0 : 1) << c.attemptsBefore;
        EXPECT_EQ(TimeOf(record.job.SentAt), "14:00:42") << c.attemptsBefore;
    }
}

}  // namespace
}  // namespace pbxtest
