// The listings over a small fixture database: which calls each filter lets
// through, the report's sums per calling number, day and month with their
// cost summed exactly, calls with a negative duration kept out of the sums,
// the forms a listing is written in (table, CSV that a spreadsheet cannot
// run as formulas, JSON), and a listing that cannot be written failing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "host/cli/tables.h"
#include "host/listing/listing_output.h"
#include "host/settings/settings.h"
#include "host/store/calls.h"
#include "host/store/report.h"
#include "host/store/store.h"
#include "host/store/store_backend.h"
#include "host_test_support.h"

namespace {

using namespace pbxhost;

// Calls as the database holds them: id, start, duration, calling, called,
// pulses, cost in cents of EUR (NULL: unpriced).
constexpr const char* kFixtureCalls = R"sql(
INSERT INTO calls (id, start, duration_s, calling, called, pulses, received_at, cost, cost_decimals, currency) VALUES
  (1, '2026-11-30 23:59:59',  60, '201', '0038591234567', 5, '2026-12-01 00:01:00',   90, 2, 'EUR'),
  (2, '2026-12-01 00:00:00', 125, '201', '0915550000',    3, '2026-12-01 00:03:00',   70, 2, 'EUR'),
  (3, '2026-12-15 10:00:00',  30, '202', '6123456',       1, '2026-12-15 10:01:00',   12, 2, 'EUR'),
  (4, '2026-12-31 23:59:59', -60, '202', '0915550001',    2, '2026-12-31 23:59:00', NULL, NULL, NULL),
  (5, '2027-01-01 00:00:00',  10, '201', '112',           0, '2027-01-01 00:01:00',    0, 2, 'EUR'),
  (6, '2026-12-10 12:00:00',  40, '203', '7%_12',         1, '2026-12-10 12:01:00', NULL, NULL, NULL),
  (7, 'invalid',               5, '203', '0915550002',    1, '2026-12-11 12:01:00',   10, 2, 'EUR');
)sql";

// Each test gets its own database file, filled before it is opened for reading. A test that adds
// rows does so through hosttest::Execute, a separate connection, and some tests close and reopen
// the store around it. The seventeen calls here are counted in nearly every expectation below, so
// a changed or added row means working the sums out again.
class FixtureDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-listing");
        ASSERT_FALSE(directory.empty());
        path = directory + "/pbxhost.db";
        // Opening a store once creates the file and its tables. This has to come before the
        // inserts, because Execute opens the database without the flag that would create it.
        Store created;
        ASSERT_TRUE(OpenStore(path, created, error)) << error;
        CloseStore(created);
        ASSERT_TRUE(hosttest::Execute(path, kFixtureCalls));
        // Ten calls of 0.10 from 204: a sum that binary floating point gets wrong.
        for (int call = 0; call < 10; ++call) {
            // No id is given, so SQLite numbers these rows after the largest one present, 7, and
            // they become 8 to 17. The loop counter stands as the last digit of the minute, 09:00
            // to 09:09, so more than ten calls would no longer give a well-formed time.
            ASSERT_TRUE(hosttest::Execute(
                path,
                "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at, cost, "
                "cost_decimals, currency) VALUES ('2026-12-20 09:0" +
                    std::to_string(call) + ":00', 20, '204', '0915550003', 1, '2026-12-20 10:00:00', 10, 2, 'EUR')"));
        }
        // The store the tests read from is opened last and stays open until TearDown, or until a
        // test closes it to add rows of its own.
        ASSERT_TRUE(OpenStoreForReading(path, store, error)) << error;
    }
    void TearDown() override {
        // The connection is closed before its directory is deleted, so that SQLite does not still
        // hold the database file open when it goes.
        CloseStore(store);
        std::filesystem::remove_all(directory);
    }

    // Lists the calls a filter lets through and keeps their ids in the order the listing gave
    // them, so comparing the result also checks that order. The check is an EXPECT because gtest's
    // ASSERT macros can only stand in a function that returns nothing; on a failure the error is
    // reported and the ids gathered so far are returned.
    std::vector<int64_t> Ids(const CallFilter& filter) {
        std::vector<CallRow> calls;
        EXPECT_TRUE(ListCalls(store, filter, calls, error)) << error;
        std::vector<int64_t> ids;
        ids.reserve(calls.size());
        for (const CallRow& call : calls) {
            ids.push_back(call.id);
        }
        return ids;
    }

    std::string directory;
    std::string path;
    // A test that closes this store has to open it again before it ends or lists anything, since
    // TearDown closes it once more.
    Store store;
    std::string error;
};

