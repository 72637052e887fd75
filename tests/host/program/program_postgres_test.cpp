// pbxhost on a PostgreSQL store, the real programs against real servers
// (scripts/with-postgres.sh): three recording hosts of three exchanges into
// one database through a stop of the server, two command hosts of two
// exchanges sharing one job queue, a SQLite store of today copied in twice,
// the listings of both stores alike, and the password kept secret.
#include <gtest/gtest.h>

#include <map>

#include "host_test_support.h"
#include "postgres_test_support.h"
#include "sent_records.h"

namespace {

using namespace hosttest;

// The pbxhost settings file of one host: its store, exchange and state directory.
std::string SettingsText(const std::string& uri, const std::string& exchange, const std::string& stateDirectory) {
    // The values go between quotes unescaped, so a URI, exchange name or path holding a quote or a
    // backslash would not come through as written. The text ends outside any table, so more
    // top-level keys can be appended to it.
    return "db = \"" + uri + "\"\nexchange = \"" + exchange + "\"\nstate_dir = \"" + stateDirectory + "\"\n";
}

// Every line of `text` with `field` and its value taken out of each JSON
// object, so that listings that differ only there compare equal.
std::string WithoutJsonField(const std::string& text, const std::string& field) {
    // Needs one object to a line: only the first occurrence in each line is taken out.
    std::string out;
    for (const std::string& line : SplitLines(text)) {
        std::string kept = line;
        const size_t at = kept.find("\"" + field + "\":");
        if (at != std::string::npos) {
            const size_t end = kept.find(',', at);
            // The comma after the value goes too: {"id":1,"received_at":"x","cost":2} becomes
            // {"id":1,"cost":2}. A value with a comma in it would be cut at that comma, and a
            // field that stands last takes the rest of its line with it, closing brace included.
            kept.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
        }
        out += kept + "\n";
    }
    return out;
}

// Adds settings files and listings to Installation, whose root directory, lastOut and lastErr the
// tests share. Each RunHost replaces what the one before printed, so a test that needs it later
// must copy it first.
class PostgresHosts : public Installation {
protected:
    void SetUp() override {
        PBX_SKIP_WITHOUT_POSTGRES("PBX_TEST_POSTGRES");
        Installation::SetUp();
    }

    // A host's own directory with its settings file; returns the file's path.
    std::string HostSettings(const std::string& uri, const std::string& exchange) {
        const std::string directory = root + "/" + exchange;
        // Makes both levels at once: the exchange's directory, which is the host's state
        // directory, and the trace directory in it. Hosts of different exchanges therefore share
        // nothing on disk, only the database.
        std::filesystem::create_directories(directory + "/trace");
        std::string path = directory + "/pbxhost.toml";
        WriteFile(path, SettingsText(uri, exchange, directory));
        return path;
    }

