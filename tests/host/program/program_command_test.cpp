// pbxhost allow / bar / command / jobs, the real program against pbxsim's
// command port over loopback TCP: jobs done, refused, never sent because
// their directory holds command syntax, retried and given up when the
// exchange does not answer in time; login texts used but never shown or kept.
#include <gtest/gtest.h>

#include <map>

#include <thread>

#include "answer_cut_proxy.h"
#include "host_test_support.h"
#include "relay.h"

namespace {

using namespace hosttest;

constexpr const char* kLoginText1 = "pw-Q7x91k";
constexpr const char* kLoginText2 = "pw-Z3m55t";

class CommandMode : public Installation {
protected:
    std::string Link(int port) const { return "tcp:127.0.0.1:" + std::to_string(port); }

    void QueueJob(const std::vector<std::string>& arguments) {
        std::vector<std::string> full = arguments;
        full.insert(full.end(), {"--db", db});
        ASSERT_EQ(RunHost(full), 0) << lastErr;
    }

    // directory -> {state, attempts, result, last message of the job}
    std::map<std::string, std::vector<std::string>> Jobs() const {
        std::map<std::string, std::vector<std::string>> jobs;
        const Rows rows = Query(db,
                                "SELECT directory, category, state, attempts, COALESCE(result, ''), "
                                "COALESCE((SELECT text FROM messages m WHERE m.job_id = j.id ORDER BY m.id DESC "
                                "LIMIT 1), '') FROM jobs j");
        for (const auto& row : rows) {
            jobs[row[0]] = {row[1], row[2], row[3], row[4], row[5]};
        }
        return jobs;
    }

    // A job queued behind pbxhost's back, as another program might: pbxhost
    // itself refuses fields the driver would not send, the driver must too.
    void QueueBehindTheHostsBack(const std::string& command, const std::string& directory,
                                 const std::string& category) {
        ASSERT_TRUE(Execute(db, "INSERT INTO jobs (command, directory, category, created_at, updated_at) VALUES ('" +
                                    command + "', '" + directory + "', '" + category +
                                    "', '2024-12-31 23:00:00', '2024-12-31 23:00:00')"));
    }

