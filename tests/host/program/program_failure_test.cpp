// How the real pbxhost ends when it cannot work: bad usage exits 2; a
// database, driver module or link that cannot be opened, or a settings file
// that exposes login texts, gives one clear message and exit 1; a signal
// while waiting to reconnect ends it at once.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "host_test_support.h"

namespace {

using namespace hosttest;

// Each test drives the built program as a child process and judges it only by its exit status, its
// two output streams and what it leaves on disk. Runs that must end by themselves go through
// RunHost, whose output is then read from lastOut and lastErr, so the checks have to follow their
// own run before the next one starts. Runs that must stay alive use StartHost, often with a
// simulator from StartSim, then WaitFor a message before acting and StopWith to end them. Several
// tests check that the database path does not exist yet, and that check must come before any run
// that is meant to succeed.
class ProgramFailure : public Installation {};

TEST_F(ProgramFailure, BadUsageExitsTwoWithAMessage) {
    // The first file leaves its value unquoted, which TOML does not accept as a string; the second
    // parses but holds a misspelt key. Both are readable by the owner alone, so their permissions
    // cannot be the reason for a refusal.
    WriteFile(root + "/broken.toml", "link = sim\n", 0600);
    WriteFile(root + "/unknown.toml", "linkk = \"sim\"\n", 0600);
    // Each inner list is what follows the program name, and the first one is a run with no
    // subcommand at all. The dates fail for different reasons: month 13, 29 February in a year
    // that is not a leap year, a word, a day of one digit, and a range whose end lies before its
    // start.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"dial"},
        {"--link", "sim", "record"},
        {"record", "--link", "sim:rate=0,nosuch"},
        {"bar", "201", "--category", ""},
        {"record"},
        {"record", "--db", db},
        {"record", "--link", "modem:/dev/ttyS0"},
        {"record", "--link", "tcp:127.0.0.1:0"},
        {"record", "--link", "serial:/dev/ttyS0,14400"},
        {"record", "--link", "sim", "--read-timeout-ms", "5"},
        {"record", "--link", "sim", "--exchange", "north/west"},
        {"allow", "201", "--exchange", ""},
        {"record", "--link", "sim", "--read-timeout-ms", "soon"},
        {"command", "--link", "sim", "--byte-gap-ms", "5"},
        {"record", "--link", "sim", "--byte-gap-ms", "100"},
        {"command", "--link", "sim", "--max-retries", "-1"},
        {"command", "--link", "sim", "--login-text-1", "x"},
        {"record", "--link", "sim", "--config", root + "/missing.toml"},
        {"record", "--config", root + "/broken.toml"},
        {"record", "--config", root + "/unknown.toml"},
        {"allow"},
        {"bar", "201", "202"},
        {"calls", "--csv", "--per-day"},
        {"calls", "--csv", "--json"},
        {"report", "--per-day", "--per-month"},
        {"calls", "--from", "2026-13-01"},
        {"calls", "--from", "2026-02-29"},
        {"report", "--to", "tomorrow"},
        {"report", "--from", "2026-12-1"},
        {"calls", "--from", "2026-12-31", "--to", "2026-12-01"},
        {"import-trace"},
        {"import-trace", "capture.txt"},
        {"import-trace", "20261301-comm.trace"},
    };
    for (const auto& arguments : cases) {
        // The arguments are joined with blanks so that a failed expectation shows which command
        // line it belongs to.
        std::string shown;
        for (const auto& argument : arguments) {
            shown += argument + " ";
        }
        SCOPED_TRACE(shown);
        EXPECT_EQ(RunHost(arguments), 2) << lastOut << lastErr;
        EXPECT_FALSE(lastErr.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(db)) << "nothing was opened for bad usage";
}

TEST_F(ProgramFailure, JobTheDriverWouldRefuseIsRefusedWhenQueued) {
    // This empty category comes from the settings file rather than from an option, so the last
    // case below shows that a default is checked as strictly as a typed value.
    WriteFile(root + "/empty-category.toml", "bar_category = \"\"\n", 0600);
    struct Case {
        std::vector<std::string> arguments;
        std::string message;  // names the field and what is wrong with it
    };
    // Positions in the messages count from 1, so the blank in "20 1" is character 3. The bytes c5
    // a1 are one UTF-8 character and are reported as one, at position 2. With an extension of 1000
    // digits a category of 8 is refused, while the run after the loop has 7 accepted, which pins
    // the limit to the exact character.
    const std::vector<Case> cases = {
        {{"allow", "20 1"}, "the extension cannot be sent: its character 3 is a blank"},
        {{"allow", "20;1"}, "the extension cannot be sent: its character 3 is ';'"},
        {{"allow", "2\t1"}, "the extension cannot be sent: its character 2 is the control character 0x09"},
        {{"allow", "2\xc5\xa1"}, "the extension cannot be sent: its character 2 is a character outside ASCII"},
        {{"bar", "201", "--category", "x=1"}, "the category cannot be sent: its character 2 is '='"},
        {{"bar", "201", "--category", "5,CAT=1"}, "the category cannot be sent: its character 2 is ','"},
        {{"allow", std::string(3000, '1')}, "the extension is too long"},
        {{"allow", std::string(1000, '1'), "--category", std::string(8, '1')}, "the category is too long"},
        {{"allow", ""}, "the extension is empty"},
        {{"bar", "201", "--config", root + "/empty-category.toml"}, "the category is empty"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.message);
        std::vector<std::string> arguments = item.arguments;
        // Every case is given the same path, so one look at that path after the loop covers them
        // all.
        arguments.insert(arguments.end(), {"--db", db});
        EXPECT_EQ(RunHost(arguments), 2) << lastErr;
        // Searching backwards from position 0 can match only at the very start, so this requires
        // the message to begin with the given text and lets more follow it.
        EXPECT_EQ(lastErr.rfind("pbxhost: " + item.message, 0), 0u) << lastErr;
        EXPECT_EQ(SplitLines(lastErr).size(), 1u) << lastErr;
    }
    EXPECT_FALSE(std::filesystem::exists(db)) << "a refused job opens no database";
    // The longest fields that fit, and every printable byte the command allows, are queued.
    EXPECT_EQ(RunHost({"allow", std::string(1000, '1'), "--category", std::string(7, '1'), "--db", db}), 0) << lastErr;
    // Letters and digits are represented by the ends of their ranges. The double quote, comma,
    // colon, semicolon and equals sign are left out on purpose, as is the blank; the cases above
    // show the blank, comma, semicolon and equals sign being refused.
    EXPECT_EQ(RunHost({"bar", "!#$%&'()*+-./09<>?@AZ[\\]^_`az{|}~", "--db", db}), 0) << lastErr;
    EXPECT_EQ(CountRows(db, "jobs"), 2);
}

TEST_F(ProgramFailure, ListingThatCannotBeWrittenExitsOneWithAMessage) {
    // This run creates the database and its tables, which the insert below needs, and gives the
    // jobs listing a row to write.
    ASSERT_EQ(RunHost({"allow", "201", "--db", db}), 0) << lastErr;
    // A call too, or the JSON forms would have nothing to write.
    ASSERT_TRUE(Execute(db,
                        "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at) "
                        "VALUES ('2026-12-01 10:00:00', 60, '201', '0915550000', 2, '2026-12-01 10:01:00')"));
    for (const char* listing : {"calls", "jobs", "report"}) {
        // The empty form stands for the plain listing and is not passed on as an argument. Three
        // listings in three forms make nine runs.
        for (const char* form : {"", "--csv", "--json"}) {
            SCOPED_TRACE(std::string(listing) + " " + form);
            std::vector<std::string> arguments = {host, listing, "--db", db};
            if (*form != 0) {
                arguments.push_back(form);
            }
            // Every write to /dev/full fails for want of space. A short listing may sit in a
            // buffer until it is flushed, so exit 1 also requires that a failure appearing only at
            // the end is noticed. RunToEnd takes the whole command line, hence the program path as
            // its first element.
            EXPECT_EQ(RunToEnd(arguments, "/dev/full", root + "/listing.err"), 1);
            EXPECT_EQ(ReadFile(root + "/listing.err"), "pbxhost: cannot write the listing: No space left on device\n");
        }
    }
}

TEST_F(ProgramFailure, LoginTextTypedOnTheCommandLineIsRefusedWithoutBeingShown) {
    // The same text is typed as a separate value, joined to its option by an equals sign, as a
    // stray argument of a command that could use login texts, and as a stray argument of one that
    // queues a job.
    const std::vector<std::vector<std::string>> cases = {
        {"command", "--link", "sim", "--login-text-1", "pw-Vr40ne"},
        {"command", "--link", "sim", "--login-text-2=pw-Vr40ne"},
        {"command", "--link", "sim", "pw-Vr40ne"},
        {"allow", "201", "pw-Vr40ne"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1]);
        EXPECT_EQ(RunHost(arguments), 2);
        EXPECT_NE(lastErr.find("login texts are read only from the settings file or the environment"),
                  std::string::npos)
            << lastErr;
        // Both streams are searched together, because an echo of the text in either one would
        // expose it.
        EXPECT_EQ((lastOut + lastErr).find("pw-Vr40ne"), std::string::npos) << lastErr;
    }
    // Hiding what was typed must not go so far that ordinary mistakes become hard to find, so this
    // option holds nothing secret and has to appear in the message.
    EXPECT_EQ(RunHost({"record", "--lnk=sim"}), 2);
    EXPECT_NE(lastErr.find("--lnk"), std::string::npos) << "a mistyped option is still named: " << lastErr;
    EXPECT_EQ(lastErr.find("login texts"), std::string::npos) << "no talk of login texts where none were typed";
}

