// Settings: the command line over the TOML file over the defaults, login
// texts from the file or the environment only, and a file holding them
// refused when anyone but its owner may read it.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "host/settings/settings.h"
#include "host_test_support.h"

namespace {

using pbxhost::ResolveSettings;
using pbxhost::Settings;
using pbxhost::SettingsFailure;
using pbxhost::SettingsOverrides;

// Runs ResolveSettings on real files, with a map standing in for the environment, and checks the
// settings, the kind of failure and the error text that come back. A fixture test writes a file to
// path with a chosen mode, fills the environment or the command line, and calls Resolve, which
// leaves its results in settings and error. SettingsReference builds on this: it turns entries of
// the key list into small settings files and reads them through the same Resolve. The dumpable
// flag belongs to the whole process, so the test of it sets the flag before checking.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-settings");
        ASSERT_FALSE(directory.empty());
        path = directory + "/pbxhost.toml";
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    // Hands back null for a name not in the map, as getenv does, so the tests do not depend on the
    // real environment for login texts. settings and error are carried over from one call to the
    // next: a test that calls this several times clears error itself when it inspects the message.
    SettingsFailure Resolve(const SettingsOverrides& commandLine, const std::string& file) {
        return ResolveSettings(
            commandLine, file,
            [this](const char* name) -> const char* {
                const auto found = environment.find(name);
                return found == environment.end() ? nullptr : found->second.c_str();
            },
            settings, error);
    }

    std::string directory;
    std::string path;
    std::map<std::string, std::string> environment;
    Settings settings;
    std::string error;
};

// One setting stands for each path: db is given twice and the command line wins, max_retries comes
// from the file, and answer_timeout appears in neither and keeps its default.
TEST_F(SettingsFile, CommandLineWinsOverFileWhichWinsOverDefaults) {
    hosttest::WriteFile(path,
                        "link = \"tcp:10.0.0.5:4001\"\n"
                        "db = \"from-file.db\"\n"
                        "read_timeout_ms = 250\n"
                        "byte_gap_ms = 40\n"
                        "fail_fast = true\n"
                        "max_retries = 4\n"
                        "framed = true\n"
                        "bar_category = \"7\"\n"
                        "trace_dir = \"/var/log/from-file\"\n"
                        "trace_keep_days = 30\n");
    SettingsOverrides commandLine;
    commandLine.db = "from-command-line.db";
    commandLine.traceDir = "/var/log/from-command-line";
    commandLine.readTimeoutMs = 100;
    // Off has to differ from not given: an override left unset lets the file's true through, while
    // false replaces it.
    commandLine.framed = false;
    ASSERT_EQ(Resolve(commandLine, path), SettingsFailure::None) << error;

    EXPECT_EQ(settings.db, "from-command-line.db");
    EXPECT_EQ(settings.readTimeoutMs, 100);
    EXPECT_EQ(settings.byteGapMs, 40) << "the gap is a setting of its own";
    EXPECT_TRUE(settings.failFast);
    EXPECT_FALSE(settings.framed) << "a flag turned off on the command line beats the file";
    EXPECT_EQ(settings.link, "tcp:10.0.0.5:4001");
    EXPECT_EQ(settings.maxRetries, 4);
    EXPECT_EQ(settings.barCategory, "7");
    EXPECT_EQ(settings.traceDir, "/var/log/from-command-line");
    EXPECT_EQ(settings.traceKeepDays, 30);
    const Settings defaults;
    EXPECT_EQ(settings.answerTimeoutSec, defaults.answerTimeoutSec);
    EXPECT_EQ(settings.allowCategory, defaults.allowCategory);
    EXPECT_EQ(settings.reconnectMinMs, defaults.reconnectMinMs);
}

