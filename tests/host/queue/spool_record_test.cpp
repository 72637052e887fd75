// The spool's lines in memory: every kind of record comes back as it was
// written, whatever its fields hold; a line whose length, checksum, kind,
// version, fields or order is wrong stops the read at its offset; and of
// every byte of a small spool changed, and of the spool cut at every
// offset, no run reads a record other than the one written, and none loses
// a record without saying so.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "host/queue/spool_record.h"
#include "spool_samples.h"

namespace {

using namespace pbxhost;
using namespace spooltest;

// Returns whatever was read before the stop, so a test can check both the records kept and,
// through `outcome`, why and where reading ended. The outcome is overwritten on each call, so one
// variable can serve several reads. A caller that does not pass `heading` has it read into a local
// and dropped.
std::vector<PendingWrite> ReadAll(const std::string& bytes, SpoolOutcome& outcome, SpoolHeading* heading = nullptr) {
    SpoolHeading read;
    std::vector<PendingWrite> writes;
    outcome = ReadSpoolBytes(bytes, heading != nullptr ? *heading : read, writes);
    return writes;
}

// The length of the body of an encoded line: up to the tab before its length.
size_t BodyLength(const std::string& line) {
    // Searched from the right because the body has tabs of its own between its fields. The second
    // search starts one byte before the checksum's tab, or it would find that same tab again. The
    // line must hold both tabs: in "M\t1\t9\tabcdef01\n" the tabs found are at 5 and 3, so the
    // body is 3 bytes.
    const size_t checksumTab = line.rfind('\t');
    return line.rfind('\t', checksumTab - 1);
}

// Writes records with extreme values through SpoolText, reads them back and compares both sides as
// rendered text. The values sit at the ends of what a field can hold, so a lost escape or a number
// that overflows on the way shows as a difference.
TEST(SpoolRecord, EveryKindComesBackAsWrittenWhateverItsFieldsHold) {
    // The called number holds a line end, then a backslash followed by the letter t, then a lone
    // backslash. Undoing the escapes in separate passes could turn that backslash and t into a
    // tab; the last backslash checks that a field's end is not taken for the start of an escape.
    CallRow awkward = Call("2024-02-29 00:00:00", kLongestSpooledDurationS, "\t", "\n\\t\\");
    awkward.pulses = INT_MIN;
    awkward.receivedAt = "9999-12-31 23:59:59";
    // The magnitude of INT64_MIN is one more than INT64_MAX, so a reader that gathers the digits
    // as a positive number and then negates it would overflow here.
    awkward.cost = INT64_MIN;
    awkward.costDecimals = 18;
    awkward.currency = "€";
    awkward.traceDate = "0001-01-01";
    // The zero byte is appended as a char because a std::string built from a literal ends at the
    // first zero, which would drop everything after it.
    awkward.traceLine = std::string("a\tb\nc\\d\re\x01") + '\0' + "f\\";
    awkward.traceOccurrence = INT64_MAX;
    // The word "invalid" is a start a call may carry in place of a date and time. It is matched
    // exactly and for the start alone: further down, "Invalid" as a start and "invalid" as the
    // received time are both refused.
    CallRow other = Call("invalid", -kLongestSpooledDurationS, "", "");
    other.pulses = INT_MAX;
    other.cost = 0;  // free, which is not the same as not priced
    CallRow empty = Call("2025-01-01 00:00:00", 0, "", "");
    std::string everyByte;
    // Starts at 1; the zero byte is covered by the trace line above. The bytes from 128 up stand
    // alone here and are not valid UTF-8, so the text must be carried as bytes and not as
    // characters.
    for (int byte = 1; byte < 256; ++byte) everyByte += static_cast<char>(byte);
    std::vector<PendingWrite> writes = {
        Write(awkward),
        Write(other),
        Write(empty),
        Write(MessageRow{"2025-01-01 00:00:00", everyByte, INT64_MAX, "2025-01-01 00:00:01"}),
        Write(MessageRow{"2025-01-01 00:00:00", "", 0, "2025-01-01 00:00:00"}),
        Write(MessageRow{"2025-01-01 00:00:00", "Promjena kategorije je izvršena: čćžšđ ČĆŽŠĐ", 1,
                         "2025-01-01 00:00:00"}),
    };
    // Runs over the kinds by number and relies on RequeueUnfinished being the last one, number 4.
    // A kind added after it would not be covered until this bound is moved. Even kinds carry an
    // outcome text and odd ones an empty last field, so a line ending in an empty field is read
    // too.
    for (int kind = 0; kind <= static_cast<int>(JobChangeKind::RequeueUnfinished); ++kind) {
        writes.push_back(Write(JobChange{static_cast<JobChangeKind>(kind), kind, INT_MAX, "0001\t\\",
                                         "2025-01-01 00:00:00", kind % 2 == 0 ? "unknown" : ""}));
    }
    const std::string spool = SpoolText(writes);
    SpoolOutcome outcome;
    SpoolHeading heading;
    const std::vector<PendingWrite> read = ReadAll(spool, outcome, &heading);
    EXPECT_EQ(outcome.stop, SpoolStop::End) << DescribeSpoolOutcome(outcome);
    // At a clean end the offset is the size of the whole spool, which shows that no bytes were
    // left unread behind the last record.
    EXPECT_EQ(outcome.offset, static_cast<int64_t>(spool.size()));
    EXPECT_EQ(heading.name, kName);
    EXPECT_EQ(heading.format, kSpoolFormat);
    EXPECT_EQ(Rendered(read), Rendered(writes));
}

TEST(SpoolRecord, TheLongestRecordIsKeptAndOneByteMoreIsRefused) {
    PendingWrite message = Write(MessageRow{"2025-01-01 00:00:00", "", 3, "2025-01-01 00:00:00"});
    // Encoded here directly and not through SpoolText, so the record needs its number set by hand;
    // a record numbered 0 is refused on reading.
    message.sequence = 1;
    std::string line, error;
    ASSERT_TRUE(EncodeSpoolRecord(message, line, error)) << error;
    // The first encoding, with an empty text, measures what the other fields and tabs take; the
    // text then fills the rest. An 'x' needs no escape, so it adds exactly one byte. The length
    // written after the body gets more digits, but it lies outside the body and does not disturb
    // the sum.
    message.message.text.assign(kLongestSpoolBody - BodyLength(line), 'x');
    ASSERT_TRUE(EncodeSpoolRecord(message, line, error)) << error;
    EXPECT_EQ(BodyLength(line), kLongestSpoolBody);
    SpoolOutcome outcome;
    const std::vector<PendingWrite> read = ReadAll(SpoolFirstLine(kName) + line, outcome);
    EXPECT_EQ(outcome.stop, SpoolStop::End) << DescribeSpoolOutcome(outcome);
    EXPECT_EQ(Rendered(read), Rendered(std::vector<PendingWrite>{message}));

    // Takes the body to 1048577 bytes, one over the limit. The refusal must come from the encoder,
    // before such a line could reach a spool.
    message.message.text += 'x';
    EXPECT_FALSE(EncodeSpoolRecord(message, line, error));
    EXPECT_NE(error.find("at most 1048576 bytes"), std::string::npos) << error;

    // Without a line end: a record may still be coming until the longest
    // line has passed; past it, nothing is a record.
    const std::string endless = SpoolFirstLine(kName) + std::string(kLongestSpoolLine - 1, 'x');
    ReadAll(endless, outcome);
    EXPECT_EQ(outcome.stop, SpoolStop::CutShort);
    // This x brings the unfinished line to kLongestSpoolLine bytes. One byte earlier a line end
    // could still have completed a line of that length, so the read was only cut short; now no
    // line end can make it a record, and it counts as damage.
    ReadAll(endless + "x", outcome);
    EXPECT_EQ(outcome.stop, SpoolStop::Damaged);
    EXPECT_EQ(outcome.problem, SpoolProblem::Length);
}

// The encoder keeps to the same limits as the reader. Without that, a value could be written that
// later stops the read at its line, and the records behind it would be lost to the reader as well.
TEST(SpoolRecord, AWriteTheSpoolCouldNotReadBackIsNotEncoded) {
    CallRow tooLong = Call("2025-01-01 00:00:00", kLongestSpooledDurationS + 1, "201", "0981");
    CallRow badStart = Call("31.12.2024 23:00", 0, "201", "0981");
    CallRow badDecimals = Call("2025-01-01 00:00:00", 0, "201", "0981");
    badDecimals.cost = 5;
    badDecimals.costDecimals = 19;
    // `said` is a piece of the error to look for, not the whole of it. It names the field, so a
    // write refused for some other reason does not pass.
    struct Case {
        PendingWrite write;
        std::string said;
    };
    const Case cases[] = {
        {Write(tooLong), "a call's duration \"3155760001\" is not a whole number from -3155760000 to 3155760000"},
        {Write(badStart), "a call's start \"31.12.2024 23:00\" is not a date and time"},
        {Write(badDecimals), "a call's cost decimals \"19\" is not a whole number from 0 to 18"},
        {Write(MessageRow{"now", "text", 0, "2025-01-01 00:00:00"}), "a message's stamp \"now\""},
        {Write(JobChange{JobChangeKind::Finish, 7, -1, "", "2025-01-01 00:00:00", ""}), "a job change's attempts"},
        {Write(JobChange{static_cast<JobChangeKind>(5), 7, 0, "", "2025-01-01 00:00:00", ""}),
         "a job change's change \"5\" is not a whole number from 0 to 4"},
    };
    for (const Case& item : cases) {
        PendingWrite write = item.write;
        // A number the reader accepts, so that the refusal comes from the field the case is about.
        write.sequence = 1;
        std::string line, error;
        EXPECT_FALSE(EncodeSpoolRecord(write, line, error)) << item.said;
        EXPECT_NE(error.find(item.said), std::string::npos) << error;
    }
}

// Bodies of good records numbered 1 and 2, and with one field replaced.
std::vector<std::string> CallFields(const std::string& number) {
    // Fifteen fields: kind, version and number, then the twelve a call's own field count covers.
    // The positions must agree with the enum in the test below, which picks the field to replace
    // by index.
    return {"C", "1",   number,       "2024-12-31 23:00:00", "60", "201", "0981234", "3", "2024-12-31 23:01:00", "150",
            "2", "EUR", "2024-12-31", "12312300 0060",       "0"};
}
// Joins the fields as they stand and escapes nothing. That lets a case put in a broken escape, or
// a raw tab that adds a field.
std::string Joined(const std::vector<std::string>& fields) {
    std::string body;
    for (const std::string& field : fields) body += (body.empty() ? "" : "\t") + field;
    return body;
}
// Numbered 2 because the tests place it behind a good record numbered 1; what then stops the read
// is the replaced field and not the order.
std::string CallWith(size_t index, const std::string& value) {
    std::vector<std::string> fields = CallFields("2");
    fields[index] = value;
    return Joined(fields);
}

// Every bad body goes through Framed, which gives it a matching length and checksum. The read
// therefore gets past those checks and stops at the one the case is about: kind, version, fields
// or order.
TEST(SpoolRecord, ALineFailingItsChecksStopsTheReadAtItsOffset) {
    // Numbered 3, and the job change below 4, so that behind calls 1 and 2 they make one good run
    // of records.
    const std::string message = "M\t1\t3\t2025-01-01 00:00:00\ttext\t0\t2025-01-01 00:00:00";
    const std::string change = "J\t1\t4\t3\t7\t1\t\t2025-01-01 00:00:00\texecuted";
    // The field of a call each index of CallFields holds, from the kind on.
    enum { kKind, kVersion, kNumber, kStart, kDuration, kCalling, kCalled, kPulses, kReceived, kCost, kDecimals };
    // Goes on counting where the enum above ends: kDecimals is 10, so kCurrency is 11 and
    // kOccurrence 14, the last index of CallFields.
    enum { kCurrency = kDecimals + 1, kTraceDate, kTraceLine, kOccurrence };
    struct Case {
        std::string body;
        SpoolProblem problem;
        std::string said;
    };
    // Numbers must be spelled the one way they are written, so "+5", "007" and "-0" fail although
    // they have a value. Others are one step too far: 2147483648 is INT_MAX + 1, and 2023 has no
    // 29 February while 2024 does. In the escape cases the field holds a real backslash, followed
    // by a letter that makes no escape or by nothing. "0\t1" as the last field makes 13 fields of
    // 12.
    const Case cases[] = {
        {CallWith(kDuration, "12x"), SpoolProblem::Field, "a call's duration \"12x\" is not a whole number"},
        {CallWith(kDuration, "+5"), SpoolProblem::Field, "duration"},
        {CallWith(kDuration, "007"), SpoolProblem::Field, "duration"},
        {CallWith(kDuration, "-0"), SpoolProblem::Field, "duration"},
        {CallWith(kDuration, ""), SpoolProblem::Field, "duration"},
        {CallWith(kDuration, "3155760001"), SpoolProblem::Field, "duration"},
        {CallWith(kDuration, "99999999999999999999"), SpoolProblem::Field, "duration"},
        {CallWith(kPulses, "2147483648"), SpoolProblem::Field, "pulses"},
        {CallWith(kCost, "1.50"), SpoolProblem::Field, "cost \"1.50\" is not a whole number"},
        {CallWith(kDecimals, "19"), SpoolProblem::Field, "cost decimals"},
        {CallWith(kDecimals, "-1"), SpoolProblem::Field, "cost decimals"},
        {CallWith(kStart, "2023-02-29 00:00:00"), SpoolProblem::Field, "start"},
        {CallWith(kStart, "2024-12-31 24:00:00"), SpoolProblem::Field, "start"},
        {CallWith(kStart, "2024-12-31T23:00:00"), SpoolProblem::Field, "start"},
        {CallWith(kStart, "2024-12-31 23:00"), SpoolProblem::Field, "start"},
        {CallWith(kStart, "Invalid"), SpoolProblem::Field, "start"},
        {CallWith(kReceived, "invalid"), SpoolProblem::Field, "received at"},
        {CallWith(kTraceDate, "2024-1-01"), SpoolProblem::Field, "trace date"},
        {CallWith(kTraceDate, "2024-00-10"), SpoolProblem::Field, "trace date"},
        {CallWith(kOccurrence, "-1"), SpoolProblem::Field, "trace occurrence"},
        {CallWith(kCalling, "2\\x01"), SpoolProblem::Field, "calling"},
        {CallWith(kCurrency, "EUR\\"), SpoolProblem::Field, "currency"},
        {CallWith(kTraceLine, "a\\rb"), SpoolProblem::Field, "trace line"},
        {CallWith(kNumber, "0"), SpoolProblem::Field, "a call's number \"0\""},
        {CallWith(kNumber, "x"), SpoolProblem::Field, "number"},
        {CallWith(kNumber, "1"), SpoolProblem::Order, "its number 1 does not follow 1"},
        {CallWith(kVersion, "2"), SpoolProblem::UnknownVersion, "a call of version \"2\""},
        {CallWith(kVersion, "01"), SpoolProblem::UnknownVersion, "version"},
        {CallWith(kKind, "X"), SpoolProblem::UnknownKind, "its kind \"X\" is none this pbxhost knows"},
        {CallWith(kKind, "c"), SpoolProblem::UnknownKind, "kind"},
        {CallWith(kKind, ""), SpoolProblem::UnknownKind, "kind"},
        {CallWith(kOccurrence, "0\t1"), SpoolProblem::Field, "a call has 13 fields where 12 are written"},
        {Joined({"C", "1", "2"}), SpoolProblem::Field, "a call has 0 fields"},
        {message.substr(0, message.rfind('\t')), SpoolProblem::Field, "a message has 3 fields where 4 are"},
        {"M\t1\t2\tyesterday\ttext\t0\t2025-01-01 00:00:00", SpoolProblem::Field, "a message's stamp \"yesterday\""},
        {"M\t1\t2\t2025-01-01 00:00:00\ttext\t-1\t2025-01-01 00:00:00", SpoolProblem::Field, "a message's job"},
        {"J\t1\t2\t5\t7\t1\t\t2025-01-01 00:00:00\t", SpoolProblem::Field, "a job change's change \"5\""},
        {"J\t1\t2\t3\t7\t-1\t\t2025-01-01 00:00:00\t", SpoolProblem::Field, "attempts"},
        {"J\t1\t2\t3\t7\t1\t\t2025-01-01 00:00:60\t", SpoolProblem::Field, "a job change's at"},
    };
    // The heading and record 1, both good. The size of this text is the offset where the bad line
    // begins.
    const std::string first = SpoolFirstLine(kName) + Framed(Joined(CallFields("1")));
    for (const Case& item : cases) {
        SCOPED_TRACE(item.body);
        SpoolOutcome outcome;
        // A good message follows the bad line. It must not be read: the reader stops at the damage
        // and does not look for the next good line, so one record comes back and not two.
        const std::vector<PendingWrite> read = ReadAll(first + Framed(item.body) + Framed(message), outcome);
        ASSERT_EQ(read.size(), 1u) << "the good record before it is read";
        EXPECT_EQ(read[0].call.calling, "201");
        EXPECT_EQ(outcome.stop, SpoolStop::Damaged);
        EXPECT_EQ(outcome.offset, static_cast<int64_t>(first.size()));
        // The number of the last good record, which tells a person where in the sequence the
        // damage lies.
        EXPECT_EQ(outcome.previous, 1);
        EXPECT_EQ(outcome.problem, item.problem);
        EXPECT_NE(outcome.detail.find(item.said), std::string::npos) << outcome.detail;
    }
    // The same bodies are good ones with nothing replaced.
    SpoolOutcome outcome;
    // The control for the cases above: calls 1 and 2, message 3 and job change 4 make four
    // records. If the sample bodies were themselves wrong, the cases could pass for the wrong
    // reason.
    EXPECT_EQ(ReadAll(first + Framed(Joined(CallFields("2"))) + Framed(message) + Framed(change), outcome).size(), 4u)
        << DescribeSpoolOutcome(outcome);
    EXPECT_EQ(outcome.stop, SpoolStop::End);
}

// Builds the end of the line by hand in place of Framed, so that the length or the checksum is
// wrong while the body stays good.
TEST(SpoolRecord, ALineWhoseLengthOrChecksumDoesNotMatchIsNotUsed) {
    const std::string body = Joined(CallFields("1"));
    const std::string good = Framed(body);
    // Takes the eight hex digits behind the last tab and leaves off the line end.
    const std::string checksum = good.substr(good.rfind('\t') + 1, 8);
    std::string upper = checksum;
    // std::toupper is defined for values of an unsigned char and for EOF; a negative char passed
    // straight in would be undefined behaviour, hence the cast.
    for (char& digit : upper) digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
    struct Case {
        std::string line;
        SpoolProblem problem;
        std::string said;
    };
    // The length is judged before the checksum. With neither present, the trace line "12312300
    // 0060" stands where the length should be and the occurrence "0" where the checksum should be,
    // and the problem named is the length. With just the checksum added, the occurrence "0" moves
    // into the length's place, so the line is said to end at 0.
    const Case cases[] = {
        {body + "\t" + std::to_string(body.size() + 1) + "\t" + checksum + "\n", SpoolProblem::Length,
         "where its length says"},
        {body + "\t0" + std::to_string(body.size()) + "\t" + checksum + "\n", SpoolProblem::Length, "is not a length"},
        // Without them, its own last fields are taken for them.
        {body + "\n", SpoolProblem::Length, "its length \"12312300 0060\" is not a length"},
        {body + "\t" + checksum + "\n", SpoolProblem::Length, "where its length says 0"},
        {body + "\t" + std::to_string(body.size()) + "\t" + checksum.substr(1) + "\n", SpoolProblem::Checksum,
         "is not 8 hex digits"},
        {body + "\t" + std::to_string(body.size()) + "\t" + upper + "\n", SpoolProblem::Checksum, "not 8 hex"},
        {body + "\t" + std::to_string(body.size()) + "\t00000000\n", SpoolProblem::Checksum,
         "its checksum 00000000 does not match its bytes (" + checksum + ")"},
    };
    // A checksum made of decimal digits alone would be the same in upper case, and that case would
    // then be a good line. If the sample body is changed, this says so before the case fails in a
    // puzzling way.
    ASSERT_NE(upper, checksum) << "the sample's checksum has letters";
    for (const Case& item : cases) {
        SCOPED_TRACE(item.line);
        SpoolOutcome outcome;
        EXPECT_TRUE(ReadAll(SpoolFirstLine(kName) + item.line, outcome).empty());
        EXPECT_EQ(outcome.stop, SpoolStop::Damaged);
        EXPECT_EQ(outcome.problem, item.problem);
        EXPECT_NE(outcome.detail.find(item.said), std::string::npos) << outcome.detail;
    }
}

// The first line decides how the rest is read, so any fault in it stops the read at offset 0 with
// no records, even where a good record follows.
TEST(SpoolRecord, AFirstLineOfAnotherFormatOrNoneIsNotReadAsASpool) {
    struct Case {
        std::string bytes;
        SpoolStop stop;
        SpoolProblem problem;
    };
    const std::string record = Framed(Joined(CallFields("1")));
    // Without a line end, the start of a true heading is cut short, and so is an empty spool, but
    // "hello" can never become a heading and is damage at once. A format 2 heading must carry a
    // length and checksum like a record. A format 1 heading has none, so in the last case they are
    // taken as part of the name, which then fails as a field.
    const Case cases[] = {
        {"", SpoolStop::CutShort, SpoolProblem::None},
        {"pbxhost sp", SpoolStop::CutShort, SpoolProblem::None},
        {"pbxhost spool 2 1735689600123456789-4", SpoolStop::CutShort, SpoolProblem::None},
        {"hello", SpoolStop::Damaged, SpoolProblem::NotASpool},
        {"hello\n" + record, SpoolStop::Damaged, SpoolProblem::NotASpool},
        {"pbxhost spool x 1-2\n" + record, SpoolStop::Damaged, SpoolProblem::NotASpool},
        {Framed("pbxhost spool 3 1-2") + record, SpoolStop::Damaged, SpoolProblem::UnknownFormat},
        {"pbxhost spool 2 1-2\n" + record, SpoolStop::Damaged, SpoolProblem::Length},
        {Framed("pbxhost spool 2 1-x") + record, SpoolStop::Damaged, SpoolProblem::Field},
        {"pbxhost spool 1 1-2\t27\t0badf00d\n", SpoolStop::Damaged, SpoolProblem::Field},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.bytes);
        SpoolOutcome outcome;
        EXPECT_TRUE(ReadAll(item.bytes, outcome).empty());
        EXPECT_EQ(outcome.stop, item.stop);
        EXPECT_EQ(outcome.problem, item.problem);
        EXPECT_EQ(outcome.offset, 0);
        // Counts from the stop to the end of the data, including the record behind the bad line,
        // and not just the bad line itself.
        EXPECT_EQ(outcome.bytes, static_cast<int64_t>(item.bytes.size()));
    }
    SpoolOutcome outcome;
    // The same heading with its length and checksum in place is accepted, so the cases above
    // failed for what was changed in them.
    EXPECT_EQ(ReadAll(Framed("pbxhost spool 2 1-2") + record, outcome).size(), 1u);
    EXPECT_EQ(outcome.stop, SpoolStop::End) << DescribeSpoolOutcome(outcome);
}

