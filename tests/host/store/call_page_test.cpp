// The web console's reads: pages of calls by key in every order, read
// forwards and back, the cost range over costs of different decimals, the
// listing's query on an index, the newest jobs, one job, and the counts.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "host/store/call_page.h"
#include "host/store/report.h"
#include "host/store/sqlite/sqlite_connection.h"
#include "host/store/store.h"
#include "host_test_support.h"
#include "postgres_test_support.h"

namespace {

using namespace pbxhost;

// Ties in every column, costs in 2 and 3 decimals, unpriced calls and two
// exchanges, so that an order that is not total or a key compared on the
// wrong columns shows as a call missing or twice. Each test runs on every
// backend: a SQLite file, and a PostgreSQL server when the tests have one.
class CallPages : public ::testing::TestWithParam<std::string> {
protected:
    // A fatal failure or a skip in here keeps the test body from running, but GoogleTest still
    // calls TearDown. The path is set for both backends, although PostgreSQL uses the directory
    // only as its local one.
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-pages");
        ASSERT_FALSE(directory.empty());
        path = directory + "/pbxhost.db";
        StoreLocation location;
        location.database = path;
        if (GetParam() == "postgresql") {
            PBX_SKIP_WITHOUT_POSTGRES("PBX_TEST_POSTGRES");
            server = std::make_unique<hosttest::TestDatabase>();
            location.database = server->uri();
            location.localDirectory = directory;
        }
        ASSERT_EQ(OpenStore(location, StoreOpening::Migrate, store, error), StoreOpened::Opened) << error;
        // The moduli differ so that the columns repeat out of step with one another: three days,
        // four minutes, five durations, six calling numbers and five called ones over 40 calls.
        // Ties are therefore certain in every order, and only the id can settle them.
        for (int index = 0; index < 40; ++index) {
            CallRow call;
            call.start = "2026-03-" +
                         std::string(index % 3 == 0   ? "01"
                                     : index % 3 == 1 ? "02"
                                                      : "03") +
                         " 10:0" + std::to_string(index % 4) + ":00";
            call.durationS = (index * 7) % 5 * 30;
            call.calling = std::to_string(200 + index % 6);
            call.called = "0" + std::to_string(91 + index % 5) + "555";
            call.receivedAt = call.start;
            // Every fifth call keeps no cost at all, which differs from a cost of 0: calls 0, 7,
            // 21, 28 and 35 are priced at nothing, while call 14 falls on the fifth and stays
            // unpriced.
            if (index % 5 != 4) {
                // 2 decimals for even calls, 3 for odd ones: 1.50 and 1.500 are one price.
                const bool three = index % 2 == 1;
                // Call 10 gets 3 * 50 = 150 with 2 decimals and call 3 gets 3 * 50 * 10 = 1500
                // with 3. The raw integers differ though the price is the same, so comparing the
                // cost column alone would order them wrongly.
                call.cost = (index % 7) * 50 * (three ? 10 : 1);
                call.costDecimals = three ? 3 : 2;
                call.currency = "EUR";
            }
            // The exchange is taken from the store at the time of the insert, not from the row.
            // Calls 0, 8, 16, 24 and 32 go to "branch", the other 35 to "default"; the counts
            // tested at the end rest on this split.
            store.exchange = index % 8 == 0 ? "branch" : "default";
            ASSERT_TRUE(InsertCall(store, call, error)) << error;
        }
        // Calls that a test inserts later must land in "default", so the last value the loop left
        // is not relied on.
        store.exchange = "default";
        // The calls are read back rather than kept from the loop, because the expectations need
        // the ids and exchanges the store gave them. The empty filter takes in both exchanges,
        // hence 40.
        ASSERT_TRUE(ListCalls(store, CallFilter{}, all, error)) << error;
        ASSERT_EQ(all.size(), 40u);
    }
    void TearDown() override {
        // The store is closed before its directory is removed, and the PostgreSQL database object
        // outlives both, since it goes only with the fixture's members.
        CloseStore(store);
        std::filesystem::remove_all(directory);
    }