    // The listing `arguments` of pbxhost over `database`: its standard output.
    std::string Listing(std::vector<std::string> arguments, const std::string& database) {
        // The list is taken by value, so the caller's stays as it was and can be run again over
        // the other store.
        arguments.insert(arguments.end(), {"--db", database});
        // EXPECT and not ASSERT, because gtest's ASSERT macros leave the function by a plain
        // return, which does not compile where a string is returned.
        EXPECT_EQ(RunHost(arguments), 0) << lastErr;
        return lastOut;
    }
};

TEST_F(PostgresHosts, ThreeRecordingHostsThroughAServerStopStoreEveryCallOnceWithItsExchange) {
    // A server under other settings than the one SetUp asks for, because this test stops it while
    // it runs.
    PBX_SKIP_WITHOUT_POSTGRES("PBX_TEST_POSTGRES_OUTAGE");
    TestDatabase database("PBX_TEST_POSTGRES_OUTAGE");
    const std::string control = PostgresServer("PBX_TEST_POSTGRES_OUTAGE_CONTROL");
    const std::string data = PostgresServer("PBX_TEST_POSTGRES_OUTAGE_DATA");
    ASSERT_FALSE(control.empty() || data.empty());
    const std::vector<std::string> exchanges = {"north", "south", "west"};
    constexpr int kLines = 480;  // at 30 lines a second: 16 s, the stop from the 3rd second to the 13th
    // Keyed by exchange, so that each capture, host and simulator can be matched later. The
    // pointers are kept while more processes are started, so Installation has to leave a Process
    // where it is once started.
    std::map<std::string, std::string> captures;
    std::map<std::string, Process*> hosts;
    std::map<std::string, Process*> sims;
    for (size_t index = 0; index < exchanges.size(); ++index) {
        const std::string& exchange = exchanges[index];
        captures[exchange] = root + "/" + exchange + ".capture";
        // Seeds 31, 32 and 33 give each exchange its own calls, so a call stored under the wrong
        // exchange shows. The capture file is what the stored rows are held against, and the exit
        // when done marks the end of sending.
        Process& sim = StartSim({"--listen", "127.0.0.1:0", "--rate", "30", "--count", std::to_string(kLines), "--seed",
                                 std::to_string(31 + index), "--wrong-date", "0", "--edge-dates", "0", "--start",
                                 "2024-12-31T23:00", "--capture", captures[exchange], "--exit-when-done"});
        sims[exchange] = &sim;
        const int port = SimPort(sim);
        const std::string settings = HostSettings(database.uri(), exchange);
        hosts[exchange] = &StartHost({"record", "--config", settings, "--link", "tcp:127.0.0.1:" + std::to_string(port),
                                      "--trace-dir", root + "/" + exchange + "/trace"});
    }
    // Shows that storing works before the server is stopped. The count is over the three hosts
    // together, so it does not say that each has stored something.
    ASSERT_TRUE(WaitFor([&] { return database.count("SELECT COUNT(*) FROM calls") > 30; })) << hosts["north"]->err();

    ASSERT_EQ(RunToEnd({control, "--control", "stop", data}, root + "/stop.out", root + "/stop.err"), 0)
        << ReadFile(root + "/stop.err");
    // At 30 lines a second about 300 of each exchange's 480 lines arrive in these ten seconds,
    // with no server to take them.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    for (const auto& [exchange, running] : hosts) {
        EXPECT_FALSE(HasEnded(*running)) << exchange << " keeps reading its link: " << running->err();
    }
    ASSERT_EQ(RunToEnd({control, "--control", "start", data}, root + "/start.out", root + "/start.err"), 0)
        << ReadFile(root + "/start.err");

    std::map<std::string, SentRecords> sent;
    for (const std::string& exchange : exchanges) {
        // The capture is read only after its simulator has ended, when it is complete; read
        // earlier, it would give too few expected calls.
        ASSERT_TRUE(WaitExit(*sims[exchange], 30000)) << exchange << ": the simulated exchange sends its lines";
        // No tie trunks are named here because the hosts were started without --internal-lines;
        // the two must agree, or the expected calls differ from the stored ones.
        sent[exchange] = ReadSentRecords(ReadFile(captures[exchange]), {});
        const int64_t expected = static_cast<int64_t>(sent[exchange].outgoing.size());
        const std::string count = "SELECT COUNT(*) FROM calls WHERE exchange = '" + exchange + "'";
        // At least, not exactly, so that a call stored twice ends the wait at once and is reported
        // by the exact comparison further down instead of by a time-out.
        EXPECT_TRUE(WaitFor([&] { return database.count(count) >= expected; }, 30000))
            << exchange << ": " << database.count(count) << " of " << expected << "\n"
            << hosts[exchange]->err();
    }
    for (const auto& [exchange, running] : hosts) {
        // The hosts are stopped before the rows are compared, so that nothing more is written
        // meanwhile. A negative result means that the host did not end.
        EXPECT_GE(StopWith(*running, SIGTERM), 0);
        EXPECT_EQ(running->exitCode, 0) << exchange << ": " << running->err();
    }
    int64_t total = 0;
    for (const std::string& exchange : exchanges) {
        SCOPED_TRACE(exchange);
        // Ordered by id, the order of storing, so that the row at each position must be the call
        // sent at that position: calls held back during the stop may not land behind later ones.
        const PostgresRows rows = database.query(
            "SELECT calling, called, duration_s, pulses, trace_occurrence FROM calls WHERE exchange = '" + exchange +
            "' ORDER BY id");
        const std::vector<SentCall>& outgoing = sent[exchange].outgoing;
        // Has to be an ASSERT: the loop below uses the row's index on the sent calls, and with
        // more rows than calls it would read past their end.
        ASSERT_EQ(rows.size(), outgoing.size()) << hosts[exchange]->err();
        for (size_t index = 0; index < rows.size(); ++index) {
            EXPECT_EQ(rows[index][0], outgoing[index].calling) << outgoing[index].line;
            EXPECT_EQ(rows[index][1], outgoing[index].called) << outgoing[index].line;
            EXPECT_EQ(rows[index][2], std::to_string(outgoing[index].durationS)) << outgoing[index].line;
            EXPECT_EQ(rows[index][3], std::to_string(outgoing[index].pulses)) << outgoing[index].line;
        }
        total += static_cast<int64_t>(rows.size());
        // One message, once, for the server going away and for its return.
        const std::string said = hosts[exchange]->err() + hosts[exchange]->out();
        EXPECT_EQ(Occurrences(said, "keeping calls and messages in "), 1u) << said;
        EXPECT_EQ(Occurrences(said, "works again"), 1u) << said;
    }
    // The total was summed by exchange, so a row under any other exchange name makes this count
    // larger.
    EXPECT_EQ(database.count("SELECT COUNT(*) FROM calls"), total);
    // A call is known by its trace key and occurrence together. With 900 rows of which two share a
    // pair, the distinct count is 899 and the check fails.
    EXPECT_EQ(database.count("SELECT COUNT(*) FROM (SELECT DISTINCT trace_key, trace_occurrence FROM calls) k"), total);
    std::printf("[ outage ] %lld calls of 3 exchanges stored once each (north %zu, south %zu, west %zu)\n",
                static_cast<long long>(total), sent["north"].outgoing.size(), sent["south"].outgoing.size(),
                sent["west"].outgoing.size());
}

