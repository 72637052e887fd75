// The real pbxhost under a journal-like reader: standard output and error
// on one pipe, JOURNAL_STREAM naming it, as systemd starts a service.
// Through a store outage every line read is whole, of a form pbxhost
// prints, and carries its priority; an output nobody reads holds up
// neither the link nor the end of the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <thread>

#include "host_test_support.h"
#include "sent_records.h"

namespace {

using namespace hosttest;

// "DEVICE:INODE" of `fd`, as systemd puts it in JOURNAL_STREAM.
std::string StreamOf(int fd) {
    struct stat status {};
    EXPECT_EQ(fstat(fd, &status), 0);
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// Everything a pipe gives until its end, read as it comes.
class PipeReader {
public:
    explicit PipeReader(int fd)
        : fd_(fd), thread_([this] {
              char buffer[65536];
              for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;) {
                  const std::lock_guard<std::mutex> hold(lock_);
                  text_.append(buffer, static_cast<size_t>(got));
              }
          }) {}
    ~PipeReader() {
        if (thread_.joinable()) {
            thread_.join();
        }
        close(fd_);
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    std::string SoFar() {
        const std::lock_guard<std::mutex> hold(lock_);
        return text_;
    }
    // Once every writer has closed the pipe.
    std::string All() {
        thread_.join();
        return text_;
    }

private:
    int fd_;
    std::mutex lock_;
    std::string text_;
    std::thread thread_;
};

class Journal : public Installation {
protected:
    void TearDown() override {
        Reap(pbxhost);
        Installation::TearDown();
    }

    // pbxhost with both its outputs on `outputFd`, which JOURNAL_STREAM names.
    void StartUnderJournal(const std::vector<std::string>& arguments, int outputFd) {
        const std::string journalStream = "JOURNAL_STREAM=" + StreamOf(outputFd);
        pbxhost.pid = fork();
        if (pbxhost.pid == 0) {
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, STDIN_FILENO);
            dup2(outputFd, STDOUT_FILENO);
            dup2(outputFd, STDERR_FILENO);
            if (chdir(root.c_str()) != 0) {
                _exit(126);
            }
            unsetenv("PBXHOST_LOGIN_TEXT_1");
            unsetenv("PBXHOST_LOGIN_TEXT_2");
            putenv(const_cast<char*>(journalStream.c_str()));
            std::vector<char*> argv = {host.data()};
            for (const std::string& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    Process pbxhost;
};

// The lines of `text` that end in a line end; a cut-short last one is left out.
std::vector<std::string> WholeLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// `text` has the shape of `shape`, where 'd' stands for a digit.
bool Shaped(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) {
        return false;
    }
    for (size_t index = 0; index < shape.size(); ++index) {
        const bool digit = text[index] >= '0' && text[index] <= '9';
        if (shape[index] == 'd' ? !digit : text[index] != shape[index]) {
            return false;
        }
    }
    return true;
}

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
bool AllDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "Primljeno je - ..., impulsi N, početak DD.MM.YYYY. HH:MM"
bool IsCallMessage(const std::string& message) {
    const std::string pulses = ", impulsi ";
    const std::string start =
        ", po\xc4\x8d"
        "etak ";
    const size_t pulsesAt = message.rfind(pulses);
    const size_t startAt = message.rfind(start);
    return StartsWith(message, "Primljeno je - ") && pulsesAt != std::string::npos && startAt != std::string::npos &&
           pulsesAt < startAt &&
           AllDigits(message.substr(pulsesAt + pulses.size(), startAt - pulsesAt - pulses.size())) &&
           Shaped(message.substr(startAt + start.size()), "dd.dd.dddd. dd:dd");
}

// The write queue's note of a locked database: "pbxhost: ...database is
// locked; keeping calls and messages in SPOOL and trying again every N ms"
bool IsOutageNote(const std::string& text) {
    const std::string middle = "database is locked; keeping calls and messages in ";
    const std::string spool = ".spool and trying again every ";
    const size_t middleAt = text.find(middle);
    const size_t spoolAt = text.rfind(spool);
    return StartsWith(text, "pbxhost: ") && middleAt != std::string::npos && spoolAt != std::string::npos &&
           middleAt < spoolAt && EndsWith(text, " ms") &&
           AllDigits(text.substr(spoolAt + spool.size(), text.size() - 3 - spoolAt - spool.size()));
}

// "pbxhost: the database NAME works again", maybe "; the N writes that
// wait are being stored" after it.
bool IsRecoveryNote(const std::string& text) {
    const std::string again = " works again";
    const size_t againAt = text.rfind(again);
    if (!StartsWith(text, "pbxhost: the database ") || againAt == std::string::npos) {
        return false;
    }
    const std::string rest = text.substr(againAt + again.size());
    const std::string start = "; the ";
    const std::string stored = " writes that wait are being stored";
    return rest.empty() || (StartsWith(rest, start) && EndsWith(rest, stored) &&
                            AllDigits(rest.substr(start.size(), rest.size() - start.size() - stored.size())));
}

struct PrioritisedLine {
    int priority = -1;  // -1: no valid "<N>" prefix
    std::string text;
};

PrioritisedLine Prioritised(const std::string& line) {
    PrioritisedLine read;
    if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
        read.priority = line[1] - '0';
        read.text = line.substr(3);
    }
    return read;
}

TEST_F(Journal, ThroughAStoreOutageEveryLineIsWholeAndHasItsPriority) {
    std::vector<std::string> options = {"--rate",       "0", "--count",      "60", "--seed",  "4",
                                        "--wrong-date", "0", "--edge-dates", "0",  "--start", "2024-12-31T23:00"};
    const SentRecords sent = ReadSentRecords(SimOutput(options), {12, 13});
    ASSERT_EQ(sent.lines.size(), 60u);
    options[1] = "8";  // lines a second, so that the exchange goes on sending through the outage
    std::vector<std::string> listen = {"--listen", "127.0.0.1:0"};
    listen.insert(listen.end(), options.begin(), options.end());
    const int port = SimPort(StartSim(listen));

    int journal[2];
    ASSERT_EQ(pipe2(journal, O_CLOEXEC), 0);
    StartUnderJournal({"record", "--link", "tcp:127.0.0.1:" + std::to_string(port), "--db", db, "--read-timeout-ms",
                       "100", "--internal-lines", "12,13"},
                      journal[1]);
    close(journal[1]);
    PipeReader reader(journal[0]);
    ASSERT_TRUE(WaitFor([&] { return CountRows(db, "calls") >= 2 || HasEnded(pbxhost); })) << reader.SoFar();
    {
        // Longer than pbxhost's busy time-out of 5 s.
        DatabaseHolder holder(db);
        ASSERT_TRUE(holder.held());
        std::this_thread::sleep_for(std::chrono::milliseconds(6500));
        EXPECT_FALSE(HasEnded(pbxhost)) << reader.SoFar();
    }
    ASSERT_TRUE(WaitFor([&] {
        const std::string text = reader.SoFar();
        return (text.find("works again") != std::string::npos && Occurrences(text, "Primljeno je - ") >= 60) ||
               HasEnded(pbxhost);
    })) << reader.SoFar();
    EXPECT_GE(StopWith(pbxhost, SIGTERM), 0);
    EXPECT_EQ(pbxhost.exitCode, 0);
    const std::string text = reader.All();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last line is whole too";

    std::map<std::string, int> recordLinesSeen;
    int outages = 0;
    int recoveries = 0;
    int calls = 0;
    for (const std::string& line : WholeLines(text)) {
        SCOPED_TRACE(line);
        const PrioritisedLine read = Prioritised(line);
        ASSERT_GE(read.priority, 3) << "every line starts with a valid <N>";
        ASSERT_LE(read.priority, 7);
        if (IsOutageNote(read.text)) {
            ++outages;
            EXPECT_LE(read.priority, 4) << "an outage is a warning or an error";
            EXPECT_EQ(recoveries, 0);
            continue;
        }
        if (IsRecoveryNote(read.text)) {
            ++recoveries;
            EXPECT_GE(read.priority, 5) << "the recovery is a notice or less";
            EXPECT_EQ(outages, 1) << "it comes after the outage";
            continue;
        }
        // Anything else is one of the driver's messages, stamped, whole.
        ASSERT_TRUE(read.text.size() > 20 && IsStamp(read.text.substr(0, 19)) && read.text[19] == ' ')
            << "neither a note pbxhost gives nor a driver's message";
        const std::string message = read.text.substr(20);
        EXPECT_EQ(read.priority, 6) << "the driver's messages are info";
        if (IsCallMessage(message)) {
            ++calls;
        } else if (message.rfind("Postavljene su interne linije: ", 0) != 0 &&
                   message != "Primljen je paket podataka:") {
            ++recordLinesSeen[message];
        }
    }
    EXPECT_EQ(outages, 1);
    EXPECT_EQ(recoveries, 1);
    EXPECT_EQ(calls, 60);
    ASSERT_EQ(recordLinesSeen.size(), sent.lines.size()) << "every other line is a record line sent";
    for (const std::string& line : sent.lines) {
        EXPECT_EQ(recordLinesSeen[line], 1) << line;
    }
    ExpectStoredExactly(db, sent);
}

// serve's own lines go through the same writer as record's: whole, each
// with the priority of what it says, whether it serves, cannot read its
// store yet, or refuses its address.
TEST_F(Journal, ServesLinesAreWholeWithTheirPriority) {
    ASSERT_EQ(RunHost({"migrate", "--db", db}), 0) << lastErr;
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::vector<std::pair<int, std::string>> expected;  // priority, start of a line, in this order
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"serving", {"serve", "--db", db, "--port", "0"}, {{5, "pbxhost: serving http://127.0.0.1:"}}, 0},
        {"no store yet",
         {"serve", "--db", root + "/not-yet.db", "--port", "0"},
         {{4, "pbxhost: note: "}, {5, "pbxhost: serving http://127.0.0.1:"}},
         0},
        {"refused address",
         {"serve", "--db", db, "--address", "0.0.0.0", "--port", "0"},
         {{3, "pbxhost: no users or tokens in "}},
         2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        int journal[2];
        ASSERT_EQ(pipe2(journal, O_CLOEXEC), 0);
        pbxhost = Process{};
        StartUnderJournal(test.arguments, journal[1]);
        close(journal[1]);
        PipeReader reader(journal[0]);
        if (test.exitCode == 0) {
            EXPECT_TRUE(WaitFor([&] {
                return reader.SoFar().find("pbxhost: serving ") != std::string::npos || HasEnded(pbxhost);
            })) << reader.SoFar();
            EXPECT_GE(StopWith(pbxhost, SIGTERM), 0);
        } else {
            EXPECT_TRUE(WaitExit(pbxhost));
        }
        Reap(pbxhost);  // so that the pipe's end comes, whatever went wrong
        EXPECT_EQ(pbxhost.exitCode, test.exitCode);
        const std::string text = reader.All();
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        const std::vector<std::string> lines = WholeLines(text);
        size_t next = 0;
        for (const std::string& line : lines) {
            const PrioritisedLine read = Prioritised(line);
            ASSERT_GE(read.priority, 3) << line;
            EXPECT_TRUE(StartsWith(read.text, "pbxhost: ")) << line;
            if (next < test.expected.size() && StartsWith(read.text, test.expected[next].second)) {
                EXPECT_EQ(read.priority, test.expected[next].first) << line;
                ++next;
            }
        }
        EXPECT_EQ(next, test.expected.size()) << text;
    }
}

// A journal that has stopped reading: pbxhost goes on reading the link and
// storing every call, drops what the output cannot take, and still ends.
TEST_F(Journal, OutputNobodyReadsHoldsUpNeitherTheLinkNorTheEnd) {
    const std::string capture =
        SimOutput({"--rate", "0", "--count", "3000", "--seed", "9", "--wrong-date", "0", "--edge-dates", "0"});
    const SentRecords sent = ReadSentRecords(capture, {12, 13});
    WriteFile(root + "/capture.txt", capture, 0644);
    int journal[2];
    ASSERT_EQ(pipe2(journal, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(journal[1], F_SETPIPE_SZ, 4096), 0);
    const auto begun = Clock::now();
    StartUnderJournal({"record", "--link", "file:" + root + "/capture.txt", "--db", db, "--internal-lines", "12,13"},
                      journal[1]);
    close(journal[1]);
    ASSERT_TRUE(WaitExit(pbxhost)) << "pbxhost waits for an output that takes nothing";
    EXPECT_EQ(pbxhost.exitCode, 0);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
    ExpectStoredExactly(db, sent);

    PipeReader reader(journal[0]);
    const std::vector<std::string> lines = WholeLines(reader.All());
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        const PrioritisedLine read = Prioritised(line);
        EXPECT_EQ(read.priority, 6) << line;
        EXPECT_TRUE(read.text.size() > 20 && IsStamp(read.text.substr(0, 19))) << line;
    }
    EXPECT_LT(lines.size(), sent.lines.size()) << "most of it was dropped";
    std::cout << "[ journal ] " << sent.lines.size() << " record lines replayed in " << tookMs
              << " ms with an output that took " << lines.size() << " lines\n";
}

}  // namespace
