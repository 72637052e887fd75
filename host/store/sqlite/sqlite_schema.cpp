// The SQLite store's schema: its version, the tables of pbxhost 0.9 that
// every later schema starts from, and the migrations from one version to
// the next. A new database is made the same way an old one is brought up
// to date (the 0.9 tables, then every migration), so the two never differ.
#include <sqlite3.h>

#include "common/messages.h"
#include "host/store/call_identity.h"
#include "host/store/jobs.h"
#include "host/store/sqlite/sqlite_backend.h"
#include "host/text/message_text.h"

namespace pbxhost {

namespace {

// The tables of pbxhost 0.9 (schema 1), which had no version of its own.
constexpr const char* kVersionOneTables = R"sql(
CREATE TABLE IF NOT EXISTS calls (
  id          INTEGER PRIMARY KEY,
  start       TEXT    NOT NULL,
  duration_s  INTEGER NOT NULL,
  calling     TEXT    NOT NULL,
  called      TEXT    NOT NULL,
  pulses      INTEGER NOT NULL,
  received_at TEXT    NOT NULL
);
CREATE TABLE IF NOT EXISTS jobs (
  id          INTEGER PRIMARY KEY,
  command     TEXT    NOT NULL,
  directory   TEXT    NOT NULL,
  category    TEXT    NOT NULL,
  state       TEXT    NOT NULL DEFAULT 'waiting'
              CHECK (state IN ('waiting', 'sent', 'awaiting', 'done', 'failed')),
  attempts    INTEGER NOT NULL DEFAULT 0,
  result      TEXT,
  created_at  TEXT    NOT NULL,
  updated_at  TEXT    NOT NULL,
  finished_at TEXT
);
CREATE TABLE IF NOT EXISTS messages (
  id        INTEGER PRIMARY KEY,
  stamp     TEXT    NOT NULL,
  text      TEXT    NOT NULL,
  job_id    INTEGER REFERENCES jobs (id),
  logged_at TEXT    NOT NULL
);
CREATE TABLE IF NOT EXISTS spool_progress (
  spool   TEXT    PRIMARY KEY,
  written INTEGER NOT NULL
);
DROP INDEX IF EXISTS messages_by_job;
)sql";

// Columns that pbxhost 0.9 added to the first tables one by one; a
// database made before some of them lacks those.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* declaration;
};
constexpr AddedColumn kVersionOneColumns[] = {
    {"calls", "cost", "INTEGER"},    {"calls", "cost_decimals", "INTEGER"}, {"calls", "currency", "TEXT"},
    {"calls", "trace_date", "TEXT"}, {"calls", "trace_line", "TEXT"},       {"calls", "trace_occurrence", "INTEGER"},
    {"jobs", "outcome", "TEXT"},
};

