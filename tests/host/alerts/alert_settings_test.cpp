// The alert tables of the settings file: a full file read into rules and
// destinations, every mistake refused when the settings are read with a
// message naming the key, and a webhook secret kept like the login texts.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/settings/settings.h"
#include "host_test_support.h"

namespace {

using namespace pbxhost;

// Reads settings from text in memory, so no file or file mode comes into play. The file name and
// the null argument are the same for each caller, and settings and error are filled in place.
SettingsFailure Parse(const std::string& text, Settings& settings, std::string& error) {
    return ParseSettingsText(text, "pbxhost.toml", nullptr, settings, error);
}

// The text has two rules: the first sets nearly every option, the second leaves out severity,
// repeat and to, so its destination has to come from the default. Rules are expected in the order
// they are written, and the checks below index them that way.
TEST(AlertSettings, AFullFileGivesItsRulesAndDestinations) {
    Settings settings;
    std::string error;
    // Fatal on failure, since everything after it reads what the parse filled in. The
    // cost_in_window rule is accepted although the text has no [tariff]: this test never calls
    // CheckAlertSettings.
    ASSERT_EQ(Parse(R"(
alert_queue_dir = "/var/lib/pbxhost/alerts"

[[alert]]
name = "premium-rate"
kind = "number"
severity = "critical"
repeat = "15m"
to = ["journal", "webhook:ops", "mail:ops", "command:pager"]
prefixes = ["0900", "0901"]
hours = ["20-07", "12"]
days = ["fri-mon"]
holidays = ["2025-12-26", "2025-12-25"]

[[alert]]
name = "spend"
kind = "cost_in_window"
limit = "100.5"
window = "1d"
per = "exchange"

[alert_webhook.ops]
url = "https://hooks.example.org/pbx?token=abc"
secret = "s3cret"
timeout = "5s"

[alert_command.pager]
command = ["/usr/local/bin/page", "--night"]

[mail]
sendmail = "/usr/lib/sendmail"
from = "PBX <pbx@example.org>"
[mail.recipients]
ops = ["ops@example.org", "night@example.org"]
)",
                    settings, error),
              SettingsFailure::None)
        << error;
    const AlertSettings& alerts = settings.alerts;
    ASSERT_EQ(alerts.rules.size(), 2U);
    const AlertRule& premium = alerts.rules[0];
    EXPECT_EQ(premium.kind, RuleKind::Number);
    EXPECT_EQ(premium.severity, Severity::Critical);
    EXPECT_EQ(premium.repeatMs, 15 * 60000);
    // One entry for each form of destination: the plain journal, a webhook, a mail group and a
    // command. The last three name tables that stand further down in the text, so a destination
    // may be written before its table.
    EXPECT_EQ(premium.destinations.size(), 4U);
    // 20:00 to 07:00 and 12:00 to 13:00.
    EXPECT_EQ(premium.when.hours, 0xF0007FU | 1U << 12);
    // Friday to Monday, over the week's end.
    EXPECT_EQ(premium.when.days, 0x71);
    // The text gives the 26th before the 25th, so this also pins that the dates are kept sorted
    // and not in the order written.
    EXPECT_EQ(premium.when.holidays, (std::vector<std::string>{"2025-12-25", "2025-12-26"}));
    const AlertRule& spend = alerts.rules[1];
    // "100.5" times 1,000,000 gives 100500000.
    EXPECT_EQ(spend.limitMinor, 100500000) << "in six decimals, whatever the tariff's";
    EXPECT_EQ(spend.windowMs, 86400000);
    EXPECT_TRUE(spend.perExchange);
    EXPECT_EQ(spend.destinations, (std::vector<std::string>{"journal"})) << "the journal by default";
    ASSERT_EQ(alerts.webhooks.size(), 1U);
    EXPECT_EQ(alerts.webhooks[0].secret, "s3cret");
    EXPECT_EQ(alerts.webhooks[0].timeoutMs, 5000);
    ASSERT_EQ(alerts.commands.size(), 1U);
    EXPECT_EQ(alerts.commands[0].arguments, (std::vector<std::string>{"/usr/local/bin/page", "--night"}));
    EXPECT_EQ(alerts.mail.sendmail, "/usr/lib/sendmail");
    // FindRecipients answers with a pointer that can be null, so this check has to be fatal before
    // the next line dereferences it.
    ASSERT_NE(FindRecipients(alerts.mail, "ops"), nullptr);
    EXPECT_EQ(FindRecipients(alerts.mail, "ops")->addresses.size(), 2U);
    EXPECT_EQ(alerts.queueDirectory, "/var/lib/pbxhost/alerts");

