// pbxhost record with alert rules, the real program over a capture of
// pbxsim: each long call fires its rule once per extension while recording,
// into the journal (standard error), a command and the alerts table, which
// `pbxhost alerts` lists; nothing sent holds a login text.
#include <gtest/gtest.h>

#include <set>

#include "host_test_support.h"

namespace {

using namespace hosttest;

// Adds nothing to Installation but a suite name. The tests share its way of working: lastOut and
// lastErr belong to the latest RunHost, so text needed later is copied before the next run.
class RecordWithAlerts : public Installation {};

TEST_F(RecordWithAlerts, LongCallsFireOncePerExtensionIntoEveryDestinationAndTheTable) {
    // No figure from this capture is written into the test. What is expected is queried from the
    // calls table, so other switches would do as long as some calls stay over the limit.
    const std::string capture = SimOutput({"--rate", "0", "--count", "200", "--seed", "5", "--wrong-date", "0",
                                           "--edge-dates", "0", "--start", "2024-12-31T23:00"});
    WriteFile(root + "/capture.txt", capture);
    const std::string kept = root + "/command-input";
    // The command appends with >> so that alerts handed to separate runs of it would all be kept;
    // a single > would leave only the last run's input. The "premium" rule names no destination
    // and is checked through the listing alone.
    WriteFile(root + "/pbxhost.toml",
              "login_text_1 = \"top-secret-login\"\n"
              "[[alert]]\nname = \"long\"\nkind = \"duration\"\nlimit = \"5m\"\n"
              "to = [\"journal\", \"command:keep\"]\n"
              "[[alert]]\nname = \"premium\"\nkind = \"number\"\nprefixes = [\"0900\"]\n"
              "[alert_command.keep]\ncommand = [\"/bin/sh\", \"-c\", \"cat >> " +
                  kept + "\"]\n",
              0600);
    ASSERT_EQ(
        RunHost({"record", "--config", root + "/pbxhost.toml", "--link", "file:" + root + "/capture.txt", "--db", db}),
        0)
        << lastErr;

    // The rule's limit of 5m is 300 seconds, and the comparison is strict: a call of 301 seconds
    // counts, one of exactly 300 does not. DISTINCT mirrors the rule firing once for an extension
    // with several long calls.
    const Rows longCallers = Query(db, "SELECT DISTINCT calling FROM calls WHERE duration_s > 300 ORDER BY calling");
    // Without a long call the expected and the found sets would both be empty, and the comparison
    // below would pass with nothing fired.
    ASSERT_FALSE(longCallers.empty()) << "the capture has long calls";
    std::set<std::string> expected;
    for (const auto& row : longCallers) {
        expected.insert(row[0]);
    }

    // The journal: one line per extension at the rule's priority.
    std::set<std::string> journal;
    for (const std::string& line : SplitLines(lastErr)) {
        const std::string start = "pbxhost: alert long (warning) fired for ";
        if (line.rfind(start, 0) == 0) {
            // Takes what stands between the fixed start and the next colon: "... fired for 214:
            // ..." gives "214". A set hides repeats, so firing twice for one extension is caught
            // by the line counts of the command and the listing instead.
            journal.insert(line.substr(start.size(), line.find(':', start.size()) - start.size()));
        }
    }
    EXPECT_EQ(journal, expected) << lastErr;

    // The command: the same alerts as JSON, a line each.
    const std::vector<std::string> commanded = SplitLines(ReadFile(kept));
    EXPECT_EQ(commanded.size(), expected.size());
    for (const std::string& line : commanded) {
        EXPECT_NE(line.find("\"rule\":\"long\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"duration_s\":"), std::string::npos) << line;
    }

    // The table, as pbxhost alerts lists it.
    ASSERT_EQ(RunHost({"alerts", "--db", db, "--json", "--rule", "long"}), 0) << lastErr;
    const std::vector<std::string> listed = SplitLines(lastOut);
    EXPECT_EQ(listed.size(), expected.size()) << lastOut;
    for (const std::string& line : listed) {
        EXPECT_NE(line.find("\"state\":\"fired\""), std::string::npos) << line;
    }
    ASSERT_EQ(RunHost({"alerts", "--db", db, "--rule", "premium"}), 0) << lastErr;
    // One alert is due for each calling number with at least one 0900 call, however many it made.
    // The text looked for stops at "alert", so it fits both "1 alert" and "3 alerts".
    const Rows premium = Query(db, "SELECT COUNT(DISTINCT calling) FROM calls WHERE called LIKE '0900%'");
    EXPECT_NE(lastOut.find(premium[0][0] + " alert"), std::string::npos) << lastOut;

    // This is the login text given in the settings above, so it is the one that could slip into an
    // alert. The stored bodies are searched separately below.
    for (const std::string& said : {ReadFile(kept), lastErr, ReadFile(root + "/host1.err")}) {
        EXPECT_EQ(said.find("top-secret-login"), std::string::npos);
    }
    EXPECT_TRUE(Query(db, "SELECT 1 FROM alerts WHERE body LIKE '%top-secret-login%'").empty());
}

// pbxhost report --mail: the report's table as the mail's text and the same
// report as CSV attached, through the settings' sendmail, for each form of
// the report; a recipient the settings do not name is refused, nothing sent.
TEST_F(RecordWithAlerts, AMailedReportIsTheReportWithItsCsvAttached) {
    const std::string capture = SimOutput({"--rate", "0", "--count", "120", "--seed", "7", "--wrong-date", "0",
                                           "--edge-dates", "0", "--start", "2025-03-30T08:00"});
    WriteFile(root + "/capture.txt", capture);
    ASSERT_EQ(RunHost({"record", "--link", "file:" + root + "/capture.txt", "--db", db}), 0) << lastErr;
    const std::string mail = root + "/mail";
    // Stands in for the real sendmail: it keeps its arguments in one file and the message from
    // standard input in another. Mode 0700 is needed for it to be run as a program.
    WriteFile(root + "/sendmail", "#!/bin/sh\necho \"$@\" > " + mail + ".arguments\ncat > " + mail + "\n", 0700);
    const std::string config = root + "/pbxhost.toml";
    WriteFile(config,
              "[mail]\nsendmail = \"" + root +
                  "/sendmail\"\n[mail.recipients]\naccounts = [\"accounts@example.org\", \"boss@example.org\"]\n",
              0600);
    // The heading is the subject plus the grouping. The attachment's name carries the dates given:
    // none, the first day alone, or both.
    struct Form {
        std::vector<std::string> options;
        std::string subject;
        std::string heading;
        std::string attachment;
    };
    const std::vector<Form> forms = {
        {{}, "pbxhost report: all calls", "pbxhost report: all calls, per calling number", "pbxhost-report.csv"},
        {{"--per-day", "--from", "2025-03-31"},
         "pbxhost report: calls from 2025-03-31 on",
         "pbxhost report: calls from 2025-03-31 on, per day and calling number",
         "pbxhost-report-2025-03-31.csv"},
        {{"--per-month", "--from", "2025-03-01", "--to", "2025-04-30"},
         "pbxhost report: calls from 2025-03-01 to 2025-04-30",
         "pbxhost report: calls from 2025-03-01 to 2025-04-30, per month and calling number",
         "pbxhost-report-2025-03-01-2025-04-30.csv"},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.heading);
        // One argument list serves three runs: the plain table, the same with --csv, and the
        // mailing. They must differ in nothing else, since the mail is compared with the first two
        // outputs.
        std::vector<std::string> arguments = {"report", "--db", db};
        arguments.insert(arguments.end(), form.options.begin(), form.options.end());
        ASSERT_EQ(RunHost(arguments), 0) << lastErr;
        const std::string table = lastOut;
        arguments.push_back("--csv");
        ASSERT_EQ(RunHost(arguments), 0) << lastErr;
        const std::string csv = lastOut;
        ASSERT_NE(csv.find("\r\n"), std::string::npos);
        // Overwrites --csv, which has to be the last argument at this point: "report --db X --csv"
        // becomes "report --db X --config C --mail accounts".
        arguments.back() = "--config";
        arguments.insert(arguments.end(), {config, "--mail", "accounts"});
        // Removes the mail of the form before, so that a run which sends nothing cannot pass on an
        // old message.
        std::remove(mail.c_str());
        ASSERT_EQ(RunHost(arguments), 0) << lastErr;
        EXPECT_EQ(lastOut, "report mailed to accounts\n");
        const std::string message = ReadFile(mail);
        EXPECT_EQ(ReadFile(mail + ".arguments"), "-t -oi\n");
        EXPECT_NE(message.find("To: accounts@example.org, boss@example.org\n"), std::string::npos) << message;
        EXPECT_NE(message.find("Subject: " + form.subject + "\n"), std::string::npos) << message;
        // The table must follow the heading after one blank line, exactly as the first run printed
        // it.
        EXPECT_NE(message.find(form.heading + "\n\n" + table), std::string::npos) << message;
        const std::string disposition = "Content-Disposition: attachment; filename=\"" + form.attachment + "\"";
        const size_t attachment = message.find(disposition);
        ASSERT_NE(attachment, std::string::npos) << message;
        // The blank line after the part's headers starts the body, and + 2 steps over its two line
        // ends. The body runs to the "\n--" of the next boundary, which cannot occur earlier
        // because base64 has no '-' in its alphabet.
        const size_t start = message.find("\n\n", attachment) + 2;
        const size_t end = message.find("\n--", start);
        ASSERT_NE(end, std::string::npos) << message;
        // Compared byte for byte, so the CRLF line ends required above must survive the encoding.
        EXPECT_EQ(DecodeBase64(message.substr(start, end - start)), csv);
    }
    // The last form left its mail here; it has to go before an empty file can mean that nothing
    // was sent.
    std::remove(mail.c_str());
    // The settings name only "accounts" under [mail.recipients], so "manager" must end in exit
    // code 2.
    EXPECT_EQ(RunHost({"report", "--db", db, "--config", config, "--mail", "manager"}), 2);
    EXPECT_NE(lastErr.find("--mail manager: the settings file names no such recipients"), std::string::npos) << lastErr;
    EXPECT_TRUE(ReadFile(mail).empty()) << "nothing sent";
}

TEST_F(RecordWithAlerts, TheAlertsListingOfADatabaseWithoutAlertsIsEmptyAndDatesAreChecked) {
    // /dev/null ends at once, which leaves a database that exists but has no calls, and so no
    // alerts.
    ASSERT_EQ(RunHost({"record", "--link", "file:/dev/null", "--db", db}), 0) << lastErr;
    ASSERT_EQ(RunHost({"alerts", "--db", db, "--csv"}), 0) << lastErr;
    // An empty listing still has its header line, ended by CRLF like the other CSV output.
    EXPECT_EQ(lastOut, "id,alert_id,at,rule,kind,severity,state,subject,text\r\n");
    // The text has the shape of a date but month 13 does not exist, so checking digits and dashes
    // alone would not be enough.
    EXPECT_EQ(RunHost({"alerts", "--db", db, "--from", "2025-13-01"}), 2);
    EXPECT_NE(lastErr.find("--from must be a date"), std::string::npos) << lastErr;
}

}  // namespace