TEST_F(FixtureDatabase, FiltersLetThroughExactlyTheirCalls) {
    // The ids SQLite gave to the ten calls from 204 that SetUp inserts after the seven fixed ones.
    const std::vector<int64_t> calls204 = {8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    // Appends the ids of 204 behind the given ones. As those are the highest ids, the result is in
    // ascending order, which is how the listing is expected to give them.
    auto with204 = [&](std::vector<int64_t> ids) {
        ids.insert(ids.end(), calls204.begin(), calls204.end());
        return ids;
    };
    // The filters are written by position: from date, to date, extension, number prefix, exchange.
    // An empty string leaves that condition out.
    struct Case {
        CallFilter filter;
        std::vector<int64_t> ids;
    };
    // The dates are chosen at the edges. Call 4 starts at 23:59:59 on 2026-12-31 and is inside a
    // range ending that day, while call 5, one second later, is outside. Call 7, whose start is
    // 'invalid', appears when no date is asked for but drops out as soon as either end is given,
    // although as text it would sort after any year.
    const std::vector<Case> cases = {
        {{}, with204({1, 2, 3, 4, 5, 6, 7})},
        // Both ends of a range are whole days, and a start that is no date is never inside one.
        {{"2026-12-01", "", "", "", ""}, with204({2, 3, 4, 5, 6})},
        {{"", "2026-12-31", "", "", ""}, with204({1, 2, 3, 4, 6})},
        {{"2026-12-01", "2026-12-31", "", "", ""}, with204({2, 3, 4, 6})},
        {{"2026-12-31", "2026-12-31", "", "", ""}, {4}},
        {{"2026-11-30", "2026-11-30", "", "", ""}, {1}},
        {{"2025-01-01", "2025-12-31", "", "", ""}, {}},
        {{"", "", "201", "", ""}, {1, 2, 5}},
        {{"", "", "20", "", ""}, {}},  // an extension is matched whole
        {{"", "", "", "09", ""}, with204({2, 4, 7})},
        {{"", "", "", "0038", ""}, {1}},
        // The prefix is plain text: % and _ match only themselves.
        {{"", "", "", "7%_", ""}, {6}},
        {{"", "", "", "%", ""}, {}},
        {{"", "", "", "_", ""}, {}},
        {{"2026-12-01", "2026-12-31", "202", "09", ""}, {4}},
    };
    for (const Case& item : cases) {
        // Names the filter in a failure message, since the cases share one loop.
        SCOPED_TRACE(item.filter.fromDate + ".." + item.filter.toDate + " ext " + item.filter.extension + " prefix " +
                     item.filter.numberPrefix);
        EXPECT_EQ(Ids(item.filter), item.ids);
    }
}

// Checks BuildReport without grouping by time, by month and by day. For 201 over everything the
// sums are 60 + 125 + 10 = 195 s, 5 + 3 + 0 = 8 pulses and 90 + 70 + 0 = 160 cents. Call 4, at -60
// s, adds nothing to 202: neither its duration, its 2 pulses nor its missing price.
TEST_F(FixtureDatabase, ReportSumsEachGroupExactlyAndLeavesNegativeDurationsOut) {
    struct Expected {
        std::string period;
        std::string calling;
        int64_t calls, durationS, pulses, unpriced;
        // No value means that none of the group's calls has a price, which is different from a
        // cost of zero: 201 in 2027-01 has one call priced at 0 and expects 0, while 203 in
        // 2026-12 has one unpriced call and expects nothing.
        std::optional<int64_t> cost;
    };
    struct Case {
        ReportPeriod period;
        CallFilter filter;
        std::vector<Expected> rows;
        Expected total;
        // How many calls that pass the filter were left out for their negative duration. It
        // follows the filter, so a report on 203 alone expects 0.
        int64_t negative;
    };
    // Rows are ordered by period and then by calling number. A start that is no date forms a
    // period of its own, 'invalid', which sorts behind the months. A group whose calls are all
    // left out gets no row, so the daily report has none for 2026-12-31. A group with some priced
    // calls sums those and counts the rest as unpriced: 203 over all time has a cost of 10 and 1
    // unpriced.
    const std::vector<Case> cases = {
        {ReportPeriod::None,
         {},
         {{"", "201", 3, 195, 8, 0, 160},
          {"", "202", 1, 30, 1, 0, 12},
          {"", "203", 2, 45, 2, 1, 10},
          {"", "204", 10, 200, 10, 0, 100}},
         {"", "total", 16, 470, 21, 1, 282},
         1},
        {ReportPeriod::Month,
         {},
         {{"2026-11", "201", 1, 60, 5, 0, 90},
          {"2026-12", "201", 1, 125, 3, 0, 70},
          {"2026-12", "202", 1, 30, 1, 0, 12},
          {"2026-12", "203", 1, 40, 1, 1, std::nullopt},
          {"2026-12", "204", 10, 200, 10, 0, 100},
          {"2027-01", "201", 1, 10, 0, 0, 0},
          {"invalid", "203", 1, 5, 1, 0, 10}},
         {"", "total", 16, 470, 21, 1, 282},
         1},
        {ReportPeriod::Day,
         {"2026-12-15", "2026-12-31", "", "", ""},
         {{"2026-12-15", "202", 1, 30, 1, 0, 12}, {"2026-12-20", "204", 10, 200, 10, 0, 100}},
         {"", "total", 11, 230, 11, 0, 112},
         1},
        {ReportPeriod::None,
         {"", "", "203", "", ""},
         {{"", "203", 2, 45, 2, 1, 10}},
         {"", "total", 2, 45, 2, 1, 10},
         0},
        {ReportPeriod::None, {"2025-01-01", "2025-01-31", "", "", ""}, {}, {"", "total", 0, 0, 0, 0, std::nullopt}, 0},
    };
    // Compares field by field, so that a failure names the field that differs. The total goes
    // through it too, as a row with an empty period and 'total' as its calling number.
    auto expectRow = [](const ReportRow& row, const Expected& expected) {
        SCOPED_TRACE(expected.period + " " + expected.calling);
        EXPECT_EQ(row.period, expected.period);
        EXPECT_EQ(row.calling, expected.calling);
        EXPECT_EQ(row.calls, expected.calls);
        EXPECT_EQ(row.durationS, expected.durationS);
        EXPECT_EQ(row.pulses, expected.pulses);
        EXPECT_EQ(row.unpriced, expected.unpriced);
        EXPECT_EQ(row.cost, expected.cost);
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(static_cast<int>(item.period));
        Report report;
        ASSERT_TRUE(BuildReport(store, item.period, item.filter, report, error)) << error;
        // This one stops the test when it fails, because the loop below reads report.rows at every
        // index of the expected rows.
        ASSERT_EQ(report.rows.size(), item.rows.size());
        for (size_t index = 0; index < item.rows.size(); ++index) {
            expectRow(report.rows[index], item.rows[index]);
        }
        expectRow(report.total, item.total);
        EXPECT_EQ(report.negativeDurations, item.negative);
        // A report in which nothing is priced has no currency to name, as in the last case, where
        // no call matches.
        EXPECT_EQ(report.currency, item.total.cost ? "EUR" : "");
    }
}

// Costs are whole numbers with a count of decimals, so rows of different precision have to be
// brought to the finest one before they are added. Currencies cannot be brought together that way,
// and the report fails instead of adding them.
TEST_F(FixtureDatabase, CostsOfMoreDecimalsAreSummedInThemAndTwoCurrenciesAreRefused) {
    CloseStore(store);
    // This price has three decimals, 1.234 EUR, while the calls 201 already has are priced in
    // cents.
    ASSERT_TRUE(hosttest::Execute(path,
                                  "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at, "
                                  "cost, cost_decimals, currency) VALUES ('2026-12-02 10:00:00', 60, '201', "
                                  "'0915550000', 1, '2026-12-02 10:01:00', 1234, 3, 'EUR')"));
    ASSERT_TRUE(OpenStoreForReading(path, store, error)) << error;
    Report report;
    ASSERT_TRUE(BuildReport(store, ReportPeriod::None, {"", "", "201", "", ""}, report, error)) << error;
    EXPECT_EQ(report.decimals, 3);
    ASSERT_EQ(report.rows.size(), 1u);
    // The 160 cents of the fixture become 1600 thousandths, and with 1234 more the sum is 2834,
    // that is 2.834 EUR.
    EXPECT_EQ(report.rows[0].cost, 1600 + 1234) << "1.600 + 1.234";

    CloseStore(store);
    ASSERT_TRUE(hosttest::Execute(path,
                                  "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at, "
                                  "cost, cost_decimals, currency) VALUES ('2026-12-03 10:00:00', 60, '205', "
                                  "'0915550000', 1, '2026-12-03 10:01:00', 500, 2, 'HRK')"));
    ASSERT_TRUE(OpenStoreForReading(path, store, error)) << error;
    // Without a filter both EUR and HRK calls are in the report, so it must fail and name both
    // currencies.
    EXPECT_FALSE(BuildReport(store, ReportPeriod::None, {}, report, error));
    EXPECT_NE(error.find("more than one currency (EUR, HRK)"), std::string::npos) << error;
    // The currencies are compared among the calls that pass the filter, not across the database:
    // 205 has calls in HRK alone and can be summed.
    EXPECT_TRUE(BuildReport(store, ReportPeriod::None, {"", "", "205", "", ""}, report, error))
        << "one currency: " << error;
}

// The listing as it is written to a file.
std::string Listing(const std::function<bool(std::FILE*, std::string&)>& print, std::string& error) {
    // A temporary file without a name, which the system removes once it is closed.
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    const bool printed = print(file, error);
    EXPECT_TRUE(printed) << error;
    // Besides going back to the start, this is the step C requires between writing to a stream and
    // reading from it.
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        // Appends by length and not as a C string, so a zero byte in the listing would be kept and
        // compared.
        text.append(buffer, got);
    }
    std::fclose(file);
    return text;
}