    // Has to come after the checks on the webhook, because it empties the secret that they
    // compare. The webhook entry itself stays in the list, which is why it can still be indexed.
    ForgetSecrets(settings);
    EXPECT_TRUE(settings.alerts.webhooks[0].secret.empty()) << "forgotten with the login texts";
}

// Each case pairs a settings text with a fragment of the message it must give. Rules are counted
// from 1 in messages, so the first [[alert]] is 'alert[1]'.
TEST(AlertSettings, MistakesAreRefusedWithTheKeyNamed) {
    // A rule with a name but no kind, which the cases complete by appending lines. Joining it
    // twice gives two rules named "r", the duplicate that one case needs.
    const std::string rule = "[[alert]]\nname = \"r\"\n";
    const struct {
        std::string text;
        std::string said;
    } cases[] = {
        {rule + "kind = \"number\"\nprefixes = [\"09 00\"]\n", "'alert[1].prefixes': \"09 00\" is not the start"},
        {rule + "kind = \"number\"\nprefixes = []\n", "'alert[1].prefixes' is an empty list"},
        {rule + "kind = \"number\"\n", "would fire on every call"},
        {rule + "kind = \"number\"\nprefixes = [\"00\"]\nhours = [\"25-06\"]\n", "\"25-06\" is not an hour range"},
        {rule + "kind = \"number\"\nprefixes = [\"00\"]\nhours = [\"8-8\"]\n", "\"8-8\" is not an hour range"},
        {rule + "kind = \"number\"\nprefixes = [\"00\"]\ndays = [\"sunday\"]\n", "\"sunday\" is not a weekday"},
        {rule + "kind = \"number\"\nprefixes = [\"00\"]\nholidays = [\"2025-02-29\"]\n",
         "\"2025-02-29\" is not a date"},
        {rule + "kind = \"duration\"\n", "needs a limit"},
        {rule + "kind = \"duration\"\nlimit = \"2 hours\"\n", "'alert[1].limit' must be a time"},
        {rule + "kind = \"cost\"\nlimit = 25.5\n", "'alert[1].limit' must be an amount in quotes"},
        {rule + "kind = \"cost\"\nlimit = \"-5\"\n", "'alert[1].limit' must be an amount"},
        {rule + "kind = \"calls_in_window\"\nlimit = 0\nwindow = \"1h\"\n", "a number of calls from 1"},
        {rule + "kind = \"calls_in_window\"\nlimit = 5\n", "needs a limit and a window"},
        {rule + "kind = \"calls_in_window\"\nlimit = 5\nwindow = \"0h\"\n", "'alert[1].window' must be a time"},
        {rule + "kind = \"cost_in_window\"\nlimit = \"5\"\nwindow = \"1h\"\nper = \"room\"\n",
         "'alert[1].per' must be"},
        {rule + "kind = \"silence\"\n", "needs after"},
        {rule + "kind = \"silence\"\nafter = \"30m\"\nprefixes = [\"00\"]\n", "unknown key 'alert[1].prefixes'"},
        {rule + "kind = \"link_down\"\nafter = \"1m\"\nlimit = 3\n", "unknown key 'alert[1].limit'"},
        {rule + "kind = \"job\"\noutcomes = [\"lost\"]\n", "\"lost\" is not a job outcome"},
        {rule + "kind = \"toll\"\n", "\"toll\" is not number"},
        {rule + "kind = \"job\"\nseverity = \"urgent\"\n", "must be critical, error, warning, notice or info"},
        {rule + "kind = \"job\"\nrepeat = \"1y\"\n", "'alert[1].repeat' must be a time"},
        {rule + "kind = \"job\"\nto = []\n", "the alert would go nowhere"},
        {rule + "kind = \"job\"\nto = [\"webhook:nowhere\"]\n", "sends to 'webhook:nowhere', which the settings"},
        {rule + "kind = \"cost\"\nlimit = \"5\"\n", "no [tariff] to price the calls with"},
        {"[[alert]]\nkind = \"job\"\n", "'alert[1].name' is missing"},
        {rule + "kind = \"job\"\n" + rule + "kind = \"job\"\n", "another alert is named \"r\""},
        {"[alert_webhook.ops]\nurl = \"ftp://example.org\"\n", "an http:// or https:// address"},
        {"[alert_webhook.ops]\nsecret = \"x\"\n", "'alert_webhook.ops.url' is missing"},
        {"[alert_command.page]\ncommand = [\"page\", \"-n\"]\n", "the program's absolute path"},
        {"[alert_command.page]\ncommand = [\"/bin/page\"]\ntimeout = \"2h\"\n", "from \"1s\" to \"1h\""},
        {"[mail]\nsendmail = \"sendmail\"\n", "'mail.sendmail' must be an absolute path"},
        {"[mail.recipients]\nops = [\"ops@example.org\\nBcc: all@example.org\"]\n", "is not one mail address"},
        {"[mail.recipients]\nops = [\"a@example.org, b@example.org\"]\n", "is not one mail address"},
        {"[mail.recipients]\nops = [\"ops@example.org\", \"night\"]\n",
         "'mail.recipients.ops': its address 2 is not one mail address"},
    };
    // Settings and error are made anew for each case, so neither a rule nor a message left by one
    // case can satisfy the next.
    for (const auto& one : cases) {
        Settings settings;
        std::string error;
        SettingsFailure failure = Parse(one.text, settings, error);
        // Runs only when the parse found nothing wrong, so an earlier message is not overwritten.
        // Either stage may refuse a text; the test does not say which one did. None of the texts
        // has a [tariff] table, so the check sees the tariff as the parse left it.
        if (failure == SettingsFailure::None) {
            // The checks across the file are made when the settings are resolved.
            failure = CheckAlertSettings(settings.alerts, settings.tariff, error) ? SettingsFailure::None
                                                                                  : SettingsFailure::Usage;
        }
        EXPECT_EQ(failure, SettingsFailure::Usage) << one.text;
        EXPECT_NE(error.find(one.said), std::string::npos) << one.text << "\n said: " << error;
    }
}

