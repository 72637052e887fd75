// A SQLite store copied into a PostgreSQL store: its jobs, then its
// messages (each pointing at its job's copy), then its calls, in the order
// of their ids, a few hundred rows per transaction.
//
// The copy can be run again, and broken off at any point: the server keeps,
// in table copied_rows, which row of which SQLite file became which row,
// in the same transaction as the copies, and a run goes on after the last
// row copied. A call that the server holds already by its identity (the
// same line recorded into both stores) is not copied again.
#include <sqlite3.h>
#include <stdlib.h>

#include <climits>

#include "host/store/postgres/postgres_backend.h"
#include "host/store/sqlite/sqlite_connection.h"

namespace pbxhost {

namespace {

constexpr int64_t kRowsPerTransaction = 500;

constexpr const char* kCopiedRows = R"sql(
CREATE TABLE IF NOT EXISTS copied_rows (
  source    TEXT COLLATE "C" NOT NULL,
  kind      TEXT COLLATE "C" NOT NULL,
  source_id BIGINT NOT NULL,
  target_id BIGINT,
  PRIMARY KEY (source, kind, source_id)
))sql";

// Held by each transaction of a copy: two copies at once take turns.
constexpr const char* kCopyLock = "SELECT pg_advisory_xact_lock(7378823708357686133)";

// One kind of row: how it is read from SQLite and written to PostgreSQL.
struct CopiedKind {
    const char* kind;
    // The SQLite rows after id ?1, in order, at most ?2; the first column the id.
    const char* select;
    // Writes one row and notes its copy; values $1 the source, $2 its id,
    // then the row's columns after the id in the order of `select`. A row
    // copied notes one row; a call held before (by its identity) none, and
    // is looked at again by a later run, to be found held again.
    const char* insert;
    // The columns' kinds after the id: 't' text, 'i' integer, 'b' bytes.
    const char* columns;
};

const CopiedKind kJobs = {
    "jobs",
    "SELECT id, exchange, command, directory, category, state, attempts, result, created_at, updated_at, "
    "finished_at, outcome FROM jobs WHERE id > ?1 ORDER BY id LIMIT ?2",
    "WITH copied AS (INSERT INTO jobs (exchange, command, directory, category, state, attempts, result, "
    "created_at, updated_at, finished_at, outcome) VALUES ($3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
    "RETURNING id) INSERT INTO copied_rows (source, kind, source_id, target_id) "
    "SELECT $1, 'jobs', $2, id FROM copied",
    "tttttittttt",
};

const CopiedKind kMessages = {
    "messages",
    "SELECT id, exchange, stamp, text, job_id, logged_at FROM messages WHERE id > ?1 ORDER BY id LIMIT ?2",
    "WITH copied AS (INSERT INTO messages (exchange, stamp, text, job_id, logged_at) VALUES ($3, $4, $5, "
    "(SELECT target_id FROM copied_rows WHERE source = $1 AND kind = 'jobs' AND source_id = $6), $7) "
    "RETURNING id) INSERT INTO copied_rows (source, kind, source_id, target_id) "
    "SELECT $1, 'messages', $2, id FROM copied",
    "tttit",
};

const CopiedKind kCalls = {
    "calls",
    "SELECT id, exchange, start, duration_s, calling, called, pulses, received_at, cost, cost_decimals, currency, "
    "trace_date, trace_line, trace_key, trace_occurrence FROM calls WHERE id > ?1 ORDER BY id LIMIT ?2",
    "WITH copied AS (INSERT INTO calls (exchange, start, duration_s, calling, called, pulses, received_at, cost, "
    "cost_decimals, currency, trace_date, trace_line, trace_key, trace_occurrence) VALUES ($3, $4, $5, $6, $7, $8, "
    "$9, $10, $11, $12, $13, $14, $15, $16) ON CONFLICT (trace_key, trace_occurrence) DO NOTHING RETURNING id) "
    "INSERT INTO copied_rows (source, kind, source_id, target_id) SELECT $1, 'calls', $2, id FROM copied",
    "ttittitiitttbi",
};

// One SQLite row's values, kept as their bytes until the batch is written.
struct SourceRow {
    int64_t id = 0;
    std::vector<std::string> texts;
    std::vector<bool> nulls;
};

bool ReadSource(Store& from, const CopiedKind& kind, int64_t after, std::vector<SourceRow>& rows, std::string& error) {
    SqliteConnection& source = SqliteOf(from);
    Statement select(source, kind.select);
    select.bind(1, after).bind(2, kRowsPerTransaction);
    rows.clear();
    int step = 0;
    const size_t columns = std::char_traits<char>::length(kind.columns);
    while ((step = select.step()) == SQLITE_ROW) {
        SourceRow row;
        row.id = select.integer(0);
        for (size_t column = 0; column < columns; ++column) {
            const int index = static_cast<int>(column) + 1;
            row.nulls.push_back(select.isNull(index));
            row.texts.push_back(select.bytes(index));
        }
        rows.push_back(std::move(row));
    }
    return step == SQLITE_DONE || Fail(source, "cannot read the SQLite store", error);
}

void BindRow(const std::string& sourceName, const CopiedKind& kind, const SourceRow& row, PostgresValues& values) {
    values.text(sourceName).integer(row.id);
    for (size_t column = 0; kind.columns[column] != '\0'; ++column) {
        const bool null = row.nulls[column];
        const std::string& text = row.texts[column];
        switch (kind.columns[column]) {
        case 'i':
            if (null) {
                values.nullInteger();
            } else {
                values.integer(std::atoll(text.c_str()));
            }
            break;
        case 'b':
            if (null) {
                values.nullBytes();
            } else {
                values.bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
            }
            break;
        default:
            if (null) {
                values.nullText();
            } else {
                values.text(text);
            }
            break;
        }
    }
}

bool LastCopied(PostgresConnection& target, const std::string& sourceName, const CopiedKind& kind, int64_t& last,
                PostgresResult& result) {
    const std::string name = kind.kind;
    PostgresValues values;
    values.text(sourceName).text(name);
    PostgresStatement select;
    select.sql = "SELECT COALESCE(MAX(source_id), 0) FROM copied_rows WHERE source = $1 AND kind = $2";
    select.values = &values;
    return RunPostgres(target, select, result, [&last](const PGresult* rows, int row) {
        last = PostgresInteger(rows, row, 0);
        return true;
    });
}

// Copies the rows of one kind; `copied` and `there` count them.
bool CopyKind(Store& from, PostgresConnection& target, const std::string& sourceName, const CopiedKind& kind,
              int64_t& copied, int64_t& there, std::string& error) {
    PostgresResult result;
    int64_t last = 0;
    if (!LastCopied(target, sourceName, kind, last, result)) {
        error = PostgresFailure(target, "cannot read how far an earlier copy went", result);
        return false;
    }
    std::vector<SourceRow> rows;
    for (;;) {
        if (!ReadSource(from, kind, last, rows, error)) {
            return false;
        }
        if (rows.empty()) {
            return true;
        }
        std::vector<PostgresValues> values(rows.size());
        std::vector<PostgresStatement> statements;
        statements.reserve(rows.size() + 3);
        statements.push_back({Prepared::None, "BEGIN", nullptr});
        statements.push_back({Prepared::None, kCopyLock, nullptr});
        for (size_t index = 0; index < rows.size(); ++index) {
            BindRow(sourceName, kind, rows[index], values[index]);
            statements.push_back({Prepared::None, kind.insert, &values[index]});
        }
        statements.push_back({Prepared::None, "COMMIT", nullptr});
        std::vector<PostgresResult> results;
        PostgresResult failure;
        if (!RunPostgresPipeline(target, statements, results, failure)) {
            RollBackPostgres(target);
            error = PostgresFailure(target, "cannot copy the SQLite store's rows", failure);
            return false;
        }
        for (size_t index = 0; index < rows.size(); ++index) {
            ++(results[index + 2].affected > 0 ? copied : there);
        }
        last = rows.back().id;
    }
}

}  // namespace

bool CopyStore(Store& from, Store& to, CopyCounts& counts, std::string& error) {
    counts = CopyCounts{};
    if (from.backend != &kSqliteBackend || to.backend != &kPostgresBackend) {
        error = "a copy goes from a SQLite store into a PostgreSQL store";
        return false;
    }
    PostgresConnection& target = PostgresOf(to);
    PostgresResult result;
    if (!EnsurePostgresConnection(target, result) || !RunPostgresText(target, kCopiedRows, result)) {
        error = PostgresFailure(target, "cannot prepare the copy", result);
        return false;
    }
    // The SQLite file by its full path: the same file copied again is known.
    char full[PATH_MAX];
    const std::string& path = SqliteOf(from).path;
    const std::string sourceName = realpath(path.c_str(), full) != nullptr ? full : path;
    return CopyKind(from, target, sourceName, kJobs, counts.jobs, counts.jobsThere, error) &&
           CopyKind(from, target, sourceName, kMessages, counts.messages, counts.messagesThere, error) &&
           CopyKind(from, target, sourceName, kCalls, counts.calls, counts.callsThere, error);
}

}  // namespace pbxhost