// The filter picks calls 3 and 4, one priced and one both unpriced and of negative duration, so
// two rows cover each special form of a value.
TEST_F(FixtureDatabase, CallsAreWrittenAsTableCsvAndJson) {
    const CallFilter from202 = {"", "", "202", "", ""};
    auto print = [&](ListingForm form) {
        return Listing(
            [&](std::FILE* file, std::string& failure) { return PrintCalls(store, from202, form, file, failure); },
            error);
    };
    const std::string table = print(ListingForm::Table);
    const std::vector<std::string> lines = hosttest::SplitLines(table);
    // Five lines are a header, a rule, the two calls and the summary. The rows therefore begin at
    // lines[2].
    ASSERT_EQ(lines.size(), 5u) << table;
    // Words splits at blanks, so these checks hold whatever the column widths are. A cell
    // containing a blank counts as several words: a start is two, and so is '0.12 EUR'.
    EXPECT_EQ(hosttest::Words(lines[0]), (std::vector<std::string>{"id", "start", "duration", "calling", "called",
                                                                   "pulses", "cost", "received", "note"}));
    EXPECT_EQ(hosttest::Words(lines[2]),
              (std::vector<std::string>{"3", "2026-12-15", "10:00:00", "0:30", "202", "6123456", "1", "0.12", "EUR",
                                        "2026-12-15", "10:01:00"}));
    // A duration of -60 s is shown as -1:00 with its sign, the missing cost as 'unpriced', and the
    // note column is filled for this row.
    EXPECT_EQ(hosttest::Words(lines[3]),
              (std::vector<std::string>{"4", "2026-12-31", "23:59:59", "-1:00", "202", "0915550001", "2", "unpriced",
                                        "2026-12-31", "23:59:00", "negative", "duration"}));
    EXPECT_EQ(lines[4], "2 calls, 1 unpriced, 1 with a negative duration");

    // CSV keeps the duration as plain seconds and ends each line with CR LF. An unpriced call has
    // empty cost and currency fields, and the 'priced' column says so outright.
    EXPECT_EQ(print(ListingForm::Csv),
              "id,start,duration_s,calling,called,pulses,received_at,cost,currency,priced,negative_duration\r\n"
              "3,2026-12-15 10:00:00,30,202,6123456,1,2026-12-15 10:01:00,0.12,EUR,yes,no\r\n"
              "4,2026-12-31 23:59:59,-60,202,0915550001,2,2026-12-31 23:59:00,,,no,yes\r\n");
    // One object stands on each line, with no array around them. The cost is a string, which keeps
    // its decimals as written, and it is null for an unpriced call.
    EXPECT_EQ(print(ListingForm::Json),
              "{\"id\":3,\"start\":\"2026-12-15 10:00:00\",\"duration_s\":30,\"calling\":\"202\","
              "\"called\":\"6123456\",\"pulses\":1,\"received_at\":\"2026-12-15 10:01:00\",\"cost\":\"0.12\","
              "\"currency\":\"EUR\",\"priced\":true,\"negative_duration\":false}\n"
              "{\"id\":4,\"start\":\"2026-12-31 23:59:59\",\"duration_s\":-60,\"calling\":\"202\","
              "\"called\":\"0915550001\",\"pulses\":2,\"received_at\":\"2026-12-31 23:59:00\",\"cost\":null,"
              "\"currency\":null,\"priced\":false,\"negative_duration\":true}\n");
}