// Schema 2: the exchange of every row; the texts pbxhost 0.9 kept in the
// form its log shows them (a backslash doubled, a control byte as \xNN)
// made the record's text again; the call's identity by a compact key, of
// the mended text; an index for the calling number; the hosts' status; and
// the schema version itself. The 0.9 index on the
// whole trace line gives way to the key.
constexpr const char* kVersionTwo = R"sql(
ALTER TABLE calls ADD COLUMN exchange TEXT NOT NULL DEFAULT 'default';
ALTER TABLE jobs ADD COLUMN exchange TEXT NOT NULL DEFAULT 'default';
ALTER TABLE messages ADD COLUMN exchange TEXT NOT NULL DEFAULT 'default';
UPDATE calls SET exchange = pbxhost_exchange() WHERE pbxhost_exchange() <> 'default';
UPDATE jobs SET exchange = pbxhost_exchange() WHERE pbxhost_exchange() <> 'default';
UPDATE messages SET exchange = pbxhost_exchange() WHERE pbxhost_exchange() <> 'default';
UPDATE calls SET calling = pbxhost_mend_text(calling), called = pbxhost_mend_text(called),
  trace_line = pbxhost_mend_text(trace_line)
  WHERE instr(calling, '\') > 0 OR instr(called, '\') > 0 OR instr(trace_line, '\') > 0;
UPDATE messages SET text = pbxhost_mend_text(text) WHERE instr(text, '\') > 0;
ALTER TABLE calls ADD COLUMN trace_key BLOB;
UPDATE calls SET trace_key = pbxhost_call_key(exchange, trace_date, trace_line) WHERE trace_line IS NOT NULL;
DROP INDEX IF EXISTS calls_by_trace_line;
CREATE UNIQUE INDEX calls_by_identity ON calls (trace_key, trace_occurrence);
CREATE INDEX IF NOT EXISTS calls_by_start ON calls (start);
CREATE INDEX calls_by_calling ON calls (calling, start);
DROP INDEX IF EXISTS jobs_by_state;
CREATE INDEX jobs_by_state ON jobs (exchange, state, id);
CREATE INDEX IF NOT EXISTS messages_of_jobs ON messages (job_id, id) WHERE job_id IS NOT NULL;
CREATE TABLE link_status (
  exchange       TEXT    NOT NULL,
  mode           TEXT    NOT NULL,
  link           TEXT    NOT NULL,
  host           TEXT    NOT NULL,
  process        INTEGER NOT NULL,
  started_at     TEXT    NOT NULL,
  updated_at     TEXT    NOT NULL,
  link_up        INTEGER NOT NULL,
  last_record_at TEXT,
  calls_today    INTEGER NOT NULL DEFAULT 0,
  queue_depth    INTEGER NOT NULL DEFAULT 0,
  spool_depth    INTEGER NOT NULL DEFAULT 0,
  last_error     TEXT,
  PRIMARY KEY (exchange, mode, link)
);
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (2);
)sql";

// Schema 3: the alerts the hosts said; and the report's sums of each
// day, calling number, exchange and currency (call_day_parts is what one
// call adds to them), so that a report of a year reads a few thousand rows,
// not every call. The sums hold the calls up to call_days_mark's id: the
// writer folds in the calls it stored once there are a thousand or so (a
// trigger for every stored call would cost a replay two thirds more time),
// and a report adds the calls past the mark itself. A call of the
// sums changed or removed changes them at once; the mark moves down when
// the call at it goes, so that an id given again is never taken as summed.
constexpr const char* kVersionThreeTables = R"sql(
CREATE VIEW call_day_parts AS SELECT id, substr(start, 1, 10) AS day, calling, exchange,
  COALESCE(currency, '') AS currency, COALESCE(cost_decimals, -1) AS cost_decimals,
  duration_s >= 0 AS calls, CASE WHEN duration_s >= 0 THEN duration_s ELSE 0 END AS duration_s,
  CASE WHEN duration_s >= 0 THEN pulses ELSE 0 END AS pulses, duration_s >= 0 AND cost IS NULL AS unpriced,
  CASE WHEN duration_s >= 0 THEN COALESCE(cost, 0) ELSE 0 END AS cost, duration_s < 0 AS negative FROM calls;
CREATE TABLE call_days (
  day           TEXT    NOT NULL,
  calling       TEXT    NOT NULL,
  exchange      TEXT    NOT NULL,
  currency      TEXT    NOT NULL,
  cost_decimals INTEGER NOT NULL,
  calls         INTEGER NOT NULL,
  duration_s    INTEGER NOT NULL,
  pulses        INTEGER NOT NULL,
  unpriced      INTEGER NOT NULL,
  cost          INTEGER NOT NULL,
  negative      INTEGER NOT NULL,
  PRIMARY KEY (day, calling, exchange, currency, cost_decimals)
) WITHOUT ROWID;
CREATE TABLE call_days_mark (summed_through INTEGER NOT NULL);
INSERT INTO call_days_mark VALUES (0);
CREATE TABLE alerts (
  id       INTEGER PRIMARY KEY,
  exchange TEXT    NOT NULL,
  alert_id TEXT    NOT NULL UNIQUE,
  at       TEXT    NOT NULL,
  rule     TEXT    NOT NULL,
  kind     TEXT    NOT NULL,
  severity TEXT    NOT NULL,
  state    TEXT    NOT NULL CHECK (state IN ('fired', 'still', 'cleared')),
  subject  TEXT    NOT NULL,
  text     TEXT    NOT NULL,
  body     TEXT    NOT NULL
);
CREATE INDEX alerts_by_time ON alerts (at);
UPDATE schema_version SET version = 3;
)sql";
// What the call of id new.id adds to its day's sums, in a trigger.
constexpr const char* kAddCallToDays = R"sql(
  INSERT INTO call_days SELECT day, calling, exchange, currency, cost_decimals, calls, duration_s, pulses, unpriced,
    cost, negative FROM call_day_parts WHERE id = new.id
  ON CONFLICT (day, calling, exchange, currency, cost_decimals) DO UPDATE SET calls = calls + excluded.calls,
    duration_s = duration_s + excluded.duration_s, pulses = pulses + excluded.pulses,
    unpriced = unpriced + excluded.unpriced, cost = cost + excluded.cost, negative = negative + excluded.negative;
)sql";
// What the call of id old.id, still in its table, takes from them; a sum
// left with no call goes.
constexpr const char* kTakeCallFromDays = R"sql(
  UPDATE call_days SET calls = call_days.calls - part.calls, duration_s = call_days.duration_s - part.duration_s,
    pulses = call_days.pulses - part.pulses, unpriced = call_days.unpriced - part.unpriced,
    cost = call_days.cost - part.cost, negative = call_days.negative - part.negative
  FROM (SELECT * FROM call_day_parts WHERE id = old.id) AS part
  WHERE (call_days.day, call_days.calling, call_days.exchange, call_days.currency, call_days.cost_decimals) =
    (part.day, part.calling, part.exchange, part.currency, part.cost_decimals);
  DELETE FROM call_days WHERE calls = 0 AND negative = 0 AND (day, calling, exchange, currency, cost_decimals) =
    (SELECT day, calling, exchange, currency, cost_decimals FROM call_day_parts WHERE id = old.id);
)sql";
// The mark follows a removed call at it down to the call before.
constexpr const char* kMarkBelowRemovedCall = R"sql(
  UPDATE call_days_mark SET summed_through = COALESCE((SELECT MAX(id) FROM calls WHERE id < old.id), 0)
    WHERE summed_through = old.id;
)sql";
constexpr const char* kSummed = "(SELECT summed_through FROM call_days_mark)";