    std::string JobState(const std::string& directory) const {
        const auto jobs = Jobs();
        const auto found = jobs.find(directory);
        return found == jobs.end() ? "" : found->second[1];
    }
};

TEST_F(CommandMode, JobsAreDoneRefusedOrKeptFromTheExchangeAndLoginTextsStaySecret) {
    Process& sim = StartSim({"--listen", "127.0.0.1:0", "--mode", "commands", "--refuse-dir", "203", "--login1",
                             kLoginText1, "--login2", kLoginText2, "--print-table", "--verbose"});
    const int port = SimPort(sim);
    const std::string config = root + "/pbxhost.toml";
    WriteFile(config, std::string("login_text_1 = \"") + kLoginText1 + "\"\nallow_category = \"2\"\n", 0600);
    const std::vector<std::string> secretFromEnvironment = {std::string("PBXHOST_LOGIN_TEXT_2=") + kLoginText2};

    QueueJob({"allow", "201", "--config", config});
    QueueJob({"bar", "202"});
    QueueJob({"allow", "203"});
    QueueBehindTheHostsBack("67", "204;EXCAC:DIR=999,CAT=1", "5");
    QueueJob({"allow", "205", "--category", "7"});
    // A code the driver does not know.
    QueueBehindTheHostsBack("68", "206", "1");

    ASSERT_EQ(RunHost({"command", "--config", config, "--db", db, "--link", Link(port), "--until-idle",
                       "--read-timeout-ms", "100"},
                      secretFromEnvironment),
              0)
        << lastErr;
    const std::string shown = lastOut + lastErr;

    const auto jobs = Jobs();
    ASSERT_EQ(jobs.size(), 6u);
    EXPECT_EQ(jobs.at("201"), (std::vector<std::string>{"2", "done", "0", "", "Promjena kategorije je izvršena"}));
    EXPECT_EQ(jobs.at("202"), (std::vector<std::string>{"5", "done", "0", "", "Promjena kategorije je izvršena"}));
    EXPECT_EQ(jobs.at("203"),
              (std::vector<std::string>{"1", "done", "0", "",
                                        "Telefonska centrala nije izvršila promjenu kategorije (nije dozvoljeno)"}));
    EXPECT_EQ(jobs.at("204;EXCAC:DIR=999,CAT=1"),
              (std::vector<std::string>{"5", "failed", "0", "0004", "Nije poslano: Neispravan broj ili kategorija"}));
    EXPECT_EQ(jobs.at("205"), (std::vector<std::string>{"7", "done", "0", "", "Promjena kategorije je izvršena"}));
    EXPECT_EQ(jobs.at("206")[1], "failed");
    EXPECT_EQ(jobs.at("206")[3], "0003");

    ASSERT_EQ(RunHost({"jobs", "--db", db}), 0) << lastErr;
    EXPECT_NE(lastOut.find("0004"), std::string::npos) << lastOut;
    EXPECT_NE(lastOut.find("6 jobs"), std::string::npos) << lastOut;

    // What the exchange really changed: nothing for the refused directory,
    // nothing at all from the job with command syntax in it.
    EXPECT_GE(StopWith(sim, SIGTERM), 0);
    const std::string table = sim.out().substr(sim.out().find("category table:"));
    EXPECT_EQ(table, "category table:\n201 2\n202 5\n205 7\n");
    const std::string events = sim.err();
    EXPECT_EQ(Occurrences(events, "login 1 accepted"), 4u) << events;
    EXPECT_EQ(Occurrences(events, "login 2 accepted"), 4u) << events;
    EXPECT_EQ(events.find("rejected"), std::string::npos) << events;
    EXPECT_EQ(events.find("999"), std::string::npos) << events;
    EXPECT_EQ(events.find("204"), std::string::npos) << events;

    const std::string stored = ReadFile(db) + ReadFile(db + "-wal");
    for (const char* secret : {kLoginText1, kLoginText2}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << "shown: " << shown;
        EXPECT_EQ(stored.find(secret), std::string::npos) << "a login text is in the database";
        EXPECT_EQ(TraceText().find(secret), std::string::npos) << "a login text is in the trace file";
        EXPECT_TRUE(Query(db, std::string("SELECT 1 FROM messages WHERE text LIKE '%") + secret + "%'").empty());
    }
}

// Another program holds the database's lock past the busy time-out while
// jobs are being sent: pbxhost goes on, takes no job while the changes of
// the one before wait, and each change is executed once and ends done.
TEST_F(CommandMode, DatabaseLockedWhileJobsAreHandledSendsEachJobOnce) {
    Process& sim = StartSim({"--listen", "127.0.0.1:0", "--mode", "commands", "--verbose"});
    const int port = SimPort(sim);
    for (const char* directory : {"201", "202", "203", "204"}) {
        QueueJob({"allow", directory});
    }
    Process& pbxhost =
        StartHost({"command", "--db", db, "--link", Link(port), "--until-idle", "--read-timeout-ms", "100"});
    ASSERT_TRUE(WaitFor([&] { return JobState("201") == "done" || HasEnded(pbxhost); })) << pbxhost.err();
    {
        DatabaseHolder holder(db);
        ASSERT_TRUE(holder.held());
        std::this_thread::sleep_for(std::chrono::milliseconds(6500));
        EXPECT_FALSE(HasEnded(pbxhost)) << pbxhost.err();
    }
    ASSERT_TRUE(WaitExit(pbxhost)) << pbxhost.err();
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
    for (const char* directory : {"201", "202", "203", "204"}) {
        EXPECT_EQ(JobState(directory), "done") << directory;
    }
    const std::string notes = pbxhost.err();
    EXPECT_EQ(Occurrences(notes, "database is locked"), 1u) << notes;
    EXPECT_EQ(Occurrences(notes, "works again"), 1u) << notes;
    EXPECT_GE(StopWith(sim, SIGTERM), 0);
    const std::string events = sim.err();
    for (const char* directory : {"201", "202", "203", "204"}) {
        EXPECT_EQ(Occurrences(events, std::string("DIR=") + directory + " CAT=1 executed"), 1u) << events;
    }
}

TEST_F(CommandMode, JobsOverPseudoTerminalAsSerialPort) {
    Process& sim = StartSim({"--pty", "--mode", "commands", "--echo", "--refuse-dir", "203", "--print-table"});
    const std::string device = SimPty(sim);
    ASSERT_FALSE(device.empty());
    QueueJob({"allow", "201"});
    QueueJob({"allow", "203"});
    QueueBehindTheHostsBack("67", "204,CAT=1", "5");
    ASSERT_EQ(RunHost({"command", "--db", db, "--link", "serial:" + device + ",19200,8N1", "--echo", "--until-idle",
                       "--read-timeout-ms", "100"}),
              0)
        << lastErr;
    const auto jobs = Jobs();
    EXPECT_EQ(jobs.at("201")[1], "done");
    EXPECT_EQ(jobs.at("203")[1], "done");
    EXPECT_NE(jobs.at("203")[4].find("nije dozvoljeno"), std::string::npos) << jobs.at("203")[4];
    EXPECT_EQ(jobs.at("204,CAT=1")[3], "0004");
    EXPECT_GE(StopWith(sim, SIGTERM), 0);
    const std::string out = sim.out();
    EXPECT_EQ(out.substr(out.find("category table:")), "category table:\n201 1\n");
}

TEST_F(CommandMode, ListeningLinkSpeaksToAnExchangeThatConnectedInSilence) {
    // A command port says nothing until spoken to; the driver's first read
    // takes the waiting peer, and every job is sent once.
    Process& sim = StartSim({"--listen", "127.0.0.1:0", "--mode", "commands", "--print-table"});
    const int simPort = SimPort(sim);
    QueueJob({"allow", "201"});
    QueueJob({"bar", "202"});
    Process& pbxhost = StartHost({"command", "--db", db, "--link", "listen:127.0.0.1:0", "--until-idle",
                                  "--read-timeout-ms", "100", "--reconnect-min-ms", "10", "--reconnect-max-ms", "40"});
    Relay relay;
    ASSERT_TRUE(StartRelay(relay, simPort, pbxhost)) << pbxhost.err();
    const bool ended = WaitExit(pbxhost);
    relay.Stop();
    ASSERT_TRUE(ended) << pbxhost.err();
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
    EXPECT_EQ(JobState("201"), "done");
    EXPECT_EQ(JobState("202"), "done");
    const std::string out = pbxhost.out();
    EXPECT_EQ(Occurrences(out, "Poslano je: Dozvola vanjske linije za 201"), 1u) << out << pbxhost.err();
    EXPECT_EQ(pbxhost.err().find("lost"), std::string::npos) << pbxhost.err();
    EXPECT_GE(StopWith(sim, SIGTERM), 0);
    const std::string table = sim.out();
    EXPECT_EQ(table.substr(table.find("category table:")), "category table:\n201 1\n202 5\n");
}

class Unanswered : public CommandMode, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Unanswered, JobIsSentAgainAfterEachTimeOutThenGivenUp) {
    std::vector<std::string> arguments = {"--listen", "127.0.0.1:0", "--mode", "commands", "--verbose"};
    arguments.insert(arguments.end(), GetParam().begin(), GetParam().end());
    Process& sim = StartSim(arguments);
    const int port = SimPort(sim);
    QueueJob({"allow", "201"});