// Stored texts as the records had them: a backslash, a tab, an escape
// byte and an undefined byte's C1 control in the dialled numbers.
TEST_F(FixtureDatabase, FiltersMatchTheStoredTextWhichOnlyTheTableShowsEscaped) {
    CloseStore(store);
    // The doubled backslash is C++ notation; SQL gives it no meaning, so '0599\9505' is stored
    // with a single one. The other number is put together with char(), which adds a tab, an escape
    // byte and the code point U+0081 to the stored text.
    ASSERT_TRUE(hosttest::Execute(
        path,
        "INSERT INTO calls (id, start, duration_s, calling, called, pulses, received_at) VALUES "
        "(18, '2026-12-05 10:00:00', 60, '205', '0599\\9505', 1, '2026-12-05 10:01:00'), "
        "(19, '2026-12-05 11:00:00', 60, '205', '05' || char(9) || '99' || char(27) || '[2J' || char(129), 1, "
        "'2026-12-05 11:01:00')"));
    ASSERT_TRUE(OpenStoreForReading(path, store, error)) << error;
    EXPECT_EQ(Ids({"", "", "", "0599\\9", ""}), (std::vector<int64_t>{18}));
    EXPECT_EQ(Ids({"", "", "", "0599\\\\9", ""}), (std::vector<int64_t>{})) << "a backslash is one backslash";
    // The prefix holds the raw tab and escape byte, not the \x09 and \x1b that the table shows for
    // them.
    EXPECT_EQ(Ids({"", "", "", "05\t99\x1b", ""}), (std::vector<int64_t>{19}));

    const CallFilter from205 = {"", "", "205", "", ""};
    auto print = [&](ListingForm form) {
        return Listing(
            [&](std::FILE* file, std::string& failure) { return PrintCalls(store, from205, form, file, failure); },
            error);
    };
    const std::vector<std::string> lines = hosttest::SplitLines(print(ListingForm::Table));
    ASSERT_EQ(lines.size(), 5u);
    // The called number is the sixth word, after the id, the date, the time, the duration and the
    // calling number. A tab written as it is would split the word and fail the next check.
    EXPECT_EQ(hosttest::Words(lines[2]).at(5), "0599\\9505");
    EXPECT_EQ(hosttest::Words(lines[3]).at(5), "05\\x0999\\x1b[2J\\x81") << "no control reaches the terminal";
    // Column widths must be measured on the escaped text. The second number takes 19 characters on
    // the screen but only 11 bytes as stored, so measuring the stored text would shift the columns
    // behind it.
    EXPECT_EQ(lines[2].find("0599"), lines[3].find("05\\x09")) << "the columns stay aligned";
    EXPECT_EQ(lines[2].find("1  unpriced"), lines[3].find("1  unpriced")) << "the columns stay aligned";

    const std::string csv = print(ListingForm::Csv);
    EXPECT_NE(csv.find(",205,0599\\9505,"), std::string::npos) << csv;
    // CSV carries the control characters unchanged, and without quotes, since the number has no
    // comma, quote or line end in it.
    EXPECT_NE(csv.find(",205,05\t99\x1b[2J\u0081,"), std::string::npos) << csv;
    const std::string json = print(ListingForm::Json);
    EXPECT_NE(json.find("\"called\":\"0599\\\\9505\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"called\":\"05\\u000999\\u001b[2J\\u0081\""), std::string::npos) << json;
}