TEST(AlertSettings, ALoginTextWrittenUnderTheRecipientsTableIsRefusedWithoutShowingIt) {
    // TOML puts every key after a table's header in that table.
    Settings settings;
    std::string error;
    // The key lands in the recipients table and is refused there. The message has to name it by
    // its full path, so the user sees which table swallowed it, while its value must stay out of
    // the message.
    EXPECT_EQ(
        Parse("[mail.recipients]\nops = [\"ops@example.org\"]\nlogin_text_1 = \"do-not-show-me\"\n", settings, error),
        SettingsFailure::Usage);
    EXPECT_NE(error.find("'mail.recipients.login_text_1'"), std::string::npos) << error;
    EXPECT_EQ(error.find("do-not-show-me"), std::string::npos) << error;
    ForgetSecrets(settings);
}

// Gives each test a directory and a settings path of its own. Within one test, settings and error
// are shared by successive calls of Resolve, so a later call starts with what the earlier one
// left.
class AlertSettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-alert-settings");
        // A fatal failure here keeps the test body from running. Without it an empty directory
        // would make the path "/pbxhost.toml", in the root of the file system.
        ASSERT_FALSE(directory.empty());
        path = directory + "/pbxhost.toml";
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    // Goes through the file on disk, unlike Parse, so the file's mode counts. The checks across
    // the file are part of it too: a missing destination is refused with no separate call of
    // CheckAlertSettings.
    SettingsFailure Resolve() { return ResolveSettings({}, path, nullptr, settings, error); }

    std::string directory, path, error;
    Settings settings;
};

TEST_F(AlertSettingsFile, AWebhookSecretInAFileOthersMayReadIsRefusedAndNeverShown) {
    const std::string text =
        "[alert_webhook.ops]\nurl = \"https://example.org/hook\"\nsecret = \"do-not-show-me\"\n"
        "[[alert]]\nname = \"jobs\"\nkind = \"job\"\nto = [\"webhook:ops\"]\n";
    // Mode 0640 lets the group read and shuts out everyone else, so read access for the group
    // alone is enough for a refusal.
    hosttest::WriteFile(path, text, 0640);
    EXPECT_EQ(Resolve(), SettingsFailure::Unsafe);
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    EXPECT_EQ(error.find("do-not-show-me"), std::string::npos) << error;

    // The text is unchanged, so the mode is the only thing that can turn the result. The file
    // already exists, so this step relies on WriteFile setting the mode of an existing file as
    // well.
    hosttest::WriteFile(path, text, 0600);
    ASSERT_EQ(Resolve(), SettingsFailure::None) << error;
    EXPECT_EQ(settings.alerts.webhooks[0].secret, "do-not-show-me");

    // Without a secret, anyone may read it.
    hosttest::WriteFile(path, "[alert_webhook.ops]\nurl = \"https://example.org/hook\"\n", 0644);
    EXPECT_EQ(Resolve(), SettingsFailure::None) << error;
}

TEST_F(AlertSettingsFile, ARuleNamingADestinationThatIsNotThereIsAUsageError) {
    hosttest::WriteFile(path, "[[alert]]\nname = \"jobs\"\nkind = \"job\"\nto = [\"mail:boss\"]\n", 0600);
    // With mode 0600 the permissions cannot be the cause, which leaves the mail group that no
    // [mail.recipients] table defines.
    EXPECT_EQ(Resolve(), SettingsFailure::Usage);
    EXPECT_NE(error.find("'mail:boss'"), std::string::npos) << error;
}

}  // namespace