    Process& pbxhost = StartHost({"command", "--db", db, "--link", Link(port), "--until-idle", "--read-timeout-ms",
                                  "100", "--answer-timeout", "1", "--max-retries", "1"});
    ASSERT_TRUE(WaitExit(pbxhost)) << "--until-idle ends once the job is given up";
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();

    const auto jobs = Jobs();
    EXPECT_EQ(jobs.at("201")[1], "failed");
    EXPECT_EQ(jobs.at("201")[2], "2") << "sent once and once more with --max-retries 1";
    EXPECT_EQ(jobs.at("201")[3], "0001");
    EXPECT_EQ(Query(db, "SELECT outcome FROM jobs"), (Rows{{"unknown"}})) << "the change may have been made";
    const std::string out = pbxhost.out();
    EXPECT_EQ(Occurrences(out, "Poslano je: Dozvola vanjske linije za 201"), 2u) << out;
    EXPECT_EQ(Occurrences(out, "Istek vremena za odgovor"), 2u) << out;
    EXPECT_EQ(Occurrences(out, "Zahtjev je odbačen nakon 2 pokušaja"), 1u) << "the give-up is told before the end";
}

INSTANTIATE_TEST_SUITE_P(Exchange, Unanswered,
                         ::testing::Values(std::vector<std::string>{"--silent"},
                                           std::vector<std::string>{"--delay", "5000"}),
                         [](const auto& instance) {
                             return instance.param[0] == "--silent" ? "Silent" : "LateAnswer";
                         });