TEST_F(PostgresHosts, TwoCommandHostsOfTwoExchangesShareOneQueueAndEachJobIsExecutedOnceByItsOwn) {
    TestDatabase database;
    struct Exchange {
        std::string name, command, category;
        int firstDirectory;
        Process* sim = nullptr;
        Process* host = nullptr;
    };
    // Directories 200 to 207 and 300 to 307 do not overlap, and command and category differ too,
    // so a job that reaches the wrong exchange is seen in every check. The two process pointers
    // stay null until the hosts are started.
    Exchange exchanges[] = {{"east", "allow", "1", 200}, {"west", "bar", "5", 300}};
    constexpr int kJobs = 8;
    // Both exchanges' jobs are queued before either host starts, so that each host has the other's
    // jobs before it and is not idle from the beginning.
    for (Exchange& exchange : exchanges) {
        for (int index = 0; index < kJobs; ++index) {
            ASSERT_EQ(RunHost({exchange.command, std::to_string(exchange.firstDirectory + index), "--db",
                               database.uri(), "--exchange", exchange.name}),
                      0)
                << lastErr;
        }
    }
    for (Exchange& exchange : exchanges) {
        exchange.sim = &StartSim({"--listen", "127.0.0.1:0", "--mode", "commands", "--verbose", "--print-table"});
        const int port = SimPort(*exchange.sim);
        exchange.host =
            &StartHost({"command", "--db", database.uri(), "--exchange", exchange.name, "--link",
                        "tcp:127.0.0.1:" + std::to_string(port), "--until-idle", "--read-timeout-ms", "200"});
    }
    for (Exchange& exchange : exchanges) {
        SCOPED_TRACE(exchange.name);
        ASSERT_TRUE(WaitExit(*exchange.host, 60000));
        EXPECT_EQ(exchange.host->exitCode, 0) << exchange.host->err();
        // The simulator is ended before its output is read, so that the events and the table are
        // complete.
        EXPECT_GE(StopWith(*exchange.sim, SIGTERM), 0);
        const std::string events = exchange.sim->err();
        std::string table = "category table:\n";
        // Eight executions in all, and below one for each of the eight directories: together they
        // leave no room for a foreign job or a repeated one.
        EXPECT_EQ(Occurrences(events, " executed"), static_cast<size_t>(kJobs)) << events;
        for (int index = 0; index < kJobs; ++index) {
            const std::string directory = std::to_string(exchange.firstDirectory + index);
            EXPECT_EQ(Occurrences(events, "DIR=" + directory + " CAT=" + exchange.category + " executed"), 1u)
                << events;
            table += directory + " " + exchange.category + "\n";
        }
        const std::string out = exchange.sim->out();
        // Compared up to the end of the output, so one more directory after the expected eight
        // fails as well. For east the text runs from "200 1" to "207 1".
        EXPECT_EQ(out.substr(out.find("category table:")), table) << "only its own exchange's jobs";
        EXPECT_EQ(database.count("SELECT COUNT(*) FROM jobs WHERE exchange = '" + exchange.name +
                                 "' AND state = 'done' AND outcome = 'executed'"),
                  kJobs);
        // The join looks only at messages that belong to a job; each must carry the same exchange
        // as that job.
        EXPECT_EQ(database.count("SELECT COUNT(*) FROM messages m JOIN jobs j ON j.id = m.job_id WHERE "
                                 "m.exchange <> j.exchange"),
                  0);
    }
    const std::string listed = Listing({"jobs", "--exchange", "west", "--csv"}, database.uri());
    // Eight jobs and the heading line make nine.
    EXPECT_EQ(SplitLines(listed).size(), static_cast<size_t>(kJobs + 1)) << listed;
    // Only east queued "allow" jobs, so the word would betray one of them in west's listing.
    EXPECT_EQ(listed.find("allow"), std::string::npos) << listed;
    const std::string all = Listing({"jobs"}, database.uri());
    // rfind with position 0 can match only at the very start, so this asks whether the listing
    // begins with the column's name.
    EXPECT_EQ(all.rfind("exchange ", 0), 0u) << "two exchanges' jobs: the column first\n" << all;
}

