// The alert engine on an injected clock: each rule kind over a small table
// of calls (fires, does not), and the life of one alert: fired once, quiet
// within its repeat interval, "still" after it, "cleared" once the rule no
// longer holds. No real time passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "host/alerts/alert_engine.h"
#include "host/settings/settings.h"

namespace {

using namespace pbxhost;

// Feeds calls, records and state changes to an AlertEngine and looks at the alerts it hands to
// Keep. Time comes from two globals, which the engine reads through FakeNow and FakeLocal; At
// moves the first and ticks the engine, while tests set the second by hand. Start parses rules
// written as settings text, so the tests cover the way from the file to the alert. Said boils the
// alerts down to state and subject, the short form used for comparing them.
constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// Milliseconds, for intervals and windows. It moves apart from fakeMoment, so a test about opening
// hours has to set both.
int64_t fakeNowMs = 0;
LocalMoment fakeMoment{"2025-03-03", 10, 0};  // a Monday morning

int64_t FakeNow() { return fakeNowMs; }
void FakeLocal(LocalMoment& moment, std::string& stamp) {
    moment = fakeMoment;
    stamp = fakeMoment.date + " " + (fakeMoment.hour < 10 ? "0" : "") + std::to_string(fakeMoment.hour) + ":00:00";
}

void Keep(void* owner, Alert&& alert) { static_cast<std::vector<Alert>*>(owner)->push_back(std::move(alert)); }

// Goes in front of the rules so that costs have a currency and decimals; with 2 decimals a limit
// of 10.00 stands for 1000 cents.
const char* const kTariff = R"(
[tariff]
currency = "EUR"
decimals = 2
pulse_price = "0.10"
)";

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        // Globals outlive a test, so they are set anew before the next one.
        fakeNowMs = 1000000;
        fakeMoment = {"2025-03-03", 10, 0};
    }

    // The engine over the rules of a settings file's text.
    void Start(const std::string& rules) {
        Settings settings;
        std::string error;
        ASSERT_EQ(ParseSettingsText(std::string(kTariff) + rules, "test.toml", nullptr, settings, error),
                  SettingsFailure::None)
            << error;
        ASSERT_TRUE(CheckAlertSettings(settings.alerts, settings.tariff, error)) << error;
        StartAlertEngine(engine, settings.alerts, FakeNow, FakeLocal, Keep, &alerts);
    }

    void Call(const std::string& calling, const std::string& called, const std::string& start, int64_t durationS = 60,
              std::optional<int64_t> costCents = std::nullopt) {
        const std::string currency = costCents ? "EUR" : "";
        CheckCall(&engine, {start, calling, called, durationS, costCents, costCents ? 2 : 0, currency});
    }

    // Counts from the start of the test, not from the last step: At(20 * kMinute) after At(10 *
    // kMinute) is minute 20, not 30.
    void At(int64_t ms) {
        fakeNowMs = 1000000 + ms;
        TickAlerts(&engine);
    }

    // "fired 201", "still 201", ... for what was said, in order.
    std::vector<std::string> Said() const {
        std::vector<std::string> said;
        for (const Alert& alert : alerts) {
            said.push_back(std::string(AlertStateName(alert.state)) + " " + alert.subject);
        }
        return said;
    }

    AlertEngine engine;
    std::vector<Alert> alerts;
};

using Lines = std::vector<std::string>;

// One row of a rule table. The hours and weekdays of a number rule are judged by the start given
// here, since the fake clock stays at Monday 10:00 while the rows run.
struct CallCase {
    const char* what;
    const char* calling;
    const char* called;
    const char* start;
    int64_t durationS;
    std::optional<int64_t> costCents;
    bool fires;
};