TEST_F(SettingsFile, WithoutFileTheDefaultsHoldAndTheCommandLineStillApplies) {
    SettingsOverrides commandLine;
    commandLine.answerTimeoutSec = 3;
    // An empty file name means that there is no settings file, which is no failure; a named file
    // that cannot be read is one, as the test of mistakes shows.
    ASSERT_EQ(Resolve(commandLine, ""), SettingsFailure::None) << error;
    const Settings defaults;
    EXPECT_EQ(settings.answerTimeoutSec, 3);
    EXPECT_EQ(settings.readTimeoutMs, 5000) << "an exchange answering within a few seconds is waited for";
    EXPECT_EQ(settings.byteGapMs, 100);
    EXPECT_FALSE(settings.failFast) << "a link down at start is tried again";
    EXPECT_EQ(settings.db, defaults.db);
    EXPECT_TRUE(settings.link.empty());
}

TEST_F(SettingsFile, LoginTextsOfTheEnvironmentWinOverTheFile) {
    // The file holds login texts, so a mode such as 0600 is needed for Resolve to take it at all.
    hosttest::WriteFile(path, "login_text_1 = \"file-one\"\nlogin_text_2 = \"file-two\"\n", 0600);
    environment["PBXHOST_LOGIN_TEXT_2"] = "env-two";
    ASSERT_EQ(Resolve({}, path), SettingsFailure::None) << error;
    EXPECT_EQ(settings.loginText1, "file-one");
    EXPECT_EQ(settings.loginText2, "env-two");

    pbxhost::ForgetSecrets(settings);
    EXPECT_TRUE(settings.loginText1.empty());
    EXPECT_TRUE(settings.loginText2.empty());
}

TEST_F(SettingsFile, FileWithSecretsOpenToGroupOrOthersIsRefused) {
    // Being readable is not the only ground for refusal: 0620 and 0602 give the group or others
    // write access alone, and 0610 gives the group execute alone. The owner's bits are the same in
    // the whole list, so the group and other bits decide.
    const mode_t unsafe[] = {0640, 0604, 0620, 0602, 0660, 0644, 0666, 0610};
    for (const char* content : {"login_text_1 = \"hunter2\"\n", "link = \"sim\"\nlogin_text_2 = \"hunter2\"\n",
                                "db = \"host=db dbname=pbx\"\ndb_password = \"hunter2\"\n"}) {
        for (const mode_t mode : unsafe) {
            SCOPED_TRACE(::testing::Message() << content << std::oct << mode);
            hosttest::WriteFile(path, content, mode);
            error.clear();
            EXPECT_EQ(Resolve({}, path), SettingsFailure::Unsafe);
            EXPECT_NE(error.find(path), std::string::npos) << error;
            EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
            // The message names the file and the remedy but not the secret, which would otherwise
            // spread to wherever errors are shown.
            EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
            EXPECT_TRUE(settings.loginText1.empty() && settings.loginText2.empty() && settings.dbPassword.empty());
        }
    }
    for (const mode_t safe : {0600, 0400}) {
        hosttest::WriteFile(path, "login_text_1 = \"hunter2\"\ndb_password = \"pw-8Kd\"\n", safe);
        EXPECT_EQ(Resolve({}, path), SettingsFailure::None) << error;
        EXPECT_EQ(settings.dbPassword, "pw-8Kd");
        pbxhost::ForgetSecrets(settings);
        EXPECT_TRUE(settings.dbPassword.empty());
    }
}

TEST_F(SettingsFile, ExchangeIsKnownToBeGivenOnlyWhenTheFileOrTheCommandLineGiveIt) {
    hosttest::WriteFile(path, "link = \"sim\"\n", 0600);
    ASSERT_EQ(Resolve({}, path), SettingsFailure::None) << error;
    EXPECT_EQ(settings.exchange, "default");
    EXPECT_FALSE(settings.exchangeGiven) << "the default is not a choice";
    // Same value as the default, yet the flag turns true, so it has to be set where the key is
    // found and not by comparing values.
    hosttest::WriteFile(path, "exchange = \"default\"\n", 0600);
    ASSERT_EQ(Resolve({}, path), SettingsFailure::None) << error;
    EXPECT_TRUE(settings.exchangeGiven);
    SettingsOverrides commandLine;
    commandLine.exchange = "branch-2";
    ASSERT_EQ(Resolve(commandLine, ""), SettingsFailure::None) << error;
    EXPECT_TRUE(settings.exchangeGiven);
    EXPECT_EQ(settings.exchange, "branch-2");
}