TEST_F(PostgresHosts, SqliteStoreOfTodayIsCopiedOnceHoweverOftenMigratedAndBothStoresListTheSame) {
    TestDatabase database;
    // A SQLite store as today's pbxhost leaves it: recorded calls, jobs done
    // with their messages.
    const std::string traceDirectory = root + "/trace";
    std::filesystem::create_directories(traceDirectory);
    const std::string capture = root + "/capture.txt";
    WriteFile(capture, SimOutput({"--count", "300", "--rate", "0", "--seed", "5", "--wrong-date", "0", "--start",
                                  "2024-11-20T08:00"}));
    ASSERT_EQ(RunHost({"record", "--db", db, "--exchange", "branch-1", "--link", "file:" + capture, "--trace-dir",
                       traceDirectory}),
              0)
        << lastErr;
    // Three jobs, of which the simulator refuses the one for 202, so that the store to be copied
    // holds more than one outcome.
    for (const char* directory : {"201", "202", "203"}) {
        ASSERT_EQ(RunHost({"allow", directory, "--db", db, "--exchange", "branch-1"}), 0) << lastErr;
    }
    Process& sim = StartSim({"--listen", "127.0.0.1:0", "--mode", "commands", "--refuse-dir", "202"});
    const int port = SimPort(sim);
    ASSERT_EQ(RunHost({"command", "--db", db, "--exchange", "branch-1", "--link",
                       "tcp:127.0.0.1:" + std::to_string(port), "--until-idle", "--read-timeout-ms", "200"}),
              0)
        << lastErr;
    // Counted after both hosts have ended: these are the numbers that the copy is measured by.
    const int64_t calls = CountRows(db, "calls");
    const int64_t messages = CountRows(db, "messages");
    // With hardly any calls the comparisons below would prove little.
    ASSERT_GT(calls, 100);

    ASSERT_EQ(RunHost({"migrate", "--db", db, "--to", database.uri()}), 0) << lastErr;
    EXPECT_NE(lastOut.find(std::to_string(calls) + " calls copied (0 held already), 3 jobs copied, " +
                           std::to_string(messages) + " messages copied"),
              std::string::npos)
        << lastOut;
    // The same copy again: it must report 0 calls held already too, so the calls of the first run
    // are not even counted as met again.
    ASSERT_EQ(RunHost({"migrate", "--db", db, "--to", database.uri()}), 0) << lastErr;
    EXPECT_NE(lastOut.find("0 calls copied (0 held already), 0 jobs copied, 0 messages copied"), std::string::npos)
        << lastOut;
    EXPECT_EQ(database.count("SELECT COUNT(*) FROM calls"), calls);
    EXPECT_EQ(database.count("SELECT COUNT(*) FROM messages"), messages);
    EXPECT_EQ(database.count("SELECT COUNT(*) FROM jobs WHERE exchange = 'branch-1'"), 3);
    // Ids may not get lost on the way: as many messages must still point to a job as in the SQLite
    // store.
    EXPECT_EQ(database.count("SELECT COUNT(*) FROM messages WHERE job_id IS NOT NULL"),
              std::atoll(Query(db, "SELECT COUNT(*) FROM messages WHERE job_id IS NOT NULL")[0][0].c_str()));

    // Every listing the same from either store, in each form.
    const std::string day =
        Query(db, "SELECT substr(start, 1, 10) FROM calls GROUP BY 1 ORDER BY COUNT(*) DESC, 1 LIMIT 1")[0][0];
    // The extension with the most calls, as the day above is the busiest one, so that the filtered
    // listings have lines to compare. Ties go to the smallest value, which keeps the choice the
    // same in each run.
    const std::string extension =
        Query(db, "SELECT calling FROM calls GROUP BY calling ORDER BY COUNT(*) DESC, calling LIMIT 1")[0][0];
    const std::vector<std::vector<std::string>> listings = {
        {"calls"},
        {"calls", "--csv"},
        {"calls", "--json", "--from", day, "--to", day},
        {"calls", "--from", day},
        {"calls", "--extension", extension},
        {"calls", "--number-prefix", "09", "--exchange", "branch-1"},
        {"jobs"},
        {"jobs", "--json"},
        {"report"},
        {"report", "--per-day", "--csv"},
        {"report", "--per-month", "--json"},
    };
    for (const auto& listing : listings) {
        SCOPED_TRACE(listing[0] + (listing.size() > 1 ? " " + listing[1] : ""));
        const std::string fromSqlite = Listing(listing, db);
        EXPECT_EQ(Listing(listing, database.uri()), fromSqlite);
        // Two empty listings would be equal as well; at least three lines show that something was
        // compared.
        EXPECT_GT(SplitLines(fromSqlite).size(), 2u) << fromSqlite;
    }

    // The trace file imported into each: the same calls found stored before.
    std::string traceFile;
    for (const auto& entry : std::filesystem::directory_iterator(traceDirectory)) {
        // Keeps the last path met, so the directory must hold a single trace file with all the
        // calls; the count expected after the import relies on it.
        traceFile = entry.path().string();
    }
    ASSERT_FALSE(traceFile.empty());
    ASSERT_EQ(RunHost({"import-trace", "--db", db, "--exchange", "branch-1", traceFile}), 0) << lastErr;
    const std::string importedIntoSqlite = lastOut;
    ASSERT_EQ(RunHost({"import-trace", "--db", database.uri(), "--exchange", "branch-1", traceFile}), 0) << lastErr;
    EXPECT_EQ(lastOut, importedIntoSqlite);
    EXPECT_NE(lastOut.find("0 calls stored, " + std::to_string(calls) + " stored before"), std::string::npos)
        << lastOut;

    // Into fresh stores, the same calls with the same sums.
    TestDatabase fresh;
    const std::string freshFile = root + "/fresh.db";
    ASSERT_EQ(RunHost({"import-trace", "--db", freshFile, "--exchange", "branch-2", traceFile}), 0) << lastErr;
    ASSERT_EQ(RunHost({"import-trace", "--db", fresh.uri(), "--exchange", "branch-2", traceFile}), 0) << lastErr;
    EXPECT_EQ(Listing({"report", "--per-day"}, fresh.uri()), Listing({"report", "--per-day"}, freshFile));
    // The two imports run one after the other, so the time of receipt may differ; everything else
    // has to agree.
    EXPECT_EQ(WithoutJsonField(Listing({"calls", "--json"}, fresh.uri()), "received_at"),
              WithoutJsonField(Listing({"calls", "--json"}, freshFile), "received_at"));
}

