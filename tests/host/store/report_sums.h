// The report's sums against the calls themselves, for either store: calls
// stored, some removed, some changed, all removed, and after each step the
// report (from the day's sums the store keeps) must say what the calls say.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/store/report.h"
#include "host/store/store.h"

namespace hosttest {

using SumRows = std::vector<std::vector<std::string>>;
// Runs SQL on the store's database; the rows it gives, as texts.
using RunSql = std::function<SumRows(const std::string& sql)>;

// Priced and unpriced calls of two exchanges, a negative duration, a start
// that is no date, and calls of one group stored apart; then what changes
// them, step by step.
inline const char* const kReportSumsCalls =
    "INSERT INTO calls (exchange, start, duration_s, calling, called, pulses, received_at, cost, cost_decimals, "
    "currency) VALUES "
    "('hq', '2026-11-30 23:59:59', 60, '201', '091', 2, '2026-12-01 00:00:00', 150, 2, 'EUR'),"
    "('hq', '2026-12-01 00:00:00', 30, '201', '092', 1, '2026-12-01 00:01:00', NULL, NULL, NULL),"
    "('hq', '2026-12-01 08:00:00', 45, '201', '093', 1, '2026-12-01 08:01:00', 75, 2, 'EUR'),"
    "('branch', '2026-12-01 09:00:00', 20, '201', '094', 0, '2026-12-01 09:01:00', 12, 2, 'EUR'),"
    "('hq', '2026-12-02 10:00:00', -5, '202', '095', 1, '2026-12-02 10:01:00', NULL, NULL, NULL),"
    "('hq', 'invalid', 10, '203', '096', 1, '2026-12-02 11:00:00', 20, 2, 'EUR')";
inline const char* const kSumNow = "sum now";  // the store's own summing of what it stored, if it has one
inline const std::vector<std::pair<const char*, std::vector<const char*>>> kReportSumsSteps = {
    {"stored", {kReportSumsCalls}},
    {"summed", {kSumNow}},
    {"more stored",
     {"INSERT INTO calls (exchange, start, duration_s, calling, called, pulses, received_at) VALUES "
      "('hq', '2026-12-01 12:00:00', 15, '201', '097', 1, '2026-12-01 12:01:00'),"
      "('hq', '2026-12-03 12:00:00', 25, '204', '098', 2, '2026-12-03 12:01:00')"}},
    {"some removed", {"DELETE FROM calls WHERE called IN ('093', '096', '098')"}},
    {"changed",
     {"UPDATE calls SET duration_s = 90, pulses = 3 WHERE called IN ('095', '097')",
      "UPDATE calls SET start = '2027-01-01 00:00:00', cost = NULL, cost_decimals = NULL, currency = NULL "
      "WHERE called = '091'"}},
    {"summed again", {kSumNow}},
    // The last call goes and the next one stored may get its id again.
    {"last removed and another stored",
     {"DELETE FROM calls WHERE id = (SELECT MAX(id) FROM calls)",
      "INSERT INTO calls (exchange, start, duration_s, calling, called, pulses, received_at) VALUES "
      "('hq', '2026-12-05 12:00:00', 35, '205', '099', 1, '2026-12-05 12:01:00')"}},
    {"summed at last", {kSumNow}},
    {"all removed", {"DELETE FROM calls"}},
};

inline SumRows SumsOfTheReport(pbxhost::Store& store, pbxhost::ReportPeriod period, int64_t& negative) {
    pbxhost::Report report;
    std::string error;
    EXPECT_TRUE(BuildReport(store, period, {}, report, error)) << error;
    SumRows rows;
    for (const pbxhost::ReportRow& row : report.rows) {
        rows.push_back({row.exchange, row.period, row.calling, std::to_string(row.calls), std::to_string(row.durationS),
                        std::to_string(row.pulses), std::to_string(row.unpriced),
                        row.cost ? std::to_string(*row.cost) : "none"});
    }
    negative = report.negativeDurations;
    return rows;
}

// The sums of every period as the calls give them, against the report of
// `store` (opened to read after the step).
inline void ExpectReportAsTheCallsSay(const std::function<pbxhost::Store()>& openToRead, const RunSql& run) {
    const std::pair<pbxhost::ReportPeriod, const char*> periods[] = {
        {pbxhost::ReportPeriod::None, "0"}, {pbxhost::ReportPeriod::Day, "10"}, {pbxhost::ReportPeriod::Month, "7"}};
    pbxhost::Store store = openToRead();
    for (const auto& [period, length] : periods) {
        const SumRows calls = run(std::string("SELECT exchange, substr(start, 1, ") + length +
                                  "), calling, COUNT(*), SUM(duration_s), SUM(pulses), COUNT(*) - COUNT(cost), "
                                  "COALESCE(CAST(SUM(cost) AS TEXT), 'none') FROM calls WHERE duration_s >= 0 "
                                  "GROUP BY 1, 2, 3 ORDER BY 1, 2, 3");
        int64_t negative = -1;
        EXPECT_EQ(SumsOfTheReport(store, period, negative), calls) << "period of " << length << " characters";
        EXPECT_EQ(std::to_string(negative), run("SELECT COUNT(*) FROM calls WHERE duration_s < 0").at(0).at(0));
    }
    // Whether a listing's calls are of several exchanges, as the calls say:
    // 201 calls from both, only hq's after the first of December, a prefix
    // that the day's sums cannot tell apart.
    const std::pair<pbxhost::CallFilter, const char*> filters[] = {
        {{}, "1 = 1"},
        {{"", "", "201", "", ""}, "calling = '201'"},
        {{"2026-12-02", "", "", "", ""}, "start >= '2026-12-02' AND start < ':'"},
        {{"", "2026-12-01", "", "", ""}, "start < '2026-12-01~'"},
        {{"", "", "201", "", "hq"}, "calling = '201' AND exchange = 'hq'"},
        {{"", "", "", "09", ""}, "substr(called, 1, 2) = '09'"},
        {{"", "", "", "094", ""}, "substr(called, 1, 3) = '094'"},
        {{"", "", "", "091", ""}, "substr(called, 1, 3) = '091'"},
        {{"2026-12-01", "2026-12-01", "201", "09", ""},
         "start >= '2026-12-01' AND start < '2026-12-01~' AND calling = '201' AND substr(called, 1, 2) = '09'"},
    };
    for (const auto& [filter, where] : filters) {
        SCOPED_TRACE(where);
        bool several = false;
        std::string error;
        EXPECT_TRUE(pbxhost::CallsOfSeveralExchanges(store, filter, several, error)) << error;
        const std::string exchanges =
            run(std::string("SELECT COUNT(DISTINCT exchange) FROM calls WHERE ") + where).at(0).at(0);
        EXPECT_EQ(several, std::stoll(exchanges) > 1) << exchanges << " exchanges";
    }
    pbxhost::CloseStore(store);
}

// `sumNow` does what the store's writer does at the end of a transaction
// to keep the sums (nothing, for a store whose triggers keep them).
inline void ExpectReportsSumsThroughEveryStep(const std::function<pbxhost::Store()>& openToRead, const RunSql& run,
                                              const std::function<void()>& sumNow) {
    for (const auto& [when, statements] : kReportSumsSteps) {
        SCOPED_TRACE(when);
        for (const char* statement : statements) {
            if (statement == kSumNow) {
                sumNow();
            } else {
                run(statement);
            }
        }
        ExpectReportAsTheCallsSay(openToRead, run);
    }
    EXPECT_EQ(run("SELECT COUNT(*) FROM call_days"), (SumRows{{"0"}})) << "no sum is left without calls";
}

}  // namespace hosttest