    // Brings a cost to millionths so that prices of different decimals compare as integers: 150
    // with 2 decimals is multiplied by 10 four times and 1500 with 3 decimals three times, both
    // giving 1500000. It holds for costs of up to 6 decimals.
    static int64_t Micros(const CallRow& call) {
        if (!call.cost) {
            // Below every price, free calls included, so unpriced calls sort first ascending and
            // last descending. A caller that compares ranges has to test for a cost itself, as -1
            // would pass any upper bound.
            return -1;
        }
        int64_t micros = *call.cost;
        for (int decimals = call.costDecimals; decimals < 6; ++decimals) {
            micros *= 10;
        }
        return micros;
    }

    // The calls in `order`, as the store should give them.
    std::vector<int64_t> Expected(CallOrder order, bool descending, const std::vector<CallRow>& calls) {
        std::vector<CallRow> sorted = calls;
        // Every order yields the same tuple type, with the unused column held constant. The id
        // comes last in each, which makes the order total and the expected list the only right
        // one.
        auto key = [order](const CallRow& call) {
            switch (order) {
            case CallOrder::Start:
                return std::make_tuple(call.start, int64_t{0}, call.id);
            case CallOrder::Duration:
                return std::make_tuple(std::string(), call.durationS, call.id);
            case CallOrder::Cost:
                return std::make_tuple(std::string(), Micros(call), call.id);
            case CallOrder::Calling:
                // Calls of one number follow by their start, and only then by id. Joining the two
                // texts sorts like comparing them in turn because all the calling numbers here
                // have three digits.
                return std::make_tuple(call.calling + "|" + call.start, int64_t{0}, call.id);
            case CallOrder::Called:
                return std::make_tuple(call.called, int64_t{0}, call.id);
            }
            return std::make_tuple(std::string(), int64_t{0}, call.id);
        };
        std::sort(sorted.begin(), sorted.end(), [&](const CallRow& one, const CallRow& other) {
            // Swapping the operands turns the whole key round, the id included, so the descending
            // list is the exact reverse of the ascending one, even among ties.
            return descending ? key(other) < key(one) : key(one) < key(other);
        });
        std::vector<int64_t> ids;
        for (const CallRow& call : sorted) {
            ids.push_back(call.id);
        }
        return ids;
    }

    bool Sqlite() const { return GetParam() == "sqlite"; }

    std::string directory;
    std::string path;
    // Null on SQLite; a test may use it only after checking the backend.
    std::unique_ptr<hosttest::TestDatabase> server;
    Store store;
    std::string error;
    // The fixture's 40 calls as they were after SetUp. Calls a test adds, corrects or removes do
    // not show here.
    std::vector<CallRow> all;
};

// The generator puts the backend's name in place of a number in the test's name, so a failure or a
// filter names the backend directly.
INSTANTIATE_TEST_SUITE_P(Backends, CallPages, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& backend) { return backend.param; });

// Keeps the order of the calls, so comparing two results checks their sequence as well as their
// members.
std::vector<int64_t> Ids(const std::vector<CallRow>& calls) {
    std::vector<int64_t> ids;
    for (const CallRow& call : calls) {
        ids.push_back(call.id);
    }
    return ids;
}