TEST_F(ProgramFailure, WhatCannotBeOpenedGivesOneClearMessageAndExitOne) {
    WriteFile(root + "/not-a-module.so", "text", 0644);
    // Port 0 lets the system choose a free port, and getsockname then writes the chosen number
    // back into the address. The socket stays open until the end of the test, so the host finds
    // that port taken when it tries to listen there.
    const int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string busyPort = std::to_string(ntohs(address.sin_port));
    const std::string missingDirectory = root + "/no/such/dir/pbxhost.db";

    struct Case {
        std::vector<std::string> arguments;
        std::string named;  // the message names the thing that failed
    };
    // The module cases fail at three successive stages: no such file, a file that is no shared
    // library, and a real library that loads but lacks the entry point. Names under .invalid are
    // reserved and never resolve. /dev/null opens but is no terminal, and /proc/self/mem opens but
    // fails on the first read, since nothing is mapped at address 0.
    const std::vector<Case> cases = {
        {{"record", "--link", "sim", "--db", missingDirectory}, missingDirectory},
        {{"record", "--link", "sim", "--db", root}, "cannot open database"},
        {{"calls", "--db", missingDirectory}, missingDirectory},
        {{"report", "--db", root + "/never.db"}, "no database " + root + "/never.db"},
        {{"allow", "201", "--db", missingDirectory}, missingDirectory},
        {{"record", "--link", "sim", "--db", db, "--module", root + "/missing.so"}, root + "/missing.so"},
        {{"record", "--link", "sim", "--db", db, "--module", root + "/not-a-module.so"}, "cannot load driver module"},
        {{"record", "--link", "sim", "--db", db, "--module", root + "/lib/" PBX_RUNTIME_NAME}, "no entry point Run"},
        // A link that is down is tried again, unless --fail-fast says otherwise.
        {{"record", "--db", db, "--fail-fast", "--link", "tcp:127.0.0.1:" + std::to_string(UnusedPort())},
         "cannot connect"},
        {{"command", "--db", db, "--fail-fast", "--link", "tcp:no-such-host.invalid:23"}, "no-such-host.invalid"},
        {{"record", "--db", db, "--fail-fast", "--link", "listen:127.0.0.1:" + busyPort}, "cannot listen"},
        {{"record", "--db", db, "--fail-fast", "--link", "serial:" + root + "/ttyNONE,9600"}, root + "/ttyNONE"},
        // What can never work as given ends at once anyway.
        {{"record", "--db", db, "--link", "serial:/dev/null"}, "not a terminal"},
        {{"record", "--db", db, "--link", "file:" + root + "/missing-capture.txt"}, "missing-capture.txt"},
        {{"record", "--db", db, "--link", "file:" + root}, "is a directory"},
        {{"record", "--db", db, "--link", "file:/proc/self/mem"}, "cannot read /proc/self/mem: Input/output error"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.named);
        EXPECT_EQ(RunHost(item.arguments), 1) << lastErr;
        const std::vector<std::string> lines = SplitLines(lastErr);
        // This has to stop the test on failure, because the lines below read the first element.
        ASSERT_EQ(lines.size(), 1u) << lastErr;
        EXPECT_EQ(lines[0].rfind("pbxhost: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(item.named), std::string::npos) << lines[0];
    }
    EXPECT_FALSE(std::filesystem::exists(root + "/never.db")) << "a listing creates no database";
    close(busy);
}

TEST_F(ProgramFailure, DatabaseThatKeepsNothingIsRefusedByEverySubcommand) {
    const std::vector<std::vector<std::string>> subcommands = {
        {"record", "--link", "sim:rate=0,count=1"},
        {"command", "--link", "sim", "--until-idle"},
        {"allow", "201"},
        {"bar", "202"},
        {"calls"},
        {"jobs"},
        {"report"},
    };
    // These are plain and URI names that SQLite takes for a memory or temporary database, whose
    // contents are gone once it is closed. Seven subcommands, five names and two ways of giving
    // them make 70 runs.
    const std::string paths[] = {"", ":memory:", "file::memory:", "file:x?mode=memory", "file:?cache=shared"};
    const std::string config = root + "/pbxhost.toml";
    for (const auto& subcommand : subcommands) {
        for (const std::string& path : paths) {
            for (const bool fromFile : {false, true}) {
                SCOPED_TRACE(subcommand[0] + " '" + path + "'" + (fromFile ? " in the settings file" : ""));
                std::vector<std::string> arguments = subcommand;
                if (fromFile) {
                    WriteFile(config, "db = \"" + path + "\"\n", 0600);
                    arguments.insert(arguments.end(), {"--config", config});
                } else {
                    arguments.insert(arguments.end(), {"--db", path});
                }
                EXPECT_EQ(RunHost(arguments), 2) << lastOut << lastErr;
                ASSERT_EQ(SplitLines(lastErr).size(), 1u) << lastErr;
                EXPECT_NE(lastErr.find("keeps nothing"), std::string::npos) << lastErr;
                // A job reported as queued would be lost with such a database, so no run may claim
                // it.
                EXPECT_EQ(lastOut.find("queued job"), std::string::npos) << lastOut;
            }
        }
    }
    // The command line wins over the file, so a real path given there is used.
    WriteFile(config, "db = \":memory:\"\n", 0600);
    EXPECT_EQ(RunHost({"allow", "201", "--config", config, "--db", db}), 0) << lastErr;
    EXPECT_EQ(CountRows(db, "jobs"), 1);
    // A name taken literally would have left a file such as "x" or ":memory:" behind, so anything
    // in the directory beyond the expected names counts as a failure.
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("pbxhost", 0) == 0 || name.rfind("host", 0) == 0 || name == "bin" || name == "lib")
            << "a refused path left " << name;
    }
}