// An exchange whose answer comes after the driver has stopped reading for
// it, or whose answer lines end in LF alone, which the driver does not take
// for a line: the change is made all the same, so the job ends executed,
// sent once, instead of being sent again and given up as not made.
class AnswerTheDriverMisses : public CommandMode, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(AnswerTheDriverMisses, JobIsDoneAsTheExchangeAnsweredAndSentOnce) {
    std::vector<std::string> arguments = {"--listen", "127.0.0.1:0", "--mode", "commands", "--verbose"};
    arguments.insert(arguments.end(), GetParam().begin(), GetParam().end());
    Process& sim = StartSim(arguments);
    const int port = SimPort(sim);
    QueueJob({"allow", "201"});
    QueueJob({"bar", "202"});
    // The answer time-out runs from the job's dispatch, the port's opening
    // included: two seconds leave the late answer time to come in before it.
    Process& pbxhost = StartHost({"command", "--db", db, "--link", Link(port), "--until-idle", "--read-timeout-ms",
                                  "100", "--answer-timeout", "2", "--max-retries", "2"});
    ASSERT_TRUE(WaitExit(pbxhost)) << pbxhost.err();
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
    EXPECT_EQ(Query(db, "SELECT directory, state, outcome FROM jobs ORDER BY id"),
              (Rows{{"201", "done", "executed"}, {"202", "done", "executed"}}))
        << pbxhost.err();
    EXPECT_NE(pbxhost.err().find("answer came after the driver stopped waiting"), std::string::npos) << pbxhost.err();
    EXPECT_GE(StopWith(sim, SIGTERM), 0);
    const std::string events = sim.err();
    EXPECT_EQ(Occurrences(events, "DIR=201 CAT=1 executed"), 1u) << events;
    EXPECT_EQ(Occurrences(events, "DIR=202 CAT=5 executed"), 1u) << events;
}

INSTANTIATE_TEST_SUITE_P(Exchange, AnswerTheDriverMisses,
                         ::testing::Values(std::vector<std::string>{"--delay", "400"},
                                           std::vector<std::string>{"--lf-only"}),
                         [](const auto& instance) {
                             return instance.param[0] == "--lf-only" ? "LineEndsInLfAlone"
                                                                     : "AnswerAfterTheReadTimeOut";
                         });