// The connections a host opens besides its store's (the alerts' of a
// recording host, each worker's of serve) take the settings file's
// password too, where libpq would find none by itself.
TEST_F(PostgresHosts, AlertsAndServeConnectWithTheSettingsPassword) {
    TestDatabase database;
    const std::string password = "pw-Lq73Vz9";
    // Roles belong to the whole server and not to one database, so the name is built from the test
    // database's own to keep tests apart.
    const std::string role = "alerts_" + database.name();
    // The group password_required must exist on the server already, or the role cannot be created.
    database.query("CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "' IN ROLE password_required");
    database.query("ALTER DATABASE " + database.name() + " OWNER TO " + role);
    // The host makes its tables as this role, for which it needs the right to create in the
    // schema.
    database.query("ALTER SCHEMA public OWNER TO " + role);
    const std::string uri = "postgresql://" + role + "@" + database.uri().substr(database.uri().find('@') + 1);
    const std::string config = root + "/pbxhost.toml";
    // db_password must stand before [[alert]]: in TOML a key after a table's heading belongs to
    // that table. The limit of one second lets ordinary calls raise the alert soon.
    WriteFile(config,
              SettingsText(uri, "north", root) + "db_password = \"" + password +
                  "\"\n[[alert]]\nname = \"long\"\nkind = \"duration\"\nlimit = \"1s\"\n",
              0600);
    // Points libpq at a file that is not there, so that a password file of the user running the
    // test cannot make the connection succeed.
    const std::vector<std::string> noPasswordFile = {"PGPASSFILE=" + root + "/no-pgpass"};

    Process& recording = StartHost({"record", "--config", config, "--link", "sim:rate=50,seed=5"}, noPasswordFile);
    // A host that ends early ends the wait too; the exit code and the count below then report it.
    ASSERT_TRUE(WaitFor([&] { return database.count("SELECT COUNT(*) FROM alerts") > 0 || HasEnded(recording); }))
        << recording.err();
    EXPECT_GE(StopWith(recording, SIGTERM), 0);
    EXPECT_EQ(recording.exitCode, 0) << recording.err();
    EXPECT_GT(database.count("SELECT COUNT(*) FROM alerts WHERE exchange = 'north' AND rule = 'long'"), 0);
    // The role's name begins with "alerts_" as well, so an error that names the role is also
    // caught.
    EXPECT_EQ(recording.err().find("alerts"), std::string::npos) << "no failure to store them: " << recording.err();
    EXPECT_EQ((recording.out() + recording.err()).find(password), std::string::npos);

    Process& serve = StartHost({"serve", "--config", config, "--port", "0"}, noPasswordFile);
    int port = -1;
    ASSERT_TRUE(WaitFor([&] {
        const std::string err = serve.err();
        const size_t at = err.find("serving http://127.0.0.1:");
        if (at != std::string::npos) {
            // The text searched for is 25 characters long, so the number starts right behind it;
            // atoi stops at the first character that is no digit.
            port = std::atoi(err.c_str() + at + 25);
        }
        return port > 0 || HasEnded(serve);
    })) << serve.err();
    ASSERT_GT(port, 0) << serve.err();
    EXPECT_EQ(serve.err().find("note: "), std::string::npos) << "the first opening worked: " << serve.err();
    const int fd = testnet::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    // "Connection: close" asks the server to close after its answer, which is what ends the
    // reading loop below.
    const std::string request =
        "GET /api/v1/report HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    ASSERT_GT(send(fd, request.data(), request.size(), 0), 0);
    std::string answer;
    char buffer[4096];
    // TCP may deliver the answer in pieces, so they are joined until recv returns 0 for the close
    // or a negative value for an error.
    for (ssize_t got = 0; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    // Calls with a negative duration are left out of the expected number. The recording host has
    // ended, so it no longer changes.
    const std::string calls = std::to_string(database.count("SELECT COUNT(*) FROM calls WHERE duration_s >= 0"));
    // The comma after the number belongs to the check: without it 12 would also match 120.
    EXPECT_NE(answer.find("\"total\":{\"calling\":\"total\",\"calls\":" + calls + ","), std::string::npos) << answer;
    EXPECT_GE(StopWith(serve, SIGTERM), 0);
    EXPECT_EQ(serve.exitCode, 0) << serve.err();
    EXPECT_EQ((serve.out() + serve.err()).find(password), std::string::npos);
}

TEST_F(PostgresHosts, PasswordIsTakenFromTheSettingsFileOrPgpassAndNeverShown) {
    TestDatabase database;
    const std::string password = "pw-Xr48Nq2";
    const std::string role = "secret_" + database.name();
    database.query("CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "' IN ROLE password_required");
    database.query("ALTER DATABASE " + database.name() + " OWNER TO " + role);
    database.query("ALTER SCHEMA public OWNER TO " + role);
    const std::string uri = "postgresql://" + role + "@" + database.uri().substr(database.uri().find('@') + 1);
    const std::string config = root + "/pbxhost.toml";

    // Others may read the file: refused before anything is used.
    WriteFile(config, SettingsText(uri, "north", root) + "db_password = \"" + password + "\"\n", 0644);
    EXPECT_EQ(RunHost({"calls", "--config", config}), 1);
    EXPECT_NE(lastErr.find("chmod 600"), std::string::npos) << lastErr;
    EXPECT_EQ(lastErr.find(password), std::string::npos) << lastErr;

    chmod(config.c_str(), 0600);
    Process& recording = StartHost({"record", "--config", config, "--link", "sim:rate=50,seed=3"});
    ASSERT_TRUE(WaitFor([&] { return database.count("SELECT COUNT(*) FROM calls") > 3 || HasEnded(recording); }))
        << recording.err();
    for (const char* part : {"cmdline", "environ"}) {
        // Read while the host runs, since its /proc entry goes with it. An argument or an
        // environment variable would show the password to others here.
        const std::string shown = ReadFile("/proc/" + std::to_string(recording.pid) + "/" + part);
        // An unreadable file would come back empty and let the search for the password pass
        // without having looked.
        EXPECT_FALSE(shown.empty()) << part;
        EXPECT_EQ(shown.find(password), std::string::npos) << part;
    }
    EXPECT_GE(StopWith(recording, SIGTERM), 0);
    EXPECT_EQ(recording.exitCode, 0) << recording.err();
    EXPECT_EQ((recording.out() + recording.err()).find(password), std::string::npos);

    // Refused at start: exit 2 with the reason, never the password.
    WriteFile(config, SettingsText(uri, "north", root) + "db_password = \"not-" + password + "\"\n", 0600);
    // The wrong password is the right one with "not-" before it, so the one search below finds
    // either of them in the output.
    EXPECT_EQ(RunHost({"record", "--config", config, "--link", "sim:rate=50"}), 2);
    EXPECT_NE(lastErr.find("password authentication failed"), std::string::npos) << lastErr;
    EXPECT_EQ((lastOut + lastErr).find(password), std::string::npos) << lastErr;

    // libpq's own password file instead of the settings.
    const std::string passfile = root + "/pgpass";
    const std::string hostPort = database.uri().substr(database.uri().find('@') + 1);
    // A line of the file is host:port:database:user:password. Cutting "h:5432/d" at the slash
    // gives the first two fields, and the star stands for any database. libpq ignores the file if
    // group or others may read it, hence 0600.
    WriteFile(passfile, hostPort.substr(0, hostPort.find('/')) + ":*:" + role + ":" + password + "\n", 0600);
    EXPECT_EQ(RunHost({"calls", "--db", uri}, {"PGPASSFILE=" + passfile}), 0) << lastErr;
    EXPECT_NE(lastOut.find(" calls"), std::string::npos) << lastOut;

    // A host that writes into a server store must name its exchange.
    EXPECT_EQ(RunHost({"allow", "201", "--db", uri}, {"PGPASSFILE=" + passfile}), 2);
    EXPECT_NE(lastErr.find("--exchange"), std::string::npos) << lastErr;
    // PostgreSQL does not drop a role that still owns something or holds rights. These two
    // statements act on the database they run in, so they go through its own connection; the role
    // itself is dropped last, from the server's.
    database.query("REASSIGN OWNED BY " + role + " TO pbxtest");
    database.query("DROP OWNED BY " + role);
    PostgresQuery(database.server(), "ALTER DATABASE " + database.name() + " OWNER TO pbxtest");
    PostgresQuery(database.server(), "DROP ROLE " + role);
}

}  // namespace