TEST_F(ProgramFailure, SettingsFileExposingLoginTextsIsRefused) {
    const std::string config = root + "/pbxhost.toml";
    // Each mode lets someone besides the owner read the file: group and others, group alone,
    // others alone, and group with write access too. The trace prints the mode in decimal, so 0644
    // appears as 420.
    for (const mode_t mode : {0644, 0640, 0604, 0660}) {
        SCOPED_TRACE(mode);
        WriteFile(config, "link = \"sim\"\nlogin_text_1 = \"pw-Lk28qz\"\n", mode);
        // Only the first of these runs a link that could use the login text; the second merely
        // lists jobs. Both must be refused, so the check belongs to reading the settings and not
        // to logging in.
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"command", "--config", config, "--db", db, "--until-idle"},
              std::vector<std::string>{"jobs", "--config", config, "--db", db}}) {
            EXPECT_EQ(RunHost(arguments), 1);
            ASSERT_EQ(SplitLines(lastErr).size(), 1u) << lastErr;
            EXPECT_NE(lastErr.find(config), std::string::npos) << lastErr;
            EXPECT_NE(lastErr.find("chmod 600"), std::string::npos) << lastErr;
            EXPECT_EQ((lastOut + lastErr).find("pw-Lk28qz"), std::string::npos);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(db)) << "refused before the database is touched";
    // The content is the same as in the refused runs and only the mode differs, which shows that
    // the mode alone decided.
    WriteFile(config, "link = \"sim\"\nlogin_text_1 = \"pw-Lk28qz\"\n", 0600);
    EXPECT_EQ(RunHost({"allow", "201", "--config", config, "--db", db}), 0) << lastErr;
    EXPECT_EQ(RunHost({"jobs", "--config", config, "--db", db}), 0) << lastErr;
}