std::string Trigger(const char* name, const char* when, const std::string& condition, const std::string& body) {
    return std::string("CREATE TRIGGER ") + name + " " + when + " ON calls WHEN " + condition + " BEGIN" + body +
           "END;\n";
}

const char* VersionTwo() { return kVersionTwo; }

const char* VersionThree() {
    static const std::string script =
        std::string(kVersionThreeTables) + kFoldNewCallsIntoDays + "\n" + kMoveDaysMark + "\n" +
        Trigger("call_out_of_days", "BEFORE DELETE", std::string("old.id <= ") + kSummed,
                std::string(kTakeCallFromDays) + kMarkBelowRemovedCall) +
        Trigger("call_leaves_its_day", "BEFORE UPDATE", std::string("old.id <= ") + kSummed, kTakeCallFromDays) +
        Trigger("call_joins_its_day", "AFTER UPDATE", std::string("new.id <= ") + kSummed, kAddCallToDays);
    return script.c_str();
}

// The migration from each version to the next, in order: kMigrations[0]
// takes version 1 to 2.
using MigrationScript = const char* (*)();
constexpr MigrationScript kMigrations[] = {VersionTwo, VersionThree};
static_assert(std::size(kMigrations) + 1 == kSchemaVersion, "a migration for every version");

// The outcome of the row of table `jobs` at hand as an SQL expression,
// from its state, its result and its messages, for jobs finished before
// the outcome was kept; NULL for a job not finished. Takes the driver's
// two answer texts as parameters ?101 and ?102 (BindOutcomeTexts).
constexpr const char* kOutcomeFromHistorySql =
    "CASE"
    " WHEN jobs.state = 'failed' AND jobs.result = '0001' THEN 'given up'"
    " WHEN jobs.state = 'failed' AND jobs.result = '0003' THEN 'unknown command'"
    " WHEN jobs.state = 'failed' AND jobs.result = '0004' THEN 'unsafe'"
    " WHEN jobs.state = 'done' AND EXISTS (SELECT 1 FROM messages m WHERE m.job_id = jobs.id AND m.text = ?101)"
    "  THEN 'executed'"
    " WHEN jobs.state = 'done' AND EXISTS (SELECT 1 FROM messages m WHERE m.job_id = jobs.id AND m.text = ?102)"
    "  THEN 'refused'"
    " WHEN jobs.state IN ('done', 'failed') THEN 'unknown'"
    " END";