TEST_F(SettingsFile, FileWithoutLoginTextsMayBeReadByAnyone) {
    hosttest::WriteFile(path, "link = \"sim\"\n", 0644);
    EXPECT_EQ(Resolve({}, path), SettingsFailure::None) << error;
    EXPECT_EQ(settings.link, "sim");
}

TEST_F(SettingsFile, MistakesInTheFileOrValuesOutOfRangeAreUsageErrors) {
    struct Case {
        const char* content;  // empty: no file at all
        const char* named;
    };
    // A wrong type such as port "80" is looked for by the quoted name 'serve.port', a value out of
    // range such as port 65536 by the bare one. Limits that join two settings are reported under
    // the maximum: a reconnect_max_ms of 1000 below a minimum of 2000, or a max_connections of 8
    // for 16 workers.
    const Case cases[] = {
        {nullptr, "cannot read settings file"},
        {"link = sim\n", "line 1"},
        {"links = \"sim\"\n", "'links'"},
        {"read_timeout_ms = \"fast\"\n", "'read_timeout_ms'"},
        {"framed = 1\n", "'framed'"},
        {"fail_fast = \"yes\"\n", "'fail_fast'"},
        {"max_retries = 99999999999\n", "'max_retries'"},
        {"read_timeout_ms = 5\n", "read_timeout_ms"},
        {"read_timeout_ms = 60001\n", "read_timeout_ms"},
        {"byte_gap_ms = 9\n", "byte_gap_ms"},
        {"byte_gap_ms = 60001\n", "byte_gap_ms"},
        {"byte_gap_ms = 0.5\n", "'byte_gap_ms'"},
        {"reconnect_min_ms = 2000\nreconnect_max_ms = 1000\n", "reconnect_max_ms"},
        {"answer_timeout = -1\n", "answer_timeout"},
        {"trace_keep_days = -1\n", "trace_keep_days"},
        {"trace_keep_days = 36501\n", "trace_keep_days"},
        {"trace_dir = 5\n", "'trace_dir'"},
        {"serve = 1\n", "[serve]"},
        {"[serve]\nport = \"80\"\n", "'serve.port'"},
        {"[serve]\nport = 65536\n", "serve.port"},
        {"[serve]\nlisten = \"0.0.0.0\"\n", "'serve.listen'"},
        {"[serve]\nworkers = 0\n", "serve.workers"},
        {"[serve]\nworkers = 16\nmax_connections = 8\n", "serve.max_connections"},
        {"[serve]\nrequest_seconds = 0\n", "serve.request_seconds"},
        {"[serve]\nmax_request_bytes = 100\n", "serve.max_request_bytes"},
        {"[serve]\ntls_certificate = \"/etc/c.pem\"\n", "go together"},
        {"[serve]\naddress = \"\"\n", "serve.address"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.named);
        // Removes the file of the case before, so that a null content means a path with no file;
        // an empty string would instead write an empty file.
        std::filesystem::remove(path);
        if (item.content != nullptr) {
            hosttest::WriteFile(path, item.content);
        }
        // A marker to show whether settings was touched. Values have to be gathered and checked
        // apart and stored only once the whole input is accepted, or the marker would be lost.
        settings.link = "kept";
        error.clear();
        EXPECT_EQ(Resolve({}, path), SettingsFailure::Usage);
        EXPECT_NE(error.find(item.named), std::string::npos) << error;
        EXPECT_EQ(settings.link, "kept") << "a refused file changes nothing";
    }
}

TEST_F(SettingsFile, LoginTextLongerThanTheDriversBufferIsRefused) {
    // The limit is 255 characters: 256 are refused with no file involved, so the check covers
    // texts from the environment too.
    environment["PBXHOST_LOGIN_TEXT_1"] = std::string(256, 'x');
    EXPECT_EQ(Resolve({}, ""), SettingsFailure::Usage);
    EXPECT_EQ(error.find("xxx"), std::string::npos) << "the text itself is not shown";
    environment["PBXHOST_LOGIN_TEXT_1"] = std::string(255, 'x');
    EXPECT_EQ(Resolve({}, ""), SettingsFailure::None) << error;
}