// Lines of format 1 have neither version, length nor checksum: the number follows the kind
// directly, and the checks of fields and order are what is left to find damage.
TEST(SpoolRecord, TodaysFormatOneSpoolStillReads) {
    SpoolOutcome outcome;
    SpoolHeading heading;
    const std::vector<PendingWrite> read = ReadAll(kFormatOneSpool, outcome, &heading);
    EXPECT_EQ(outcome.stop, SpoolStop::End) << DescribeSpoolOutcome(outcome);
    EXPECT_EQ(heading.format, kOldSpoolFormat);
    EXPECT_EQ(heading.name, "1798223766646131808-26434");
    EXPECT_EQ(Rendered(read), Rendered(FormatOneWrites()));

    // Its records get the checks of their fields and order too.
    const std::string head = std::string(kFormatOneSpool).substr(0, std::string(kFormatOneSpool).find("M\t2"));
    struct Case {
        std::string line;
        SpoolProblem problem;
    };
    // These lines come behind record 1, so the good number is 2. In the last case the version "1"
    // stands where format 1 has its number; 1 does not follow 1, so the order is reported and not
    // the surplus fields.
    const Case cases[] = {
        {"M\t2\t2025-01-01 00:00:06\ttext\t7\t2025-01-01 00:00:07\textra\n", SpoolProblem::Field},
        {"C\t2\t2024-06-01 12:00:00\t60\t202\t0915550001\t1\n", SpoolProblem::Field},
        {"C\t2\t2024-06-01 12:00:00\t6o\t202\t0915550001\t1\t2024-06-01 12:01:00\n", SpoolProblem::Field},
        {"C\t1\t2024-06-01 12:00:00\t60\t202\t0915550001\t1\t2024-06-01 12:01:00\n", SpoolProblem::Order},
        {"X\t2\t2024-06-01 12:00:00\n", SpoolProblem::UnknownKind},
        // A line of format 2 read as format 1: its version is taken for its number.
        {"C\t1\t2\t2024-06-01 12:00:00\t60\t202\t0915550001\t1\t2024-06-01 12:01:00\t\t0\t\t\t\t0\t14\tabcdef01\n",
         SpoolProblem::Order},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.line);
        EXPECT_EQ(ReadAll(head + item.line, outcome).size(), 1u);
        EXPECT_EQ(outcome.stop, SpoolStop::Damaged);
        EXPECT_EQ(outcome.problem, item.problem) << outcome.detail;
        EXPECT_EQ(outcome.offset, static_cast<int64_t>(head.size()));
    }
}

