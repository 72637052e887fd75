// The PostgreSQL backend's operations, as its files give them to each other
// and to its table of operations (postgres_store.cpp).
#pragma once

#include <string>

#include "host/store/postgres/postgres_connection.h"
#include "host/store/store_backend.h"

namespace pbxhost {

// Brings the schema to kSchemaVersion for Write and Migrate (creating it in
// an empty database), or checks that it is there for Read.
StoreOpened PreparePostgresSchema(PostgresConnection& connection, StoreOpening opening, std::string& error);
// The schema version of the connection's database: 0 when it holds no
// tables of pbxhost's.
bool ReadPostgresSchemaVersion(PostgresConnection& connection, int& version, PostgresResult& result);

// A name of a new store's own for its commit mark (postgres_writes.cpp).
std::string NewCommitMark();

// "what failed in NAME: why", the message every operation gives.
std::string PostgresFailure(const PostgresConnection& connection, const char* what, const PostgresResult& result);

bool PostgresWriteBatch(Store& store, const PendingWrite* writes, size_t count, const SpoolProgress& progress,
                        BatchOutcome& outcome);
bool PostgresReadSpoolProgress(Store& store, const std::string& spool, int64_t& written, std::string& error);
bool PostgresForgetSpoolProgress(Store& store, const std::string& spool, std::string& error);

bool PostgresQueueJob(Store& store, const std::string& command, const std::string& directory,
                      const std::string& category, int64_t& id, std::string& error);
JobTaking PostgresTakeOldestWaitingJob(Store& store, JobRow& job, std::string& error);
bool PostgresCountUnfinishedJobs(Store& store, int64_t& count, std::string& error);

bool PostgresWriteLinkStatus(Store& store, const LinkStatusRow& status, std::string& error);
bool PostgresForEachLinkStatus(Store& store, const LinkStatusVisitor& visit, std::string& error);
bool PostgresWriteAlerts(Store& store, const std::vector<AlertRow>& alerts, std::string& error);
bool PostgresForEachAlert(Store& store, const AlertFilter& filter, const AlertVisitor& visit, std::string& error);

// The reads' shared parts (postgres_reads.cpp): a call row's columns and
// its record, the WHERE clause of a filter with its values appended, and
// a statement's rows read, the connection opened again when it was lost.
extern const char* const kPostgresCallColumns;
void ReadCallRow(const PGresult* rows, int row, CallRow& call);
std::string CallFilterSql(const CallFilter& filter, PostgresValues& values, const std::string& timeColumn = "start");
bool ReadPostgresRows(Store& store, const PostgresStatement& select, const char* what, const PostgresRowVisitor& visit,
                      std::string& error);

bool PostgresForEachQueriedCall(Store& store, const CallQuery& query, const CallVisitor& visit, std::string& error);
bool PostgresForEachRecentJob(Store& store, int64_t beforeId, int64_t limit, const JobVisitor& visit,
                              std::string& error);
bool PostgresReadJob(Store& store, int64_t id, JobRow& job, bool& found, std::string& error);
bool PostgresReadStoreCounts(Store& store, StoreCounts& counts, std::string& error);
bool PostgresReadStoreChanged(Store& store, bool& changed, std::string& error);
bool PostgresReadLargestCallId(Store& store, int64_t& largest, std::string& error);

bool PostgresFindLastTracedCall(Store& store, const std::string& sinceDate, CallRow& call, bool& found,
                                std::string& error);
bool PostgresForEachCall(Store& store, const CallFilter& filter, const CallVisitor& visit, std::string& error);
bool PostgresForEachJob(Store& store, const JobVisitor& visit, std::string& error);
bool PostgresCallsOfSeveralExchanges(Store& store, const CallFilter& filter, bool& several, std::string& error);
bool PostgresJobsOfSeveralExchanges(Store& store, bool& several, std::string& error);
bool PostgresForEachReportPart(Store& store, ReportPeriod period, const CallFilter& filter,
                               const ReportPartVisitor& visit, int64_t& negativeDurations, std::string& error);

}  // namespace pbxhost