void BindOutcomeTexts(Statement& statement) {
    // The driver's own texts, as pbxhost stores its messages.
    statement.bind(101, Windows1250ToUtf8(pbxdrv::messages::kCategoryChanged.c_str()));
    statement.bind(102, Windows1250ToUtf8(pbxdrv::messages::kCategoryRefused.c_str()));
}

bool HasTable(SqliteConnection& store, const char* name, bool& has, std::string& error) {
    Statement select(store, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    select.bind(1, std::string(name));
    const int step = select.step();
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
        return Fail(store, "cannot read the schema", error);
    }
    has = step == SQLITE_ROW;
    return true;
}

bool HasColumn(SqliteConnection& store, const char* table, const char* column) {
    Statement select(store, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    select.bind(1, std::string(table)).bind(2, std::string(column));
    return select.step() == SQLITE_ROW;
}

// Jobs finished before their outcome was kept get it from their result
// code, or else from the driver's answer among their messages.
bool DeriveOldOutcomes(SqliteConnection& store, std::string& error) {
    Statement update(store, std::string("UPDATE jobs SET outcome = ") + kOutcomeFromHistorySql +
                                " WHERE outcome IS NULL AND state IN ('done', 'failed')");
    BindOutcomeTexts(update);
    return Execute(store, update, "cannot bring the jobs' outcomes up to date", error);
}

// The tables of 0.9 whole: made in a new file, completed in an older one.
bool CompleteVersionOne(SqliteConnection& store, std::string& error) {
    if (!ExecuteScript(store, kVersionOneTables, error)) {
        return false;
    }
    for (const AddedColumn& added : kVersionOneColumns) {
        if (HasColumn(store, added.table, added.column)) {
            continue;
        }
        const std::string alter =
            std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column + " " + added.declaration;
        if (!ExecuteScript(store, alter.c_str(), error) ||
            (std::string(added.column) == "outcome" && !DeriveOldOutcomes(store, error))) {
            return false;
        }
    }
    return true;
}

// The SQL functions the migrations use, for this connection only.
void CallKeyFunction(sqlite3_context* context, int, sqlite3_value** values) {
    const auto text = [values](int index) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(values[index]));
        return std::string_view(bytes != nullptr ? bytes : "", static_cast<size_t>(sqlite3_value_bytes(values[index])));
    };
    const CallKey key = MakeCallKey(text(0), text(1), text(2));
    sqlite3_result_blob(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

void MendTextFunction(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    const std::string mended =
        TextFromLogText(std::string_view(bytes, static_cast<size_t>(sqlite3_value_bytes(values[0]))));
    sqlite3_result_text(context, mended.data(), static_cast<int>(mended.size()), SQLITE_TRANSIENT);
}

void ExchangeFunction(sqlite3_context* context, int, sqlite3_value**) {
    const auto* exchange = static_cast<const std::string*>(sqlite3_user_data(context));
    sqlite3_result_text(context, exchange->data(), static_cast<int>(exchange->size()), SQLITE_TRANSIENT);
}

bool RegisterMigrationFunctions(SqliteConnection& store, const std::string& exchange, std::string& error) {
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    if (sqlite3_create_function(store.db, "pbxhost_call_key", 3, flags, nullptr, CallKeyFunction, nullptr, nullptr) !=
            SQLITE_OK ||
        sqlite3_create_function(store.db, "pbxhost_mend_text", 1, flags, nullptr, MendTextFunction, nullptr, nullptr) !=
            SQLITE_OK ||
        sqlite3_create_function(store.db, "pbxhost_exchange", 0, flags, const_cast<std::string*>(&exchange),
                                ExchangeFunction, nullptr, nullptr) != SQLITE_OK) {
        return Fail(store, "cannot prepare the migration", error);
    }
    return true;
}

void UnregisterMigrationFunctions(SqliteConnection& store) {
    sqlite3_create_function(store.db, "pbxhost_call_key", 3, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr);
    sqlite3_create_function(store.db, "pbxhost_mend_text", 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr);
    sqlite3_create_function(store.db, "pbxhost_exchange", 0, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr);
}

// Takes a database of `version` (0: new) to kSchemaVersion, inside the
// caller's transaction.
bool Migrate(SqliteConnection& store, int version, const std::string& exchange, std::string& error) {
    if (version <= 1 && !CompleteVersionOne(store, error)) {
        return false;
    }
    if (!RegisterMigrationFunctions(store, exchange, error)) {
        return false;
    }
    bool migrated = true;
    for (int from = version < 1 ? 1 : version; migrated && from < kSchemaVersion; ++from) {
        migrated = ExecuteScript(store, kMigrations[from - 1](), error);
    }
    UnregisterMigrationFunctions(store);
    return migrated;
}

std::string VersionText(int version) { return version <= 1 ? "1 (pbxhost 0.9)" : std::to_string(version); }

// What an opening that cannot use a database of `version` says.
StoreOpened RefuseVersion(SqliteConnection& store, int version, StoreOpening opening, std::string& error) {
    if (version > kSchemaVersion) {
        error = "the database " + store.path + " was made by a newer pbxhost (schema " + std::to_string(version) +
                "; this one knows " + std::to_string(kSchemaVersion) + " and older): use that pbxhost";
        return StoreOpened::NewerSchema;
    }
    if (version == 0) {
        error = "the database " + store.path + " holds nothing of pbxhost's yet (see --db)";
        return StoreOpened::Missing;
    }
    error = "the database " + store.path + " has the schema of an older pbxhost (" + VersionText(version) +
            "; this one uses " + std::to_string(kSchemaVersion) +
            "): " + (opening == StoreOpening::Read ? "listings read only an up-to-date database; " : "") +
            "`pbxhost migrate --db " + store.path +
            "` brings it up to date (as the next start of pbxhost record or "
            "pbxhost command does)";
    return StoreOpened::OlderSchema;
}

}  // namespace