// Once a login text may be read, the process cannot be dumped (no core
// file, no ptrace by others); one that found none is dumpable again.
TEST_F(SettingsFile, ProcessHoldingLoginTextsCannotBeDumped) {
    // The flag belongs to the whole process and earlier tests may have cleared it, so the test
    // begins from a known 1. It is raised again before the later secrets are tried, or a 0 left
    // from the step before would pass the next check untested.
    ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1), 0);
    hosttest::WriteFile(path, "link = \"sim\"\n", 0600);
    ASSERT_EQ(Resolve({}, path), SettingsFailure::None) << error;
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1) << "no login text: nothing to hide";

    hosttest::WriteFile(path, "link = \"sim\"\nlogin_text_1 = \"pw-Dm4\"\n", 0600);
    ASSERT_EQ(Resolve({}, path), SettingsFailure::None) << error;
    ASSERT_EQ(settings.loginText1, "pw-Dm4");
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0) << "a login text from the file is held";
    pbxhost::ForgetSecrets(settings);
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0) << "freed copies may remain: it stays so";

    ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1), 0);
    hosttest::WriteFile(path, "db_password = \"pw-Dm6\"\n", 0600);
    ASSERT_EQ(Resolve({}, path), SettingsFailure::None) << error;
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0) << "a database password from the file is held";

    ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1), 0);
    environment["PBXHOST_LOGIN_TEXT_2"] = "pw-Dm5";
    ASSERT_EQ(Resolve({}, ""), SettingsFailure::None) << error;
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0) << "a login text from the environment is held";
}

TEST(EnvironmentSecrets, AreOverwrittenWhereTheyLieAndRemoved) {
    ASSERT_EQ(setenv("PBXHOST_LOGIN_TEXT_1", "pw-Env7", 1), 0);
    const char* value = std::getenv("PBXHOST_LOGIN_TEXT_1");
    ASSERT_NE(value, nullptr);
    // Copied because value points into the environment's own storage, which is about to be
    // overwritten. The length is needed as well: read as a C string the zeroed bytes would be
    // empty, so the check below reads exactly as many bytes as the text had.
    const std::string before(value);
    pbxhost::ForgetEnvironmentSecrets();
    EXPECT_EQ(std::getenv("PBXHOST_LOGIN_TEXT_1"), nullptr);
    // setenv's copy is still owned by the environment's storage; its bytes are zero now.
    EXPECT_EQ(std::string(value, before.size()), std::string(before.size(), '\0'));
}

// Amounts are held as whole numbers of the smallest unit counted, here a thousandth with decimals
// = 3: "0.12" becomes 120, "0.5" becomes 500 and "1.205" becomes 1205. A plain 0 needs no quotes,
// and a per_minute left out reads as 0.
TEST_F(SettingsFile, TariffIsReadWithExactAmounts) {
    hosttest::WriteFile(path,
                        "[tariff]\n"
                        "currency = \"EUR\"\n"
                        "pulse_price = \"0.12\"\n"
                        "decimals = 3\n"  // after the prices: they are still counted in it
                        "prefixes = [\n"
                        "  { prefix = \"00\", setup = \"0.5\", per_minute = \"1.205\" },\n"
                        "  { prefix = \"112\", setup = 0 },\n"
                        "]\n");
    ASSERT_EQ(Resolve({}, path), SettingsFailure::None) << error;
    const pbxhost::Tariff& tariff = settings.tariff;
    EXPECT_EQ(tariff.currency, "EUR");
    EXPECT_EQ(tariff.decimals, 3);
    ASSERT_TRUE(tariff.pulsePrice.has_value());
    EXPECT_EQ(*tariff.pulsePrice, 120);
    ASSERT_EQ(tariff.prefixes.size(), 2u);
    EXPECT_EQ(tariff.prefixes[0].prefix, "00");
    EXPECT_EQ(tariff.prefixes[0].setup, 500);
    EXPECT_EQ(tariff.prefixes[0].perMinute, 1205);
    EXPECT_EQ(tariff.prefixes[1].prefix, "112");
    EXPECT_EQ(tariff.prefixes[1].setup, 0);
    EXPECT_EQ(tariff.prefixes[1].perMinute, 0);

    // settings still holds the tariff read above, so an empty currency shows that a new Resolve
    // does not merge with the old result.
    std::filesystem::remove(path);
    ASSERT_EQ(Resolve({}, ""), SettingsFailure::None) << error;
    EXPECT_TRUE(settings.tariff.currency.empty()) << "no settings file, no tariff: every call unpriced";
}

