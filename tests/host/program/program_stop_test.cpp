// SIGINT and SIGTERM end the real pbxhost within a second (a test allows
// 1.2 s for a loaded machine) wherever it is: in record mode on every
// link, in command mode during its start pause, while the exchange thinks
// about an answer, while a job waits for its answer time-out, on a serial
// port, on a listening link with nobody connected, and in the pause before
// a link that is lost, or down from the start, is tried again. The end of a stop is exit code 0.
#include <gtest/gtest.h>

#include "host_test_support.h"

namespace {

using namespace hosttest;

constexpr int64_t kStopLimitMs = 1200;

// Where pbxhost is when the signal comes.
struct Situation {
    std::string name;
    // Starts whatever pbxhost talks to; gives pbxhost's arguments after the
    // subcommand and the database.
    std::function<std::vector<std::string>()> prepare;
    // True once pbxhost is where the situation says.
    std::function<bool(Process& pbxhost)> reached;
};

class Stop : public Installation {
protected:
    std::string Tcp(Process& sim) { return "tcp:127.0.0.1:" + std::to_string(SimPort(sim)); }

    bool Stored(const std::string& database) { return CountRows(database, "calls") > 0; }

    // Runs every situation with both signals in turn.
    void ExpectEachStopsPromptly(const std::string& subcommand, const std::vector<Situation>& situations) {
        int round = 0;
        for (const Situation& situation : situations) {
            const int signal = round++ % 2 == 0 ? SIGINT : SIGTERM;
            SCOPED_TRACE(situation.name + (signal == SIGINT ? " SIGINT" : " SIGTERM"));
            const std::string database = root + "/" + situation.name + ".db";
            std::vector<std::string> arguments = {subcommand, "--db", database};
            const std::vector<std::string> rest = situation.prepare();
            arguments.insert(arguments.end(), rest.begin(), rest.end());
            currentDatabase = database;
            Process& pbxhost = StartHost(arguments);
            ASSERT_TRUE(WaitFor([&] { return situation.reached(pbxhost) || HasEnded(pbxhost); })) << pbxhost.err();
            ASSERT_FALSE(HasEnded(pbxhost)) << pbxhost.err();
            const int64_t tookMs = StopWith(pbxhost, signal);
            EXPECT_GE(tookMs, 0) << "pbxhost did not end";
            EXPECT_LE(tookMs, kStopLimitMs) << pbxhost.err();
            EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
        }
    }

    void QueueJob(const std::string& database, const std::string& directory) {
        ASSERT_EQ(RunHost({"allow", directory, "--db", database}), 0) << lastErr;
    }

    std::string JobState(const std::string& database) {
        const Rows rows = Query(database, "SELECT state FROM jobs");
        return rows.empty() ? "" : rows[0][0];
    }

    std::string currentDatabase;
};

TEST_F(Stop, RecordModeOnEveryLink) {
    // A capture long enough that its replay is still running when the signal comes.
    const std::string capture = root + "/capture.txt";
    WriteFile(capture, SimOutput({"--rate", "0", "--count", "100000", "--wrong-date", "0", "--edge-dates", "0"}), 0644);
    const auto stored = [this](Process&) { return Stored(currentDatabase); };
    const std::vector<Situation> situations = {
        {"tcp",
         [&] {
             return std::vector<std::string>{"--link", Tcp(StartSim({"--listen", "127.0.0.1:0", "--rate", "20"}))};
         },
         stored},
        {"serial",
         [&] {
             return std::vector<std::string>{"--link", "serial:" + SimPty(StartSim({"--pty", "--rate", "20"}))};
         },
         stored},
        {"sim",
         [] {
             return std::vector<std::string>{"--link", "sim:rate=20"};
         },
         stored},
        {"file",
         [&] {
             return std::vector<std::string>{"--link", "file:" + capture};
         },
         stored},
        {"listen-nobody-connected",
         [] {
             return std::vector<std::string>{"--link", "listen:127.0.0.1:0"};
         },
         [](Process& pbxhost) { return pbxhost.err().find("listening on") != std::string::npos; }},
        {"tcp-lost-and-waiting-to-reopen",
         [&] {
             return std::vector<std::string>{
                 "--link",
                 Tcp(StartSim({"--listen", "127.0.0.1:0", "--rate", "0", "--count", "3", "--drop", "3", "--once"})),
                 "--reconnect-min-ms",
                 "20000",
                 "--reconnect-max-ms",
                 "20000"};
         },
         [](Process& pbxhost) { return pbxhost.err().find("again in 20000 ms") != std::string::npos; }},
    };
    ExpectEachStopsPromptly("record", situations);
}

TEST_F(Stop, CommandModeInEachPhase) {
    Process* sim = nullptr;
    const std::vector<Situation> situations = {
        // The driver pauses for a second before its first job.
        {"start-pause",
         [&] {
             sim = &StartSim({"--listen", "127.0.0.1:0", "--mode", "commands", "--verbose"});
             return std::vector<std::string>{"--link", Tcp(*sim)};
         },
         [&](Process&) { return sim->err().find("connection accepted") != std::string::npos; }},
        // The command went out; the exchange takes 20 s to answer.
        {"exchange-thinking",
         [&] {
             QueueJob(root + "/exchange-thinking.db", "201");
             sim = &StartSim({"--listen", "127.0.0.1:0", "--mode", "commands", "--verbose", "--delay", "20000"});
             return std::vector<std::string>{"--link", Tcp(*sim)};
         },
         [&](Process&) { return sim->err().find("executed") != std::string::npos; }},
        // No answer came; the job waits for its answer time-out.
        {"job-awaiting-answer",
         [&] {
             QueueJob(root + "/job-awaiting-answer.db", "201");
             return std::vector<std::string>{
                 "--link",
                 Tcp(StartSim({"--listen", "127.0.0.1:0", "--mode", "commands", "--silent"})),
                 "--read-timeout-ms",
                 "100",
                 "--answer-timeout",
                 "60"};
         },
         [this](Process&) { return JobState(currentDatabase) == "awaiting"; }},
        {"serial-idle",
         [&] {
             QueueJob(root + "/serial-idle.db", "201");
             return std::vector<std::string>{"--link", "serial:" + SimPty(StartSim({"--pty", "--mode", "commands"}))};
         },
         [this](Process&) { return JobState(currentDatabase) == "done"; }},
        {"sim-idle",
         [&] {
             QueueJob(root + "/sim-idle.db", "201");
             return std::vector<std::string>{"--link", "sim"};
         },
         [this](Process&) { return JobState(currentDatabase) == "done"; }},
        {"listen-nobody-connected",
         [] {
             return std::vector<std::string>{"--link", "listen:127.0.0.1:0"};
         },
         [](Process& pbxhost) { return pbxhost.err().find("listening on") != std::string::npos; }},
        // Nothing listens yet; the next try is 20 s away.
        {"down-at-start",
         [] {
             return std::vector<std::string>{"--link",
                                             "tcp:127.0.0.1:" + std::to_string(UnusedPort()),
                                             "--reconnect-min-ms",
                                             "20000",
                                             "--reconnect-max-ms",
                                             "20000"};
         },
         [](Process& pbxhost) { return pbxhost.err().find("again in 20000 ms") != std::string::npos; }},
    };
    ExpectEachStopsPromptly("command", situations);
}

}  // namespace