// Each case on an engine of its own, so that no repeat interval hides one.
void ExpectCases(const std::string& rules, const std::vector<CallCase>& cases) {
    for (const CallCase& one : cases) {
        AlertEngine engine;
        std::vector<Alert> alerts;
        Settings settings;
        std::string error;
        ASSERT_EQ(ParseSettingsText(std::string(kTariff) + rules, "test.toml", nullptr, settings, error),
                  SettingsFailure::None)
            << error;
        StartAlertEngine(engine, settings.alerts, FakeNow, FakeLocal, Keep, &alerts);
        CheckCall(&engine, {one.start, one.calling, one.called, one.durationS, one.costCents, one.costCents ? 2 : 0,
                            one.costCents ? "EUR" : ""});
        EXPECT_EQ(alerts.size(), one.fires ? 1U : 0U) << one.what;
    }
}

// The hours run over midnight and leave out their end: 06:59:59 fires, 07:00:00 does not. A
// holiday fires outside the hours too, as noon on 25 December shows. A prefix has to match from
// the first digit, so 10900123 does not match 0900.
TEST_F(Engine, NumberRuleFiresOnItsPrefixesAtNightOnWeekendsAndOnHolidays) {
    ExpectCases(
        R"(
[[alert]]
name = "premium-at-night"
kind = "number"
prefixes = ["0900", "00882"]
hours = ["20-07"]
holidays = ["2025-12-25"]
)",
        {
            {"premium at 23:00", "201", "0900123456", "2025-03-03 23:10:00", 60, {}, true},
            {"premium at 06:59", "201", "0900123456", "2025-03-04 06:59:59", 60, {}, true},
            {"premium at 07:00, the end of the range", "201", "0900123456", "2025-03-04 07:00:00", 60, {}, false},
            {"premium at noon", "201", "0900123456", "2025-03-03 12:00:00", 60, {}, false},
            {"premium at noon on a holiday", "201", "0900123456", "2025-12-25 12:00:00", 60, {}, true},
            {"the second prefix", "202", "008821234", "2025-03-03 22:00:00", 60, {}, true},
            {"another number at night", "201", "0981234567", "2025-03-03 23:10:00", 60, {}, false},
            {"a prefix inside the number is no prefix", "201", "10900123", "2025-03-03 23:10:00", 60, {}, false},
        });
    // The extensions entry works as a prefix too: 2 takes in 201 and leaves out 301. The rule has
    // days but no hours, so 10:00 on a Saturday is enough.
    ExpectCases(
        R"(
[[alert]]
name = "weekend-international"
kind = "number"
prefixes = ["00"]
days = ["sat-sun"]
extensions = ["2"]
)",
        {
            {"Saturday", "201", "0044207", "2025-03-08 10:00:00", 60, {}, true},
            {"Sunday", "201", "0044207", "2025-03-09 10:00:00", 60, {}, true},
            {"Monday", "201", "0044207", "2025-03-10 10:00:00", 60, {}, false},
            {"Saturday from another block of extensions", "301", "0044207", "2025-03-08 10:00:00", 60, {}, false},
        });
}

// A limit has to be exceeded, not reached: 2h is 7200 seconds, so 7201 is the first value that
// fires. An unpriced call does not fire a cost rule, since it has no amount to compare.
TEST_F(Engine, DurationAndCostRulesFireOnlyOverTheirLimit) {
    ExpectCases(R"(
[[alert]]
name = "long-call"
kind = "duration"
limit = "2h"
)",
                {
                    {"just under", "201", "098", "2025-03-03 10:00:00", 7199, {}, false},
                    {"at the limit", "201", "098", "2025-03-03 10:00:00", 7200, {}, false},
                    {"over it", "201", "098", "2025-03-03 10:00:00", 7201, {}, true},
                });
    ExpectCases(R"(
[[alert]]
name = "dear-call"
kind = "cost"
limit = "10.00"
)",
                {
                    {"at the limit", "201", "00", "2025-03-03 10:00:00", 60, 1000, false},
                    {"a cent over", "201", "00", "2025-03-03 10:00:00", 60, 1001, true},
                    {"unpriced", "201", "00", "2025-03-03 10:00:00", 60, {}, false},
                });
}