TEST_F(SettingsFile, TariffMistakesAreUsageErrorsNamingTheKey) {
    struct Case {
        std::string content;
        const char* named;
    };
    // Valid but for a missing price, so the contents built on it add the mistake to be found;
    // alone it is itself the case of a tariff that prices nothing.
    const std::string head = "[tariff]\ncurrency = \"EUR\"\n";
    // Unquoted fractions such as 0.12 are refused; a binary floating-point number could not hold
    // them exactly. Without a decimals key two places apply, so "0.125" has one too many. Entries
    // of prefixes are numbered from 1 in messages: a repeated 00 is reported at [2], the later
    // one.
    const std::vector<Case> cases = {
        {head + "pulse_price = 0.12\n", "'tariff.pulse_price' must be an amount in quotes"},
        {head + "pulse_price = \"0.125\"\n", "more decimals than the currency's 2"},
        {head + "pulse_price = \"-1\"\n", "'tariff.pulse_price'"},
        {head + "decimals = 7\npulse_price = \"1\"\n", "'tariff.decimals'"},
        {head + "decimals = \"2\"\npulse_price = \"1\"\n", "'tariff.decimals'"},
        {head + "pulseprice = \"1\"\n", "unknown key 'tariff.pulseprice'"},
        {head, "the tariff prices nothing"},
        {"[tariff]\npulse_price = \"1\"\n", "'tariff.currency' is missing"},
        {"[tariff]\ncurrency = \"E U R\"\npulse_price = \"1\"\n", "'tariff.currency'"},
        {"tariff = \"cheap\"\n", "'tariff' must be a table"},
        {head + "prefixes = [ { prefix = \"00\" } ]\n",
         "'tariff.prefixes[1]' needs a prefix and a setup or per_minute"},
        {head + "prefixes = [ { setup = \"1\" } ]\n", "'tariff.prefixes[1]' needs a prefix"},
        {head + "prefixes = [ { prefix = \"0 0\", setup = \"1\" } ]\n", "'tariff.prefixes[1].prefix'"},
        {head + "prefixes = [ { prefix = 0, setup = \"1\" } ]\n", "'tariff.prefixes[1].prefix'"},
        {head + "prefixes = [ { prefix = \"00\", per_minute = 1.2 } ]\n", "'tariff.prefixes[1].per_minute'"},
        {head + "prefixes = [ { prefix = \"00\", perminute = \"1\" } ]\n",
         "unknown key 'tariff.prefixes[1].perminute'"},
        {head + "prefixes = [ { prefix = \"00\", setup = \"1\" }, { prefix = \"00\", setup = \"2\" } ]\n",
         "'tariff.prefixes[2]': prefix \"00\" is listed twice"},
        {head + "prefixes = \"00\"\n", "'tariff.prefixes' must be a list"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.content);
        hosttest::WriteFile(path, item.content);
        error.clear();
        EXPECT_EQ(Resolve({}, path), SettingsFailure::Usage);
        EXPECT_NE(error.find(item.named), std::string::npos) << error;
    }
}