// Which line of the spool holds byte `offset`: 0 the first line, N the Nth record.
size_t LineOf(const std::vector<size_t>& starts, size_t offset) {
    size_t line = 0;
    while (line + 1 < starts.size() && starts[line + 1] <= offset) ++line;
    return line;
}

// Sums over many runs: the test below keeps one for changed bytes and one for cuts. `wrong` and
// `silent` must end at 0; the others show that the runs did what was expected of them.
struct Tally {
    int64_t runs = 0;
    int64_t compared = 0;  // records read and compared with the ones written
    int64_t wrong = 0;     // read, but not as written
    int64_t silent = 0;    // lost with neither a damaged line nor a cut-short one said
    int64_t damaged = 0;
    int64_t cutShort = 0;
    int64_t whole = 0;  // cut between two lines: a spool of fewer records, as one a crash between appends leaves
};

// Reads `bytes` and counts what came of it against `written`; true when
// it came to what `expected` says: the records before line `goodLines`
// read, and the read stopped as `stop` at that line's start.
bool Check(const std::string& bytes, const std::vector<std::string>& written, size_t goodRecords, SpoolStop stop,
           int64_t stopOffset, Tally& tally) {
    SpoolOutcome outcome;
    const std::vector<std::string> read = Rendered(ReadAll(bytes, outcome));
    ++tally.runs;
    // Looks at every record that came back, also in a run that stopped early, and counts a record
    // beyond the ones written as wrong.
    for (size_t index = 0; index < read.size(); ++index) {
        ++tally.compared;
        if (index >= written.size() || read[index] != written[index]) ++tally.wrong;
    }
    const bool said = outcome.stop == SpoolStop::Damaged || outcome.stop == SpoolStop::CutShort;
    // `stop` is what the caller expects. Where it expects End, the cut fell between two lines and
    // the reader has nothing to notice, so the missing records are counted in `whole` and not as
    // silent.
    if (read.size() < written.size() && !said && stop != SpoolStop::End) ++tally.silent;
    tally.damaged += outcome.stop == SpoolStop::Damaged ? 1 : 0;
    tally.cutShort += outcome.stop == SpoolStop::CutShort ? 1 : 0;
    tally.whole += outcome.stop == SpoolStop::End && read.size() < written.size() ? 1 : 0;
    // All three must agree. A read that stopped for the right reason but at a later line, or with
    // a record too few, still fails the run.
    return read.size() == goodRecords && outcome.stop == stop && outcome.offset == stopOffset;
}