// December alone is asked for, which leaves out calls 1 and 5 by date and call 7 because its start
// is no date. Call 4 is inside the range but negative, so it shows up only in leftOut and in the
// last line.
TEST_F(FixtureDatabase, ReportTableShowsTheCostAndTheCallsLeftOut) {
    int64_t leftOut = 0;
    const std::string table = Listing(
        [&](std::FILE* file, std::string& failure) {
            return PrintReport(store, ReportPeriod::Month, {"2026-12-01", "2026-12-31", "", "", ""}, ListingForm::Table,
                               file, leftOut, failure);
        },
        error);
    EXPECT_EQ(leftOut, 1);
    const std::vector<std::string> lines = hosttest::SplitLines(table);
    // Eight lines: header, rule, one row each for 201 to 204, the total and the note on the call
    // left out.
    ASSERT_EQ(lines.size(), 8u) << table;
    EXPECT_EQ(hosttest::Words(lines[0]),
              (std::vector<std::string>{"month", "calling", "calls", "duration", "pulses", "cost", "EUR", "unpriced"}));
    // A dash stands for a group without any priced call, and the last column counts its unpriced
    // ones.
    EXPECT_EQ(hosttest::Words(lines[4]), (std::vector<std::string>{"2026-12", "203", "1", "0:40", "1", "-", "1"}));
    // The sums are 1 + 1 + 1 + 10 = 13 calls, 125 + 30 + 40 + 200 = 395 s, shown as 6:35, and 70 +
    // 12 + 100 = 182 cents, shown as 1.82.
    EXPECT_EQ(hosttest::Words(lines[6]), (std::vector<std::string>{"total", "13", "6:35", "15", "1.82", "1"}));
    EXPECT_EQ(lines[7], "1 call with a negative duration left out of the sums");
}

TEST_F(FixtureDatabase, RowsOfTwoExchangesAreListedWithTheirExchangeAndSummedApart) {
    // The same extension in another exchange is another line of the report.
    ASSERT_TRUE(
        hosttest::Execute(path,
                          "INSERT INTO calls (exchange, start, duration_s, calling, called, pulses, received_at) "
                          "VALUES ('branch-2', '2026-12-15 11:00:00', 90, '202', '0915550004', 2, "
                          "'2026-12-15 11:02:00')"));
    // Unlike the print helpers above, this one takes the filter too, as the test compares a
    // listing over both exchanges with one limited to branch-2.
    auto calls = [&](const CallFilter& filter, ListingForm form) {
        return Listing(
            [&](std::FILE* file, std::string& failure) { return PrintCalls(store, filter, form, file, failure); },
            error);
    };
    const CallFilter from202 = {"", "", "202", "", ""};
    const std::vector<std::string> lines = hosttest::SplitLines(calls(from202, ListingForm::Table));
    ASSERT_EQ(lines.size(), 6u);
    // The exchange column appears because the calls listed come from two exchanges. The new call
    // has the highest id and so stands last of the three rows, at lines[4].
    EXPECT_EQ(hosttest::Words(lines[0])[0], "exchange");
    EXPECT_EQ(hosttest::Words(lines[2])[0], "default");
    EXPECT_EQ(hosttest::Words(lines[4])[0], "branch-2");
    // rfind with a start position of 0 can match at the beginning of the text and nowhere else,
    // which makes it a test for a prefix.
    EXPECT_EQ(hosttest::SplitLines(calls(from202, ListingForm::Csv))[0].rfind("exchange,id,start,", 0), 0u);
    EXPECT_EQ(calls(from202, ListingForm::Json).rfind("{\"exchange\":\"default\",\"id\":3,", 0), 0u);
    // One exchange's rows: no column, as before there were several.
    const CallFilter ofOne = {"", "", "202", "", "branch-2"};
    const std::vector<std::string> one = hosttest::SplitLines(calls(ofOne, ListingForm::Table));
    ASSERT_EQ(one.size(), 4u);
    EXPECT_EQ(hosttest::Words(one[0])[0], "id");

    int64_t leftOut = 0;
    const std::string report = Listing(
        [&](std::FILE* file, std::string& failure) {
            return PrintReport(store, ReportPeriod::None, from202, ListingForm::Csv, file, leftOut, failure);
        },
        error);
    // Rows are ordered by exchange first. The branch-2 call has no price, so its cost and currency
    // are empty and it counts as 1 unpriced; the default row is call 3 alone, as call 4 is
    // negative. CSV has no total row.
    EXPECT_EQ(report,
              "exchange,calling,calls,duration_s,pulses,cost,currency,unpriced\r\n"
              "branch-2,202,1,90,2,,,1\r\n"
              "default,202,1,30,1,0.12,EUR,0\r\n");
}