// The sample settings file that is installed: with every setting it shows
// commented out taken in, it is accepted, and the defaults it names are the
// real ones.
TEST_F(SettingsFile, TheInstalledSampleIsAcceptedAndNamesTheRealDefaults) {
    const std::string sample = hosttest::ReadFile(PBX_SAMPLE_SETTINGS);
    ASSERT_FALSE(sample.empty());
    std::string taken;
    size_t shown = 0;
    // Takes the leading "# " off lines that show a setting or a piece of a table and leaves the
    // other lines, prose included, as they are.
    for (const std::string& line : testtext::SplitLines(sample)) {
        const std::string rest = line.rfind("# ", 0) == 0 ? line.substr(2) : "";
        // Tells settings from prose: "# byte_gap_ms = 100" leaves byte_gap_ms = 100, where the
        // name ends at index 11 and " = " follows. A sentence starting with a capital stops at
        // index 0, and "a line" stops at 1 but lacks the equals sign. A line without "# " gives an
        // empty rest and npos.
        const size_t key = rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789");
        const bool setting = key != std::string::npos && key > 0 && rest.compare(key, 3, " = ") == 0;
        // Table headers, rows of the prefix list and its closing bracket have to come along, or
        // the keys taken in would land outside their table or leave the list open; they are not
        // counted as settings.
        if (setting || rest == "[tariff]" || rest == "[serve]" || rest.rfind("  {", 0) == 0 || rest == "]") {
            taken += rest + "\n";
            shown += setting ? 1 : 0;
        } else {
            taken += line + "\n";
        }
    }
    // Without this floor a sample written in another style could have nothing taken in and still
    // be accepted.
    EXPECT_GT(shown, 15u) << taken;
    hosttest::WriteFile(path, taken, 0600);
    ASSERT_EQ(Resolve({}, path), SettingsFailure::None) << error << "\n" << taken;

    // The comparison is by a fixed list, so a default newly shown in the sample has to be added
    // here to be checked.
    const Settings defaults;
    EXPECT_EQ(settings.readTimeoutMs, defaults.readTimeoutMs);
    EXPECT_EQ(settings.byteGapMs, defaults.byteGapMs);
    EXPECT_EQ(settings.failFast, defaults.failFast);
    EXPECT_EQ(settings.reconnectMinMs, defaults.reconnectMinMs);
    EXPECT_EQ(settings.reconnectMaxMs, defaults.reconnectMaxMs);
    EXPECT_EQ(settings.framed, defaults.framed);
    EXPECT_EQ(settings.answerTimeoutSec, defaults.answerTimeoutSec);
    EXPECT_EQ(settings.maxRetries, defaults.maxRetries);
    EXPECT_EQ(settings.echo, defaults.echo);
    EXPECT_EQ(settings.allowCategory, defaults.allowCategory);
    EXPECT_EQ(settings.barCategory, defaults.barCategory);
    EXPECT_EQ(settings.db, defaults.db);
    EXPECT_EQ(settings.serve.address, defaults.serve.address);
    EXPECT_EQ(settings.serve.port, defaults.serve.port);
    EXPECT_EQ(settings.serve.usersFile, defaults.serve.usersFile);
    EXPECT_EQ(settings.serve.workers, defaults.serve.workers);
    EXPECT_EQ(settings.serve.maxConnections, defaults.serve.maxConnections);
    EXPECT_EQ(settings.serve.requestSeconds, defaults.serve.requestSeconds);
    EXPECT_EQ(settings.serve.answerSeconds, defaults.serve.answerSeconds);
    EXPECT_EQ(settings.serve.maxRequestBytes, defaults.serve.maxRequestBytes);
    EXPECT_EQ(settings.serve.sessionMinutes, defaults.serve.sessionMinutes);
    EXPECT_EQ(settings.serve.silentAfterSeconds, defaults.serve.silentAfterSeconds);
}

TEST_F(SettingsFile, ServeTableIsReadAndTheCommandLineWinsOverIt) {
    hosttest::WriteFile(path,
                        "[serve]\naddress = \"0.0.0.0\"\nport = 8443\ntls_certificate = \"/etc/pbxhost/c.pem\"\n"
                        "tls_key = \"/etc/pbxhost/k.pem\"\nworkers = 4\nmax_connections = 10\nrequest_seconds = 3\n");
    SettingsOverrides commandLine;
    commandLine.servePort = 9443;
    ASSERT_EQ(Resolve(commandLine, path), SettingsFailure::None) << error;
    EXPECT_EQ(settings.serve.address, "0.0.0.0");
    EXPECT_EQ(settings.serve.port, 9443);
    EXPECT_EQ(settings.serve.tlsCertificate, "/etc/pbxhost/c.pem");
    EXPECT_EQ(settings.serve.tlsKey, "/etc/pbxhost/k.pem");
    EXPECT_EQ(settings.serve.workers, 4);
    EXPECT_EQ(settings.serve.maxConnections, 10);
    EXPECT_EQ(settings.serve.requestSeconds, 3);
}