// An exchange that thinks for seconds before it answers, met with the
// default settings: the reply is waited for, so each change is made once,
// no job times out and none is sent again.
class SlowExchange : public CommandMode, public ::testing::WithParamInterface<int> {};

TEST_P(SlowExchange, EachChangeIsExecutedOnceAndItsJobDone) {
    Process& sim = StartSim({"--listen", "127.0.0.1:0", "--mode", "commands", "--delay", std::to_string(GetParam()),
                             "--verbose", "--print-table"});
    const int port = SimPort(sim);
    QueueJob({"allow", "201"});
    QueueJob({"bar", "202"});
    ASSERT_EQ(RunHost({"command", "--db", db, "--link", Link(port), "--until-idle"}), 0) << lastErr;

    const auto jobs = Jobs();
    EXPECT_EQ(jobs.at("201"), (std::vector<std::string>{"1", "done", "0", "", "Promjena kategorije je izvršena"}));
    EXPECT_EQ(jobs.at("202"), (std::vector<std::string>{"5", "done", "0", "", "Promjena kategorije je izvršena"}));
    EXPECT_EQ(Occurrences(lastOut, "Poslano je:"), 2u) << lastOut;
    EXPECT_EQ(lastOut.find("Istek vremena"), std::string::npos) << lastOut;
    EXPECT_EQ(lastOut.find("nije izvršila"), std::string::npos) << lastOut;

    EXPECT_GE(StopWith(sim, SIGTERM), 0);
    const std::string events = sim.err();
    EXPECT_EQ(Occurrences(events, " executed"), 2u) << events;
    EXPECT_EQ(Occurrences(events, "DIR=201 CAT=1 executed"), 1u) << events;
    EXPECT_EQ(Occurrences(events, "DIR=202 CAT=5 executed"), 1u) << events;
    const std::string out = sim.out();
    EXPECT_EQ(out.substr(out.find("category table:")), "category table:\n201 1\n202 5\n");
}

INSTANTIATE_TEST_SUITE_P(AnswerAfterMs, SlowExchange, ::testing::Values(1500, 3000));

TEST_F(CommandMode, StopWhileAJobAwaitsItsAnswerPutsTheJobBack) {
    Process& sim = StartSim({"--listen", "127.0.0.1:0", "--mode", "commands", "--silent"});
    const int port = SimPort(sim);
    QueueJob({"bar", "202"});
    Process& pbxhost =
        StartHost({"command", "--db", db, "--link", Link(port), "--read-timeout-ms", "100", "--answer-timeout", "60"});
    ASSERT_TRUE(WaitFor([&] { return JobState("202") == "awaiting" || HasEnded(pbxhost); })) << pbxhost.err();
    ASSERT_EQ(JobState("202"), "awaiting");
    ASSERT_EQ(RunHost({"jobs", "--db", db}), 0) << lastErr;
    EXPECT_NE(lastOut.find("awaiting"), std::string::npos) << lastOut;

    const int64_t tookMs = StopWith(pbxhost, SIGTERM);
    EXPECT_GE(tookMs, 0) << "pbxhost did not end after SIGTERM";
    EXPECT_LT(tookMs, 1000);
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
    EXPECT_EQ(JobState("202"), "waiting") << "sent again by the next run";
}