TEST_P(CallPages, PagesByKeyWalkEveryOrderOnceForwardsAndBack) {
    for (const CallOrder order :
         {CallOrder::Start, CallOrder::Duration, CallOrder::Cost, CallOrder::Calling, CallOrder::Called}) {
        for (const bool descending : {true, false}) {
            SCOPED_TRACE(testing::Message() << "order " << static_cast<int>(order) << " descending " << descending);
            const std::vector<int64_t> expected = Expected(order, descending, all);
            CallQuery query;
            query.order = order;
            query.descending = descending;
            // 40 calls in pages of 7 make five full pages and a last one of 5, so the walk also
            // covers a page that is not full.
            query.limit = 7;
            std::vector<int64_t> walked;
            std::vector<std::vector<int64_t>> pages;
            for (;;) {
                CallPage page;
                ASSERT_TRUE(ReadCallPage(store, query, page, error)) << error;
                pages.push_back(Ids(page.calls));
                walked.insert(walked.end(), pages.back().begin(), pages.back().end());
                // After the first page 7 of 40 are walked and more must be true; after the sixth
                // all 40 are, and it must be false.
                EXPECT_EQ(page.more, walked.size() < expected.size());
                if (!page.more) {
                    break;
                }
                // The key is nothing but the id of the last call seen. The store has to find that
                // call's place in the current order by itself, which is what the tied columns put
                // to the test.
                query.afterId = page.calls.back().id;
            }
            EXPECT_EQ(walked, expected);
            // Back from the last page, each page before the first call of the next.
            for (size_t index = pages.size() - 1; index > 0; --index) {
                CallQuery back = query;
                // The copied query still carries the key of the last step forwards. It is cleared,
                // 0 meaning no key, so that only the key backwards applies.
                back.afterId = 0;
                back.beforeId = pages[index].front();
                CallPage page;
                ASSERT_TRUE(ReadCallPage(store, back, page, error)) << error;
                // A page read backwards must hold the calls nearest to the key, yet list them in
                // the normal order, not reversed.
                EXPECT_EQ(Ids(page.calls), pages[index - 1]);
                // Going back, more speaks of calls still earlier in the order: reading the first
                // page again, at index 1, must say there are none.
                EXPECT_EQ(page.more, index > 1);
            }
        }
    }
}

TEST_P(CallPages, CostRangeComparesPricesOfAnyDecimalsAndLeavesUnpricedOut) {
    struct Case {
        // A bound without a value leaves that side open; a bound of 0 is a real one.
        std::optional<int64_t> min, max;
    };
    const Case cases[] = {
        {1500000, std::nullopt},  // 1.50 and more: 150 of 2 decimals and 1500 of 3 alike
        {std::nullopt, 1000000},  // at most 1.00, the free calls too
        {500000, 500000},         // exactly 0.50
        {0, std::nullopt},        // every priced call
        {4000000, 1000000},       // an empty range
    };
    for (const Case& range : cases) {
        CallQuery query;
        query.minCostMicros = range.min;
        query.maxCostMicros = range.max;
        query.filter.exchange = "default";
        std::vector<CallRow> expected;
        for (const CallRow& call : all) {
            const int64_t micros = Micros(call);
            // The test for a cost comes before the bounds because Micros gives -1 for an unpriced
            // call, which "at most 1.00" would otherwise let in.
            if (call.exchange == "default" && call.cost && (!range.min || micros >= *range.min) &&
                (!range.max || micros <= *range.max)) {
                expected.push_back(call);
            }
        }
        CallPage page;
        // Above the number of calls stored, so the whole range comes back in one page and no key
        // is needed.
        query.limit = 100;
        ASSERT_TRUE(ReadCallPage(store, query, page, error)) << error;
        // The query sets no order of its own, so this also fixes the default: by start, newest
        // first. The range whose minimum exceeds its maximum must succeed with no calls.
        EXPECT_EQ(Ids(page.calls), Expected(CallOrder::Start, true, expected));
    }
}

TEST_P(CallPages, FiltersAndAKeyThatNamesNoCall) {
    CallQuery query;
    query.filter.fromDate = "2026-03-02";
    // The same day at both ends must still find the calls made at 10:00 and after, so the last day
    // counts in full.
    query.filter.toDate = "2026-03-02";
    query.filter.extension = "201";
    query.limit = 100;
    CallPage page;
    ASSERT_TRUE(ReadCallPage(store, query, page, error)) << error;
    // Without this the loop below would pass on an empty page. The calls 1, 7, 13 and so on up to
    // 37 match, seven in all.
    ASSERT_FALSE(page.calls.empty());
    for (const CallRow& call : page.calls) {
        EXPECT_EQ(call.start.substr(0, 10), "2026-03-02");
        EXPECT_EQ(call.calling, "201");
    }
    // An id that no call has is not an error: the read succeeds with an empty page. The page
    // object is reused, so the calls of the read before must be gone from it.
    query.afterId = 100000;
    ASSERT_TRUE(ReadCallPage(store, query, page, error)) << error;
    EXPECT_TRUE(page.calls.empty());
    EXPECT_FALSE(page.more);
}