// A store that makes up its rows and, before it hands over each, looks at
// what the listing has written so far: a listing that collected its rows
// before writing would have written nothing while the store still reads.
struct HandingStore {
    int64_t rows = 0;                 // to hand over
    int64_t handed = 0;               // handed over until the listing stopped the reading
    int64_t wideRow = 0;              // whose dialled number is wider than every other
    std::FILE* file = nullptr;        // the listing's, an open_memstream
    // A pointer to the caller's variable and not a copy of it, because open_memstream may move its
    // buffer while it grows and then changes that variable.
    char* const* text = nullptr;      // what it holds, once flushed
    const size_t* size = nullptr;     //
    // Kept between looks so that each one reads on from where the last stopped, and a long listing
    // is scanned once instead of again for every row.
    size_t scanned = 0;               // of it, for its lines
    int64_t lines = 0;                //
    int64_t headLines = 0;            // written before the first row: a header, a rule
    int64_t heldRows = 0;             // a table may hold back to measure its columns
    int64_t handedBeforeWritten = 0;  // rows handed over while an earlier row was not out
};

// Works only for a store whose connection points to a HandingStore, as the streamed tests below
// set it up.
HandingStore& HandingOf(Store& store) { return *static_cast<HandingStore*>(store.connection); }

// Before row `row` is handed over: whether those before it are all out, as
// they should be once the table has measured its columns.
void LookBeforeRow(HandingStore& state, int64_t row) {
    // Nothing is checked without a memory stream to look at, or while a table may still hold its
    // rows back. With 1000 held rows, the first look comes before row 1002.
    if (state.text != nullptr && row - 1 > state.heldRows) {
        // The stream updates its text and size on a flush, so without this the counts would be out
        // of date. It also means that rows still in the stream's buffer count as written.
        std::fflush(state.file);
        for (; state.scanned < *state.size; ++state.scanned) {
            state.lines += (*state.text)[state.scanned] == '\n' ? 1 : 0;
        }
        // For a table, before row 1002, the 1001 earlier rows and 2 head lines have to be there,
        // 1003 lines in all. One line fewer counts as a row held back.
        state.handedBeforeWritten += state.lines - state.headLines < row - 1 ? 1 : 0;
    }
    state.handed = row;
}

// Hands over state.rows made-up calls that differ in their id and in one called number. No cost is
// set, so the summary expects all of them as unpriced.
bool HandCalls(Store& store, const CallFilter&, const CallVisitor& visit, std::string&) {
    HandingStore& state = HandingOf(store);
    CallRow call;
    call.exchange = "default";
    call.start = "2026-12-01 10:00:00";
    call.durationS = 60;
    call.calling = "201";
    call.pulses = 1;
    call.receivedAt = "2026-12-01 10:01:00";
    for (int64_t row = 1; row <= state.rows; ++row) {
        LookBeforeRow(state, row);
        // Ids past the rows measured are wider than theirs, as ids grow.
        call.id = row * 7;
        // Rows are counted from 1, so a wideRow left at 0 widens none of them.
        call.called = row == state.wideRow ? "00385915550000123456" : "0915550000";
        // A visitor that returns false ends the reading, yet the function still returns true:
        // being stopped is no failure of the store. The listing has to report the failed output
        // itself.
        if (!visit(call)) {
            break;
        }
    }
    return true;
}

// Does for jobs what HandCalls does for calls. The ids are simply the row numbers, and wideRow
// plays no part.
bool HandJobs(Store& store, const JobVisitor& visit, std::string&) {
    HandingStore& state = HandingOf(store);
    JobRow job;
    job.exchange = "default";
    job.command = kAllowCommand;
    job.directory = "201";
    job.category = "1";
    job.state = "done";
    for (int64_t row = 1; row <= state.rows; ++row) {
        LookBeforeRow(state, row);
        job.id = row;
        if (!visit(job)) {
            break;
        }
    }
    return true;
}

bool HandAlerts(Store& store, const AlertFilter&, const AlertVisitor& visit, std::string&) {
    HandingStore& state = HandingOf(store);
    AlertRow alert;
    alert.exchange = "default";
    alert.at = "2026-12-01 10:00:00";
    alert.rule = "link down";
    alert.state = "fired";
    for (int64_t row = 1; row <= state.rows; ++row) {
        LookBeforeRow(state, row);
        alert.id = row;
        alert.alertId = "alert-" + std::to_string(row);
        if (!visit(alert)) {
            break;
        }
    }
    return true;
}

// Answering that there is one exchange keeps the exchange column out of the listing.
bool OfOneExchange(Store&, const CallFilter&, bool& several, std::string&) {
    several = false;
    return true;
}

bool JobsOfOneExchange(Store&, bool& several, std::string&) {
    several = false;
    return true;
}

// Has to match the id HandCalls gives its last row: 3000 rows end at 21000. The ids among the
// first 1000 rows reach only 7000, one digit fewer, so their width alone would not be enough to
// keep later rows aligned.
bool LargestHandedId(Store& store, int64_t& mark, std::string&) {
    mark = HandingOf(store).rows * 7;
    return true;
}

