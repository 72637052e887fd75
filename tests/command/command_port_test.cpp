// The command port: echoed sending, the link check, the prompt wait and the
// whole opening with its login texts, against a scripted exchange.
#include "tests/command/command_test_support.h"

#include "command/command_port.h"

#include <gtest/gtest.h>

#include <cstring>

namespace pbxtest {
namespace {

using pbxdrv::kReadingPhaseByteLimit;
using enum pbxdrv::PortResult;

// One entry per write call, not per byte, so the grouping of bytes into writes can be compared as
// well.
std::vector<std::string> Writes(const FakeHost& host) {
    std::vector<std::string> writes;
    for (const Event& event : host.EventsOf("WriteBytes")) writes.push_back(Escape(event.text));
    return writes;
}

// The writes with every login text replaced by a label, so that a failing
// comparison never prints a login text.
struct Secret {
    // Must not be empty and must not occur in its own label, or the replacement loop in
    // RedactedWrites would not end.
    std::string text;
    std::string label;
};

std::vector<std::string> RedactedWrites(const FakeHost& host, const std::vector<Secret>& secrets) {
    std::vector<std::string> writes;
    for (const Event& event : host.EventsOf("WriteBytes")) {
        std::string text = event.text;
        for (const Secret& secret : secrets) {
            // The search resumes at the start of the label just put in, so that label is scanned
            // again.
            for (size_t at = text.find(secret.text); at != std::string::npos; at = text.find(secret.text, at))
                text.replace(at, secret.text.size(), secret.label);
        }
        // Escaping comes after the replacement, so the login texts are matched against the raw
        // bytes that were written.
        writes.push_back(Escape(text));
    }
    return writes;
}

// Gives back only a yes or no, so a failed check on it does not print the log line that holds the
// text.
bool AnyLogContains(const FakeHost& host, const std::string& secret) {
    for (const std::string& text : host.LogTexts())
        if (text.find(secret) != std::string::npos) return true;
    return false;
}

// --- SendEchoed ---------------------------------------------------------

TEST(SendEchoed, WritesOneBytePerCallAndReadsAnEchoAfterEachWhenEchoing) {
    // In the expected trace W: is a written byte and R: a read, shown as the byte or as the
    // negative link result: -3 for a time-out, -99 for an abort.
    struct Case {
        const char* name;
        int echoOn;
        std::vector<ReadStep> echoes;
        int count;
        pbxdrv::PortResult expectedResult;
        std::vector<std::string> expectedTrace;
    };
    // Only an abort stops the send. In the last row the first echo is missing and the second read
    // aborts, so A and B are written and C is not. A count of zero or less writes nothing and
    // still gives Ready.
    const Case cases[] = {
        {"count zero", 1, {}, 0, Ready, {}},
        {"negative count", 1, {}, -2, Ready, {}},
        {"no echo", 0, {}, 3, Ready, {"W:A", "W:B", "W:C"}},
        {"echoes are taken, not compared", 1, Bytes("xyz"), 3, Ready, {"W:A", "R:x", "W:B", "R:y", "W:C", "R:z"}},
        {"a missing echo or a link error is accepted",
         1,
         {Timeout(), Failure(-5), Timeout()},
         3,
         Ready,
         {"W:A", "R:-3", "W:B", "R:-5", "W:C", "R:-3"}},
        {"abort on an echo ends the send",
         1,
         {Timeout(), Failure(READ_ABORT)},
         3,
         LinkFailed,
         {"W:A", "R:-3", "W:B", "R:-99"}},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.context.EchoOn = c.echoOn;
        host.Script(c.echoes);
        // The text is longer than some counts, so the count alone has to decide how much is sent.
        EXPECT_EQ(pbxdrv::SendEchoed(host.context, "ABC", c.count), c.expectedResult) << c.name;
        EXPECT_EQ(Trace(host, true), c.expectedTrace) << c.name;
        for (const Event& write : host.EventsOf("WriteBytes")) EXPECT_EQ(write.number, 1) << c.name;
    }
}

// --- CheckLine ----------------------------------------------------------

TEST(CheckLine, DrainsThenProbesUntilAnSComesBack) {
    struct Case {
        const char* name;
        int echoOn;
        std::vector<ReadStep> script;
        pbxdrv::PortResult expectedResult;
        size_t expectedProbes;
        size_t expectedReads;
        bool expectLineNotActive;
    };
    // One time-out ends the drain and ten more answer the ten probes.
    std::vector<ReadStep> silent(11, Timeout());
    // The first time-out belongs to the drain. Probes one to three then get a time-out, a wrong
    // byte and a link error, none of which ends the check; the fourth gets its S. That makes 4
    // probes and 5 reads.
    std::vector<ReadStep> sOnFourthTry{Timeout(), Timeout(), ReadStep{READ_OK, 'x'}, Failure(-5),
                                       ReadStep{READ_OK, 'S'}};
    // Ten characters and the time-out that ends the drain: 11 reads before the first probe.
    std::vector<ReadStep> pendingThenSilent = Bytes("old output");
    pendingThenSilent.push_back(Timeout());
    std::vector<ReadStep> pendingThenS = pendingThenSilent;
    pendingThenS.push_back(ReadStep{READ_OK, 'S'});
    // After the drain's time-out come exactly ten wrong answers, one per probe. Among them are the
    // lower-case s and 0xD3, which is an S with the top bit set, so neither case folding nor
    // masking to seven bits may creep into the comparison.
    std::vector<ReadStep> wrongAnswers{Timeout()};
    for (ReadStep step : Bytes("sXs<\r\n\x80\xd3\x73T")) wrongAnswers.push_back(step);
    // The same link error counts differently by phase: during the drain it gives LinkFailed at
    // once, as an answer to a probe it is just a miss. Pending output proves the line alive only
    // with an echoing exchange; without echo a probe must still be answered.
    const Case cases[] = {
        {"silent exchange", 0, silent, NotReady, 10, 11, true},
        {"silent exchange that echoes", 1, silent, NotReady, 10, 11, true},
        {"S on the fourth try", 0, sOnFourthTry, Ready, 4, 5, false},
        {"pending output with an echoing exchange: no probe", 1, pendingThenSilent, Ready, 0, 11, false},
        {"pending output without echo: still probed", 0, pendingThenS, Ready, 1, 12, false},
        {"ten answers that are not an upper-case S", 0, wrongAnswers, NotReady, 10, 11, true},
        {"drain ended by another link error", 0, {ReadStep{READ_OK, 'a'}, Failure(-5)}, LinkFailed, 0, 2, false},
        {"drain ended by an abort", 1, {Failure(READ_ABORT)}, LinkFailed, 0, 1, false},
        {"abort as the answer to a probe", 0, {Timeout(), Timeout(), Failure(READ_ABORT)}, LinkFailed, 2, 3, false},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.context.EchoOn = c.echoOn;
        host.Script(c.script);
        // A read beyond the script gets a time-out, so surplus reads show up in the read count.
        host.whenScriptEnds = READ_TIMEOUT;
        EXPECT_EQ(pbxdrv::CheckLine(host.context), c.expectedResult) << c.name;
        EXPECT_EQ(Writes(host), std::vector<std::string>(c.expectedProbes, "S")) << c.name;
        std::vector<std::string> expectedLogs;
        if (c.expectLineNotActive) expectedLogs.push_back(kLineNotActive);
        EXPECT_EQ(host.LogTexts(), expectedLogs) << c.name;
        // The read count pins down how far each phase went, which the result alone would not show.
        EXPECT_EQ(ReadCount(host), c.expectedReads) << c.name;
    }
}

TEST(CheckLine, EachProbeIsOneWriteFollowedByOneRead) {
    FakeHost host;
    host.whenScriptEnds = READ_TIMEOUT;
    EXPECT_EQ(pbxdrv::CheckLine(host.context), NotReady);
    // The first read is the drain, which meets silence at once. The message may come only after
    // the tenth probe has gone unanswered.
    std::vector<std::string> expected{"R:-3"};
    for (int probe = 0; probe < 10; ++probe) {
        expected.push_back("W:S");
        expected.push_back("R:-3");
    }
    expected.push_back("Log:" + kLineNotActive);
    EXPECT_EQ(Trace(host, true), expected);
}

TEST(CheckLine, AnEndlessDrainStopsAtTheLimitAsIfTheExchangeFellSilent) {
    for (int echoOn : {1, 0}) {
        FakeHost host;
        host.context.EchoOn = echoOn;
        // The 100 bytes past the limit feed the ten probe reads of the run without echo, so those
        // probes meet an x and not the end of the script.
        host.Script(RepeatedByte('x', kReadingPhaseByteLimit + 100));
        pbxdrv::PortResult result = pbxdrv::CheckLine(host.context);
        if (echoOn) {
            // Something arrived from an echoing exchange: alive, no probe.
            EXPECT_EQ(result, Ready);
            EXPECT_EQ(ReadCount(host), static_cast<size_t>(kReadingPhaseByteLimit));
            EXPECT_TRUE(Writes(host).empty());
        } else {
            // The probes go on and read the endless 'x', which is no answer.
            EXPECT_EQ(result, NotReady);
            EXPECT_EQ(ReadCount(host), static_cast<size_t>(kReadingPhaseByteLimit + 10));
            EXPECT_EQ(Writes(host), std::vector<std::string>(10, "S"));
        }
    }
}

// --- WaitForPrompt ------------------------------------------------------

TEST(WaitForPrompt, ThreeFailuresWithoutAPrintableByteBetweenThemEndTheWait) {
    // A miss is a read that brings no byte, whether by time-out or by another link error.
    const ReadStep miss = Timeout();
    const auto byte = [](uint8_t value) { return ReadStep{READ_OK, value}; };
    struct Case {
        const char* name;
        std::vector<ReadStep> script;
        pbxdrv::PortResult expectedResult;
        size_t expectedReads;
    };
    // The third miss ends the wait, and only a byte counted as printable starts the count again.
    // With miss, LF, miss, miss the wait ends on read 4, before the prompt; with an A in place of
    // the LF and one miss ahead of it, the prompt on read 6 is still reached.
    const Case cases[] = {
        {"prompt at once", {byte('<')}, Ready, 1},
        {"three misses", {miss, miss, miss, byte('<')}, NotReady, 3},
        {"other link errors are misses too", {Failure(-5), miss, Failure(-7), byte('<')}, NotReady, 3},
        {"LF does not reset the count", {miss, byte('\n'), miss, miss, byte('<')}, NotReady, 4},
        {"a printable byte resets the count", {miss, miss, byte('A'), miss, miss, byte('<')}, Ready, 6},
        {"0x7F counts as printable", {miss, miss, byte(0x7F), miss, miss, byte('<')}, Ready, 6},
        {"0x80 does not", {miss, miss, byte(0x80), miss, byte('<')}, NotReady, 4},
        {"text ahead of the prompt", Bytes("SSSS;\r\nWELCOME <"), Ready, 16},
        {"abort", {miss, miss, Failure(READ_ABORT)}, LinkFailed, 3},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.Script(c.script);
        EXPECT_EQ(pbxdrv::WaitForPrompt(host.context), c.expectedResult) << c.name;
        EXPECT_EQ(ReadCount(host), c.expectedReads) << c.name;
        std::vector<std::string> expectedLogs;
        // An abort ends the wait without a message; only running out of misses or bytes is logged.
        if (c.expectedResult == NotReady) expectedLogs.push_back(kCommandsNotAccepted);
        EXPECT_EQ(host.LogTexts(), expectedLogs) << c.name;
    }
}

TEST(WaitForPrompt, AcceptsAtMostTheByteLimitOfAnyValue) {
    struct Case {
        const char* name;
        char filler;
        size_t fillerCount;
        pbxdrv::PortResult expectedResult;
        size_t expectedReads;
    };
    const size_t limit = kReadingPhaseByteLimit;
    // The prompt itself counts towards the limit: after limit - 1 fillers it is the last byte
    // accepted, after limit fillers it is not read. Bytes that are not printable count as well,
    // otherwise a stream of line feeds could hold the wait for good.
    const Case cases[] = {
        {"prompt as the last byte within the limit", 'x', limit - 1, Ready, limit},
        {"prompt just past the limit", 'x', limit, NotReady, limit},
        {"endless bytes that are not printable", '\x80', limit + 50, NotReady, limit},
        {"endless line feeds", '\n', limit + 50, NotReady, limit},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.Script(RepeatedByte(c.filler, c.fillerCount));
        host.Script(ReadStep{READ_OK, '<'});
        EXPECT_EQ(pbxdrv::WaitForPrompt(host.context), c.expectedResult) << c.name;
        EXPECT_EQ(ReadCount(host), c.expectedReads) << c.name;
        std::vector<std::string> expectedLogs;
        if (c.expectedResult == NotReady) expectedLogs.push_back(kCommandsNotAccepted);
        EXPECT_EQ(host.LogTexts(), expectedLogs) << c.name;
    }
}

// --- OpenCommandPort ----------------------------------------------------

const std::vector<std::string> kWakeUpWrites{"S", "S", "S", "S", ";", "\\x0d"};

// Flattens the groups in order, so an expected write list can be put together from probe, wake-up
// and login parts.
std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(OpenCommandPort, SendsTheLoginTextsThatArePresent) {
    const Secret first{"dummy-user", "<first>"};
    // The labels stand in for the texts in the expected writes below.
    const Secret second{"dummy-pass", "<second>"};
    struct Case {
        const char* name;
        std::string loginText1;
        std::string loginText2;
        std::vector<std::string> expectedLoginWrites;
        int prompts;  // prompt waits after the wake-up
    };
    // A login text and its semicolon form one write and the carriage return another. An empty text
    // is skipped entirely, with neither a write nor a prompt wait.
    const Case cases[] = {
        {"both empty", "", "", {}, 0},
        {"both present", first.text, second.text, {"<first>;", "\\x0d", "<second>;", "\\x0d"}, 2},
        {"only the first", first.text, "", {"<first>;", "\\x0d"}, 1},
        {"only the second", "", second.text, {"<second>;", "\\x0d"}, 1},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.loginText1 = c.loginText1;
        host.loginText2 = c.loginText2;
        host.Script(ReadyExchange());
        // One prompt for each text that is sent. If the driver waited once too often or too
        // seldom, the result or the emptiness check on the script would show it.
        for (int prompt = 0; prompt < c.prompts; ++prompt) host.Script(ReadStep{READ_OK, '<'});
        EXPECT_EQ(pbxdrv::OpenCommandPort(host.context), Ready) << c.name;
        EXPECT_EQ(RedactedWrites(host, {first, second}), Concat({{"S"}, kWakeUpWrites, c.expectedLoginWrites}))
            << c.name;
        // The host is asked for both texts even when one is empty, since emptiness is only known
        // after asking.
        EXPECT_EQ(host.EventsOf("GetLoginText1").size(), 1u) << c.name;
        EXPECT_EQ(host.EventsOf("GetLoginText2").size(), 1u) << c.name;
        EXPECT_TRUE(host.readScript.empty()) << c.name;
        // One pause of 100 for the single attempt; the waits for prompts do not sleep.
        EXPECT_EQ(host.clock.sleeps, std::vector<int>{100}) << c.name;
        EXPECT_TRUE(host.LogTexts().empty()) << c.name;
    }
}

TEST(OpenCommandPort, LoginTextsAreAskedForInOrderBetweenThePrompts) {
    FakeHost host;
    host.loginText1 = "dummy-1";
    host.loginText2 = "dummy-2";
    host.Script(ReadyExchange());
    host.Script(Bytes("<<"));
    ASSERT_EQ(pbxdrv::OpenCommandPort(host.context), Ready);
    // Link check, wake-up and prompt; then each text, its CR and a prompt.
    EXPECT_EQ(host.Sequence(true),
              "ReadByte|WriteBytes|ReadByte|WriteBytes|WriteBytes|WriteBytes|WriteBytes|WriteBytes|WriteBytes|"
              "ReadByte|GetLoginText1|WriteBytes|WriteBytes|ReadByte|GetLoginText2|WriteBytes|WriteBytes|ReadByte");
}

TEST(OpenCommandPort, LoginTextWithItsSemicolonGoesInOneWriteWithoutAnEchoRead) {
    FakeHost host;
    host.context.EchoOn = 1;
    host.loginText1 = "dummy-secret";
    // Link alive (probe answered), wake-up echoed byte by byte, prompt; the
    // login text's copy comes back ahead of the next prompt.
    host.Script({Timeout(), ReadStep{READ_OK, 'S'}});
    // Six echoes for the wake-up bytes, then the prompt.
    host.Script(Bytes("SSSS;\r<"));
    host.Script(Bytes("\r"));              // echo of the CR after the text
    // The copy of the text is not read as an echo. The prompt wait passes over it as ordinary text
    // until it meets the prompt.
    host.Script(Bytes("dummy-secret;<"));  // the exchange's copy, then the prompt
    ASSERT_EQ(pbxdrv::OpenCommandPort(host.context), Ready);
    std::vector<Event> writes = host.EventsOf("WriteBytes");
    // One probe, six wake-up bytes, the text with its semicolon and the carriage return make 9, so
    // index 7 is the login text.
    ASSERT_EQ(writes.size(), 9u);
    EXPECT_EQ(writes[7].number, static_cast<int>(std::strlen("dummy-secret;")));
    // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print the written text on
    // failure.
    EXPECT_TRUE(writes[7].text == "dummy-secret;");
    EXPECT_TRUE(host.readScript.empty());
    EXPECT_FALSE(AnyLogContains(host, "dummy-secret"));
}

TEST(OpenCommandPort, NoPromptAfterTheFirstLoginTextEndsTheOpening) {
    FakeHost host;
    host.loginText1 = "dummy-1";
    host.loginText2 = "dummy-2";
    host.Script(ReadyExchange());
    // Three misses in a row use up the prompt wait that follows the first text.
    host.Script({Timeout(), Timeout(), Timeout()});
    EXPECT_EQ(pbxdrv::OpenCommandPort(host.context), NotReady);
    // A single message shows that a failed login is not retried, unlike a failed wake-up, which
    // gets three attempts.
    EXPECT_EQ(host.LogTexts(), std::vector<std::string>{kCommandsNotAccepted});
    EXPECT_TRUE(host.EventsOf("GetLoginText2").empty());
    EXPECT_FALSE(AnyLogContains(host, "dummy-1"));
}

TEST(OpenCommandPort, NoPromptAfterTheSecondLoginTextGivesOne) {
    FakeHost host;
    // Only the second text is set, so the failing prompt wait is the one after it.
    host.loginText2 = "dummy-2";
    host.Script(ReadyExchange());
    host.Script({Timeout(), Timeout(), Timeout()});
    EXPECT_EQ(pbxdrv::OpenCommandPort(host.context), NotReady);
    EXPECT_EQ(host.LogTexts(), std::vector<std::string>{kCommandsNotAccepted});
}

TEST(OpenCommandPort, EndsOnTheFirstLinkCheckThatFails) {
    struct Case {
        const char* name;
        std::vector<ReadStep> script;
        pbxdrv::PortResult expectedResult;
        std::vector<std::string> expectedLogs;
    };
    // A failed link check is final: none of these rows goes on to a second attempt, so the silent
    // line is logged once and not three times.
    const Case cases[] = {
        {"silent line", std::vector<ReadStep>(11, Timeout()), NotReady, {kLineNotActive}},
        {"link error while draining", {Failure(-5)}, LinkFailed, {}},
        {"abort while draining", {Failure(READ_ABORT)}, LinkFailed, {}},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.Script(c.script);
        EXPECT_EQ(pbxdrv::OpenCommandPort(host.context), c.expectedResult) << c.name;
        EXPECT_EQ(host.LogTexts(), c.expectedLogs) << c.name;
        // No wake-up sequence, no pause, no login text.
        for (const std::string& write : Writes(host)) EXPECT_EQ(write, "S") << c.name;
        EXPECT_TRUE(host.clock.sleeps.empty()) << c.name;
        EXPECT_TRUE(host.EventsOf("GetLoginText1").empty()) << c.name;
    }
}

TEST(OpenCommandPort, MakesThreeWakeUpAttemptsWhenTheExchangeStaysSilent) {
    FakeHost host;
    // Each attempt begins with a link check of its own, so the script repeats the drain's time-out
    // and the answered probe before the three misses.
    for (int attempt = 0; attempt < 3; ++attempt) {
        host.Script({Timeout(), ReadStep{READ_OK, 'S'}});
        host.Script({Timeout(), Timeout(), Timeout()});
    }
    EXPECT_EQ(pbxdrv::OpenCommandPort(host.context), NotReady);
    EXPECT_EQ(host.LogTexts(), std::vector<std::string>(3, kCommandsNotAccepted));
    // One pause for each attempt whose link check succeeded.
    EXPECT_EQ(host.clock.sleeps, (std::vector<int>{100, 100, 100}));
    EXPECT_EQ(Writes(host), Concat({{"S"}, kWakeUpWrites, {"S"}, kWakeUpWrites, {"S"}, kWakeUpWrites}));
    EXPECT_TRUE(host.EventsOf("GetLoginText1").empty());
    EXPECT_TRUE(host.readScript.empty());
}

TEST(OpenCommandPort, APromptInALaterAttemptStillLogsIn) {
    FakeHost host;
    host.loginText1 = "dummy-1";
    // The first attempt finds the line alive, then misses the prompt three times.
    host.Script({Timeout(), ReadStep{READ_OK, 'S'}, Timeout(), Timeout(), Timeout()});
    host.Script(ReadyExchange());
    host.Script(ReadStep{READ_OK, '<'});
    EXPECT_EQ(pbxdrv::OpenCommandPort(host.context), Ready);
    // The message of the failed first attempt stays in the log although the opening succeeds in
    // the end.
    EXPECT_EQ(host.LogTexts(), std::vector<std::string>{kCommandsNotAccepted});
    EXPECT_EQ(host.EventsOf("GetLoginText1").size(), 1u);
    EXPECT_EQ(host.clock.sleeps, (std::vector<int>{100, 100}));
}

TEST(OpenCommandPort, AbortDuringTheWakeUpMovesOnToTheNextAttempt) {
    // The wake-up's first echo read meets the abort.
    const std::vector<ReadStep> linkAlive{Timeout(), ReadStep{READ_OK, 'S'}};
    {
        // First attempt; the link stays aborted, so the second attempt's
        // link check ends the opening.
        FakeHost host;
        host.context.EchoOn = 1;
        host.Script(linkAlive);
        host.Script(Failure(READ_ABORT));
        host.whenScriptEnds = READ_ABORT;
        EXPECT_EQ(pbxdrv::OpenCommandPort(host.context), LinkFailed);
        // The probe and the first wake-up byte. The second attempt writes nothing, since its drain
        // already meets the abort.
        EXPECT_EQ(Writes(host), (std::vector<std::string>{"S", "S"}));
        EXPECT_EQ(host.clock.sleeps, std::vector<int>{100});
        EXPECT_TRUE(host.LogTexts().empty());
    }
    {
        // First attempt, but the link recovers: the second attempt logs in.
        FakeHost host;
        host.context.EchoOn = 1;
        host.Script(linkAlive);
        host.Script(Failure(READ_ABORT));
        host.Script(linkAlive);
        host.Script(Bytes("SSSS;\r<"));
        // The abort of the first attempt is forgotten once a later attempt gets its prompt.
        EXPECT_EQ(pbxdrv::OpenCommandPort(host.context), Ready);
        EXPECT_EQ(host.clock.sleeps, (std::vector<int>{100, 100}));
    }
    {
        // Third attempt: the opening ends with -1 from the failed step.
        FakeHost host;
        host.context.EchoOn = 1;
        // Two attempts that are echoed in full but get no prompt, to bring the opening to its last
        // attempt.
        for (int attempt = 0; attempt < 2; ++attempt) {
            host.Script(linkAlive);
            host.Script(Bytes("SSSS;\r"));
            host.Script({Timeout(), Timeout(), Timeout()});
        }
        host.Script(linkAlive);
        host.Script(Bytes("SS"));
        host.Script(Failure(READ_ABORT));
        // Reads past the script time out, so LinkFailed can only come from the scripted abort.
        host.whenScriptEnds = READ_TIMEOUT;
        EXPECT_EQ(pbxdrv::OpenCommandPort(host.context), LinkFailed);
        EXPECT_EQ(host.LogTexts(), std::vector<std::string>(2, kCommandsNotAccepted));
        EXPECT_EQ(host.clock.sleeps, (std::vector<int>{100, 100, 100}));
        EXPECT_TRUE(host.readScript.empty());
        // Two full attempts of one probe and six wake-up bytes, then a probe and three wake-up
        // bytes, the third of which meets the abort: 18 writes.
        EXPECT_EQ(Writes(host).size(), 2u * 7u + 1u + 3u);
    }
}

TEST(OpenCommandPort, AbortInThePromptWaitAfterALoginTextEndsTheOpening) {
    FakeHost host;
    host.loginText1 = "dummy-1";
    host.loginText2 = "dummy-2";
    host.Script(ReadyExchange());
    // Falls on the prompt wait after the first text, because without echo no read comes between
    // the carriage return and that wait.
    host.Script(Failure(READ_ABORT));
    EXPECT_EQ(pbxdrv::OpenCommandPort(host.context), LinkFailed);
    EXPECT_TRUE(host.EventsOf("GetLoginText2").empty());
}

TEST(OpenCommandPort, AbortOnTheEchoOfTheCarriageReturnAfterALoginText) {
    // After the first text the echo's result is not examined: the abort
    // shows in the prompt wait. After the second it ends the opening at once.
    for (int which : {1, 2}) {
        FakeHost host;
        host.context.EchoOn = 1;
        (which == 1 ? host.loginText1 : host.loginText2) = "dummy-text";
        host.Script({Timeout(), ReadStep{READ_OK, 'S'}});
        host.Script(Bytes("SSSS;\r<"));
        host.Script(Failure(READ_ABORT));  // the echo of the CR after the text
        // In the first run this prompt follows the overlooked abort, so the wait succeeds and the
        // opening goes on to ask for the second text.
        host.Script(ReadStep{READ_OK, '<'});
        host.Script(Bytes("\r<"));
        pbxdrv::PortResult result = pbxdrv::OpenCommandPort(host.context);
        if (which == 1) {
            EXPECT_EQ(result, Ready);
            EXPECT_EQ(host.EventsOf("GetLoginText2").size(), 1u);
        } else {
            EXPECT_EQ(result, LinkFailed);
            // The prompt and the two bytes after it are left over: nothing is read once the abort
            // has been seen.
            EXPECT_EQ(host.readScript.size(), 3u);
        }
    }
}

// Leaves the stack below the caller full of non-zero bytes, so that a
// buffer the driver forgot to clear would show them.
__attribute__((noinline)) void DirtyTheStack() {
    // The volatile stores may not be dropped although nothing reads the array. The function is
    // kept out of line so that its frame is released on return and the driver's buffers can come
    // to lie in the same area.
    volatile char filler[16384];
    for (size_t index = 0; index < sizeof filler; ++index) filler[index] = 'J';
}

TEST(OpenCommandPort, LoginBuffersAreClearedBeforeAndTerminatedAfterTheHostsCall) {
    struct Case {
        const char* name;
        size_t bytesWritten;  // how much the host writes, without a zero
        bool expectText;
    };
    const Case cases[] = {
        {"a host that writes nothing", 0, false},
        {"a host that fills all 256 bytes", 256, true},
        {"a host that writes 255 characters and no zero", 255, true},
    };
    for (const Case& c : cases) {
        FakeHost host;
        bool clearedBeforeCall = true;
        int maximumGiven = 0;
        const size_t bytesWritten = c.bytesWritten;
        host.loginWriter = [&](char* buffer, int maximum, int which) {
            // Runs for both texts, and one non-zero byte in either buffer leaves the flag false
            // for the rest of the case.
            for (int index = 0; index < 256; ++index) clearedBeforeCall = clearedBeforeCall && buffer[index] == 0;
            maximumGiven = maximum;
            // With 256 bytes the host also overwrites the place of the closing zero, so the driver
            // has to set that zero again after the call. The second text is left unwritten and
            // must therefore count as empty.
            if (which == 1) std::memset(buffer, 'K', bytesWritten);
        };
        host.Script(ReadyExchange());
        // The prompt after the first text. The row in which the host writes nothing does not need
        // it.
        host.Script(Bytes("<"));
        // Must run right before the opening, since other calls in between could overwrite the
        // filled stack area.
        DirtyTheStack();
        EXPECT_EQ(pbxdrv::OpenCommandPort(host.context), Ready) << c.name;
        EXPECT_TRUE(clearedBeforeCall) << c.name;
        // One less than the 256 bytes of the buffer, which leaves room for the closing zero.
        EXPECT_EQ(maximumGiven, 255) << c.name;
        std::vector<Event> writes = host.EventsOf("WriteBytes");
        if (c.expectText) {
            ASSERT_EQ(writes.size(), 9u) << c.name;
            // Never more than the 255 characters and the ';'.
            EXPECT_EQ(writes[7].number, 256) << c.name;
            EXPECT_TRUE(writes[7].text == std::string(255, 'K') + ";") << c.name;
        } else {
            // Just the probe and the wake-up: an empty buffer leads to no login write.
            EXPECT_EQ(writes.size(), 7u) << c.name;
        }
    }
}

TEST(OpenCommandPort, AnEndlessTalkerCannotHoldTheOpening) {
    // An exchange that answers everything with an endless stream of text
    // and never prompts: each phase stops at its limit.
    // With an echo, every drain finds output (the line is alive), every
    // wake-up byte's echo is read, and every prompt wait gives up.
    FakeHost host;
    host.context.EchoOn = 1;
    const size_t limit = kReadingPhaseByteLimit;
    // The three attempts read 6 * limit + 18 bytes in all, so seven times the limit lasts to the
    // end.
    host.Script(RepeatedByte('z', 7 * limit));
    EXPECT_EQ(pbxdrv::OpenCommandPort(host.context), NotReady);
    EXPECT_EQ(host.LogTexts(), std::vector<std::string>(3, kCommandsNotAccepted));
    // Per attempt: the drain up to its limit, six echoes, and the prompt wait up to its limit.
    EXPECT_EQ(ReadCount(host), 3 * (limit + 6 + limit));
    // No probe S appears ahead of the wake-ups, because output found by the drain already counts
    // as a live line when the exchange echoes.
    EXPECT_EQ(Writes(host), Concat({kWakeUpWrites, kWakeUpWrites, kWakeUpWrites}));
}

}  // namespace
}  // namespace pbxtest
