// Helpers of the end-to-end tests: a private copy of pbxhost with the
// driver beside it (the driver writes its trace file next to the program),
// child processes with their output in files, waiting for a condition with
// a deadline, and reading pbxhost's database the way any other program would.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/store/store.h"
#include "tests/loopback.h"
#include "tests/read_file.h"
#include "tests/split_lines.h"

namespace hosttest {

using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine of two cores and the sanitizer build
// (an exchange that thinks 3 s before each of its five answers takes 15 s
// of it); a passing test never waits for it.
constexpr int kPatienceMs = 60000;

using testtext::ReadFile;

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(path.c_str(), mode);
}

// Polls `condition` every 20 ms until it holds or `patienceMs` pass.
inline bool WaitFor(const std::function<bool()>& condition, int patienceMs = kPatienceMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(patienceMs);
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

using testtext::SplitLines;

// "YYYY-MM-DD HH:MM:SS".
inline bool IsStamp(const std::string& text) {
    const std::string shape = "dddd-dd-dd dd:dd:dd";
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

// The words of a line, split at blanks.
inline std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// How often `part` stands in `text`, overlapping ones counted too.
inline size_t Occurrences(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

struct Process {
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
    int exitCode = -1;  // once it has ended; -1 when a signal ended it
    bool ended = false;

    std::string out() const { return ReadFile(outPath); }
    std::string err() const { return ReadFile(errPath); }
};

// Starts `arguments` (the program first) with standard output and error in
// files, standard input from /dev/null, and `environment` added to a copy of
// ours from which the login text variables are removed.
// With errorFd given, standard error goes there instead (a terminal, say);
// with workingDirectory given, it runs there.
inline Process Spawn(const std::vector<std::string>& arguments, const std::string& outPath, const std::string& errPath,
                     const std::vector<std::string>& environment = {}, int errorFd = -1,
                     const std::string& workingDirectory = "") {
    Process process;
    process.outPath = outPath;
    process.errPath = errPath;
    process.pid = fork();
    if (process.pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(errorFd >= 0 ? errorFd : err, STDERR_FILENO);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
            _exit(126);
        }
        unsetenv("PBXHOST_LOGIN_TEXT_1");
        unsetenv("PBXHOST_LOGIN_TEXT_2");
        for (const std::string& item : environment) {
            putenv(const_cast<char*>(item.c_str()));
        }
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return process;
}

// True once the process has ended (within patienceMs).
inline bool WaitExit(Process& process, int patienceMs = kPatienceMs) {
    if (process.ended) {
        return true;
    }
    const bool ended = WaitFor(
        [&] {
            int status = 0;
            if (waitpid(process.pid, &status, WNOHANG) != process.pid) {
                return false;
            }
            process.ended = true;
            process.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        },
        patienceMs);
    return ended;
}

// True once the process has ended; does not wait.
inline bool HasEnded(Process& process) { return WaitExit(process, 0); }

// Sends `signal` and returns how long the process took to end, in ms (-1: it did not).
inline int64_t StopWith(Process& process, int signal) {
    const auto sent = Clock::now();
    kill(process.pid, signal);
    if (!WaitExit(process, 5000)) {
        return -1;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
}

// Ends a process a test left running.
inline void Reap(Process& process) {
    if (process.pid > 0 && !process.ended) {
        kill(process.pid, SIGKILL);
        WaitExit(process, 5000);
    }
}

// Runs a program to its end and returns its exit code.
inline int RunToEnd(const std::vector<std::string>& arguments, const std::string& outPath, const std::string& errPath,
                    const std::vector<std::string>& environment = {}) {
    Process process = Spawn(arguments, outPath, errPath, environment);
    if (!WaitExit(process)) {
        Reap(process);
        ADD_FAILURE() << arguments[0] << " did not end";
        return -1;
    }
    return process.exitCode;
}

// A port nobody listens on just now.
inline int UnusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

using testnet::ConnectLoopback;

using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql` as texts (NULL as ""), read through a connection of our own.
inline Rows Query(const std::string& database, const std::string& sql) {
    Rows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const auto* text = sqlite3_column_text(statement, column);
                row.push_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// Base64 text (a mail's attachment) decoded; what is not of its alphabet
// (line ends, padding) is passed over.
inline std::string DecodeBase64(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t group = 0;
    int bits = 0;
    for (const char character : text) {
        const size_t value = alphabet.find(character);
        if (value == std::string::npos) {
            continue;
        }
        group = group << 6 | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>(group >> bits & 0xFF);
        }
    }
    return bytes;
}

// Runs one statement that changes the database, as another program would.
inline bool Execute(const std::string& database, const std::string& sql) {
    sqlite3* db = nullptr;
    bool done = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (done) {
        sqlite3_busy_timeout(db, 2000);
        done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return done;
}

// The spool of a host of `mode` on `link` for `exchange`, beside `database`,
// named as pbxhost names it.
inline std::string SpoolOf(const std::string& database, const std::string& mode, const std::string& link,
                           const std::string& exchange = "default") {
    const auto part = [](const std::string& text) {
        std::string named;
        for (const char character : text) {
            const bool plain = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                               (character >= '0' && character <= '9') || character == '.' || character == '-' ||
                               character == '_';
            named += plain ? character : '_';
        }
        return named;
    };
    return database + "." + mode + "." + part(exchange) + "." + part(link) + ".spool";
}

inline int64_t CountRows(const std::string& database, const std::string& table) {
    const Rows rows = Query(database, "SELECT COUNT(*) FROM " + table);
    return rows.empty() ? -1 : std::atoll(rows[0][0].c_str());
}

// Another program's connection holding the database's write lock while it
// lives; with `create`, it makes the database with pbxhost's schema first.
class DatabaseHolder {
public:
    explicit DatabaseHolder(const std::string& path, bool create = false) {
        if (create) {
            pbxhost::Store store;
            std::string error;
            if (!pbxhost::OpenStore(path, store, error)) {
                return;
            }
            pbxhost::CloseStore(store);
        }
        // pbxhost may be in the middle of a commit: wait for it as any other program would.
        held_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK && sqlite3_busy_timeout(db_, 5000) == SQLITE_OK &&
                sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~DatabaseHolder() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    DatabaseHolder(const DatabaseHolder&) = delete;
    DatabaseHolder& operator=(const DatabaseHolder&) = delete;
    bool held() const { return held_; }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

// A new empty directory under the system's temporary directory, its name
// starting with `prefix`; empty when it cannot be made.
inline std::string MakeTemporaryDirectory(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// A temporary directory holding bin/pbxhost and lib/ with the driver and
// its runtime, laid out as an installation, so that the driver's trace
// files land in bin/ of this directory and nowhere else.
class Installation : public ::testing::Test {
protected:
    void SetUp() override {
        root = MakeTemporaryDirectory("pbxhost-test");
        ASSERT_FALSE(root.empty());
        namespace fs = std::filesystem;
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/lib");
        fs::copy_file(PBXHOST_PROGRAM, root + "/bin/pbxhost");
        fs::copy_file(PBX_MODULE_PATH, root + "/lib/libpbxdrv.so");
        fs::copy_file(PBX_RUNTIME_PATH, root + "/lib/" PBX_RUNTIME_NAME);
        host = root + "/bin/pbxhost";
        db = root + "/pbxhost.db";
    }

    void TearDown() override {
        for (const auto& process : processes) {
            Reap(*process);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // pbxhost with `arguments`, running in `root`; reaped at the end of the test.
    Process& StartHost(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                       int errorFd = -1) {
        std::vector<std::string> full = {host};
        full.insert(full.end(), arguments.begin(), arguments.end());
        const std::string name = root + "/host" + std::to_string(++started);
        processes.push_back(
            std::make_unique<Process>(Spawn(full, name + ".out", name + ".err", environment, errorFd, root)));
        return *processes.back();
    }

    // pbxhost run to its end; its output is left in lastOut and lastErr.
    int RunHost(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
        Process& process = StartHost(arguments, environment);
        if (!WaitExit(process)) {
            ADD_FAILURE() << "pbxhost did not end";
            return -1;
        }
        lastOut = process.out();
        lastErr = process.err();
        return process.exitCode;
    }

    // pbxsim with `arguments`; returns its TCP port (after --listen) or pty
    // path (after --pty) as printed.
    Process& StartSim(const std::vector<std::string>& arguments) {
        std::vector<std::string> full = {PBXSIM_PROGRAM};
        full.insert(full.end(), arguments.begin(), arguments.end());
        const std::string name = root + "/sim" + std::to_string(++started);
        processes.push_back(std::make_unique<Process>(Spawn(full, name + ".out", name + ".err")));
        return *processes.back();
    }

    // The first line pbxsim prints, once it is whole; false when it never comes.
    bool SimFirstLine(Process& sim, std::string& line) {
        return WaitFor([&] {
            const std::string out = sim.out();
            const size_t end = out.find('\n');
            line = out.substr(0, end);
            return end != std::string::npos;
        });
    }

    int SimPort(Process& sim) {
        std::string line;
        const int port = SimFirstLine(sim, line) ? testnet::ListeningPort(line) : -1;
        EXPECT_NE(port, -1) << line << sim.err();
        return port;
    }

    std::string SimPty(Process& sim) {
        std::string line;
        const bool printed = SimFirstLine(sim, line);
        EXPECT_TRUE(printed && line.rfind("pty /dev/", 0) == 0) << line << sim.err();
        return printed ? line.substr(4) : "";
    }

    // What pbxsim sends with `options` on a fresh connection, taken from its
    // standard output (the same seed gives the same bytes on every link).
    std::string SimOutput(const std::vector<std::string>& options) {
        std::vector<std::string> full = {PBXSIM_PROGRAM, "--stdio"};
        full.insert(full.end(), options.begin(), options.end());
        const std::string name = root + "/expected" + std::to_string(++started);
        EXPECT_EQ(RunToEnd(full, name + ".out", name + ".err"), 0);
        return ReadFile(name + ".out");
    }

    // Every trace file the driver wrote in `directory` (beside pbxhost when
    // not given), joined.
    std::string TraceText(const std::string& directory = "") const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(directory.empty() ? root + "/bin" : directory)) {
            const std::string name = entry.path().filename().string();
            if (name.size() == 19 && name.substr(8) == "-comm.trace") {
                text += ReadFile(entry.path().string());
            }
        }
        return text;
    }

    std::string root;
    std::string host;
    std::string db;
    std::string lastOut;
    std::string lastErr;

private:
    int started = 0;
    std::vector<std::unique_ptr<Process>> processes;
};

}  // namespace hosttest
