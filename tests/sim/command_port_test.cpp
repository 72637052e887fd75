// The command port's side of the dialogue: link probe, wake-up, prompt,
// login texts, the category change and its answer, and the port's faults.
#include <gtest/gtest.h>

#include "sim_test_support.h"

namespace {

using simtest::MakeSimulator;
using simtest::Send;
using simtest::TakeAll;

// The wake-up text without its carriage return, which WakeUp sends apart so that a test can look
// at the port between the two. Each S in it also counts as a link probe.
const char* const kWakeUp = "SSSS;";

// Sends text and returns what the port has ready at the same moment.
std::string Exchange(pbxsim::Simulator& simulator, const std::string& text, int64_t nowMs = 0) {
    // nowMs is simulated time, so nothing waits here. Sending and taking use the same moment, so
    // an answer held back by a delay is not in the result and must be taken later.
    Send(simulator, text, nowMs);
    return TakeAll(simulator, nowMs);
}

std::string WakeUp(pbxsim::Simulator& simulator, int64_t nowMs = 0) {
    // The SSSS drawn by the wake-up text is dropped here, so callers compare only what the
    // carriage return brings: a prompt, or a banner and a prompt.
    Exchange(simulator, kWakeUp, nowMs);
    return Exchange(simulator, "\r", nowMs);
}

// Ends at the semicolon; the carriage return that makes the port act is left to the caller. For
// 201 and 5 the text is EXCAC:DIR=201,CAT=5;.
std::string Command(const std::string& directory, const std::string& category) {
    return "EXCAC:DIR=" + directory + ",CAT=" + category + ";";
}

// Plays a driver that opens the port and sends one change, one byte per
// write; with echo it reads one byte back after each.  Returns everything
// the port sent, in order.
std::string DriverDialogue(pbxsim::Simulator& simulator, bool echo, const std::vector<std::string>& logins,
                           const std::string& command) {
    std::string received;
    int64_t now = 0;
    // With echo at most one byte is taken back per byte sent, so whatever a carriage return causes
    // beyond its echo stays queued for the TakeAll that follows.
    auto sendByte = [&](char byte) {
        Send(simulator, std::string(1, byte), now);
        uint8_t back = 0;
        // A port that has nothing to send returns another count than 1, and then nothing is added;
        // a silent port thus leaves received empty.
        if (echo && pbxsim::Transmit(simulator, &back, 1, now) == 1) {
            received += static_cast<char>(back);
        }
    };
    // The clock moves only twice, to 10 and then to 110. The rest of the dialogue happens at 110,
    // so a delayed answer would not appear in the result.
    now += 10;
    received += Exchange(simulator, "S", now);  // link probe
    now += 100;
    // Without echo the answers to the four S stay unread in this loop and come out with the prompt
    // in the TakeAll below.
    for (const char byte : std::string(kWakeUp)) {
        sendByte(byte);
    }
    sendByte('\r');
    received += TakeAll(simulator, now);
    for (const std::string& login : logins) {
        // With echo, the single byte read back after the carriage return is the first one of this
        // text, and TakeAll fetches the rest. The order in received still holds, as both append to
        // it.
        Send(simulator, login + ";", now);  // a login text goes in one write
        sendByte('\r');
        received += TakeAll(simulator, now);
    }
    for (const char byte : command) {
        sendByte(byte);
    }
    sendByte('\r');
    received += TakeAll(simulator, now);
    return received;
}

TEST(CommandProbe, EveryProbeIsAnsweredWithS) {
    auto simulator = MakeSimulator("mode=commands");
    EXPECT_EQ(pbxsim::NextDueMs(*simulator, 0), pbxsim::kNothingDue) << "the port speaks only when spoken to";
    EXPECT_EQ(Exchange(*simulator, "S"), "S");
    EXPECT_EQ(Exchange(*simulator, "S"), "S");
    // Two probes in one write are two probes, not one.
    EXPECT_EQ(Exchange(*simulator, "SS"), "SS");
}

TEST(CommandWakeUp, PromptFollowsTheWakeUpAndItsCarriageReturn) {
    auto simulator = MakeSimulator("mode=commands");
    EXPECT_EQ(Exchange(*simulator, kWakeUp), "SSSS") << "the four S answered as probes, no prompt before CR";
    EXPECT_EQ(Exchange(*simulator, "\r"), "<");
    EXPECT_EQ(pbxsim::Statistics(*simulator).wakeUps, 1);
}

TEST(CommandWakeUp, ProbesJustBeforeTheWakeUpStillWakeThePort) {
    auto simulator = MakeSimulator("mode=commands");
    // With these three, seven S in a row come before the semicolon. The port must not insist on
    // exactly four, since a driver's probes may run straight into its wake-up.
    Exchange(*simulator, "SSS");
    EXPECT_EQ(WakeUp(*simulator), "<");
}

TEST(CommandWakeUp, BannerLineComesBeforeThePrompt) {
    auto simulator = MakeSimulator("mode=commands,banner=EXCHANGE 7 READY");
    EXPECT_EQ(WakeUp(*simulator), "EXCHANGE 7 READY\r\n<");
}

TEST(CommandWakeUp, AnAsleepPortIgnoresCommands) {
    auto simulator = MakeSimulator("mode=commands");
    // Not even UNKNOWN COMMAND comes back: before a wake-up a complete and valid line is dropped
    // without a word.
    EXPECT_EQ(Exchange(*simulator, Command("201", "5") + "\r"), "");
    EXPECT_TRUE(pbxsim::CategoryTable(*simulator).empty());
}

// One login dialogue: sent and answers run in parallel by index, so both need the same length. A
// missing answer would be read past the end of the vector.
struct LoginCase {
    const char* name;
    // Appended to "mode=commands,", so it holds only the login settings.
    const char* options;
    std::vector<std::string> sent;
    std::vector<std::string> answers;  // one per text sent
    // Whether a change sent after all the texts is carried out and shows in the table.
    bool commandsAccepted;
};

// Test output names the case, not the bytes of the record.
void PrintTo(const LoginCase& testCase, std::ostream* out) { *out << testCase.name; }

// Holds no state, as each test makes its own simulator. It exists to carry the parameter and to
// tie the test body to the cases listed below.
class CommandLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(CommandLogin, EachTextIsAnsweredAndOnlyALoggedInPortTakesCommands) {
    const LoginCase& item = GetParam();
    // With empty options the text ends in a comma, which has to be accepted as well.
    auto simulator = MakeSimulator(std::string("mode=commands,") + item.options);
    // The first prompt comes even when logins are configured, so a prompt alone does not mean that
    // commands are taken.
    ASSERT_EQ(WakeUp(*simulator), "<");
    for (size_t index = 0; index < item.sent.size(); ++index) {
        EXPECT_EQ(Exchange(*simulator, item.sent[index] + ";\r"), item.answers[index]) << "text " << index + 1;
    }
    // The same change is tried in every case. Only the keyword is looked for, and the table must
    // agree with it: one entry for 201 if executed, none if not.
    const std::string answer = Exchange(*simulator, Command("201", "5") + "\r");
    EXPECT_EQ(answer.find("EXECUTED") != std::string::npos, item.commandsAccepted) << answer;
    EXPECT_EQ(pbxsim::CategoryTable(*simulator).count("201"), item.commandsAccepted ? 1u : 0u);
}

// The near misses matter here: "alphA" shows that case counts, and a repeated "alpha" that the
// second text is not compared with the first. With only login2 set, one text is enough. The names
// become part of the test names, so they must be unique and hold no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLogin,
    ::testing::Values(
        LoginCase{"NoneConfigured", "", {}, {}, true}, LoginCase{"FirstRight", "login1=alpha", {"alpha"}, {"<"}, true},
        LoginCase{"FirstWrong", "login1=alpha", {"alphA"}, {"LOGIN INCORRECT\r\n"}, false},
        LoginCase{"FirstMissing", "login1=alpha", {}, {}, false},
        LoginCase{"BothRight", "login1=alpha,login2=beta", {"alpha", "beta"}, {"<", "<"}, true},
        LoginCase{"SecondWrong", "login1=alpha,login2=beta", {"alpha", "alpha"}, {"<", "LOGIN INCORRECT\r\n"}, false},
        LoginCase{"OnlySecondConfigured", "login2=beta", {"beta"}, {"<"}, true}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(CommandLogin, AfterARejectedTextANewWakeUpStartsOver) {
    auto simulator = MakeSimulator("mode=commands,login1=alpha");
    WakeUp(*simulator);
    EXPECT_EQ(Exchange(*simulator, "wrong;\r"), "LOGIN INCORRECT\r\n");
    // A rejection does not lock the port. The new wake-up asks for the first text again, and the
    // right one is then taken.
    EXPECT_EQ(WakeUp(*simulator), "<");
    EXPECT_EQ(Exchange(*simulator, "alpha;\r"), "<");
    // The counts run on across wake-ups, so the rejection from the first session is still there
    // beside the later acceptance.
    EXPECT_EQ(pbxsim::Statistics(*simulator).loginsRejected, 1);
    EXPECT_EQ(pbxsim::Statistics(*simulator).loginsAccepted, 1);
}

TEST(CommandChange, ExecutedChangesTheTableAndEndsWithAPrompt) {
    auto simulator = MakeSimulator("mode=commands");
    WakeUp(*simulator);
    EXPECT_EQ(Exchange(*simulator, Command("201", "5") + "\r"), "DIR=201,CAT=5\r\nEXECUTED\r\n<");
    EXPECT_EQ(Exchange(*simulator, Command("201", "7") + "\r"), "DIR=201,CAT=7\r\nEXECUTED\r\n<");
    // The whole table is compared, which shows that the second change replaced the 5 and added no
    // second entry.
    EXPECT_EQ(pbxsim::CategoryTable(*simulator), (std::map<std::string, std::string>{{"201", "7"}}));
}

TEST(CommandChange, RefusalsLeaveTheTableAlone) {
    struct Case {
        std::string directory, category;
    };
    // Directory 301 is refused and also starts with category 2, so the case shows that a refusal
    // does not overwrite an entry that is already there.
    auto simulator = MakeSimulator("mode=commands,refuse-dir=300/301,refuse-cat=9,categories=301:2");
    WakeUp(*simulator);
    // Two refused directories, one refused category with an allowed directory, and then each field
    // left empty: five refusals, as counted at the end.
    for (const Case& item : {Case{"300", "5"}, Case{"301", "5"}, Case{"201", "9"}, Case{"", "5"}, Case{"201", ""}}) {
        SCOPED_TRACE(item.directory + "/" + item.category);
        const std::string answer = Exchange(*simulator, Command(item.directory, item.category) + "\r");
        // The line end in front of the keyword requires another line before it, and the prompt
        // after it shows that the session goes on.
        EXPECT_NE(answer.find("\r\nNOT ACCEPTED\r\n<"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("EXECUTED"), std::string::npos);
    }
    EXPECT_EQ(pbxsim::FormatCategoryTable(*simulator), "301 2\n");
    EXPECT_EQ(pbxsim::Statistics(*simulator).commandsRefused, 5);
}

TEST(CommandChange, OtherTextGetsNoOutcomeKeyword) {
    auto simulator = MakeSimulator("mode=commands");
    WakeUp(*simulator);
    // Each text misses the command's form in its own way: an unknown word, no category, no closing
    // semicolon, a field too many. They count as unknown and not as refused, so neither outcome
    // keyword may appear.
    for (const std::string text : {"HELLO;", "EXCAC:DIR=1;", "EXCAC:DIR=1,CAT=2", "EXCAC:DIR=1,CAT=2,X=3;"}) {
        SCOPED_TRACE(text);
        const std::string answer = Exchange(*simulator, text + "\r");
        EXPECT_EQ(answer, "UNKNOWN COMMAND\r\n<");
    }
    EXPECT_EQ(Exchange(*simulator, "\r"), "<") << "an empty line just gets the prompt";
    EXPECT_TRUE(pbxsim::CategoryTable(*simulator).empty());
}

TEST(CommandChange, ControlBytesAndLineFeedsInTheInputAreNotPartOfTheLine) {
    auto simulator = MakeSimulator("mode=commands");
    WakeUp(*simulator);
    // The literal is split after \x01 because a hex escape takes every hex digit that follows and
    // would swallow the 01 of the directory. With the line feed and the control byte dropped, the
    // port sees DIR=201.
    EXPECT_EQ(Exchange(*simulator,
                       "\nEXCAC:DIR=2\x01"
                       "01,CAT=5;\r"),
              "DIR=201,CAT=5\r\nEXECUTED\r\n<");
}

TEST(CommandDialogue, ADriverWithoutEchoGetsPromptsAndTheOutcome) {
    auto simulator = MakeSimulator("mode=commands,login1=alpha,login2=beta");
    const std::string received = DriverDialogue(*simulator, false, {"alpha", "beta"}, Command("205", "3"));
    // One S for the link probe and four for the wake-up, then three prompts: after the wake-up and
    // after each of the two logins.
    EXPECT_EQ(received, "SSSSS<<<DIR=205,CAT=3\r\nEXECUTED\r\n<");
    EXPECT_EQ(pbxsim::CategoryTable(*simulator).at("205"), "3");
}

TEST(CommandDialogue, EchoReturnsEveryByteAndAnswersTheProbeOnce) {
    auto simulator = MakeSimulator("mode=commands,echo,login1=alpha");
    const std::string received = DriverDialogue(*simulator, true, {"alpha"}, Command("205", "3"));
    // An S is returned once, not as an echo and again as an answer, so the probe and the wake-up
    // bring five S in all. Each prompt follows the echo of the carriage return that caused it.
    EXPECT_EQ(received,
              "S"
              "SSSS;\r"
              "<"
              "alpha;\r"
              "<" +
                  Command("205", "3") + "\r" + "DIR=205,CAT=3\r\nEXECUTED\r\n<");
}

TEST(CommandFaults, SilentPortSendsNothingAtAll) {
    auto simulator = MakeSimulator("mode=commands,silent,echo");
    // Silence wins over echo, and the port does not carry out the command in secret either: the
    // table stays empty.
    EXPECT_EQ(DriverDialogue(*simulator, true, {}, Command("201", "5")), "");
    EXPECT_EQ(pbxsim::NextDueMs(*simulator, 0), pbxsim::kNothingDue);
    EXPECT_TRUE(pbxsim::CategoryTable(*simulator).empty());
}

TEST(CommandFaults, DelayHoldsTheAnswerBack) {
    auto simulator = MakeSimulator("mode=commands,delay=3000");
    EXPECT_EQ(WakeUp(*simulator, 100), "<") << "the prompt is not delayed";
    Send(*simulator, Command("201", "5") + "\r", 100);
    // Due times are absolute: sent at 100 with a delay of 3000 gives 3100. One millisecond earlier
    // there is still nothing to take.
    EXPECT_EQ(pbxsim::NextDueMs(*simulator, 100), 3100);
    EXPECT_EQ(TakeAll(*simulator, 3099), "");
    EXPECT_EQ(TakeAll(*simulator, 3100), "DIR=201,CAT=5\r\nEXECUTED\r\n<");
}

TEST(CommandFaults, DirectoriesWithADelayOfTheirOwn) {
    // A directory's own delay replaces the general one, even when it is 0: 201 is due at 100 +
    // 3000, 202 at once, and 203, which has none, at 100 + 500.
    auto simulator = MakeSimulator("mode=commands,delay=500,delay-dir=201:3000/202:0");
    struct Case {
        const char* directory;
        int64_t due;  // sent at 100
    };
    for (const Case item : {Case{"201", 3100}, Case{"202", 100}, Case{"203", 600}}) {
        SCOPED_TRACE(item.directory);
        // One simulator serves all three cases, so the simulated clock goes back to 100 here and
        // the session is woken again.
        EXPECT_EQ(WakeUp(*simulator, 100), "<");
        Send(*simulator, Command(item.directory, "5") + "\r", 100);
        EXPECT_EQ(pbxsim::NextDueMs(*simulator, 100), item.due);
        // For 202 this asks at 99, before the moment of the command itself, so even an answer
        // without delay must not show yet.
        EXPECT_EQ(TakeAll(*simulator, item.due - 1), "");
        EXPECT_EQ(TakeAll(*simulator, item.due), "DIR=" + std::string(item.directory) + ",CAT=5\r\nEXECUTED\r\n<");
    }
    pbxsim::SimulatorOptions options;
    std::string error;
    EXPECT_FALSE(pbxsim::ParseOptions("delay-dir=201", options, error));
    EXPECT_FALSE(pbxsim::ParseOptions("delay-dir=201:-5", options, error));
    // The message has to show the expected form, not just name the option.
    EXPECT_NE(error.find("DIR:MS"), std::string::npos) << error;
}

TEST(CommandFaults, LineFeedOnlyAnswers) {
    auto simulator = MakeSimulator("mode=commands,lf-only,banner=HI");
    EXPECT_EQ(WakeUp(*simulator), "HI\n<");
    EXPECT_EQ(Exchange(*simulator, Command("201", "5") + "\r"), "DIR=201,CAT=5\nEXECUTED\n<");
}

// One place where the endless text can start, and what still gets through before it does.
struct FloodCase {
    const char* name;
    const char* flood;
    bool prompt;   // a prompt comes after the wake-up
    bool outcome;  // the command's outcome line comes
};

// Test output names the case, not the bytes of the record.
void PrintTo(const FloodCase& testCase, std::ostream* out) { *out << testCase.name; }

class CommandFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(CommandFlood, TextNeverStopsFromItsPointOn) {
    const FloodCase& item = GetParam();
    auto simulator = MakeSimulator(std::string("mode=commands,flood=") + item.flood);
    // Takes the answers to the four S out of the way, so that the next read begins with what the
    // carriage return causes.
    Exchange(*simulator, kWakeUp);
    Send(*simulator, "\r", 0);
    // A flood has no end, so these reads pass a size; otherwise there would be no point at which
    // all had been taken.
    const std::string afterWakeUp = TakeAll(*simulator, 0, 20000);
    // The prompt is looked for as a single character, which works only as long as the flood text
    // does not contain it.
    EXPECT_EQ(afterWakeUp.find('<') != std::string::npos, item.prompt);
    Send(*simulator, Command("201", "5") + "\r", 0);
    const std::string afterCommand = TakeAll(*simulator, 0, 40000);
    EXPECT_EQ(afterCommand.find("EXECUTED") != std::string::npos, item.outcome);
    // A flood that dried up would give fewer bytes than asked for, and the next check wants more
    // to be due at once.
    EXPECT_GE(afterCommand.size(), 40000u) << "still sending";
    EXPECT_EQ(pbxsim::NextDueMs(*simulator, 0), 0);
    EXPECT_EQ(afterCommand.find("NOT ACCEPTED"), std::string::npos);
}

// The earlier the flood starts, the less comes through: "prompt" hides the prompt and the outcome,
// "command" only the outcome, and "after" neither.
INSTANTIATE_TEST_SUITE_P(Points, CommandFlood,
                         ::testing::Values(FloodCase{"BeforePrompt", "prompt", false, false},
                                           FloodCase{"InsteadOfAnswer", "command", true, false},
                                           FloodCase{"AfterAnswer", "after", true, true}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(CommandFaults, ResetEndsAFloodAndTheSession) {
    auto simulator = MakeSimulator("mode=commands,flood=prompt");
    WakeUp(*simulator);
    // A reset has to clear two things: the endless output, so that nothing is due, and the
    // session, so that the command sent next is ignored until a new wake-up.
    pbxsim::ResetConnection(*simulator, 50);
    EXPECT_EQ(pbxsim::NextDueMs(*simulator, 50), pbxsim::kNothingDue);
    EXPECT_EQ(Exchange(*simulator, Command("201", "5") + "\r", 50), "") << "asleep again";
}

TEST(CommandSecrets, LoginTextsAppearInNoEventAndNoDescription) {
    pbxsim::SimulatorOptions options;
    std::string error;
    ASSERT_TRUE(pbxsim::ParseOptions("mode=commands,login1=topsecret1,login2=topsecret2", options, error));
    simtest::SimulatorHandle simulator(pbxsim::CreateSimulator(options, error));
    ASSERT_NE(simulator, nullptr);
    DriverDialogue(*simulator, false, {"topsecret1", "topsecret2"}, Command("201", "5"));
    // A second dialogue on the same simulator, with a wrong second text, so that the events cover
    // an acceptance and a rejection of login 2.
    DriverDialogue(*simulator, false, {"topsecret1", "wrongsecret"}, Command("201", "5"));
    std::string everything = pbxsim::DescribeOptions(options);
    for (const std::string& event : pbxsim::TakeEvents(*simulator)) {
        everything += "\n" + event;
    }
    for (const pbxsim::OptionInfo& info : pbxsim::OptionTable()) {
        everything += "\n" + info.helpText;
    }
    // These two come first for a reason: if no events had been collected, the searches for the
    // secrets below would pass without proving anything.
    EXPECT_NE(everything.find("login 2 accepted"), std::string::npos) << everything;
    EXPECT_NE(everything.find("login 2 rejected"), std::string::npos) << everything;
    // Only the tail of each login text is searched for, so a text that lost its first letters
    // would still be found. The wrong text counts as a secret too, as it may be a mistyped right
    // one.
    EXPECT_EQ(everything.find("secret1"), std::string::npos) << everything;
    EXPECT_EQ(everything.find("secret2"), std::string::npos) << everything;
    EXPECT_EQ(everything.find("wrongsecret"), std::string::npos) << everything;
}

}  // namespace