TEST_F(Engine, OneAlertIsSaidOncePerIntervalThenStillThenCleared) {
    Start(R"(
[[alert]]
name = "premium"
kind = "number"
prefixes = ["0900"]
repeat = "1h"
)");
    Call("201", "0900111", "2025-03-03 10:00:00");
    At(10 * kMinute);
    Call("201", "0900222", "2025-03-03 10:10:00");
    Call("202", "0900333", "2025-03-03 10:10:00");
    At(20 * kMinute);
    Call("201", "0900444", "2025-03-03 10:20:00");
    EXPECT_EQ(Said(), (Lines{"fired 201", "fired 202"})) << "within the interval a subject is said once";

    // An hour after 201 was first said, with calls at minutes 10 and 20 in between, it is said
    // again; 202, first said at minute 10, has ten minutes to go.
    At(60 * kMinute);
    ASSERT_EQ(Said(), (Lines{"fired 201", "fired 202", "still 201"}));
    EXPECT_EQ(alerts[2].occurrences, 2) << "two calls since it was said";
    EXPECT_EQ(alerts[2].call.called, "0900444") << "the last call it saw";

    At(70 * kMinute);
    EXPECT_EQ(Said().back(), "cleared 202") << "202 has been quiet for an interval";
    // The quiet hour runs from the last call at minute 20, not from the "still" at minute 60.
    At(80 * kMinute);
    EXPECT_EQ(Said().back(), "cleared 201");
    At(3 * kHour);
    EXPECT_EQ(alerts.size(), 5U) << "nothing more once cleared";
    Call("201", "0900555", "2025-03-03 13:00:00");
    EXPECT_EQ(Said().back(), "fired 201") << "a call after the clearing fires anew";
}

TEST_F(Engine, CallsInAWindowFireOverTheLimitAndClearAsTheWindowMovesOn) {
    Start(R"(
[[alert]]
name = "busy-room"
kind = "calls_in_window"
limit = 3
window = "1h"
repeat = "30m"
)");
    // The three calls carry the same start text; what spreads them over the window is the injected
    // clock.
    for (int64_t minute : {0, 10, 20}) {
        At(minute * kMinute);
        Call("201", "098", "2025-03-03 10:00:00");
    }
    // Counted apart from 201, or this fourth call would go over the limit.
    Call("202", "098", "2025-03-03 10:00:00");
    EXPECT_TRUE(alerts.empty()) << "three calls are the limit, not over it";
    At(30 * kMinute);
    Call("201", "098", "2025-03-03 10:30:00");
    ASSERT_EQ(Said(), (Lines{"fired 201"}));
    EXPECT_NE(alerts[0].text.find("4 calls within 1h"), std::string::npos) << alerts[0].text;
    At(40 * kMinute);
    Call("201", "098", "2025-03-03 10:40:00");
    EXPECT_EQ(alerts.size(), 1U);
    // The call of minute 0 is out, but those of 10, 20, 30 and 40 still make four, and the alert
    // of minute 30 is more than its 30 minutes old.
    At(61 * kMinute);
    EXPECT_EQ(Said().back(), "still 201") << "over the limit still, an interval after it was said";
    At(69 * kMinute);
    EXPECT_EQ(alerts.size(), 2U) << "the calls of 10 to 40 minutes are inside the window";
    // A call exactly one window old no longer counts.
    At(70 * kMinute);
    EXPECT_EQ(Said().back(), "cleared 201") << "the call of 10 minutes has left the window: three are left";
}