// The plan SQLite makes for the statement the store ran, with its values.
std::vector<std::string> PlanOfLastQuery(Store& store, const std::function<void()>& run) {
    sqlite3* db = SqliteHandle(store);
    std::string expanded;
    // SQLite calls the trace as a statement starts to run, with its values already bound. The
    // callback keeps the last statement that reads from calls, so an earlier one in the same run
    // is overwritten.
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) {
            char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
            if (sql != nullptr && std::string(sql).find("FROM calls") != std::string::npos) {
                *static_cast<std::string*>(context) = sql;
            }
            // The expanded text belongs to the caller and has to be released with SQLite's own
            // function, which accepts null.
            sqlite3_free(sql);
            return 0;
        },
        &expanded);
    run();
    // Tracing ends before the plan is asked for, as the EXPLAIN text also contains "FROM calls"
    // and would replace the one captured. It also must not outlast the local string it writes to.
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    std::vector<std::string> plan;
    sqlite3_stmt* explain = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + expanded).c_str(), -1, &explain, nullptr), SQLITE_OK)
        << expanded;
    // If the statement could not be prepared the handle is null, the step returns an error instead
    // of a row, and the plan stays empty, which the caller checks for.
    while (sqlite3_step(explain) == SQLITE_ROW) {
        // Column 3 of a query plan row is the readable description of the step.
        plan.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(explain, 3)));
    }
    sqlite3_finalize(explain);
    return plan;
}

// What SQLite alone has: its query plans and its page cache.
class SqliteCallPages : public CallPages {};
// Tests registered for CallPages are not run again here: only those declared with this class's
// name are, with the inherited fixture.
INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteCallPages, ::testing::Values("sqlite"),
                         [](const ::testing::TestParamInfo<std::string>& backend) { return backend.param; });