TEST_F(ProgramFailure, SignalWhileWaitingToReconnectEndsAtOnce) {
    Process& sim = StartSim({"--listen", "127.0.0.1:0", "--rate", "0", "--count", "2", "--drop", "2", "--once"});
    const int port = SimPort(sim);
    Process& pbxhost =
        StartHost({"record", "--db", db, "--link", "tcp:127.0.0.1:" + std::to_string(port), "--read-timeout-ms", "100",
                   "--reconnect-min-ms", "20000", "--reconnect-max-ms", "20000"});
    // The signal must not be sent before this message appears, or it would arrive while the link
    // is still in use and prove nothing about the pause.
    ASSERT_TRUE(WaitFor([&] { return pbxhost.err().find("opening the link again in 20000 ms") != std::string::npos; }))
        << pbxhost.err();
    const int64_t tookMs = StopWith(pbxhost, SIGTERM);
    EXPECT_GE(tookMs, 0) << "pbxhost did not end after SIGTERM";
    // The pause is fixed at 20000 ms by equal minimum and maximum, so ending within 1000 ms means
    // that the signal cut it short.
    EXPECT_LT(tookMs, 1000);
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
    EXPECT_NE(pbxhost.out().find("Primljen je paket podataka:"), std::string::npos)
        << "the lines before the loss were handled";
}