TEST_F(Engine, WindowsPerExchangeSumEveryExtensionAndCostsAreExact) {
    Start(R"(
[[alert]]
name = "exchange-spend"
kind = "cost_in_window"
limit = "5.00"
window = "1d"
per = "exchange"
)");
    // 200 and 300 cents add up to the limit of 500, and the single cent further down takes the sum
    // to 501. The three extensions share one sum because the rule counts per exchange.
    Call("201", "00", "2025-03-03 10:00:00", 60, 200);
    Call("202", "00", "2025-03-03 10:00:00", 60, 300);
    Call("203", "00", "2025-03-03 10:00:00", 60, {});
    EXPECT_TRUE(alerts.empty()) << "5.00 is the limit; unpriced calls add nothing";
    Call("203", "00", "2025-03-03 10:00:00", 60, 1);
    ASSERT_EQ(Said(), (Lines{"fired exchange"}));
    EXPECT_NE(alerts[0].text.find("cost 5.01 EUR within 1d (limit 5.00)"), std::string::npos) << alerts[0].text;
    EXPECT_FALSE(alerts[0].hasCall) << "a window is about many calls, not one";
    // The costs were noted at time 0, so after exactly one day they have left the window.
    At(24 * kHour);
    EXPECT_EQ(Said().back(), "cleared exchange");
}

TEST_F(Engine, SilenceCountsOnlyWithinItsHoursAndClearsWithTheNextRecord) {
    Start(R"(
[[alert]]
name = "quiet-exchange"
kind = "silence"
after = "30m"
hours = ["8-17"]
days = ["mon-fri"]
holidays = ["2025-03-04"]
)");
    fakeMoment = {"2025-03-03", 9, 0};
    // Counting starts at 0 inside the open hours, so minute 29 is still too early and minute 30
    // fires.
    At(0);
    At(29 * kMinute);
    EXPECT_TRUE(alerts.empty());
    At(30 * kMinute);
    ASSERT_EQ(Said(), (Lines{"fired exchange"}));
    At(40 * kMinute);
    NoteRecordReceived(&engine);
    EXPECT_EQ(Said().back(), "cleared exchange");

    // The evening and the night are closed time: no alert however long.
    fakeMoment = {"2025-03-03", 20, 0};
    At(12 * kHour);
    EXPECT_EQ(alerts.size(), 2U);
    // The next morning the silence counts from 08:00, not from the last record.
    fakeMoment = {"2025-03-05", 8, 2};
    // This is the first tick inside open hours again, and the half hour runs from it: 13 h 29 min
    // stays quiet, 13 h 30 min fires.
    At(13 * kHour);
    At(13 * kHour + 29 * kMinute);
    EXPECT_EQ(alerts.size(), 2U) << "the morning's first half hour may be quiet";
    At(13 * kHour + 30 * kMinute);
    EXPECT_EQ(Said().back(), "fired exchange");

    // A holiday is closed all day.
    NoteRecordReceived(&engine);
    // A Tuesday at ten would be open time by days and hours, so the holiday entry alone keeps
    // three silent hours from firing.
    fakeMoment = {"2025-03-04", 10, 1};
    At(20 * kHour);
    At(23 * kHour);
    EXPECT_EQ(Said().back(), "cleared exchange");
}

TEST_F(Engine, LinkDownAndStoreFailingFireAfterTheirTimeAndClearWhenMended) {
    Start(R"(
[[alert]]
name = "link"
kind = "link_down"
after = "60s"
repeat = "1h"

[[alert]]
name = "database"
kind = "store_failing"
after = "2m"
severity = "critical"
)");
    NoteLinkState(&engine, false);
    NoteStoreState(&engine, true, "database is locked");
    At(59 * kSecond);
    EXPECT_TRUE(alerts.empty());
    At(60 * kSecond);
    ASSERT_EQ(Said(), (Lines{"fired link"}));
    At(2 * kMinute);
    ASSERT_EQ(Said(), (Lines{"fired link", "fired database"}));
    EXPECT_EQ(alerts[1].severity, Severity::Critical);
    EXPECT_NE(alerts[1].text.find("database is locked"), std::string::npos) << alerts[1].text;
    At(30 * kMinute);
    EXPECT_EQ(alerts.size(), 2U);
    // The link was said at minute 1, so its repeat of one hour is due at minute 61.
    At(61 * kMinute);
    EXPECT_EQ(Said().back(), "still link");
    NoteLinkState(&engine, true);
    EXPECT_EQ(Said().back(), "cleared link");
    NoteStoreState(&engine, false, "");
    EXPECT_EQ(Said().back(), "cleared database");
    // Down again for less than its time: nothing.
    NoteLinkState(&engine, false);
    // 30 of the 60 seconds pass, then the link returns; the tick at minute 70 shows that the
    // started wait was dropped.
    At(61 * kMinute + 30 * kSecond);
    NoteLinkState(&engine, true);
    At(70 * kMinute);
    EXPECT_EQ(alerts.size(), 5U);
}

