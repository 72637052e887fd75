// The SQLite backend's operations, as its files give them to each other and
// to its table of operations (sqlite_store.cpp).
#pragma once

#include <string>

#include "host/store/sqlite/sqlite_connection.h"
#include "host/store/store_backend.h"

namespace pbxhost {

// Runs a script of statements; false with a message naming the database.
bool ExecuteScript(SqliteConnection& store, const char* sql, std::string& error);

// Brings the schema to kSchemaVersion for Write and Migrate (creating it in
// a new file), or checks that it is there for Read. A store of an older
// schema is migrated for Migrate only; its calls, jobs and messages are
// tagged with `exchange`.
StoreOpened PrepareSqliteSchema(SqliteConnection& store, StoreOpening opening, const std::string& exchange,
                                std::string& error);
// The schema version of an open database: 0 for a file with no tables of
// pbxhost's, 1 for the tables of pbxhost 0.9 and before.
bool ReadSqliteSchemaVersion(SqliteConnection& store, int& version, std::string& error);

// Folds the calls past call_days_mark into the day's sums of the report,
// then moves the mark past them: in a transaction that stored calls, once
// a thousand or so wait, and once when the sums are first made.
inline constexpr const char* kFoldNewCallsIntoDays =
    "INSERT INTO call_days SELECT day, calling, exchange, currency, cost_decimals, SUM(calls), SUM(duration_s), "
    "SUM(pulses), SUM(unpriced), SUM(cost), SUM(negative) FROM call_day_parts "
    "WHERE id > (SELECT summed_through FROM call_days_mark) GROUP BY day, calling, exchange, currency, cost_decimals "
    "ON CONFLICT (day, calling, exchange, currency, cost_decimals) DO UPDATE SET calls = calls + excluded.calls, "
    "duration_s = duration_s + excluded.duration_s, pulses = pulses + excluded.pulses, "
    "unpriced = unpriced + excluded.unpriced, cost = cost + excluded.cost, negative = negative + excluded.negative;";
inline constexpr const char* kMoveDaysMark =
    "UPDATE call_days_mark SET summed_through = (SELECT COALESCE(MAX(id), 0) FROM calls);";

bool SqliteWriteBatch(Store& store, const PendingWrite* writes, size_t count, const SpoolProgress& progress,
                      BatchOutcome& outcome);
bool SqliteReadSpoolProgress(Store& store, const std::string& spool, int64_t& written, std::string& error);
bool SqliteForgetSpoolProgress(Store& store, const std::string& spool, std::string& error);

bool SqliteQueueJob(Store& store, const std::string& command, const std::string& directory, const std::string& category,
                    int64_t& id, std::string& error);
JobTaking SqliteTakeOldestWaitingJob(Store& store, JobRow& job, std::string& error);
bool SqliteCountUnfinishedJobs(Store& store, int64_t& count, std::string& error);

bool SqliteWriteLinkStatus(Store& store, const LinkStatusRow& status, std::string& error);
bool SqliteForEachLinkStatus(Store& store, const LinkStatusVisitor& visit, std::string& error);

bool SqliteFindLastTracedCall(Store& store, const std::string& sinceDate, CallRow& call, bool& found,
                              std::string& error);

bool SqliteWriteAlerts(Store& store, const std::vector<AlertRow>& alerts, std::string& error);
bool SqliteForEachAlert(Store& store, const AlertFilter& filter, const AlertVisitor& visit, std::string& error);

// The statements of the calls' listing and of the rows the report sums
// for `filter`, for the tests that check which index each filter uses.
std::string SqliteCallsSql(const CallFilter& filter);
std::string SqliteReportSql(const CallFilter& filter);

// The reads' shared parts (sqlite_reads.cpp): the columns of a call row
// and of a job row with its last message, each read into its record, and
// the WHERE clause of a filter with its parameters (?201 to ?205).
extern const char* const kCallColumns;
extern const char* const kJobColumns;
void ReadCallRow(const Statement& select, CallRow& row);
void ReadJobRow(const Statement& select, JobRow& row);
// The day's sums of call_days are filtered the same way, by their day
// (`timeColumn`), which is the start's first ten characters.
std::string CallFilterSql(const CallFilter& filter, const std::string& timeColumn = "start");
void BindCallFilter(Statement& statement, const CallFilter& filter);

bool SqliteForEachCall(Store& store, const CallFilter& filter, const CallVisitor& visit, std::string& error);
bool SqliteForEachJob(Store& store, const JobVisitor& visit, std::string& error);
bool SqliteCallsOfSeveralExchanges(Store& store, const CallFilter& filter, bool& several, std::string& error);
bool SqliteJobsOfSeveralExchanges(Store& store, bool& several, std::string& error);
bool SqliteForEachReportPart(Store& store, ReportPeriod period, const CallFilter& filter,
                             const ReportPartVisitor& visit, int64_t& negativeDurations, std::string& error);

bool SqliteForEachQueriedCall(Store& store, const CallQuery& query, const CallVisitor& visit, std::string& error);
bool SqliteForEachRecentJob(Store& store, int64_t beforeId, int64_t limit, const JobVisitor& visit, std::string& error);
bool SqliteReadJob(Store& store, int64_t id, JobRow& job, bool& found, std::string& error);
bool SqliteReadStoreCounts(Store& store, StoreCounts& counts, std::string& error);
bool SqliteReadStoreChanged(Store& store, bool& changed, std::string& error);
bool SqliteReadLargestCallId(Store& store, int64_t& largest, std::string& error);

}  // namespace pbxhost