// An exchange, adapter or network that comes up after pbxhost: the first
// failure is told at once, the link is tried again with the pauses of a
// lost link, and once it opens every call arrives.
TEST_F(ProgramFailure, LinkDownAtStartIsTriedAgainUntilItComesUp) {
    const std::vector<std::string> records = {"--rate", "0", "--count", "6", "--wrong-date", "0", "--edge-dates", "0"};
    // The port is chosen before anything listens on it, because the host needs its address while
    // the link is still down.
    const std::string port = std::to_string(UnusedPort());
    const std::string device = root + "/ttyLATER";
    struct Case {
        std::string link;
        std::string told;  // the first failure
        std::function<void()> comeUp;
    };
    // Each action runs only after the host has reported failures. A pseudo-terminal gets its name
    // when it is created, so a symbolic link gives it the device path that the host has been
    // trying all along.
    const std::vector<Case> cases = {
        {"tcp:127.0.0.1:" + port, "cannot connect to 127.0.0.1:" + port,
         [&] {
             std::vector<std::string> arguments = {"--listen", "127.0.0.1:" + port};
             arguments.insert(arguments.end(), records.begin(), records.end());
             SimPort(StartSim(arguments));
         }},
        // A serial adapter plugged in later: its device node appears.
        {"serial:" + device, "cannot open serial port " + device,
         [&] {
             std::vector<std::string> arguments = {"--pty"};
             arguments.insert(arguments.end(), records.begin(), records.end());
             const std::string pty = SimPty(StartSim(arguments));
             ASSERT_EQ(symlink(pty.c_str(), device.c_str()), 0);
         }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.link);
        // The first three letters of the link give tcp.db and ser.db, so each case starts with a
        // database of its own.
        const std::string database = root + "/" + item.link.substr(0, 3) + ".db";
        const auto begun = Clock::now();
        Process& pbxhost = StartHost({"record", "--db", database, "--link", item.link, "--reconnect-min-ms", "50",
                                      "--reconnect-max-ms", "200", "--read-timeout-ms", "100"});
        ASSERT_TRUE(WaitFor([&] { return pbxhost.err().find(item.told) != std::string::npos || HasEnded(pbxhost); }));
        EXPECT_LT(Clock::now() - begun, std::chrono::seconds(2)) << "the first failure is told at once";
        // This message shows that a later attempt has failed too, so the link comes up during the
        // retries and not just after the first failure. HasEnded stops the wait early if the host
        // gives up, and the next check then reports it.
        ASSERT_TRUE(WaitFor([&] {
            return pbxhost.err().find("still closed") != std::string::npos || HasEnded(pbxhost);
        })) << pbxhost.err();
        EXPECT_FALSE(HasEnded(pbxhost)) << pbxhost.err();
        item.comeUp();
        // The driver's reports of each line, as pbxhost printed them.
        const auto received = [&] {
            return std::to_string(Occurrences(pbxhost.out(), " Primljen je paket podataka:"));
        };
        EXPECT_TRUE(WaitFor([&] { return received() == "6" || HasEnded(pbxhost); })) << pbxhost.err();
        EXPECT_FALSE(HasEnded(pbxhost)) << pbxhost.err();
        EXPECT_NE(pbxhost.err().find("open again"), std::string::npos) << pbxhost.err();
        EXPECT_GE(StopWith(pbxhost, SIGTERM), 0);
        EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
        // The count is taken again after the host has ended, so a line printed twice or late would
        // show up as a number other than 6.
        EXPECT_EQ(received(), "6") << "every line sent once the link came up";
    }
}

