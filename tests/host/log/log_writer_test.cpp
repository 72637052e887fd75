// The log writer over pipes: lines from several threads arrive whole and in
// each thread's order; an output nobody reads holds up no caller, and what
// it made the writer drop is said, with the right count, where it was
// dropped; the "<N>" prefix and the two outputs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/log/log_writer.h"
#include "tests/split_lines.h"

namespace {

using namespace pbxhost;

constexpr std::chrono::milliseconds kPatience(20000);

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (pipe(ends) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~Pipe() {
        CloseWrite();
        if (read >= 0) {
            close(read);
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void CloseWrite() {
        if (write >= 0) {
            close(write);
            write = -1;
        }
    }
};

// Everything `fd` gives until its end, read by a thread of its own.
class Reader {
public:
    explicit Reader(int fd)
        : thread_([this, fd] {
              char buffer[65536];
              for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
                  text_.append(buffer, static_cast<size_t>(got));
              }
          }) {}
    ~Reader() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Once the pipe's write end is closed.
    std::string Text() {
        thread_.join();
        return text_;
    }

private:
    std::string text_;
    std::thread thread_;
};

// "pbxhost: warning: N line(s) of output dropped here: ..." -> N; 0 for any other line.
int64_t DroppedInNote(const std::string& line) {
    const std::string start = "pbxhost: warning: ";
    const size_t prefix = line.rfind("<4>", 0) == 0 ? 3 : 0;
    if (line.compare(prefix, start.size(), start) != 0) {
        return 0;
    }
    const size_t count = prefix + start.size();
    const size_t end = line.find(' ', count);
    const std::string rest = line.substr(end);
    const bool whole = rest == " lines of output dropped here: the output took them slower than they came" ||
                       rest == " line of output dropped here: the output took them slower than they came";
    return whole ? std::atoll(line.substr(count, end - count).c_str()) : -1;
}

// Line `index` of thread `thread`: its lengths run from a few bytes to
// more than a pipe takes in one atomic write.
std::string NumberedLine(int thread, int index) {
    return "thread " + std::to_string(thread) + " line " + std::to_string(index) + " " +
           std::string(static_cast<size_t>(index * 37 % 5000), static_cast<char>('a' + thread));
}

TEST(LogWriter, LinesOfConcurrentWritersArriveWholeInEachWritersOrder) {
    constexpr int kThreads = 4;
    constexpr int kLines = 1500;
    for (const bool prefix : {false, true}) {
        SCOPED_TRACE(prefix ? "journal" : "plain");
        Pipe out;
        ASSERT_GE(out.read, 0);
        LogWriter log(size_t{256} * 1024, 1024);
        // Both outputs on one pipe, as with 2>&1 or the journal.
        log.SetDestination(LogDestination{out.write, out.write, prefix});
        ASSERT_TRUE(log.Start());
        Reader reader(out.read);
        std::vector<std::thread> writers;
        writers.reserve(kThreads);
        for (int thread = 0; thread < kThreads; ++thread) {
            writers.emplace_back([&log, thread] {
                const LogOutput output = thread % 2 == 0 ? LogOutput::Messages : LogOutput::Notes;
                const LogPriority priority = thread % 2 == 0 ? LogPriority::Info : LogPriority::Warning;
                for (int index = 0; index < kLines; ++index) {
                    const std::string line = NumberedLine(thread, index);
                    // In pieces, as the driver's messages are given.
                    log.Line(output, priority, {std::string_view(line).substr(0, 9), std::string_view(line).substr(9)});
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        ASSERT_TRUE(log.Stop(kPatience));
        out.CloseWrite();
        const std::string text = reader.Text();
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');

        int next[kThreads] = {};
        int64_t dropped = 0;
        int64_t arrived = 0;
        for (std::string line : testtext::SplitLines(text)) {
            const int64_t inNote = DroppedInNote(line);
            ASSERT_GE(inNote, 0) << line.substr(0, 80);
            if (inNote > 0) {
                dropped += inNote;
                continue;
            }
            if (prefix) {
                ASSERT_TRUE(line.rfind("<6>thread ", 0) == 0 || line.rfind("<4>thread ", 0) == 0) << line.substr(0, 80);
                line = line.substr(3);
            }
            const int thread = line[7] - '0';
            ASSERT_TRUE(thread >= 0 && thread < kThreads) << line.substr(0, 80);
            const int index = std::atoi(line.c_str() + line.find(" line ") + 6);
            ASSERT_GE(index, next[thread]) << "each thread's lines in its order";
            ASSERT_EQ(line, NumberedLine(thread, index)) << "whole, nothing of another line in it";
            next[thread] = index + 1;
            ++arrived;
        }
        EXPECT_EQ(dropped, log.Dropped()) << "every dropped line is told";
        EXPECT_EQ(arrived + dropped, kThreads * kLines);
    }
}

TEST(LogWriter, OutputNobodyReadsHoldsUpNoCallerAndTheDropsAreToldWhereTheyHappened) {
    constexpr int kLines = 500;
    Pipe out;
    ASSERT_GE(out.read, 0);
    ASSERT_GT(fcntl(out.write, F_SETPIPE_SZ, 4096), 0);
    LogWriter log(4096, 64);
    log.SetDestination(LogDestination{out.write, out.write, true});
    ASSERT_TRUE(log.Start());
    // 50 KB into a pipe of 4 KB that nobody reads, through a buffer of 4 KB:
    // each call comes back, and most lines are dropped.
    for (int index = 0; index < kLines; ++index) {
        const std::string number = std::to_string(index);
        log.Line(LogOutput::Messages, LogPriority::Info, {"line ", number, " ", std::string(90, 'x')});
    }
    EXPECT_GT(log.Dropped(), kLines / 2);

    // Once the output takes lines again, everything the writer holds is
    // written, the last drops' note included.
    Reader reader(out.read);
    ASSERT_TRUE(log.Stop(kPatience));
    out.CloseWrite();
    const std::vector<std::string> lines = testtext::SplitLines(reader.Text());
    int previous = -1;
    int64_t told = 0;
    int64_t toldSincePrevious = 0;
    for (const std::string& line : lines) {
        const int64_t inNote = DroppedInNote(line);
        ASSERT_GE(inNote, 0) << line;
        if (inNote > 0) {
            ASSERT_EQ(line.rfind("<4>", 0), 0u) << "said at warning priority";
            ASSERT_EQ(toldSincePrevious, 0) << "one note per gap";
            toldSincePrevious = inNote;
            told += inNote;
            continue;
        }
        ASSERT_EQ(line.rfind("<6>line ", 0), 0u) << line;
        const int index = std::atoi(line.c_str() + 8);
        ASSERT_EQ(line, "<6>line " + std::to_string(index) + " " + std::string(90, 'x'));
        EXPECT_EQ(index - previous - 1, toldSincePrevious) << "the note before line " << index << " counts its gap";
        previous = index;
        toldSincePrevious = 0;
    }
    EXPECT_EQ(kLines - 1 - previous, toldSincePrevious) << "the lines dropped at the end are told last";
    EXPECT_EQ(told, log.Dropped());
    EXPECT_GT(previous, 0);
}

TEST(LogWriter, PlainLinesGoToTheirOutputAndAnOverlongLineIsCutWhole) {
    Pipe messages;
    Pipe notes;
    ASSERT_GE(messages.read, 0);
    ASSERT_GE(notes.read, 0);
    LogWriter log(1024, 16);
    log.SetDestination(LogDestination{messages.write, notes.write, false});
    ASSERT_TRUE(log.Start());
    Reader messagesRead(messages.read);
    Reader notesRead(notes.read);
    log.Line(LogOutput::Messages, LogPriority::Info, {"2026-12-01 10:00:00", " ", "Primljen je paket podataka:"});
    log.Line(LogOutput::Notes, LogPriority::Warning, {"pbxhost: ", "the database is locked"});
    log.Line(LogOutput::Notes, LogPriority::Error, {"pbxhost: ", std::string(2000, 'e')});
    log.Raw(LogOutput::Notes, "\r\033[K");
    ASSERT_TRUE(log.Stop(kPatience));
    messages.CloseWrite();
    notes.CloseWrite();
    EXPECT_EQ(messagesRead.Text(), "2026-12-01 10:00:00 Primljen je paket podataka:\n");
    // A quarter of the buffer at most, its line end kept.
    EXPECT_EQ(notesRead.Text(),
              "pbxhost: the database is locked\npbxhost: " + std::string(1024 / 4 - 10, 'e') + "\n\r\033[K");
    EXPECT_EQ(log.Dropped(), 0);
}

}  // namespace
