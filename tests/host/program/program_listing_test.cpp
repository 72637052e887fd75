// The listings of the real pbxhost as a clerk's scripts use them: a filter
// given an empty value is refused rather than taken as no filter, and a
// reader that closes the pipe early (head, a pager that was quit) ends a
// listing, or any other output, quietly with exit 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "host_test_support.h"

namespace {

using namespace hosttest;

class Listings : public Installation {
protected:
    // A database with a job and a call, which every listing would show.
    void SetUp() override {
        Installation::SetUp();
        ASSERT_EQ(RunHost({"allow", "201", "--db", db}), 0) << lastErr;
        ASSERT_TRUE(Execute(db,
                            "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at) "
                            "VALUES ('2026-12-01 10:00:00', 60, '201', '0915550000', 2, '2026-12-01 10:01:00')"));
    }

    // pbxhost with its standard output the writing end of a pipe whose
    // reading end is left in `reader` (closed at once when not given),
    // standard error in a file; the caller waits for it with WaitExit.
    Process StartIntoPipe(const std::vector<std::string>& arguments, int* reader = nullptr) {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        if (reader == nullptr) {
            close(ends[0]);
        }
        Process process;
        process.errPath = root + "/piped.err";
        process.pid = fork();
        if (process.pid == 0) {
            const int err = open(process.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(ends[1], STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            std::vector<char*> argv = {host.data()};
            std::vector<std::string> copies = arguments;
            for (std::string& argument : copies) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(ends[1]);
        if (reader != nullptr) {
            *reader = ends[0];
        }
        return process;
    }
};

TEST_F(Listings, FilterGivenAnEmptyValueIsRefusedWithExitTwo) {
    for (const char* listing : {"calls", "report"}) {
        for (const char* option : {"--from", "--to", "--extension", "--number-prefix"}) {
            SCOPED_TRACE(std::string(listing) + " " + option);
            EXPECT_EQ(RunHost({listing, "--db", db, option, ""}), 2);
            EXPECT_EQ(lastErr, "pbxhost: " + std::string(option) +
                                   " is empty: an empty filter would take in every call; give it a value or "
                                   "leave it out\n");
            EXPECT_EQ(lastOut, "");
            // Written as --option=, the value is missing, as the parser says.
            EXPECT_EQ(RunHost({listing, "--db", db, std::string(option) + "="}), 2);
            EXPECT_EQ(lastErr.rfind(std::string(option) + ": 1 required TEXT missing", 0), 0u) << lastErr;
            EXPECT_EQ(lastOut, "");
        }
    }
    // Among filters that are given, one empty one is enough.
    EXPECT_EQ(RunHost({"report", "--db", db, "--from", "2026-12-01", "--extension", ""}), 2);
    EXPECT_EQ(lastErr.rfind("pbxhost: --extension is empty", 0), 0u) << lastErr;
    // The same filters with values list the call.
    EXPECT_EQ(RunHost({"report", "--db", db, "--csv", "--from", "2026-12-01", "--to", "2026-12-01", "--extension",
                       "201", "--number-prefix", "09"}),
              0)
        << lastErr;
    EXPECT_EQ(SplitLines(lastOut).size(), 2u) << lastOut;
}

TEST_F(Listings, ReaderThatClosesThePipeEndsTheOutputQuietly) {
    // Far more than a pipe holds, so that pbxhost is still writing when the reader goes.
    ASSERT_TRUE(Execute(db,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                        "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at) "
                        "SELECT '2026-12-02 10:00:00', 60, 'room ' || i, '0915550000', 2, '2026-12-02 10:01:00' "
                        "FROM n"));
    ASSERT_TRUE(Execute(db,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                        "INSERT INTO jobs (command, directory, category, created_at, updated_at) "
                        "SELECT '66', 'directory ' || i, '1', '2026-12-02 10:00:00', '2026-12-02 10:00:00' FROM n"));
    for (const char* listing : {"calls", "jobs", "report"}) {
        for (const char* form : {"", "--csv", "--json"}) {
            SCOPED_TRACE(std::string(listing) + " " + form);
            std::vector<std::string> arguments = {listing, "--db", db};
            if (*form != 0) {
                arguments.push_back(form);
            }
            int reader = -1;
            Process process = StartIntoPipe(arguments, &reader);
            // One line, a byte at a time, and the pipe closed.
            std::string line;
            char byte = 0;
            while (read(reader, &byte, 1) == 1 && byte != '\n') {
                line += byte;
            }
            close(reader);
            ASSERT_TRUE(WaitExit(process));
            EXPECT_EQ(process.exitCode, 0);
            EXPECT_EQ(ReadFile(process.errPath), "");
            EXPECT_FALSE(line.empty());
        }
    }
    // Any other output too, when nobody reads it at all.
    WriteFile(root + "/20250601-comm.trace", "12:00:00: x \r\n", 0644);
    const std::vector<std::vector<std::string>> others = {
        {"bar", "202", "--db", db},
        {"import-trace", "--db", db, root + "/20250601-comm.trace"},
        {"--help"},
        {"calls", "--help"},
        {"--version"},
    };
    for (const auto& arguments : others) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1 % arguments.size()]);
        Process process = StartIntoPipe(arguments);
        ASSERT_TRUE(WaitExit(process));
        EXPECT_EQ(process.exitCode, 0);
        EXPECT_EQ(ReadFile(process.errPath), "");
    }
}

}  // namespace