StoreBackend HandingBackend() {
    StoreBackend backend{};
    backend.name = "handing";
    backend.forEachCall = HandCalls;
    backend.forEachJob = HandJobs;
    backend.forEachAlert = HandAlerts;
    backend.callsOfSeveralExchanges = OfOneExchange;
    backend.jobsOfSeveralExchanges = JobsOfOneExchange;
    backend.readLargestCallId = LargestHandedId;
    return backend;
}

enum class Listed { Calls, Jobs, Alerts };

// Lets one table of cases run the three kinds of listing, each without any filter.
bool PrintListed(Listed listed, Store& store, ListingForm form, std::FILE* file, std::string& error) {
    switch (listed) {
    case Listed::Calls:
        return PrintCalls(store, {}, form, file, error);
    case Listed::Jobs:
        return PrintJobs(store, "", form, file, error);
    case Listed::Alerts:
        return PrintAlerts(store, {}, form, file, error);
    }
    // Reached only with a value outside the enum; the function still needs a return after the
    // switch.
    return false;
}

struct StreamedCase {
    Listed listed;
    ListingForm form;
    const char* name;
    int64_t headLines;
    int64_t heldRows;
    const char* summary;  // the table's last line
};

// A table writes a header and a rule and may hold back the rows it measures. CSV writes one header
// line and JSON none, and neither may hold back a row. Only tables end in a summary, so the others
// have none to compare.
const StreamedCase kStreamedCases[] = {
    {Listed::Calls, ListingForm::Table, "calls table", 2, static_cast<int64_t>(kTableRowsMeasured),
     "3000 calls, 3000 unpriced"},
    {Listed::Calls, ListingForm::Csv, "calls csv", 1, 0, nullptr},
    {Listed::Calls, ListingForm::Json, "calls json", 0, 0, nullptr},
    {Listed::Jobs, ListingForm::Table, "jobs table", 2, static_cast<int64_t>(kTableRowsMeasured), "3000 jobs"},
    {Listed::Jobs, ListingForm::Csv, "jobs csv", 1, 0, nullptr},
    {Listed::Jobs, ListingForm::Json, "jobs json", 0, 0, nullptr},
    {Listed::Alerts, ListingForm::Table, "alerts table", 2, static_cast<int64_t>(kTableRowsMeasured), "3000 alerts"},
    {Listed::Alerts, ListingForm::Csv, "alerts csv", 1, 0, nullptr},
    {Listed::Alerts, ListingForm::Json, "alerts json", 0, 0, nullptr},
};

// Runs each listing against the made-up store, which checks before handing over a row that the
// earlier ones are out. This fails for a listing that collects its rows first, even if its final
// text is right.
TEST(StreamedListing, EachRowIsWrittenBeforeTheStoreReadsOnPastTheRowsATableMeasures) {
    // The summaries are fixed texts naming 3000, so a change of kTableRowsMeasured stops the build
    // here until they are changed too.
    static_assert(kTableRowsMeasured * 3 == 3000, "the summaries below count three times the rows measured");
    const StoreBackend backend = HandingBackend();
    for (const StreamedCase& item : kStreamedCases) {
        SCOPED_TRACE(item.name);
        HandingStore state;
        state.rows = 3 * static_cast<int64_t>(kTableRowsMeasured);
        // Row 2000 lies well past the rows a table measures, so its width cannot have been taken
        // into account.
        state.wideRow = 2 * static_cast<int64_t>(kTableRowsMeasured);
        state.headLines = item.headLines;
        state.heldRows = item.heldRows;
        char* text = nullptr;
        size_t size = 0;
        state.file = open_memstream(&text, &size);
        ASSERT_NE(state.file, nullptr);
        state.text = &text;
        state.size = &size;
        // The store only points to the backend and the state, both local to this test, and is not
        // passed to CloseStore.
        Store store{&backend, &state, "handing", "default"};
        std::string error;
        EXPECT_TRUE(PrintListed(item.listed, store, item.form, state.file, error)) << error;
        // Closing the stream brings text and size up to date for the last time. The buffer then
        // belongs to the test, which copies it and frees it.
        std::fclose(state.file);
        const std::string listing(text, size);
        std::free(text);

        EXPECT_EQ(state.handed, state.rows);
        EXPECT_EQ(state.handedBeforeWritten, 0) << "rows held back while the store read on";
        const std::vector<std::string> lines = hosttest::SplitLines(listing);
        ASSERT_EQ(static_cast<int64_t>(lines.size()), item.headLines + state.rows + (item.summary ? 1 : 0));
        if (item.summary != nullptr) {
            EXPECT_EQ(lines.back(), item.summary);
        }
        if (item.listed != Listed::Calls || item.form != ListingForm::Table) {
            continue;
        }
        // The columns of every row where the first rows have them, ids
        // wider than theirs too; the one wider number pushes its own row.
        const size_t start = lines[2].find("2026-12-01 10:00:00");
        const size_t received = lines[2].find("2026-12-01 10:01:00");
        for (int64_t row = 1; row <= state.rows; ++row) {
            // The header and the rule come first, so row 1 is lines[2] and row n is lines[n + 1].
            const std::string& line = lines[static_cast<size_t>(row + 1)];
            SCOPED_TRACE(line);
            EXPECT_EQ(line.find("2026-12-01 10:00:00"), start);
            // The wide number has 20 digits where the others have 10, which may push what follows
            // it in its own row. The start stands before the number and must stay in its column
            // even there.
            if (row != state.wideRow) {
                EXPECT_EQ(line.find("2026-12-01 10:01:00"), received);
            }
        }
        EXPECT_EQ(hosttest::Words(lines.at(static_cast<size_t>(state.rows + 1))).at(0), std::to_string(state.rows * 7));
    }
}