TEST_F(ProgramFailure, LinkThatStaysClosedIsTriedAgainWithGrowingPauses) {
    Process& sim = StartSim({"--listen", "127.0.0.1:0", "--rate", "0", "--count", "1", "--drop", "1", "--once"});
    const int port = SimPort(sim);
    Process& pbxhost = StartHost({"record", "--db", db, "--link", "tcp:127.0.0.1:" + std::to_string(port),
                                  "--read-timeout-ms", "100", "--reconnect-min-ms", "20", "--reconnect-max-ms", "160"});
    // pbxsim ends after its one connection, so every attempt after the loss fails.
    ASSERT_TRUE(WaitFor([&] { return pbxhost.err().find("again in 160 ms") != std::string::npos; })) << pbxhost.err();
    // The host goes on trying and writing, so the searches work on a copy that no longer changes.
    const std::string notes = pbxhost.err();
    size_t previous = 0;
    // From the minimum of 20 ms the pause doubles to 40, 80 and 160, where the maximum holds it.
    // Each search finds the first mention of its pause, and none may come before the one preceding
    // it in the list.
    for (const char* pause : {"again in 20 ms", "again in 40 ms", "again in 80 ms", "again in 160 ms"}) {
        const size_t at = notes.find(pause);
        EXPECT_NE(at, std::string::npos) << pause << "\n" << notes;
        EXPECT_GE(at, previous) << pause;
        previous = at;
    }
    EXPECT_NE(notes.find("cannot connect"), std::string::npos) << notes;
    // SIGINT must end the host as cleanly as SIGTERM does in the tests above, with exit status 0.
    EXPECT_GE(StopWith(pbxhost, SIGINT), 0);
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
}

}  // namespace