TEST(SpoolRecord, EveryChangedByteAndEveryCutIsFoundAndNoRecordIsReadWrong) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<PendingWrite> writes = SmallSpool();
    std::vector<size_t> starts;
    const std::string spool = SpoolText(writes, &starts);
    const std::vector<std::string> written = Rendered(writes);
    // LineOf and the loops below index `starts` by line, with one entry for the heading and one
    // for each record.
    ASSERT_EQ(starts.size(), writes.size() + 1);

    Tally changed;
    // Bytes that mean something in the format, such as the tab, line end, backslash, digits and
    // kind letters, along with the extremes 0x00 and 0xFF. They make changes that flipping one bit
    // may not reach, such as splitting a line in two or adding a field.
    const unsigned char values[] = {0x00, '\t', '\n', '\\', ' ', '-', '0', '1', '9', 'a', 'f', 'C', 'M', 0x7F, 0xFF};
    for (size_t offset = 0; offset < spool.size(); ++offset) {
        const size_t line = LineOf(starts, offset);
        // A changed line end of the last line leaves it without one, as a cut would.
        const bool lastLineEnd = offset + 1 == spool.size();
        const SpoolStop stop = lastLineEnd ? SpoolStop::CutShort : SpoolStop::Damaged;
        // A change in line N spoils record N and leaves the N - 1 before it; one in the heading
        // leaves none.
        const size_t good = line == 0 ? 0 : line - 1;
        std::vector<unsigned char> changes;
        changes.reserve(8 + sizeof values);
        // Flipping a bit always gives another value, so these eight need no comparison with the
        // old byte. Some also appear in `values`: '0' with its lowest bit flipped is '1', and that
        // change is then run twice.
        for (int bit = 0; bit < 8; ++bit) changes.push_back(static_cast<unsigned char>(spool[offset] ^ (1 << bit)));
        for (const unsigned char value : values) {
            // Putting back the same byte would leave the spool whole, and the run would fail for
            // finding no damage.
            if (value != static_cast<unsigned char>(spool[offset])) changes.push_back(value);
        }
        for (const unsigned char value : changes) {
            std::string bytes = spool;
            bytes[offset] = static_cast<char>(value);
            EXPECT_TRUE(Check(bytes, written, good, stop, static_cast<int64_t>(starts[line]), changed))
                << "byte " << offset << " (line " << line << ") made " << static_cast<int>(value);
        }
    }

    Tally cut;
    // Goes up to and including the full size, so the last run reads the uncut spool.
    for (size_t length = 0; length <= spool.size(); ++length) {
        const size_t line = LineOf(starts, length);
        // A cut at the start of a record leaves a whole but shorter spool. Length 0 is kept out by
        // `line > 0`: without a heading it is cut short, not a spool of no records.
        const bool atLineStart = length == spool.size() || (length == starts[line] && line > 0);
        // With starts 0, 30, 80 and 120 and a size of 150, a cut at 80 leaves record 1 and ends
        // cleanly at 80. A cut at 81 also leaves record 1, but is cut short with its offset at 80,
        // where the broken line begins.
        const size_t good = length == spool.size() ? writes.size() : line == 0 ? 0 : line - 1;
        const SpoolStop stop = atLineStart ? SpoolStop::End : SpoolStop::CutShort;
        const int64_t offset = static_cast<int64_t>(atLineStart ? length : starts[line]);
        EXPECT_TRUE(Check(spool.substr(0, length), written, good, stop, offset, cut)) << "cut at " << length;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    EXPECT_EQ(changed.wrong + cut.wrong, 0) << "a record read other than it was written";
    EXPECT_EQ(changed.silent + cut.silent, 0) << "a record lost without a word";
    EXPECT_EQ(changed.damaged + changed.cutShort, changed.runs) << "every change is found";
    // With N records there are N such cuts, one at the start of each record, and each loses at
    // least that record. The uncut spool also ends cleanly but is not counted, since nothing is
    // missing from it.
    EXPECT_EQ(cut.whole, static_cast<int64_t>(writes.size())) << "only a cut between lines reads as a whole spool";
    // For the person reading the log; nothing here is asserted, the time included. The casts are
    // needed because int64_t is long on some platforms, where %lld would not match it.
    std::printf(
        "spool of %zu records, %zu bytes: %lld changed bytes (%lld records compared, %lld wrong, %lld lost "
        "unsaid; %lld damaged, %lld cut short), %lld cuts (%lld compared, %lld wrong, %lld lost unsaid; %lld cut "
        "short, %lld between lines), %.3f s\n",
        writes.size(), spool.size(), static_cast<long long>(changed.runs), static_cast<long long>(changed.compared),
        static_cast<long long>(changed.wrong), static_cast<long long>(changed.silent),
        static_cast<long long>(changed.damaged), static_cast<long long>(changed.cutShort),
        static_cast<long long>(cut.runs), static_cast<long long>(cut.compared), static_cast<long long>(cut.wrong),
        static_cast<long long>(cut.silent), static_cast<long long>(cut.cutShort), static_cast<long long>(cut.whole),
        seconds);
}