TEST_F(Engine, JobRuleFiresOnTheOutcomesItNames) {
    Start(R"(
[[alert]]
name = "jobs"
kind = "job"
)");
    NoteJobOutcome(&engine, "201", "executed");
    EXPECT_TRUE(alerts.empty()) << "refused and given up by default";
    NoteJobOutcome(&engine, "201", "refused");
    NoteJobOutcome(&engine, "202", "given up");
    ASSERT_EQ(Said(), (Lines{"fired 201", "fired 202"}));
    EXPECT_NE(alerts[1].text.find("given up"), std::string::npos) << alerts[1].text;
    // No call here reports a job as mended; passing time alone clears the alerts.
    At(2 * kHour);
    Lines said = Said();
    ASSERT_EQ(said.size(), 4U);
    // The order in which the two are cleared is left open, so they are sorted; the two "fired"
    // lines before them stay in place.
    std::sort(said.begin() + 2, said.end());
    EXPECT_EQ(said[2], "cleared 201");
    EXPECT_EQ(said[3], "cleared 202");
}

// A live host ends a job given up, or left without its answer by a stop or
// a lost link, as "unknown"; a rule naming "given up", the name pbxhost 0.9
// stored for it, the default rule among them, fires on it too.
TEST_F(Engine, JobRuleNamingGivenUpFiresOnAJobEndedUnknown) {
    // The match goes one way: a rule naming "given up" also takes "unknown", but a rule naming
    // "unknown" does not take "given up".
    struct Case {
        const char* outcomes;  // the rule's outcomes line, empty for the default
        const char* outcome;
        bool fires;
    };
    const Case cases[] = {
        {"", "unknown", true},
        {"outcomes = [\"given up\"]", "unknown", true},
        {"outcomes = [\"unknown\"]", "unknown", true},
        {"outcomes = [\"unknown\", \"given up\"]", "unknown", true},
        {"outcomes = [\"refused\"]", "unknown", false},
        {"outcomes = [\"unknown\"]", "executed", false},
        {"outcomes = [\"unknown\"]", "given up", false},
    };
    for (const Case& c : cases) {
        // The same engine is started anew for each row and has to forget the previous one, or a
        // repeat interval would hide the next "fired 201".
        alerts.clear();
        Start(std::string("[[alert]]\nname = \"jobs\"\nkind = \"job\"\n") + c.outcomes + "\n");
        NoteJobOutcome(&engine, "201", c.outcome);
        EXPECT_EQ(Said(), c.fires ? Lines{"fired 201"} : Lines{}) << c.outcomes << " / " << c.outcome;
        if (c.fires && !alerts.empty()) {
            EXPECT_NE(alerts[0].text.find(c.outcome), std::string::npos) << alerts[0].text;
        }
    }
}

TEST_F(Engine, NoRulesAndNoEngineSayNothing) {
    Start("");
    Call("201", "0900", "2025-03-03 23:00:00");
    NoteLinkState(&engine, false);
    At(10 * kHour);
    EXPECT_TRUE(alerts.empty());
    // Without an engine the pointer is null, and these three calls must return without reading
    // through it.
    CheckCall(nullptr, {});
    NoteRecordReceived(nullptr);
    TickAlerts(nullptr);
}

}  // namespace
