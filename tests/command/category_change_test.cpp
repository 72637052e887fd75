// The category change: which job fields may be sent, the command as it
// reaches the exchange, and how the exchange's answer is read.
#include "tests/command/command_test_support.h"

#include "command/category_change.h"
#include "command/command_port.h"
#include "common/command_fields.h"

#include <gtest/gtest.h>

namespace pbxtest {
namespace {

using pbxdrv::kReadingPhaseByteLimit;
using enum pbxdrv::CategoryChangeResult;

// What the check says about a pair of fields: "safe", "directory@N" or
// "category@N" for an unsafe byte at position N, "too long in the directory"
// or "too long in the category" for fields that do not fit the command.
std::string Verdict(const pbxdrv::CommandFieldsCheck& check) {
    // The name is worked out even when there is no fault, where it goes unused. The position after
    // the @ counts from zero within that one field, so the blank in "20 1" gives directory@2.
    const std::string field = check.inCategory ? "category" : "directory";
    switch (check.fault) {
    case pbxdrv::CommandFieldsFault::None:
        return "safe";
    case pbxdrv::CommandFieldsFault::UnsafeByte:
        return field + "@" + std::to_string(check.position);
    case pbxdrv::CommandFieldsFault::TooLong:
        return "too long in the " + field;
    }
    // Reached only by a fault value outside the three cases. No expected verdict is "?", so such a
    // value fails the test.
    return "?";
}

TEST(CommandFields, OnlyPlainTextThatFitsTheCommandIsSafe) {
    struct Case {
        std::string directory;
        std::string category;
        std::string verdict;
    };
    // The fixed text EXCAC:DIR=,CAT=; takes 16 characters, so 1007 field characters make a command
    // of 1023, the longest accepted, and 1008 are one too many. The fault is laid on the field in
    // which the limit is passed: with 500 + 508 the directory still fits, so the category is
    // named. The command's own separators are refused because a field holding them could carry a
    // second command, as in the row with DIR=202.
    const Case cases[] = {
        {"201", "3", "safe"},
        {"", "", "safe"},
        {"!~", "09AZaz#*", "safe"},
        {"20 1", "3", "directory@2"},
        {"201", "3;EXCAC:DIR=202,CAT=1", "category@1"},
        {"201;", "3", "directory@3"},
        {"2,01", "3", "directory@1"},
        {"201", "=3", "category@0"},
        {"20:1", "3", "directory@2"},
        {"201\r", "3", "directory@3"},
        {"201", "\t3", "category@0"},
        {"201", "3\x7f", "category@1"},
        {"\x80", "3", "directory@0"},
        {"201", "\x9e", "category@0"},
        {std::string(1007, '1'), "", "safe"},
        {std::string(1008, '1'), "", "too long in the directory"},
        {"", std::string(1007, '2'), "safe"},
        {"", std::string(1008, '2'), "too long in the category"},
        {std::string(500, '1'), std::string(507, '2'), "safe"},
        {std::string(500, '1'), std::string(508, '2'), "too long in the category"},
        // A bad byte beyond what fits is never reached: the length decides first.
        {std::string(1007, '1') + ";", "", "too long in the directory"},
        {std::string(3000, '1'), "x", "too long in the directory"},
    };
    for (const Case& c : cases) {
        const pbxdrv::CommandFieldsCheck check = pbxdrv::CheckCommandFields(c.directory.c_str(), c.category.c_str());
        // Fields run to thousands of characters, so a failure shows the first 40 of each and both
        // full lengths.
        EXPECT_EQ(Verdict(check), c.verdict)
            << Escape(c.directory.substr(0, 40)) << " / " << Escape(c.category.substr(0, 40)) << " ("
            << c.directory.size() << "+" << c.category.size() << ")";
        // The yes-or-no function has to agree with the detailed check on every row.
        EXPECT_EQ(pbxdrv::AreCommandFieldsSafe(c.directory.c_str(), c.category.c_str()), c.verdict == "safe");
    }
}

// The bytes written after the port opened (no login texts): the probe and
// the wake-up come first.
std::vector<std::string> CommandWrites(const FakeHost& host) {
    std::vector<std::string> writes;
    std::vector<Event> all = host.EventsOf("WriteBytes");
    // Seven writes come before the command when no login text is set: one probe S, then the six
    // wake-up bytes. If the opening stopped earlier, the result is empty.
    for (size_t index = 7; index < all.size(); ++index) writes.push_back(Escape(all[index].text));
    return writes;
}

std::vector<std::string> OneWritePerByte(const std::string& text) {
    std::vector<std::string> writes;
    // Escaping byte by byte gives the same form as CommandWrites, so the final carriage return
    // compares as \x0d.
    for (char byte : text) writes.push_back(Escape(std::string(1, byte)));
    return writes;
}

TEST(ChangeCategory, SendsTheCommandOneBytePerWriteThenCarriageReturn) {
    struct Case {
        const char* directory;
        const char* category;
        std::string command;
    };
    // Empty fields do not stop the command; their places in it just stay empty.
    const Case cases[] = {
        {"201", "3", "EXCAC:DIR=201,CAT=3;\r"},
        {"", "", "EXCAC:DIR=,CAT=;\r"},
        {"4711", "", "EXCAC:DIR=4711,CAT=;\r"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.Script(ReadyExchange());
        host.Script(Bytes("EXECUTED\r"));
        EXPECT_EQ(pbxdrv::ChangeCategory(host.context, c.directory, c.category), Answered) << c.directory;
        EXPECT_EQ(CommandWrites(host), OneWritePerByte(c.command)) << c.directory;
        // The number of a write event is its byte count. This check also covers the probe and the
        // wake-up, which CommandWrites skips.
        for (const Event& write : host.EventsOf("WriteBytes")) EXPECT_EQ(write.number, 1);
    }
}

TEST(ChangeCategory, RecognisesTheOutcomeLine) {
    struct Case {
        const char* name;
        std::vector<ReadStep> answer;
        pbxdrv::CategoryChangeResult expectedResult;
        std::string expectedMessage;
    };
    const std::string longLine(1030, 'x');
    // A line is gathered up to a CR and keeps at most 1024 characters. EXECUTED has 8, so after
    // 1016 fillers it ends exactly on the 1024th and is found, while after 1030 it lies wholly
    // beyond. The literals are split before CUTED because C is a hex digit and would be drawn into
    // the escape in front of it.
    const Case cases[] = {
        {"executed", Bytes("EXECUTED\r"), Answered, kCategoryChanged},
        {"keyword inside other text", Bytes("DIR=201 EXECUTED OK\r"), Answered, kCategoryChanged},
        {"refused", Bytes("NOT ACCEPTED\r"), Answered, kCategoryRefused},
        {"both keywords: executed wins", Bytes("NOT ACCEPTED EXECUTED\r"), Answered, kCategoryChanged},
        {"lines without a keyword are skipped", Bytes("\r\rEXCAC:DIR=201,CAT=3;\r\nSTATUS\r\nEXECUTED\r"), Answered,
         kCategoryChanged},
        {"lower case does not count", Bytes("executed\rnot accepted\r"), Unanswered, kCategoryNotChanged},
        {"outcome line cut by a time-out", Bytes("EXECUTED"), Unanswered, kCategoryNotChanged},
        {"lines ended by LF only run together", Bytes("STATUS\nEXECUTED\n"), Unanswered, kCategoryNotChanged},
        {"control and high bytes are dropped",
         Bytes("EXE\x01\x80\xff"
               "CUTED\r"),
         Answered, kCategoryChanged},
        {"DEL is kept and breaks the word",
         Bytes("EXE\x7f"
               "CUTED\r"),
         Unanswered, kCategoryNotChanged},
        {"a keyword past 1024 characters is lost", Bytes(longLine + "EXECUTED\r"), Unanswered, kCategoryNotChanged},
        {"a keyword within the 1024 characters counts", Bytes(std::string(1016, 'x') + "EXECUTED\r"), Answered,
         kCategoryChanged},
        {"another link error", {ReadStep{READ_OK, 'E'}, Failure(-5)}, Unanswered, kCategoryNotChanged},
        {"abort", {ReadStep{READ_OK, 'E'}, Failure(READ_ABORT)}, LinkFailed, ""},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.Script(ReadyExchange());
        host.Script(c.answer);
        // Rows without an outcome line need this silence to end the wait for one.
        host.whenScriptEnds = READ_TIMEOUT;
        EXPECT_EQ(pbxdrv::ChangeCategory(host.context, "201", "3"), c.expectedResult) << c.name;
        std::vector<std::string> expectedLogs;
        // An abort while the answer is read logs nothing, unlike an abort while the command is
        // sent, which logs kCategoryNotChanged.
        if (!c.expectedMessage.empty()) expectedLogs.push_back(c.expectedMessage);
        EXPECT_EQ(host.LogTexts(), expectedLogs) << c.name;
    }
}

TEST(ChangeCategory, DrainsWhatFollowsTheOutcomeHoweverTheDrainEnds) {
    struct Case {
        const char* name;
        std::vector<ReadStep> afterOutcome;
        size_t expectedDrainReads;
    };
    // The read that ends the drain is counted too: LF and a time-out make 2 reads, two bytes and
    // an abort 3. The last row scripts ten bytes more than the limit, so a drain without a bound
    // would show as extra reads.
    const Case cases[] = {
        {"time-out", {ReadStep{READ_OK, '\n'}, Timeout()}, 2},
        {"further lines, then an abort", {ReadStep{READ_OK, '<'}, ReadStep{READ_OK, '\r'}, Failure(READ_ABORT)}, 3},
        {"another link error", {Failure(-5)}, 1},
        {"endless output stops at the limit", RepeatedByte('y', kReadingPhaseByteLimit + 10),
         static_cast<size_t>(kReadingPhaseByteLimit)},
    };
    for (const char* outcome : {"EXECUTED\r", "NOT ACCEPTED\r"}) {
        for (const Case& c : cases) {
            FakeHost host;
            host.Script(ReadyExchange());
            host.Script(Bytes(outcome));
            // Nothing has been read yet, so the number of scripted steps equals the reads up to
            // the CR of the outcome line. Whatever ReadCount shows beyond it belongs to the drain.
            size_t readsBeforeDrain = host.readScript.size();
            host.Script(c.afterOutcome);
            // The outcome is settled before the drain starts, so even an abort there leaves the
            // result at Answered.
            EXPECT_EQ(pbxdrv::ChangeCategory(host.context, "201", "3"), Answered) << c.name;
            EXPECT_EQ(ReadCount(host), readsBeforeDrain + c.expectedDrainReads) << c.name;
            EXPECT_EQ(host.LogTexts().size(), 1u) << c.name;
        }
    }
}

TEST(ChangeCategory, AnEndlessAnswerWithoutAnOutcomeIsBounded) {
    // The fillers take different paths: x overfills the line, CR ends empty lines, LF and 0x90 are
    // dropped. All of them must count towards the limit, dropped bytes included.
    for (char filler : {'x', '\r', '\n', '\x90'}) {
        FakeHost host;
        host.Script(ReadyExchange());
        size_t readsBeforeAnswer = host.readScript.size();
        host.Script(RepeatedByte(filler, kReadingPhaseByteLimit + 10));
        // Lies past the limit and must stay unread. For the fillers that leave the line empty,
        // reading on would find it and give Answered.
        host.Script(Bytes("EXECUTED\r"));
        EXPECT_EQ(pbxdrv::ChangeCategory(host.context, "201", "3"), Unanswered) << Escape(std::string(1, filler));
        EXPECT_EQ(ReadCount(host), readsBeforeAnswer + kReadingPhaseByteLimit);
        EXPECT_EQ(host.LogTexts(), std::vector<std::string>{kCategoryNotChanged});
    }
}

TEST(ChangeCategory, AbortWhileSendingIsReportedAndFatal) {
    // With an echoing exchange, the echo reads of the command meet the abort.
    const std::string command = "EXCAC:DIR=201,CAT=3;";
    struct Case {
        const char* name;
        size_t echoesBeforeAbort;
        size_t expectedCommandWrites;
    };
    // A byte is written before its echo is read, so N echoes ahead of the abort mean N + 1 writes.
    // The command has 20 characters, which makes the carriage return the 21st write.
    const Case cases[] = {
        {"on the first byte", 0, 1},
        {"inside the command", 5, 6},
        {"on the carriage return", command.size(), command.size() + 1},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.context.EchoOn = 1;
        host.Script({Timeout(), ReadStep{READ_OK, 'S'}});
        host.Script(Bytes("SSSS;\r<"));
        host.Script(Bytes(command.substr(0, c.echoesBeforeAbort)));
        host.Script(Failure(READ_ABORT));
        // Would give Answered if the driver went on reading after the abort.
        host.Script(Bytes("EXECUTED\r"));
        EXPECT_EQ(pbxdrv::ChangeCategory(host.context, "201", "3"), LinkFailed) << c.name;
        EXPECT_EQ(CommandWrites(host).size(), c.expectedCommandWrites) << c.name;
        EXPECT_EQ(host.LogTexts(), std::vector<std::string>{kCategoryNotChanged}) << c.name;
    }
}

TEST(ChangeCategory, APortThatDoesNotOpenGivesItsResultAndSendsNoCommand) {
    struct Case {
        const char* name;
        std::vector<ReadStep> script;
        pbxdrv::CategoryChangeResult expectedResult;
        std::vector<std::string> expectedLogs;
    };
    // Eleven time-outs are one for the drain and one for each of the ten probes.
    const Case cases[] = {
        {"line not active", std::vector<ReadStep>(11, Timeout()), Unanswered, {kLineNotActive}},
        {"abort in the link check", {Failure(READ_ABORT)}, LinkFailed, {}},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.Script(c.script);
        EXPECT_EQ(pbxdrv::ChangeCategory(host.context, "201", "3"), c.expectedResult) << c.name;
        EXPECT_EQ(host.LogTexts(), c.expectedLogs) << c.name;
        EXPECT_EQ(host.Written().find("EXCAC"), std::string::npos) << c.name;
    }
}

TEST(ChangeCategory, ACommandThatWouldNotFitIsNeverSent) {
    FakeHost host;
    // A working exchange is scripted so that the refusal can only come from the length, not from a
    // port that failed to open.
    host.Script(ReadyExchange());
    const std::string directory(600, '1');
    const std::string category(600, '2');
    EXPECT_EQ(pbxdrv::ChangeCategory(host.context, directory.c_str(), category.c_str()), Unanswered);
    // Not even the probe goes out: the fields are checked before the port is opened. Here 600 +
    // 600 + 16 makes 1216 characters.
    EXPECT_TRUE(host.EventsOf("WriteBytes").empty());
    EXPECT_EQ(host.LogTexts(), std::vector<std::string>{kCategoryNotChanged});
}

TEST(ChangeCategory, TheLongestCommandThatFitsIsSentWhole) {
    FakeHost host;
    host.Script(ReadyExchange());
    host.Script(Bytes("EXECUTED\r"));
    // 1000 + 7 field characters and the 16 fixed ones reach the limit of 1023. With the carriage
    // return that is 1024 single-byte writes.
    const std::string directory(1000, '1');
    const std::string category(7, '2');
    EXPECT_EQ(pbxdrv::ChangeCategory(host.context, directory.c_str(), category.c_str()), Answered);
    EXPECT_EQ(CommandWrites(host), OneWritePerByte("EXCAC:DIR=" + directory + ",CAT=" + category + ";\r"));
}

}  // namespace
}  // namespace pbxtest