// /dev/full is a Linux device on which every write fails for lack of space. A million rows are on
// offer, so a listing that does not stop shows clearly in the count of rows handed over.
TEST(StreamedListing, ReadingStopsAtAnOutputThatFails) {
    const StoreBackend backend = HandingBackend();
    for (const StreamedCase& item : kStreamedCases) {
        SCOPED_TRACE(item.name);
        HandingStore state;
        state.rows = 1000000;
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        // state.text stays null here, so LookBeforeRow merely records how far the reading got.
        Store store{&backend, &state, "handing", "default"};
        std::string error;
        EXPECT_FALSE(PrintListed(item.listed, store, item.form, full, error));
        std::fclose(full);
        EXPECT_EQ(error, "cannot write the listing: No space left on device");
        // The bound leaves room for the rows a table holds back before its first write and for
        // those that fit in the stream's buffer before the error shows.
        EXPECT_LT(state.handed, 2 * static_cast<int64_t>(kTableRowsMeasured)) << "read on after the output failed";
    }
}

// A text that could start a formula gets an apostrophe in front, unless it is a plain number.
// Quoting comes after that, so the apostrophe ends up inside the quotes, as in the case with a
// carriage return. '-4.' and '+.5' are guarded because a plain number needs digits on both sides
// of its point.
TEST(ListingOutput, CsvCellsStayTextInASpreadsheetAndFollowRfc4180) {
    struct Case {
        std::string text;
        std::string field;
    };
    const Case cases[] = {
        {"201", "201"},
        // Plain numbers, with a sign or decimals, stay as they are.
        {"+38512345", "+38512345"},
        {"-2", "-2"},
        {"4.10", "4.10"},
        {"-0.5", "-0.5"},
        // Every start a spreadsheet may run as a formula is guarded.
        {"+1+cmd|'/C calc'!A0", "'+1+cmd|'/C calc'!A0"},
        {"-1+1", "'-1+1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"=1", "'=1"},
        {"+A1", "'+A1"},
        {"-", "'-"},
        {"+.5", "'+.5"},
        {"-4.", "'-4."},
        {"+1.2.3", "'+1.2.3"},
        {"\t=1", "'\t=1"},
        {"\r=1", "\"'\r=1\""},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        // RFC 4180's quoting.
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"", ""},
        {" =1", " =1"},
        {"0599\\9505", "0599\\9505"},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(CsvField(Cell::Text(item.text)), item.field) << item.text;
    }
    // The type of the cell decides, not its look: a number cell is written as it is, while a text
    // has to pass for a plain number to go without the apostrophe.
    EXPECT_EQ(CsvField(Cell::Number(-60)), "-60") << "numbers are never guarded";
    EXPECT_EQ(CsvField(Cell::Amount("0.70")), "0.70");
    EXPECT_EQ(CsvField(Cell::Truth(true)), "yes");
    EXPECT_EQ(CsvField(Cell::Nothing()), "");
}

TEST(ListingOutput, JsonStringsEscapeQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(JsonString("plain"), "\"plain\"");
    EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // The zero byte is added as a character, because a string literal turned into a std::string
    // would end at it.
    EXPECT_EQ(JsonString(std::string("tab\tnl\ncr\rnul") + '\0' + "del\x7f"),
              "\"tab\\u0009nl\\u000acr\\u000dnul\\u0000del\\u007f\"");
    // U+0081 and U+009F are escaped, while U+00A0, the first code point after the C1 range, passes
    // unchanged.
    EXPECT_EQ(JsonString("\u0081\u009f\u00a0"), "\"\\u0081\\u009f\u00a0\"") << "C1 controls too, no more";
    EXPECT_EQ(JsonString("početak"), "\"početak\"") << "UTF-8 passes as it is";
}

TEST(ListingOutput, AWriteThatFailsIsReportedAndNothingMoreIsWritten) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    ListingOutput out{full};
    Write(out, "first\n");
    // Much larger than a usual stream buffer, so the failure comes up during this write and not
    // only at the final flush.
    Write(out, std::string(100000, 'x'));
    std::string error;
    // Write returns no result the test looks at; the failure is kept in the output and comes out
    // here, with the system's reason.
    EXPECT_FALSE(FinishListing(out, error));
    EXPECT_EQ(error, "cannot write the listing: No space left on device");
    std::fclose(full);

    std::FILE* file = std::tmpfile();
    ListingOutput fine{file};
    Write(fine, "fine\n");
    // The same steps on a file that accepts them must succeed, which shows that the failure above
    // came from the device.
    EXPECT_TRUE(FinishListing(fine, error)) << error;
    std::fclose(file);
}

}  // namespace