// Fills outcomes by hand, without a read, to fix the wording for each form of the message.
TEST(SpoolRecord, OutcomesAreDescribedWithTheirOffsetAndTheRecordBefore) {
    SpoolOutcome outcome;
    outcome.stop = SpoolStop::Damaged;
    outcome.offset = 1234;
    outcome.previous = 16;
    outcome.detail = "its checksum 00000000 does not match its bytes (1a2b3c4d)";
    EXPECT_EQ(DescribeSpoolOutcome(outcome),
              "the record at byte 1234 (the one after record 16): its checksum 00000000 does not match its bytes "
              "(1a2b3c4d)");
    // With no record before it, the text says "the first" in place of a record number.
    outcome.previous = 0;
    EXPECT_EQ(DescribeSpoolOutcome(outcome).substr(0, 36), "the record at byte 1234 (the first):");
    // Offset 0 is where the heading stands, so the message speaks of the first line and not of a
    // record.
    outcome.offset = 0;
    EXPECT_EQ(DescribeSpoolOutcome(outcome).substr(0, 16), "the first line: ");
    // Starts afresh so that the detail of the damaged case does not carry over into the next ones.
    outcome = SpoolOutcome{};
    outcome.stop = SpoolStop::CutShort;
    outcome.offset = 77;
    outcome.bytes = 12;
    EXPECT_EQ(DescribeSpoolOutcome(outcome), "a record cut short at byte 77 (12 bytes)");
    outcome.stop = SpoolStop::End;
    // A clean end has nothing to say. Tests above that print the description when they expect End
    // therefore show text only if the read stopped early.
    EXPECT_EQ(DescribeSpoolOutcome(outcome), "");
}

}  // namespace
