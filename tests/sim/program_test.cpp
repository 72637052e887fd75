// The pbxsim program itself: its command line, and serving over loopback
// TCP with a peer that disconnects and comes back.  These run the real
// binary, so they wait on real sockets, bounded by poll time-outs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim_test_support.h"
#include "tests/loopback.h"
#include "tests/read_file.h"

namespace {

// Limits each wait for more bytes, not a whole read: ReadUntil starts it anew after every piece it
// gets.
constexpr int kPatienceMs = 5000;

// A running pbxsim and our ends of its two output pipes. Start fills it and Finish must be called
// once to collect the process and close the pipes.
struct Child {
    pid_t pid = -1;
    int output = -1;  // the child's standard output
    int errors = -1;  // the child's standard error
};

// With `input` given, the child reads its standard input from there;
// otherwise it shares ours.
Child Start(const std::vector<std::string>& arguments,
            const std::vector<std::pair<std::string, std::string>>& environment = {}, int input = -1) {
    int output[2];
    int errors[2];
    if (pipe(output) != 0 || pipe(errors) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        // These redirections happen after the fork, so they change the child's descriptors and
        // leave the test's own alone.
        if (input >= 0) {
            dup2(input, STDIN_FILENO);
        }
        dup2(output[1], STDOUT_FILENO);
        dup2(errors[1], STDERR_FILENO);
        for (const auto& [name, value] : environment) {
            // The 1 replaces a variable the child inherited. The test's own environment stays as
            // it is, so cases do not affect each other.
            setenv(name.c_str(), value.c_str(), 1);
        }
        // execv wants writable pointers and a null at the end. The pointers lead into program and
        // copies, so both must stay alive and unchanged until the call.
        std::vector<char*> argv;
        std::string program = PBXSIM_PROGRAM;
        argv.push_back(program.data());
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv failed. _exit leaves without running the exit handlers and
        // flushing the buffers that the fork copied from the test program.
        _exit(127);
    }
    // Our copies of the write ends have to go. While one is open the pipe never reports its end,
    // and a read to the end would run into the time-out instead.
    close(output[1]);
    close(errors[1]);
    child.output = output[0];
    child.errors = errors[0];
    return child;
}

// Reads from fd until it ends, until stop is found, or the patience is up.
std::string ReadUntil(int fd, const std::string& stop = "", int patienceMs = kPatienceMs) {
    std::string text;
    // An empty stop means reading to the end. The search covers all the text so far, so a stop
    // text split between two reads is found too.
    while (stop.empty() || text.find(stop) == std::string::npos) {
        pollfd waiting{fd, POLLIN, 0};
        // Time-out and error both just end the loop, and the caller gets what had come by then. A
        // test notices a time-out only by the text that is missing.
        if (poll(&waiting, 1, patienceMs) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// Signal 0 sends nothing and waits for the child to end by itself. The pipes are closed here, so
// output that matters must be read before.
int Finish(Child& child, int signal) {
    if (signal != 0) {
        kill(child.pid, signal);
    }
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.output);
    close(child.errors);
    // -1 stands for a child ended by a signal. A test that sends SIGTERM and expects 0 thus
    // demands that pbxsim catches it and exits normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The port pbxsim listens on, from the first line it prints.
int SimPort(Child& child) {
    // The tests ask for port 0, which lets the system choose a free one, so this line is the only
    // way to learn the number.
    const std::string line = ReadUntil(child.output, "\n");
    const int port = testnet::ListeningPort(line);
    EXPECT_NE(port, -1) << line;
    return port;
}

TEST(SimProgram, HelpListsEverySwitchWithoutSecrets) {
    Child child = Start({"--help"});
    const std::string help = ReadUntil(child.output);
    EXPECT_EQ(Finish(child, 0), 0);
    // The help is held against the option table itself, so an option added there is covered
    // without a change here. The four switches below belong to the program and are listed by hand.
    for (const pbxsim::OptionInfo& info : pbxsim::OptionTable()) {
        EXPECT_NE(help.find("--" + info.key), std::string::npos) << info.key;
    }
    for (const char* program : {"--listen", "--pty", "--stdio", "--options"}) {
        EXPECT_NE(help.find(program), std::string::npos) << program;
    }
}

TEST(SimProgram, VersionIsTheProjectsAndEndsWell) {
    Child child = Start({"--version"});
    const std::string printed = ReadUntil(child.output);
    EXPECT_EQ(Finish(child, 0), 0);
    EXPECT_EQ(printed, "pbxsim " PBX_PROJECT_VERSION "\n");
}

TEST(SimProgram, BadSwitchesExitWithTwoAndSayWhy) {
    struct Case {
        std::vector<std::string> arguments;
        const char* named;
    };
    // The second text must appear on standard error. 70000 is beyond the highest TCP port, 65535,
    // and in the last case each switch is fine but the two together are not.
    const Case cases[] = {
        {{"--no-such-switch"}, "--no-such-switch"}, {{"--rate", "fast"}, "rate"},
        {{"--options", "count=x"}, "count"},        {{"--listen", "example.org:80"}, "example.org"},
        {{"--listen", "127.0.0.1:70000"}, "70000"}, {{"--pty", "--stdio"}, "excludes"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.named);
        Child child = Start(item.arguments);
        const std::string errors = ReadUntil(child.errors);
        EXPECT_EQ(Finish(child, 0), 2);
        EXPECT_NE(errors.find(item.named), std::string::npos) << errors;
    }
}

TEST(SimProgram, TcpPeerIsDroppedAndServedAgainOnReconnect) {
    // Two lines per connection and two connections use four of the five lines, so pbxsim still has
    // work left at the end and has to be stopped by a signal.
    Child child = Start({"--listen", "127.0.0.1:0", "--rate", "0", "--count", "5", "--drop", "2"});
    const int port = SimPort(child);
    ASSERT_GT(port, 0);
    std::vector<std::string> sequences;
    for (int connection = 0; connection < 2; ++connection) {
        const int fd = testnet::ConnectLoopback(port);
        EXPECT_NE(fd, -1);
        const std::string received = ReadUntil(fd);  // ends when pbxsim drops us
        close(fd);
        for (const std::string& line : simtest::SplitLines(received)) {
            // The ten-digit sequence number starts at offset 23 of a record line. The numbers must
            // run on over the reconnect, with no line lost or sent twice.
            sequences.push_back(line.substr(23, 10));
        }
    }
    EXPECT_EQ(sequences, (std::vector<std::string>{"0000000001", "0000000002", "0000000003", "0000000004"}));
    EXPECT_EQ(Finish(child, SIGTERM), 0);
}

TEST(SimProgram, CaptureHoldsWhatEachConnectionWasSent) {
    char pattern[] = "/tmp/pbxsim-capture-XXXXXX";
    // mkdtemp writes the real name over the X characters, so pattern must be a writable array and
    // holds the directory's path from here on.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string capture = std::string(pattern) + "/sent.txt";
    // Five lines at two per connection make 2 + 2 + 1, hence the three connections below. After
    // the fifth line pbxsim ends by itself, so Finish sends no signal.
    Child child = Start({"--listen", "127.0.0.1:0", "--rate", "0", "--count", "5", "--drop", "2", "--noise", "2",
                         "--exit-when-done", "--capture", capture});
    const int port = SimPort(child);
    ASSERT_GT(port, 0);
    std::string received;
    for (int connection = 0; connection < 3; ++connection) {
        const int fd = testnet::ConnectLoopback(port);
        EXPECT_NE(fd, -1);
        received += ReadUntil(fd);  // ends when pbxsim drops us
        close(fd);
    }
    EXPECT_EQ(Finish(child, 0), 0) << "ends once the five lines are sent";
    EXPECT_EQ(simtest::SplitLines(received).size(), 5u);
    // Read only after the process has ended, so the file is complete by then.
    EXPECT_EQ(testtext::ReadFile(capture), received) << "byte for byte, noise included";
    std::filesystem::remove_all(pattern);

    Child refused = Start({"--stdio", "--capture", "/nonexistent-directory/sent.txt"});
    const std::string errors = ReadUntil(refused.errors);
    // A file that cannot be written gives status 1, while bad switches give 2.
    EXPECT_EQ(Finish(refused, 0), 1);
    EXPECT_NE(errors.find("cannot write /nonexistent-directory/sent.txt"), std::string::npos) << errors;
}

// A command port sends a few bytes at a time: each is in the capture as
// soon as it was sent, while pbxsim runs and after it is killed.
TEST(SimProgram, CaptureHoldsTheCommandPortsAnswersAsTheyAreSent) {
    char pattern[] = "/tmp/pbxsim-capture-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string capture = std::string(pattern) + "/sent.txt";
    Child child = Start({"--listen", "127.0.0.1:0", "--mode", "commands", "--login1", "hush", "--capture", capture});
    const int port = SimPort(child);
    ASSERT_GT(port, 0);
    const int fd = testnet::ConnectLoopback(port);
    ASSERT_NE(fd, -1);
    // The whole dialogue goes out in one write without waiting for prompts; the port has to find
    // the carriage returns itself.
    const std::string dialogue = "SSSS;\rhush;\rEXCAC:DIR=233,CAT=4;\r";
    ASSERT_EQ(write(fd, dialogue.data(), dialogue.size()), static_cast<ssize_t>(dialogue.size()));
    // The stop text includes the keyword, so the prompts after the wake-up and the login do not
    // end the read too early.
    const std::string answer = ReadUntil(fd, "EXECUTED\r\n<", 1000);
    EXPECT_NE(answer.find("DIR=233,CAT=4\r\nEXECUTED\r\n<"), std::string::npos) << answer;
    // pbxsim writes into the capture right after the peer took the bytes.
    std::string captured;
    // The answer can arrive here before it is in the file, so the file is read again every 10 ms
    // for up to about five seconds. The assignment inside the condition keeps the last content for
    // the check below.
    for (int waited = 0; waited < kPatienceMs && (captured = testtext::ReadFile(capture)) != answer; waited += 10) {
        poll(nullptr, 0, 10);
    }
    EXPECT_EQ(captured, answer) << "in the capture while pbxsim runs";
    // SIGKILL cannot be caught, so pbxsim gets no chance to write out anything at its end; what
    // the file holds must have been written before.
    EXPECT_EQ(Finish(child, SIGKILL), -1);
    close(fd);
    EXPECT_EQ(testtext::ReadFile(capture), answer) << "and after it was killed";
    std::filesystem::remove_all(pattern);
}

TEST(SimProgram, TcpCommandPortChangesTheTablePrintedAtTheEnd) {
    // The login text from a switch or from the environment, which keeps it
    // out of the process list; the switch wins over the environment.
    struct Case {
        const char* name;
        std::vector<std::string> login;
        std::vector<std::pair<std::string, std::string>> environment;
        bool accepted;  // the login text "hush" is taken
    };
    // The third row proves that the variable is really used, since another text there makes "hush"
    // fail. The last row sets both and shows that the switch decides.
    const Case cases[] = {
        {"switch", {"--login1", "hush"}, {}, true},
        {"environment", {}, {{"PBXSIM_LOGIN_TEXT_1", "hush"}}, true},
        {"environment, another text", {}, {{"PBXSIM_LOGIN_TEXT_1", "other"}}, false},
        {"switch over environment", {"--login1", "hush"}, {{"PBXSIM_LOGIN_TEXT_1", "other"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"--listen", "127.0.0.1:0", "--mode", "commands", "--print-table"};
        arguments.insert(arguments.end(), c.login.begin(), c.login.end());
        Child child = Start(arguments, c.environment);
        const int port = SimPort(child);
        const int fd = testnet::ConnectLoopback(port);
        EXPECT_NE(fd, -1);
        const std::string dialogue = "SSSS;\rhush;\rEXCAC:DIR=233,CAT=4;\r";
        ASSERT_EQ(write(fd, dialogue.data(), dialogue.size()), static_cast<ssize_t>(dialogue.size()));
        // A rejected login never leads to EXECUTED, so each case waits for its own text; otherwise
        // the refused one would sit out the time-out.
        const std::string answer = ReadUntil(fd, c.accepted ? "EXECUTED\r\n<" : "LOGIN INCORRECT", 1000);
        if (c.accepted) {
            EXPECT_NE(answer.find("DIR=233,CAT=4\r\nEXECUTED\r\n<"), std::string::npos) << answer;
        } else {
            EXPECT_NE(answer.find("LOGIN INCORRECT"), std::string::npos) << answer;
        }
        close(fd);
        // The signal is sent here and not through Finish because the table is printed at the end:
        // it has to be read after the signal but before Finish closes the pipe.
        kill(child.pid, SIGINT);
        const std::string printed = ReadUntil(child.output);
        EXPECT_EQ(Finish(child, 0), 0);
        // After a rejected login the change must be missing from the table too, not just from the
        // answer.
        EXPECT_EQ(printed.find("233 4") != std::string::npos, c.accepted) << printed;
        EXPECT_EQ(printed.find("hush"), std::string::npos);
    }
}

TEST(SimProgram, PseudoTerminalCarriesRawFrames) {
    Child child = Start({"--pty", "--framed", "--rate", "0", "--count", "2", "--eol", "cr"});
    const std::string line = ReadUntil(child.output, "\n");
    ASSERT_EQ(line.rfind("pty /dev/", 0), 0u) << line;
    // Cuts the four characters of "pty " and the line feed: "pty /dev/pts/3" and its line feed are
    // 15 characters, and the 10 from offset 4 are the path.
    const std::string path = line.substr(4, line.size() - 5);
    // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    // pbxsim keeps running after the two frames, so the read ends by half a second of silence and
    // not by an end of file.
    const std::string received = ReadUntil(fd, "", 500);
    close(fd);
    EXPECT_EQ(Finish(child, SIGTERM), 0);
    const auto framed = simtest::ReadFrames(received);
    ASSERT_EQ(framed.frames.size(), 2u) << "bytes: " << received.size();
    for (const auto& frame : framed.frames) {
        EXPECT_EQ(frame.closingByte, 0x03);
        // Outside raw mode a terminal may turn a carriage return into a line feed on input, so
        // both this check and the next are needed.
        EXPECT_EQ(frame.data.back(), '\r') << "a raw terminal passes CR unchanged";
        EXPECT_EQ(frame.data.find('\n'), std::string::npos);
    }
}

TEST(SimProgram, StdioServesTheCommandPortAndPrintsTheTable) {
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const std::string dialogue = "SSSS;\rEXCAC:DIR=201,CAT=5;\r";
    // Written before the child exists; the few bytes fit into the pipe's buffer, so the write does
    // not block without a reader.
    ASSERT_EQ(write(input[1], dialogue.data(), dialogue.size()), static_cast<ssize_t>(dialogue.size()));
    // Closed before the fork, so that the child does not inherit a write end. Otherwise its input
    // would never end and neither would pbxsim.
    close(input[1]);
    Child child = Start({"--stdio", "--mode", "commands", "--print-table"}, {}, input[0]);
    close(input[0]);
    const std::string sent = ReadUntil(child.output);
    // Standard output carries the port's own bytes here, so the table goes to standard error and
    // the dialogue below can be compared exactly.
    const std::string table = ReadUntil(child.errors);
    EXPECT_EQ(Finish(child, 0), 0);
    EXPECT_EQ(sent, "SSSS<DIR=201,CAT=5\r\nEXECUTED\r\n<");
    EXPECT_NE(table.find("201 5"), std::string::npos) << table;
}

}  // namespace
