// The line assembler: thresholds, control bytes, read failures and the
// order of its messages, over plain and framed input alike.
#include "tests/driver/fake_host.h"
#include "tests/read_file.h"

#include "common/messages.h"
#include "intake/record_line_assembler.h"

#include <gtest/gtest.h>

#include <random>

namespace pbxtest {
namespace {

// Held as std::string, so that comparing them with logged texts compares characters and not
// addresses.
const std::string kReceived = pbxdrv::messages::kPacketReceived.c_str();
const std::string kTooShort = pbxdrv::messages::kPacketTooShort.c_str();
const std::string kPartial = pbxdrv::messages::kPartialPacket.c_str();

std::string Repeat(char byte, size_t count) { return std::string(count, byte); }

using enum pbxdrv::RecordLineResult;

struct LineOutcome {
    pbxdrv::RecordLineResult result;
    std::string line;  // the buffer's text after the call
};

// Calls the assembler until it reports LinkAborted, and keeps that last outcome too. After 100
// calls it gives up, so a missing abort shows up as a wrong number of outcomes and not as a hang.
std::vector<LineOutcome> ReadAllLines(FakeHost& host) {
    std::vector<LineOutcome> outcomes;
    pbxdrv::RecordModeState state = ModuleRecordModeState();
    for (int guard = 0; guard < 100; ++guard) {
        pbxdrv::RecordLineResult result = pbxdrv::ReadRecordLine(host.context, state);
        // A line holds at most 112 characters, at indexes 0 to 111. Everything from 112 on must
        // stay zero, which also keeps the text terminated when the line is full.
        for (size_t at = 112; at < pbxdrv::kRecordLineSize; ++at) EXPECT_EQ(state.line[at], 0);
        // The text is copied here because the next call clears the buffer.
        outcomes.push_back(LineOutcome{result, state.line.data()});
        if (result == LinkAborted) break;
    }
    return outcomes;
}

using testtext::ReadFile;

// One scripted link and all that must come of it. The lines need one entry per result, since the
// plain test walks both lists with the same index.
struct AssemblerCase {
    const char* name;
    std::vector<ReadStep> script;
    std::vector<pbxdrv::RecordLineResult> results;  // one per call, the last being LinkAborted
    std::vector<std::string> lines;                 // the buffer after each call
    std::vector<std::string> logs;                  // every Log text, in order
};

std::vector<ReadStep> Join(std::initializer_list<std::vector<ReadStep>> parts) {
    std::vector<ReadStep> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<AssemblerCase> AssemblerCases() {
    // The two sides of the limit between full and short: 64 characters become a line of 65 with
    // the added space and are Full, while 63 become 64 and are NotFull.
    const std::string full64 = "A" + Repeat('1', 63);
    const std::string short63 = "B" + Repeat('2', 62);
    // The two sides of the buffer's limit: 111 characters leave room for the space and make 112,
    // while 112 fill the line and get none. Of 150, the last 38 are dropped.
    const std::string of111 = Repeat('c', 111);
    const std::string of112 = Repeat('d', 112);
    const std::string of150 = Repeat('e', 150);
    // The order of the messages depends on the kind of line: full and partial lines log the label
    // and then the text, short ones the text and then the label. A script that has run out answers
    // with an abort, which is why each case ends in LinkAborted without a step for it.
    return {
        {"64 characters: full line of 65",
         Bytes(full64 + "\r\n"),
         {Full, LinkAborted},
         {full64 + " ", ""},
         {kReceived, full64 + " "}},
        {"63 characters: short line of 64, text first",
         Bytes(short63 + "\r"),
         {NotFull, LinkAborted},
         {short63 + " ", ""},
         {short63 + " ", kTooShort}},
        {"111 characters get the space",
         Bytes(of111 + "\n"),
         {Full, LinkAborted},
         {of111 + " ", ""},
         {kReceived, of111 + " "}},
        {"112 characters get no space", Bytes(of112 + "\r"), {Full, LinkAborted}, {of112, ""}, {kReceived, of112}},
        {"150 characters keep the first 112",
         Bytes(of150 + "\r"),
         {Full, LinkAborted},
         {of150.substr(0, 112), ""},
         {kReceived, of150.substr(0, 112)}},
        {"CR LF and runs of line ends end one line",
         Bytes("ab\r\n\r\r\n\ncd\r"),
         {NotFull, NotFull, LinkAborted},
         {"ab ", "cd ", ""},
         {"ab ", kTooShort, "cd ", kTooShort}},
        {"leading blanks skipped", Bytes("   xy\r"), {NotFull, LinkAborted}, {"xy ", ""}, {"xy ", kTooShort}},
        {"a lone letter before a blank is dropped",
         Bytes("a 123\r"),
         {NotFull, LinkAborted},
         {"123 ", ""},
         {"123 ", kTooShort}},
        {"two letters before a blank stay",
         Bytes("ab 123\r"),
         {NotFull, LinkAborted},
         {"ab 123 ", ""},
         {"ab 123 ", kTooShort}},
        {"control bytes dropped, high bytes kept",
         Bytes(std::string("a\tb\0c\x1b"
                           "d\x7f\x80\xff",
                           10) +
               "\r"),
         {NotFull, LinkAborted},
         {"abcd\x7f\x80\xff ", ""},
         {"abcd\x7f\x80\xff ", kTooShort}},
        {"time-out with nothing collected is silent", {Timeout()}, {NotFull, LinkAborted}, {"", ""}, {}},
        {"time-out after 30 characters: partial, no space",
         Join({Bytes(Repeat('7', 30)), {Timeout()}}),
         {NotFull, LinkAborted},
         {Repeat('7', 30), ""},
         {kPartial, Repeat('7', 30)}},
        {"another failure code is a time-out",
         Join({Bytes("xyz"), {Failure(-5)}}),
         {NotFull, LinkAborted},
         {"xyz", ""},
         {kPartial, "xyz"}},
        {"abort after characters reports the partial line", Bytes("xyz"), {LinkAborted}, {"xyz"}, {kPartial, "xyz"}},
        {"abort with nothing collected is silent", {}, {LinkAborted}, {""}, {}},
        {"the rest after a failure is a new line",
         Join({Bytes("part"), {Timeout()}, Bytes("rest\r")}),
         {NotFull, NotFull, LinkAborted},
         {"part", "rest ", ""},
         {kPartial, "part", "rest ", kTooShort}},
    };
}

TEST(RecordLineAssembler, PlainInput) {
    for (const AssemblerCase& c : AssemblerCases()) {
        FakeHost host;
        host.Script(c.script);
        std::vector<LineOutcome> outcomes = ReadAllLines(host);
        // Fatal on a mismatch, because the loop below uses the position of each outcome to index
        // the expected lists.
        ASSERT_EQ(outcomes.size(), c.results.size()) << c.name;
        for (size_t at = 0; at < outcomes.size(); ++at) {
            EXPECT_EQ(outcomes[at].result, c.results[at]) << c.name << " call " << at;
            EXPECT_EQ(outcomes[at].line, c.lines[at]) << c.name << " call " << at;
        }
        EXPECT_EQ(host.LogTexts(), c.logs) << c.name;
    }
}

// Runs the same cases with the bytes wrapped in frames. Results and messages must match those of
// plain input, as framing may change only how the bytes are fetched.
TEST(RecordLineAssembler, FramedInputBehavesAlike) {
    for (const AssemblerCase& c : AssemblerCases()) {
        FakeHost host;
        host.context.FramedInput = 1;
        // Each run of bytes between failures becomes one frame; failures stay.
        std::string pending;
        auto flush = [&] {
            if (!pending.empty()) host.Script(Bytes(Frame(pending)));
            pending.clear();
        };
        for (const ReadStep& step : c.script) {
            if (step.code == READ_OK) {
                pending += static_cast<char>(step.byte);
            } else {
                // The collected bytes go out as a complete frame before the failure. Left for
                // later, they would arrive after it; cut by it, the frame would be lost and the
                // partial line with it.
                flush();
                host.Script(step);
            }
        }
        // Bytes after the last failure, or the whole script when it has none, are still waiting
        // here.
        flush();
        std::vector<LineOutcome> outcomes = ReadAllLines(host);
        ASSERT_EQ(outcomes.size(), c.results.size()) << c.name;
        for (size_t at = 0; at < outcomes.size(); ++at) EXPECT_EQ(outcomes[at].result, c.results[at]) << c.name;
        EXPECT_EQ(host.LogTexts(), c.logs) << c.name;
    }
}

TEST(RecordLineAssembler, EveryReportedLineIsTracedWithItsLength) {
    FakeHost host;
    host.clock.Set(2024, 1, 31, 8, 5, 9);
    const std::string full(64, 'F');
    // One full, one short and one cut-off line. The time-out ends "cut", so it alone is traced
    // without the added space.
    host.Script(Bytes(full + "\r" + "tiny\r" + "cut"));
    host.Script(Timeout());
    ReadAllLines(host);
    // The trace holds the time and the text exactly as logged, ended by CR LF; the labels do not
    // appear in it.
    EXPECT_EQ(ReadFile(host.TraceFilePath(2024, 1, 31)),
              "08:05:09: " + full + " \r\n" + "08:05:09: tiny \r\n" + "08:05:09: cut\r\n");
}

TEST(RecordLineAssembler, AllMessagesOfALineCarryTheStampOfItsStart) {
    // The line trickles in over minutes (the clock moves five seconds per
    // byte); full, short and cut-off lines alike are stamped with the moment
    // the assembler began reading.
    struct Case {
        const char* name;
        std::string bytes;
        pbxdrv::RecordLineResult result;
    };
    const Case cases[] = {
        {"full", std::string(64, '1') + "\r", Full},
        {"short", "tiny\r", NotFull},
        {"partial", "1234", NotFull},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.clock.Set(2025, 6, 1, 10, 0, 0);
        // The full line takes 65 reads, which move the clock by 325 seconds. A stamp taken at its
        // end would read 10:05:25 and not 10:00:00.
        host.onRead = [&host](int) { host.clock.Advance(5000); };
        host.Script(Bytes(c.bytes));
        // Only the partial case gets this far; the other two return at their carriage return.
        host.Script(Timeout());
        pbxdrv::RecordModeState state = ModuleRecordModeState();
        EXPECT_EQ(pbxdrv::ReadRecordLine(host.context, state), c.result) << c.name;
        std::vector<Event> logs = host.EventsOf("Log");
        // The label and the text, and both must carry the same stamp.
        ASSERT_EQ(logs.size(), 2u) << c.name;
        DateTime expected = pbxdrv::MakeDateTime(2025, 6, 1, 10, 0, 0);
        for (const Event& log : logs) EXPECT_DOUBLE_EQ(log.stamp.Days, expected.Days) << c.name;
    }
}

TEST(RecordLineAssembler, BufferIsClearedBeforeEveryLine) {
    FakeHost host;
    pbxdrv::RecordModeState state = ModuleRecordModeState();
    // Fills the whole buffer, so that leftovers beyond the new text would show. "ab " takes
    // indexes 0 to 2, and everything from 3 on must be zero.
    state.line.fill('X');
    host.Script(Bytes("ab\r"));
    pbxdrv::ReadRecordLine(host.context, state);
    EXPECT_STREQ(state.line.data(), "ab ");
    for (size_t at = 3; at < state.line.size(); ++at) EXPECT_EQ(state.line[at], 0) << at;
}

// Whatever the link sends, every line reported through Log is also in the
// trace file, in the same order and with the same bytes. Framed streams are
// cut into frames of random lengths, some closed wrongly, some cut off.
TEST(RecordLineAssembler, EveryReportedLineIsTracedWhateverArrives) {
    // The explicit 18 keeps the leading zero byte in the string. "abc" is added apart, because
    // directly after \xff its letters would be read as part of the hex escape.
    const std::string alphabet = std::string("\x00\t\x02\x03 0123456789M\x80\xff", 18) + "abc";
    size_t full = 0;
    size_t shortOrPartial = 0;
    // Fixed seeds, and a remainder in place of a library distribution, make a failing stream
    // repeatable from the seed in its message. Odd seeds give plain input, even ones framed.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        auto below = [&](size_t limit) { return static_cast<size_t>(random() % limit); };
        FakeHost host;
        const bool framed = seed % 2 == 0;
        host.context.FramedInput = framed ? 1 : 0;
        std::string chunk;
        size_t chunkLength = 1 + below(120);
        auto flush = [&](bool cutOff) {
            if (chunk.empty()) return;
            std::string frame = Frame(chunk);
            // The length counts three bytes that are never sent. A chunk of 10 announces 13 data
            // bytes, but the cut after 3 + 10 bytes leaves the header and the chunk, so the
            // failure scripted next falls inside the frame.
            if (cutOff)
                frame = Frame(chunk + "xyz").substr(0, 3 + chunk.size());
            else if (below(10) == 0)
                frame.back() = 'X';
            host.Script(Bytes(frame));
            chunk.clear();
            chunkLength = 1 + below(120);
        };
        for (int at = 0; at < 6000; ++at) {
            size_t pick = below(1000);
            if (pick < 12) {
                // Half of the failures strike inside a frame and half between frames. With plain
                // input the chunk is always empty and this sends nothing.
                flush(below(2) == 0);
                host.Script(pick < 8 ? Timeout() : Failure(-5));
                continue;
            }
            // Of 1000 draws, 12 were failures above; here 13 are carriage returns, 5 line feeds,
            // 70 any byte at all and 900 come from the alphabet. Line ends must stay rare, or
            // hardly any line would reach the 64 characters of a full one.
            char byte = pick < 25    ? '\r'
                        : pick < 30  ? '\n'
                        : pick < 100 ? static_cast<char>(below(256))
                                     : alphabet[below(alphabet.size())];
            if (!framed) {
                host.Script(ReadStep{READ_OK, static_cast<uint8_t>(byte)});
                continue;
            }
            chunk += byte;
            if (chunk.size() >= chunkLength) flush(false);
        }
        // The last chunk seldom reaches its chosen length, so what is left of it is sent here.
        flush(false);
        RunSelectedMode(host);

        std::vector<std::string> logs = host.LogTexts();
        std::string expected;
        // Rebuilds the expected trace from the log alone. It starts at 1 to pass over the list
        // logged at the start, and stops one early because each reported line is a pair of texts.
        for (size_t at = 1; at + 1 < logs.size(); ++at) {
            bool labelFirst = logs[at] == kReceived || logs[at] == kPartial;
            if (!labelFirst && logs[at + 1] != kTooShort) continue;  // the interpreter's message
            (logs[at] == kReceived ? full : shortOrPartial) += 1;
            // The text follows its label for full and partial lines and stands before it for short
            // ones. The time is the same throughout, as nothing in this test moves the clock.
            expected += "12:00:00: " + logs[labelFirst ? at + 1 : at] + "\r\n";
            // Steps over the second text of the pair, so that it is not examined as the start of
            // another line.
            at += 1;
        }
        EXPECT_EQ(ReadFile(host.TraceFilePath(2025, 3, 10)), expected) << "seed " << seed;
    }
    // The streams must really give lines of every kind.
    EXPECT_GT(full, 100u);
    // Without these totals the test could pass on streams that yield hardly any lines, with little
    // but empty texts to compare.
    EXPECT_GT(shortOrPartial, 100u);
}

}  // namespace
}  // namespace pbxtest