TEST_P(SqliteCallPages, TheListingsQueryRunsOnAnIndexWithoutSorting) {
    struct Case {
        const char* what;
        CallFilter filter;
        int64_t afterId;
        const char* index;
    };
    const Case cases[] = {
        {"a month", {"2026-03-01", "2026-03-31", "", "", ""}, 0, "calls_by_start"},
        {"a month, a page further", {"2026-03-01", "2026-03-31", "", "", ""}, 5, "calls_by_start"},
        {"every call, a page further", {}, 5, "calls_by_start"},
        {"an extension in a month", {"2026-03-01", "2026-03-31", "203", "", ""}, 5, "calls_by_calling"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        CallQuery query;
        query.filter = test.filter;
        // With 0 the first page is planned, otherwise the statement that continues after a key,
        // which needs its own condition and could lose the index.
        query.afterId = test.afterId;
        query.limit = 50;
        const std::vector<std::string> plan = PlanOfLastQuery(store, [&] {
            CallPage page;
            ASSERT_TRUE(ReadCallPage(store, query, page, error)) << error;
        });
        std::string shown;
        for (const std::string& step : plan) {
            shown += step + "\n";
        }
        ASSERT_FALSE(plan.empty());
        EXPECT_NE(plan[0].find(std::string("USING INDEX ") + test.index), std::string::npos) << shown;
        // SQLite names a temporary B-tree in the plan when it has to sort rows itself instead of
        // taking them in index order.
        EXPECT_EQ(shown.find("TEMP B-TREE"), std::string::npos) << shown;
        // The line end matters: "SCAN calls" alone reads the whole table, whereas "SCAN calls
        // USING INDEX" walks the index and is fine for a listing without a filter.
        EXPECT_EQ(shown.find("SCAN calls\n"), std::string::npos) << shown;
    }
}

// A sum of the report that would not fit in 64 bits is refused, not
// wrapped (each call on a day of its own: each day's sum fits, the month's
// does not).
TEST_P(CallPages, ReportSumsThatWouldNotFitAreRefused) {
    for (int index = 0; index < 2; ++index) {
        CallRow call;
        call.start = "2026-04-0" + std::to_string(index + 1) + " 10:00:00";
        // This is 2 to the power of 62. One such call fits, but two add up to 2 to the power of
        // 63, one more than the largest 64-bit value.
        call.durationS = INT64_MAX / 2 + 1;
        call.calling = "299";
        call.called = "0911";
        call.receivedAt = call.start;
        ASSERT_TRUE(InsertCall(store, call, error)) << error;
    }
    Report report;
    // Starting in April leaves out the fixture's March calls, so only the two long ones are
    // summed.
    EXPECT_FALSE(BuildReport(store, ReportPeriod::Month, CallFilter{"2026-04-01", "", "", "", ""}, report, error));
    // The two backends word the refusal differently, so each is matched on its own text.
    EXPECT_NE(error.find(Sqlite() ? "overflow" : "too large for 64 bits"), std::string::npos) << error;
    // The refusal must not spoil the store or the report object: March, with the long calls
    // outside its dates, still gives its 40 calls.
    ASSERT_TRUE(
        BuildReport(store, ReportPeriod::Month, CallFilter{"2026-03-01", "2026-03-31", "", "", ""}, report, error))
        << error;
    EXPECT_EQ(report.total.calls, 40);
}

TEST_P(SqliteCallPages, AConnectionKeepsTheCacheItsLocationAsksFor) {
    StoreLocation location;
    location.database = path;
    location.cacheKib = 512;
    Store small;
    ASSERT_EQ(OpenStore(location, StoreOpening::Read, small, error), StoreOpened::Opened) << error;
    sqlite3_stmt* pragma = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(SqliteHandle(small), "PRAGMA cache_size", -1, &pragma, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(pragma), SQLITE_ROW);
    // SQLite reports a cache size set in KiB as a negative number, and one set in pages as a
    // positive one.
    EXPECT_EQ(sqlite3_column_int(pragma, 0), -512);
    sqlite3_finalize(pragma);
    CloseStore(small);
}

// A reader asked after each change another connection makes says that
// the store changed, once: calls stored, removed and corrected (a price, a
// number), and not when nothing was committed.
TEST_P(CallPages, AReaderSeesEveryChangeAnotherConnectionCommits) {
    StoreLocation location;
    location.database = Sqlite() ? path : server->uri();
    location.localDirectory = directory;
    Store reader;
    ASSERT_EQ(OpenStore(location, StoreOpening::Read, reader, error), StoreOpened::Opened) << error;
    bool changed = false;
    // The first look has nothing to compare with and reports a change; it also sets the point from
    // which the changes below are measured.
    ASSERT_TRUE(ReadStoreChanged(reader, changed, error)) << error;
    EXPECT_TRUE(changed) << "a connection's first look";
    // Each statement runs on a connection apart from both stores.
    auto run = [&](const std::string& sql) {
        // The PostgreSQL statement goes through the test database object, the SQLite one through
        // the file's path.
        if (!Sqlite()) {
            server->query(sql);
            return;
        }
        EXPECT_TRUE(hosttest::Execute(path, sql)) << sql;
    };
    const std::string first = std::to_string(all.front().id);
    const std::string last = std::to_string(all.back().id);
    const std::string middle = std::to_string(all[20].id);
    struct Change {
        const char* what;
        std::string sql;  // empty: a call stored through the fixture's store
        bool changes;
    };
    // The order matters. The stored call takes the highest id, so removing the newest takes that
    // one and leaves the rows corrected afterwards in place. A removal in the middle leaves the
    // highest id as it was, and a correction leaves the row count too, so neither figure alone
    // would reveal every change.
    const std::vector<Change> changes = {
        {"nothing", "SELECT 1", false},
        {"a call stored", "", true},
        {"nothing after it", "SELECT COUNT(*) FROM calls", false},
        {"a call removed below the newest", "DELETE FROM calls WHERE id = " + middle, true},
        {"the newest call removed", "DELETE FROM calls WHERE id = (SELECT MAX(id) FROM calls)", true},
        {"a price corrected", "UPDATE calls SET cost = 12345 WHERE id = " + first, true},
        {"a calling number corrected", "UPDATE calls SET calling = '299' WHERE id = " + last, true},
        {"nothing again", "SELECT MAX(id) FROM calls", false},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        if (change.sql.empty()) {
            CallRow call;
            call.start = call.receivedAt = "2026-03-04 09:00:00";
            call.calling = "201";
            ASSERT_TRUE(InsertCall(store, call, error)) << error;
        } else {
            run(change.sql);
        }
        ASSERT_TRUE(ReadStoreChanged(reader, changed, error)) << error;
        // A server's snapshot moves with the other tests' databases too, so
        // that only a change can be expected of it, not its absence.
        if (change.changes || Sqlite()) {
            EXPECT_EQ(changed, change.changes);
        }
        // Reading the answer uses it up: the change just reported must not be reported a second
        // time.
        ASSERT_TRUE(ReadStoreChanged(reader, changed, error)) << error;
        if (Sqlite()) {
            EXPECT_FALSE(changed) << "asked again at once";
        }
    }
    CloseStore(reader);
}

TEST_P(CallPages, JobsNewestFirstAPageAtATimeOneByItsIdAndTheCounts) {
    std::vector<int64_t> ids(5);
    for (size_t index = 0; index < ids.size(); ++index) {
        ASSERT_TRUE(QueueJob(store, index % 2 == 0 ? "66" : "67", std::to_string(201 + index), "1", ids[index], error));
    }
    // Only the second job is finished, as given up; the other four stay waiting, which the states
    // and counts below depend on.
    ASSERT_TRUE(ApplyJobChange(
        store, {JobChangeKind::Finish, ids[1], 1, "0001", "2026-05-01 10:00:00", kOutcomeGivenUp}, error))
        << error;
    std::vector<int64_t> seen;
    auto collect = [&seen](const JobRow& job) {
        seen.push_back(job.id);
        // True asks for the next job.
        return true;
    };
    ASSERT_TRUE(ForEachRecentJob(store, 0, 3, collect, error)) << error;
    // The first read gives the jobs at 4, 3 and 2, and the last of these is the key for the
    // second, which gives the remaining two although 3 are allowed.
    ASSERT_TRUE(ForEachRecentJob(store, seen.back(), 3, collect, error)) << error;
    EXPECT_EQ(seen, (std::vector<int64_t>{ids[4], ids[3], ids[2], ids[1], ids[0]}));

    JobRow job;
    bool found = false;
    ASSERT_TRUE(ReadJob(store, ids[1], job, found, error)) << error;
    ASSERT_TRUE(found);
    EXPECT_EQ(job.directory, "202");
    EXPECT_EQ(job.state, "failed");
    EXPECT_EQ(job.outcome, "given up");
    // An unknown id is a successful read that finds nothing, and the flag left true by the read
    // before has to be reset.
    ASSERT_TRUE(ReadJob(store, 9999, job, found, error)) << error;
    EXPECT_FALSE(found);

    bool changed = false;
    // The first answer is not checked, since a connection's first look counts as a change; it only
    // settles the state for the second.
    ASSERT_TRUE(ReadStoreChanged(store, changed, error)) << error;
    ASSERT_TRUE(ReadStoreChanged(store, changed, error)) << error;
    EXPECT_FALSE(changed);
    CallRow call;
    call.start = call.receivedAt = "2026-05-01 10:00:00";
    ASSERT_TRUE(InsertCall(store, call, error)) << error;
    ASSERT_TRUE(ReadStoreChanged(store, changed, error)) << error;
    EXPECT_TRUE(changed) << "a call stored by this connection is a change";
    StoreCounts counts;
    ASSERT_TRUE(ReadStoreCounts(store, counts, error)) << error;
    // The entries are taken by position, so they must come sorted by exchange. "branch" has its 5
    // calls, and "default" its 35 plus the one just stored, 36.
    ASSERT_EQ(counts.calls.size(), 2u);
    EXPECT_EQ(counts.calls[0].exchange, "branch");
    EXPECT_EQ(counts.calls[0].calls, 5);
    EXPECT_EQ(counts.calls[1].exchange, "default");
    EXPECT_EQ(counts.calls[1].calls, 36);
    ASSERT_EQ(counts.jobs.size(), 2u);
    EXPECT_EQ(counts.jobs[0].state, "failed");
    EXPECT_EQ(counts.jobs[0].outcome, "given up");
    EXPECT_EQ(counts.jobs[0].jobs, 1);
    EXPECT_EQ(counts.jobs[1].state, "waiting");
    EXPECT_EQ(counts.jobs[1].jobs, 4);
}

}  // namespace