bool ReadSqliteSchemaVersion(SqliteConnection& store, int& version, std::string& error) {
    bool hasVersion = false;
    bool hasCalls = false;
    if (!HasTable(store, "schema_version", hasVersion, error) || !HasTable(store, "calls", hasCalls, error)) {
        return false;
    }
    if (!hasVersion) {
        version = hasCalls ? 1 : 0;
        return true;
    }
    Statement select(store, "SELECT MAX(version) FROM schema_version");
    if (select.step() != SQLITE_ROW) {
        return Fail(store, "cannot read the schema version", error);
    }
    version = static_cast<int>(select.integer(0));
    return true;
}

StoreOpened PrepareSqliteSchema(SqliteConnection& store, StoreOpening opening, const std::string& exchange,
                                std::string& error) {
    int version = 0;
    if (!ReadSqliteSchemaVersion(store, version, error)) {
        return StoreOpened::Failed;
    }
    if (opening == StoreOpening::Read) {
        return version == kSchemaVersion ? StoreOpened::Opened : RefuseVersion(store, version, opening, error);
    }
    if (sqlite3_db_readonly(store.db, "main") == 1) {
        error = "the database " + store.path + " is opened read-only, and this subcommand writes to it";
        return StoreOpened::Refused;
    }
    // The write-ahead log lets readers and one writer go on together. The
    // writer appends, so a small page cache serves it; SQLite's default of
    // 2 MB would grow the program's memory with the database.
    if (!ExecuteScript(store,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
                       "PRAGMA cache_size=-256;",
                       error)) {
        return StoreOpened::Failed;
    }
    // An up-to-date database is not written to, so opening it does not
    // wait for another program's write lock.
    if (version == kSchemaVersion) {
        return StoreOpened::Opened;
    }
    if (version > kSchemaVersion || (version > 0 && opening != StoreOpening::Migrate)) {
        return RefuseVersion(store, version, opening, error);
    }
    // In one transaction, so that two programs opening the same file at
    // once never see half of it; the version is read again inside it.
    if (!ExecuteScript(store, "BEGIN IMMEDIATE", error)) {
        return StoreOpened::Failed;
    }
    bool prepared = ReadSqliteSchemaVersion(store, version, error);
    if (prepared && version < kSchemaVersion) {
        prepared = Migrate(store, version, exchange, error);
    }
    if (!prepared || !ExecuteScript(store, "COMMIT", error)) {
        sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return StoreOpened::Failed;
    }
    return version > kSchemaVersion ? RefuseVersion(store, version, opening, error) : StoreOpened::Opened;
}

}  // namespace pbxhost