// A stop while a job waits for the exchange's answer. Once its command
// went out, the exchange may have made the change: the job ends failed,
// given up, its outcome unknown, and the next start does not send it again.
// A job whose command never went out (an exchange that never woke up) goes
// back to the queue and the next start sends it. Over both runs, each
// change reaches an exchange once at most.
struct StopCase {
    const char* name;
    std::vector<std::string> exchange;   // pbxsim's switches for the first run
    int stopAfterExecutedMs;             // the stop this long after pbxsim executed the change; -1: once awaiting
    std::vector<std::string> afterStop;  // state, result, outcome
    int executedInTheFirstRun;
    std::vector<std::string> atTheEnd;  // after a second run against a plain exchange
    int executedInTheSecondRun;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopWhileAwaited : public CommandMode, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWhileAwaited, JobSentIsUnknownAndNotSentAgainJobUnsentIsSentAtTheNextStart) {
    const StopCase& c = GetParam();
    std::vector<std::string> arguments = {"--listen", "127.0.0.1:0", "--mode", "commands", "--verbose"};
    arguments.insert(arguments.end(), c.exchange.begin(), c.exchange.end());
    Process& first = StartSim(arguments);
    const int firstPort = SimPort(first);
    QueueJob({"bar", "202"});
    Process& pbxhost = StartHost(
        {"command", "--db", db, "--link", Link(firstPort), "--read-timeout-ms", "300", "--answer-timeout", "60"});
    ASSERT_TRUE(WaitFor([&] { return JobState("202") == "awaiting" || HasEnded(pbxhost); })) << pbxhost.err();
    ASSERT_EQ(JobState("202"), "awaiting") << pbxhost.err();
    if (c.stopAfterExecutedMs >= 0) {
        ASSERT_TRUE(WaitFor([&] { return first.err().find("DIR=202 CAT=5 executed") != std::string::npos; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterExecutedMs));
    }
    const int64_t tookMs = StopWith(pbxhost, SIGTERM);
    EXPECT_GE(tookMs, 0) << "pbxhost did not end after SIGTERM";
    EXPECT_LT(tookMs, 1000);
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
    const char* const kJob = "SELECT state, COALESCE(result, ''), COALESCE(outcome, '') FROM jobs";
    EXPECT_EQ(Query(db, kJob), (Rows{c.afterStop})) << pbxhost.err();
    const bool endedUnknown = c.afterStop[2] == "unknown";
    EXPECT_EQ(Jobs().at("202")[4].find("may have made the change; not sent again") != std::string::npos, endedUnknown)
        << Jobs().at("202")[4];
    ASSERT_EQ(RunHost({"jobs", "--db", db, "--csv"}), 0) << lastErr;
    EXPECT_EQ(lastOut.find(",unknown,") != std::string::npos, endedUnknown) << lastOut;

    Process& second = StartSim({"--listen", "127.0.0.1:0", "--mode", "commands", "--verbose"});
    const int secondPort = SimPort(second);
    ASSERT_EQ(RunHost({"command", "--db", db, "--link", Link(secondPort), "--until-idle", "--read-timeout-ms", "300"}),
              0)
        << lastErr;
    EXPECT_EQ(Query(db, kJob), (Rows{c.atTheEnd})) << lastErr;
    EXPECT_GE(StopWith(first, SIGTERM), 0);
    EXPECT_GE(StopWith(second, SIGTERM), 0);
    EXPECT_EQ(Occurrences(first.err(), "DIR=202 CAT=5 executed"), static_cast<size_t>(c.executedInTheFirstRun))
        << first.err();
    EXPECT_EQ(Occurrences(second.err(), "DIR=202 CAT=5 executed"), static_cast<size_t>(c.executedInTheSecondRun))
        << second.err();
}

INSTANTIATE_TEST_SUITE_P(
    Exchange, StopWhileAwaited,
    ::testing::Values(
        StopCase{"AnswerComesLate",
                 {"--delay", "30000"},
                 -1,
                 {"failed", "0001", "unknown"},
                 1,
                 {"failed", "0001", "unknown"},
                 0},
        // The answer comes 150 ms after the stop, within the moment it leaves.
        StopCase{"AnswerComesJustAfterTheStop",
                 {"--delay", "1500"},
                 1350,
                 {"done", "", "executed"},
                 1,
                 {"done", "", "executed"},
                 0},
        StopCase{"ExchangeNeverWakesUp", {"--silent"}, -1, {"waiting", "", ""}, 0, {"done", "", "executed"}, 1}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A link that goes while the exchange's answer is awaited: each loss counts
// as an answer time-out, so the job is sent again while the retries allow
// and then given up as unknown, instead of being sent at every reconnect.
// An answer that comes on the next connection ends the job as the exchange
// said.
struct CutCase {
    const char* name;
    int maxRetries;
    int cutConnections;            // -1: every connection's answer is cut
    std::vector<std::string> job;  // state, attempts, result, outcome
    int executed;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class AnswerCutByALostLink : public CommandMode, public ::testing::WithParamInterface<CutCase> {};

TEST_P(AnswerCutByALostLink, CountsAsATimeOutAndEndsAfterTheRetries) {
    const CutCase& c = GetParam();
    Process& sim = StartSim({"--listen", "127.0.0.1:0", "--mode", "commands", "--verbose"});
    const int simPort = SimPort(sim);
    AnswerCutProxy proxy;
    ASSERT_TRUE(StartAnswerCutProxy(proxy, simPort, 5, c.cutConnections));
    QueueJob({"allow", "201"});
    Process& pbxhost = StartHost({"command", "--db", db, "--link", Link(proxy.port), "--until-idle",
                                  "--read-timeout-ms", "300", "--max-retries", std::to_string(c.maxRetries),
                                  "--reconnect-min-ms", "10", "--reconnect-max-ms", "40"});
    ASSERT_TRUE(WaitExit(pbxhost)) << "sent again without end: " << pbxhost.err();
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
    proxy.Stop();
    EXPECT_EQ(Query(db, "SELECT state, attempts, COALESCE(result, ''), outcome FROM jobs"), (Rows{c.job}))
        << pbxhost.err();
    const bool givenUp = c.job[3] == "unknown";
    EXPECT_EQ(Jobs().at("201")[4].find("link was lost while the exchange's answer was awaited") != std::string::npos,
              givenUp)
        << Jobs().at("201")[4];
    EXPECT_EQ(Occurrences(pbxhost.out(), "Poslano je: Dozvola vanjske linije za 201"), static_cast<size_t>(c.executed))
        << pbxhost.out();
    EXPECT_GE(StopWith(sim, SIGTERM), 0);
    EXPECT_EQ(Occurrences(sim.err(), "DIR=201 CAT=1 executed"), static_cast<size_t>(c.executed)) << sim.err();
    EXPECT_EQ(proxy.cuts, c.cutConnections < 0 ? c.executed : c.cutConnections);
}

INSTANTIATE_TEST_SUITE_P(
    Link, AnswerCutByALostLink,
    ::testing::Values(CutCase{"EveryAnswerNoRetries", 0, -1, {"failed", "1", "0001", "unknown"}, 1},
                      CutCase{"EveryAnswerTwoRetries", 2, -1, {"failed", "3", "0001", "unknown"}, 3},
                      CutCase{"FirstAnswerOnly", 2, 1, {"done", "1", "", "executed"}, 2}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(CommandMode, StopWhileIdleWithoutUntilIdle) {
    Process& sim = StartSim({"--listen", "127.0.0.1:0", "--mode", "commands"});
    const int port = SimPort(sim);
    QueueJob({"allow", "201"});
    Process& pbxhost = StartHost({"command", "--db", db, "--link", Link(port), "--read-timeout-ms", "100"});
    ASSERT_TRUE(WaitFor([&] { return JobState("201") == "done" || HasEnded(pbxhost); })) << pbxhost.err();
    EXPECT_FALSE(HasEnded(pbxhost)) << "without --until-idle the host waits for more jobs";
    QueueJob({"bar", "202"});
    EXPECT_TRUE(WaitFor([&] { return JobState("202") == "done"; })) << "a job queued while it runs is taken up";
    const int64_t tookMs = StopWith(pbxhost, SIGINT);
    EXPECT_GE(tookMs, 0) << "pbxhost did not end after SIGINT";
    EXPECT_LT(tookMs, 1000);
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
}

}  // namespace