// docs/settings-keys.toml, from which pbxhost.toml(5) and the settings table
// of docs/operating.md are written, against the parser: the same keys in
// both, every example taken, every default the parser's own. A key of a
// table is tried inside that table's example.
class SettingsReference : public SettingsFile {
protected:
    void SetUp() override {
        // Comes first, since it makes the directory and path that ReadSettings writes to.
        // googletest skips the test body after a fatal failure in SetUp, so the tests use entries
        // without checking again that the list was read.
        SettingsFile::SetUp();
        try {
            source = toml::parse_file(PBX_SETTINGS_KEYS);
        } catch (const toml::parse_error& failure) {
            FAIL() << PBX_SETTINGS_KEYS << ": " << failure.description();
        }
        const toml::array* listed = source["key"].as_array();
        ASSERT_NE(listed, nullptr) << "no [[key]] in " << PBX_SETTINGS_KEYS;
        for (const toml::node& entry : *listed) {
            const auto name =
                entry.as_table() != nullptr ? (*entry.as_table())["name"].value<std::string>() : std::nullopt;
            ASSERT_TRUE(name.has_value()) << "a [[key]] without a name";
            entries.emplace_back(*name, entry.as_table());
        }
    }

    const toml::table* Entry(const std::string& name) const {
        for (const auto& [listed, entry] : entries) {
            if (listed == name) {
                return entry;
            }
        }
        return nullptr;
    }

    // Puts the context of key `name` into `file`: nothing for a top-level
    // key, the example of its table (the first entry of a list of tables)
    // for a key of a table. Returns the table the key goes into, and its
    // name in that table in `leaf`; null when the key's table is not listed.
    toml::table* Context(const std::string& name, toml::table& file, std::string& leaf) const {
        // Splits at the last dot: serve.port becomes the table serve and the leaf port.
        const size_t dot = name.rfind('.');
        leaf = dot == std::string::npos ? name : name.substr(dot + 1);
        if (dot == std::string::npos) {
            return &file;
        }
        const std::string tableName = name.substr(0, dot);
        const toml::table* table = Entry(tableName);
        const toml::node* example = table != nullptr ? table->get("example") : nullptr;
        if (example == nullptr) {
            return nullptr;
        }
        // Copies the example into file, so that ReadKey can change the copy while source stays as
        // it was read.
        example->visit([&](const auto& value) { file.insert_or_assign(tableName, value); });
        toml::node* copied = file.get(tableName);
        // For a list of tables the key goes into the first one. An example that is neither a table
        // nor such a list ends in null.
        if (toml::array* list = copied->as_array(); list != nullptr && !list->empty()) {
            return list->get(0)->as_table();
        }
        return copied->as_table();
    }

    // What pbxhost reads from `file`; false, with the file and why it was
    // refused in `text`, when it refuses it.
    bool ReadSettings(const toml::table& file, Settings& read, std::string& text) {
        // Goes through text and a real file, so the host's own parser is what judges the example.
        // Mode 0600 lets the examples include secrets.
        std::ostringstream written;
        written << file << "\n";
        text = written.str();
        hosttest::WriteFile(path, text, 0600);
        error.clear();
        if (Resolve({}, path) != SettingsFailure::None) {
            text += "refused: " + error;
            return false;
        }
        read = settings;
        return true;
    }

    // What pbxhost reads from key `name` in its context: set to `value`,
    // left out when `value` is null (or, with `asTheContextHasIt`, as the
    // context has it).
    bool ReadKey(const std::string& name, const toml::node* value, Settings& read, std::string& text,
                 bool asTheContextHasIt = false) {
        toml::table file;
        std::string leaf;
        toml::table* holder = Context(name, file, leaf);
        if (holder == nullptr) {
            text = "the table of " + name + " is not listed";
            return false;
        }
        // Erasing from the table's example makes the parser fall back to its default while the
        // neighbouring keys stay. For a top-level key file is still empty and there is nothing to
        // erase.
        if (!asTheContextHasIt) {
            holder->erase(leaf);
        }
        if (value != nullptr) {
            value->visit([&](const auto& given) { holder->insert_or_assign(leaf, given); });
        }
        return ReadSettings(file, read, text);
    }

    toml::table source;
    // The pointers lead into source, which therefore must not change once SetUp has filled this. A
    // vector, unlike a map, keeps a name listed twice, so the duplicate can be reported.
    std::vector<std::pair<std::string, const toml::table*>> entries;
};

TEST_F(SettingsReference, DocumentsEveryKeyTheParserTakesAndNoOther) {
    std::set<std::string> documented;
    for (const auto& [name, entry] : entries) {
        EXPECT_TRUE(documented.insert(name).second) << name << " is documented twice";
    }
    const std::vector<std::string> knownList = pbxhost::KnownSettingsKeys();
    const std::set<std::string> known(knownList.begin(), knownList.end());
    // The two directions are checked apart, so the failure says whether a key lacks its entry or
    // an entry has no key.
    for (const std::string& name : known) {
        EXPECT_EQ(documented.count(name), 1u)
            << "pbxhost takes '" << name << "', which " << PBX_SETTINGS_KEYS << " does not document";
    }
    for (const std::string& name : documented) {
        EXPECT_EQ(known.count(name), 1u) << PBX_SETTINGS_KEYS << " documents '" << name
                                         << "', which pbxhost refuses as unknown";
    }
}

TEST_F(SettingsReference, EachExampleIsTakenAndChangesWhatIsRead) {
    for (const auto& [name, entry] : entries) {
        SCOPED_TRACE(name);
        const toml::node* example = entry->get("example");
        ASSERT_NE(example, nullptr) << "no example";
        Settings withExample;
        std::string text;
        // A refused example is noted and the loop goes on, so the remaining keys are tried in the
        // same run.
        if (!ReadKey(name, example, withExample, text)) {
            ADD_FAILURE() << text;
            continue;
        }
        // Without it: nothing for a top-level key, the table's own example
        // for a key of a table.
        Settings without;
        std::string context;
        // The last argument leaves the table's example untouched. An example for serve.port must
        // therefore differ from the port in the example of serve, if one stands there, or both
        // readings come out equal and the check fails.
        ASSERT_TRUE(ReadKey(name, nullptr, without, context, true)) << context;
        EXPECT_FALSE(withExample == without) << "the example changes nothing that pbxhost reads:\n" << text;
    }
}

TEST_F(SettingsReference, EachDefaultIsWhatTheParserTakesWhenTheKeyIsLeftOut) {
    size_t defaults = 0;
    for (const auto& [name, entry] : entries) {
        SCOPED_TRACE(name);
        const toml::node* documentedDefault = entry->get("default");
        // An entry may describe its default in words under default_text; such a default is not
        // compared with the parser.
        if (documentedDefault == nullptr) {
            EXPECT_TRUE(entry->contains("default_text")) << "neither a default nor words for it";
            continue;
        }
        ++defaults;
        Settings leftOut;
        Settings givenTheDefault;
        std::string text;
        // For a key of a table both readings keep the rest of the table's example, so what is
        // given to the parser differs in this key alone.
        ASSERT_TRUE(ReadKey(name, nullptr, leftOut, text)) << text;
        ASSERT_TRUE(ReadKey(name, documentedDefault, givenTheDefault, text)) << text;
        EXPECT_TRUE(leftOut == givenTheDefault) << "the documented default is not pbxhost's:\n" << text;
    }
    // Guards against a list with no default in it, where the loop would pass without comparing
    // anything.
    EXPECT_GT(defaults, 0u);
}

}  // namespace
