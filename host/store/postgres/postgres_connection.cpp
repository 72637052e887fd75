// The PostgreSQL backend's connection: opening it within a deadline, every
// statement sent and its answer awaited with the socket polled, so that no
// libpq call waits longer than the connection's timeouts allow.
#include "host/store/postgres/postgres_connection.h"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace pbxhost {

namespace {

// The types of the values, as the server knows them.
constexpr Oid kByteaType = 17;
constexpr Oid kBigintType = 20;
constexpr Oid kTextType = 25;
constexpr Oid kTextArrayType = 1009;
constexpr Oid kBigintArrayType = 1016;

const PostgresTimeouts* timeoutsForTests = nullptr;

struct PreparedText {
    const char* sql;
    std::vector<Oid> types;
};

const std::vector<Oid> kCallTypes = {kTextType,   kTextType, kBigintType, kTextType,   kTextType,
                                     kBigintType, kTextType, kBigintType, kBigintType, kTextType,
                                     kTextType,   kTextType, kByteaType,  kBigintType};

#define PBX_CALL_COLUMNS                                                                               \
  "INSERT INTO calls (exchange, start, duration_s, calling, called, pulses, received_at, cost, "       \
  "cost_decimals, currency, trace_date, trace_line, trace_key, trace_occurrence) VALUES ($1, $2, $3, " \
  "$4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "

// The statements of the writes, in the order of Prepared.
const PreparedText& TextOf(Prepared prepared) {
    static const PreparedText kTexts[] = {
        {"", {}},
        // A call of a known occurrence may be stored already (the same line
        // imported from the trace file).
        {PBX_CALL_COLUMNS "$14) ON CONFLICT (trace_key, trace_occurrence) DO NOTHING", kCallTypes},
        // One without gets the next occurrence of its line; a host storing
        // the same line at the same moment makes this one fail on the
        // identity's index, and it is tried again (postgres_writes.cpp).
        {PBX_CALL_COLUMNS "CASE WHEN $13 IS NULL THEN NULL ELSE (SELECT COALESCE(MAX(trace_occurrence), 0) + 1 "
                          "FROM calls WHERE trace_key = $13) END)",
         {kCallTypes.begin(), kCallTypes.end() - 1}},
        {"INSERT INTO messages (exchange, stamp, text, job_id, logged_at) VALUES ($1, $2, $3, $4, $5)",
         {kTextType, kTextType, kTextType, kBigintType, kTextType}},
        // Messages in a row, in one statement, in their order: a host
        // writes a few for every call.
        {"INSERT INTO messages (exchange, stamp, text, job_id, logged_at) "
         "SELECT $1, stamp, text, NULLIF(job_id, 0), logged_at FROM unnest($2, $3, $4, $5) WITH ORDINALITY "
         "AS m (stamp, text, job_id, logged_at, place) ORDER BY place",
         {kTextType, kTextArrayType, kTextArrayType, kBigintArrayType, kTextArrayType}},
        {"UPDATE jobs SET state = 'waiting', attempts = $2, updated_at = $3 WHERE id = $1",
         {kBigintType, kBigintType, kTextType}},
        {"UPDATE jobs SET state = 'awaiting', updated_at = $2 WHERE id = $1 AND state = 'sent'",
         {kBigintType, kTextType}},
        {"UPDATE jobs SET result = $2, updated_at = $3 WHERE id = $1", {kBigintType, kTextType, kTextType}},
        {"UPDATE jobs SET state = $2, attempts = $3, result = $4, updated_at = $5, finished_at = $5, outcome = $6 "
         "WHERE id = $1",
         {kBigintType, kTextType, kBigintType, kTextType, kTextType, kTextType}},
        // Only this host's exchange: another exchange's host holds its own jobs.
        {"UPDATE jobs SET state = 'waiting', updated_at = $1 WHERE exchange = $2 AND state IN ('sent', 'awaiting')",
         {kTextType, kTextType}},
        {"INSERT INTO spool_progress (spool, written) VALUES ($1, $2) "
         "ON CONFLICT (spool) DO UPDATE SET written = excluded.written",
         {kTextType, kBigintType}},
        // Held until the commit by whoever stores a call of a line: the
        // next storer of the line waits, and its INSERT, a statement of
        // its own, then sees the occurrence stored before.
        {"SELECT pg_advisory_xact_lock($1)", {kBigintType}},
    };
    static_assert(std::size(kTexts) == static_cast<size_t>(Prepared::Count), "a text for every statement");
    return kTexts[static_cast<size_t>(prepared)];
}

#undef PBX_CALL_COLUMNS

std::string NameOf(Prepared prepared) { return "pbxhost_" + std::to_string(static_cast<int>(prepared)); }

using SteadyClock = std::chrono::steady_clock;

int64_t MillisecondsLeft(SteadyClock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
}

// libpq's and the server's messages span lines ("...failed: Connection
// refused\n\tIs the server running..."): one line for the operator.
std::string OneLine(const char* text) {
    std::string line;
    bool blank = false;
    for (const char* at = text != nullptr ? text : ""; *at != '\0'; ++at) {
        const char character = *at == '\n' || *at == '\t' || *at == '\r' ? ' ' : *at;
        if (character == ' ' && (blank || line.empty())) {
            continue;
        }
        blank = character == ' ';
        line += character;
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line.empty() ? "no reason given" : line;
}

// The connection failed or was given up: it is dropped, and the next
// operation opens a new one.
bool Lost(PostgresConnection& connection, PostgresResult& result, const std::string& message) {
    result.ok = false;
    result.fault = PostgresFault::Unavailable;
    result.sqlState.clear();
    result.message = WithoutSecret(message, connection.password);
    DisconnectPostgres(connection);
    return false;
}

bool LostConnection(PostgresConnection& connection, PostgresResult& result) {
    return Lost(connection, result, "the connection to the server failed: " + OneLine(PQerrorMessage(connection.pg)));
}

bool GivenUp(PostgresConnection& connection, PostgresResult& result) {
    return Lost(connection, result,
                "the server sent nothing for " + std::to_string(connection.timeouts.silenceMs / 1000) +
                    " s (the connection hangs or the server is stopped); the connection is given up");
}

// Sends what libpq holds and waits until a result can be read without
// blocking. The deadline moves on whenever the server sends something, so
// a long listing is not cut while its rows come.
bool AwaitResult(PostgresConnection& connection, PostgresResult& result) {
    PGconn* pg = connection.pg;
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(connection.timeouts.silenceMs);
    for (;;) {
        const int flushed = PQflush(pg);
        if (flushed < 0) {
            return LostConnection(connection, result);
        }
        if (flushed == 0 && PQisBusy(pg) == 0) {
            return true;
        }
        const int64_t left = MillisecondsLeft(deadline);
        if (left <= 0) {
            return GivenUp(connection, result);
        }
        pollfd socket{PQsocket(pg), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
        const int ready = poll(&socket, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return LostConnection(connection, result);
        }
        if (ready > 0 && (socket.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            if (PQconsumeInput(pg) == 0) {
                return LostConnection(connection, result);
            }
            deadline = SteadyClock::now() + std::chrono::milliseconds(connection.timeouts.silenceMs);
        }
    }
}

// The next result of the statement at hand, or nullptr at its end (or
// when the connection failed: result says so then).
PGresult* NextResult(PostgresConnection& connection, PostgresResult& result, bool& failed) {
    failed = !AwaitResult(connection, result);
    return failed ? nullptr : PQgetResult(connection.pg);
}

void TakeError(PostgresConnection& connection, const PGresult* answer, PostgresResult& result) {
    result.ok = false;
    const char* state = PQresultErrorField(answer, PG_DIAG_SQLSTATE);
    result.sqlState = state != nullptr ? state : "";
    result.fault = ClassifySqlState(result.sqlState);
    const char* primary = PQresultErrorField(answer, PG_DIAG_MESSAGE_PRIMARY);
    result.message =
        WithoutSecret(OneLine(primary != nullptr ? primary : PQresultErrorMessage(answer)), connection.password);
}

// Reads one statement's results to their end; an error result's fault
// and message go into `result`. False only when the connection failed.
bool ReadResults(PostgresConnection& connection, PostgresResult& result, const PostgresRowVisitor& visit) {
    result.ok = true;
    bool visiting = visit != nullptr;
    bool failed = false;
    while (PGresult* answer = NextResult(connection, result, failed)) {
        switch (PQresultStatus(answer)) {
        case PGRES_COMMAND_OK:
            result.affected = std::atoll(PQcmdTuples(answer));
            break;
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
            for (int row = 0; visiting && row < PQntuples(answer); ++row) {
                visiting = visit(answer, row);
            }
            break;
        case PGRES_PIPELINE_ABORTED:
            result.ok = false;
            result.fault = PostgresFault::None;
            result.message = "skipped after an earlier statement failed";
            break;
        default:
            if (result.ok) {
                TakeError(connection, answer, result);
            }
            break;
        }
        PQclear(answer);
    }
    if (failed) {
        return false;
    }
    if (PQstatus(connection.pg) == CONNECTION_BAD) {
        return result.ok ? LostConnection(connection, result) : Lost(connection, result, result.message);
    }
    return true;
}

bool Send(PostgresConnection& connection, const PostgresStatement& statement) {
    static const PostgresValues kNone;
    const PostgresValues& values = statement.values != nullptr ? *statement.values : kNone;
    if (statement.prepared != Prepared::None) {
        return PQsendQueryPrepared(connection.pg, NameOf(statement.prepared).c_str(), values.count(), values.values(),
                                   values.lengths(), values.formats(), 0) == 1;
    }
    return PQsendQueryParams(connection.pg, statement.sql.c_str(), values.count(), values.types(), values.values(),
                             values.lengths(), values.formats(), 0) == 1;
}

// Opens the connection without blocking and polls it to the end, within
// connectMs (libpq's connect_timeout applies to each address it tries).
bool Open(PostgresConnection& connection, PostgresResult& result) {
    std::vector<const char*> keywords, values;
    for (size_t index = 0; index < connection.keywords.size(); ++index) {
        keywords.push_back(connection.keywords[index].c_str());
        values.push_back(connection.values[index].c_str());
    }
    // After the location, so that the settings file's password wins over
    // one in the location; never in the location itself.
    if (!connection.password.empty()) {
        keywords.push_back("password");
        values.push_back(connection.password.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    connection.pg = PQconnectStartParams(keywords.data(), values.data(), 1);
    if (connection.pg == nullptr) {
        return Lost(connection, result, "out of memory");
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(connection.timeouts.connectMs);
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (PQstatus(connection.pg) != CONNECTION_BAD) {
        if (polling == PGRES_POLLING_OK) {
            return true;
        }
        if (polling == PGRES_POLLING_FAILED) {
            break;
        }
        const int64_t left = MillisecondsLeft(deadline);
        if (left <= 0) {
            return Lost(connection, result,
                        "no answer from the server within " + std::to_string(connection.timeouts.connectMs / 1000) +
                            " s of connecting");
        }
        pollfd socket{PQsocket(connection.pg), static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT),
                      0};
        const int ready = socket.fd < 0 ? 1 : poll(&socket, 1, static_cast<int>(left));
        if (ready != 0) {
            polling = PQconnectPoll(connection.pg);
        }
    }
    const bool refusedPassword = PQconnectionNeedsPassword(connection.pg) == 1;
    const std::string message = OneLine(PQerrorMessage(connection.pg));
    Lost(connection, result, message);
    // The server's reason is all there is: a failed connection has no SQLSTATE.
    if (refusedPassword || message.find("authentication failed") != std::string::npos ||
        message.find("no password supplied") != std::string::npos ||
        message.find("no pg_hba.conf entry") != std::string::npos) {
        result.sqlState = "28000";
    } else if (message.find("does not exist") != std::string::npos && message.find("database") != std::string::npos) {
        result.sqlState = "3D000";
    }
    return false;
}

}  // namespace

PostgresTimeouts WritingTimeouts() { return timeoutsForTests != nullptr ? *timeoutsForTests : PostgresTimeouts{}; }

PostgresTimeouts ReadingTimeouts() {
    if (timeoutsForTests != nullptr) {
        return *timeoutsForTests;
    }
    PostgresTimeouts timeouts;
    timeouts.statementMs = 300000;
    timeouts.lockMs = 300000;
    timeouts.silenceMs = 303000;
    return timeouts;
}

void SetPostgresTimeoutsForTests(const PostgresTimeouts* timeouts) {
    static PostgresTimeouts kept;
    if (timeouts != nullptr) {
        kept = *timeouts;
    }
    timeoutsForTests = timeouts != nullptr ? &kept : nullptr;
}

PostgresFault ClassifySqlState(const std::string& sqlState) {
    if (sqlState.size() != 5) {
        return PostgresFault::Unavailable;
    }
    const std::string kind = sqlState.substr(0, 2);
    // Integrity constraints, data exceptions (a value out of range, a byte
    // sequence that is not UTF-8), a row or value too large: the same write
    // fails again however often it is tried.
    if (kind == "23" || kind == "22" || kind == "54") {
        return PostgresFault::Refused;
    }
    // A serialization failure or deadlock, a lock not had, a cancelled
    // statement (the statement_timeout), too many connections, an object
    // in use: another program holds what this one needs, for now.
    if (kind == "40" || sqlState == "55P03" || sqlState == "55006" || sqlState == "57014" || sqlState == "53300") {
        return PostgresFault::Busy;
    }
    // The rest: the connection (08), the server shutting down or starting
    // (57P0x), the database missing (3D000), authentication (28), the disk
    // full (53100), a read-only server (25006), a schema changed behind
    // pbxhost's back (42).
    return PostgresFault::Unavailable;
}

StoreFailure StoreFailureOf(PostgresFault fault) {
    switch (fault) {
    case PostgresFault::None:
        return StoreFailure::None;
    case PostgresFault::Busy:
        return StoreFailure::Busy;
    case PostgresFault::Refused:
    case PostgresFault::Unavailable:
        break;
    }
    return StoreFailure::Unavailable;
}

void PostgresValues::add(Oid type, const char* value, int length, int format) {
    types_.push_back(type);
    values_.push_back(value);
    lengths_.push_back(length);
    formats_.push_back(format);
}

PostgresValues& PostgresValues::text(const std::string& value) {
    add(kTextType, value.data(), static_cast<int>(value.size()), 1);
    return *this;
}

PostgresValues& PostgresValues::integer(int64_t value) {
    owned_.push_back(std::to_string(value));
    add(kBigintType, owned_.back().c_str(), 0, 0);
    return *this;
}

PostgresValues& PostgresValues::bytes(const unsigned char* data, size_t size) {
    owned_.emplace_back(reinterpret_cast<const char*>(data), size);
    add(kByteaType, owned_.back().data(), static_cast<int>(size), 1);
    return *this;
}

PostgresValues& PostgresValues::textArray(std::string literal) {
    owned_.push_back(std::move(literal));
    add(kTextArrayType, owned_.back().c_str(), 0, 0);
    return *this;
}

PostgresValues& PostgresValues::integerArray(std::string literal) {
    owned_.push_back(std::move(literal));
    add(kBigintArrayType, owned_.back().c_str(), 0, 0);
    return *this;
}

bool TextArray(const std::vector<const std::string*>& texts, std::string& literal) {
    literal = "{";
    for (const std::string* text : texts) {
        if (text->find('\0') != std::string::npos) {
            return false;
        }
        literal += literal.size() > 1 ? ",\"" : "\"";
        for (const char character : *text) {
            if (character == '"' || character == '\\') {
                literal += '\\';
            }
            literal += character;
        }
        literal += '"';
    }
    literal += '}';
    return true;
}

std::string IntegerArray(const std::vector<int64_t>& integers) {
    std::string literal = "{";
    for (const int64_t integer : integers) {
        literal += (literal.size() > 1 ? "," : "") + std::to_string(integer);
    }
    return literal + "}";
}

PostgresValues& PostgresValues::nullText() {
    add(kTextType, nullptr, 0, 1);
    return *this;
}

PostgresValues& PostgresValues::nullInteger() {
    add(kBigintType, nullptr, 0, 0);
    return *this;
}

PostgresValues& PostgresValues::nullBytes() {
    add(kByteaType, nullptr, 0, 1);
    return *this;
}

bool PreparePostgresStatements(PostgresConnection& connection, PostgresResult& result) {
    PGconn* pg = connection.pg;
    if (PQenterPipelineMode(pg) != 1) {
        return LostConnection(connection, result);
    }
    for (int index = 1; index < static_cast<int>(Prepared::Count); ++index) {
        const auto prepared = static_cast<Prepared>(index);
        const PreparedText& text = TextOf(prepared);
        if (PQsendPrepare(pg, NameOf(prepared).c_str(), text.sql, static_cast<int>(text.types.size()),
                          text.types.data()) != 1) {
            return LostConnection(connection, result);
        }
    }
    if (PQpipelineSync(pg) != 1) {
        return LostConnection(connection, result);
    }
    PostgresResult failed;
    for (int index = 1; index < static_cast<int>(Prepared::Count); ++index) {
        PostgresResult one;
        if (!ReadResults(connection, one, nullptr)) {
            result = one;
            return false;
        }
        if (!one.ok && failed.message.empty()) {
            failed = one;
        }
    }
    bool failedToRead = false;
    PGresult* sync = NextResult(connection, result, failedToRead);
    if (failedToRead) {
        return false;
    }
    PQclear(sync);
    PQexitPipelineMode(pg);
    if (!failed.message.empty()) {
        result = failed;
        result.message = "cannot prepare the statements of the writes (" + result.message + ")";
        return false;
    }
    return true;
}

bool ConnectPostgres(PostgresConnection& connection, PostgresResult& result) {
    DisconnectPostgres(connection);
    if (!Open(connection, result)) {
        return false;
    }
    if (PQsetnonblocking(connection.pg, 1) != 0) {
        return LostConnection(connection, result);
    }
    // The server's notices (a warning, a note of a table that exists) are
    // not the operator's business: libpq would print them on stderr.
    PQsetNoticeProcessor(
        connection.pg, [](void*, const char*) {}, nullptr);
    // The dates and texts are compared as bytes (the columns are of the C
    // collation); the session's own limits make a hung statement end.
    const std::string settings =
        "SET statement_timeout = " + std::to_string(connection.timeouts.statementMs) +
        "; SET lock_timeout = " + std::to_string(connection.timeouts.lockMs) +
        "; SET idle_in_transaction_session_timeout = " + std::to_string(connection.timeouts.statementMs * 3);
    if (!RunPostgresText(connection, settings, result)) {
        DisconnectPostgres(connection);
        return false;
    }
    connection.backendPid = PQbackendPID(connection.pg);
    connection.backendStart.clear();
    PostgresStatement started;
    started.sql = "SELECT backend_start::text FROM pg_stat_activity WHERE pid = pg_backend_pid()";
    if (!RunPostgres(connection, started, result, [&connection](const PGresult* rows, int row) {
            connection.backendStart = PostgresText(rows, row, 0);
            return true;
        })) {
        return false;
    }
    return !connection.writing || PreparePostgresStatements(connection, result);
}

bool EnsurePostgresConnection(PostgresConnection& connection, PostgresResult& result) {
    if (connection.pg != nullptr && PQstatus(connection.pg) == CONNECTION_OK) {
        if (PQtransactionStatus(connection.pg) == PQTRANS_INERROR ||
            PQtransactionStatus(connection.pg) == PQTRANS_INTRANS) {
            RollBackPostgres(connection);
        }
        if (connection.pg != nullptr) {
            return true;
        }
    }
    return ConnectPostgres(connection, result);
}

void DisconnectPostgres(PostgresConnection& connection) {
    if (connection.pg != nullptr) {
        // Non-blocking: the goodbye is not waited for on a hung connection.
        PQsetnonblocking(connection.pg, 1);
        PQfinish(connection.pg);
        connection.pg = nullptr;
    }
}

bool RunPostgres(PostgresConnection& connection, const PostgresStatement& statement, PostgresResult& result,
                 const PostgresRowVisitor& visit) {
    result = PostgresResult{};
    if (connection.pg == nullptr) {
        return Lost(connection, result, "not connected to the server");
    }
    if (!Send(connection, statement)) {
        return LostConnection(connection, result);
    }
    if (visit != nullptr && PQsetSingleRowMode(connection.pg) != 1) {
        return LostConnection(connection, result);
    }
    return ReadResults(connection, result, visit) && result.ok;
}

bool RunPostgresText(PostgresConnection& connection, const std::string& sql, PostgresResult& result) {
    result = PostgresResult{};
    if (connection.pg == nullptr) {
        return Lost(connection, result, "not connected to the server");
    }
    // The simple protocol: a script of several statements in one text.
    if (PQsendQuery(connection.pg, sql.c_str()) != 1) {
        return LostConnection(connection, result);
    }
    return ReadResults(connection, result, nullptr) && result.ok;
}

bool RunPostgresPipeline(PostgresConnection& connection, const std::vector<PostgresStatement>& statements,
                         std::vector<PostgresResult>& results, PostgresResult& failure) {
    failure = PostgresResult{};
    results.assign(statements.size(), PostgresResult{});
    if (connection.pg == nullptr) {
        return Lost(connection, failure, "not connected to the server");
    }
    PGconn* pg = connection.pg;
    if (PQenterPipelineMode(pg) != 1) {
        return LostConnection(connection, failure);
    }
    for (const PostgresStatement& statement : statements) {
        if (!Send(connection, statement)) {
            return LostConnection(connection, failure);
        }
    }
    if (PQpipelineSync(pg) != 1) {
        return LostConnection(connection, failure);
    }
    bool allDone = true;
    for (PostgresResult& result : results) {
        if (!ReadResults(connection, result, nullptr)) {
            failure = result;
            return false;
        }
        if (!result.ok && allDone) {
            allDone = false;
            failure = result;
        }
    }
    bool failedToRead = false;
    PGresult* sync = NextResult(connection, failure, failedToRead);
    if (failedToRead) {
        return false;
    }
    const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    if (!synced || PQexitPipelineMode(pg) != 1) {
        return Lost(connection, failure, "the server's answers were out of step");
    }
    return allDone;
}

bool EndAbandonedBackend(PostgresConnection& connection, PostgresResult& result) {
    if (connection.abandonedPid == 0) {
        return true;
    }
    PostgresValues values;
    values.integer(connection.abandonedPid).text(connection.abandonedStart).integer(connection.timeouts.silenceMs / 2);
    PostgresStatement end;
    end.sql =
        "SELECT COUNT(*) FILTER (WHERE NOT pg_terminate_backend(pid, $3)) FROM pg_stat_activity "
        "WHERE pid = $1 AND backend_start::text = $2";
    end.values = &values;
    int64_t lingering = 0;
    if (!RunPostgres(connection, end, result, [&lingering](const PGresult* rows, int row) {
            lingering = PostgresInteger(rows, row, 0);
            return true;
        })) {
        return false;
    }
    if (lingering > 0) {
        result.ok = false;
        result.fault = PostgresFault::Busy;
        result.message = "the server process of the connection given up (pid " +
                         std::to_string(connection.abandonedPid) + ") does not end, and may still commit";
        return false;
    }
    connection.abandonedPid = 0;
    connection.abandonedStart.clear();
    return true;
}

void RollBackPostgres(PostgresConnection& connection) {
    if (connection.pg == nullptr) {
        return;
    }
    const PGTransactionStatusType status = PQtransactionStatus(connection.pg);
    if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR) {
        PostgresResult ignored;
        RunPostgresText(connection, "ROLLBACK", ignored);
    }
}

std::string PostgresText(const PGresult* result, int row, int column) {
    return PQgetisnull(result, row, column) != 0
               ? std::string()
               : std::string(PQgetvalue(result, row, column), static_cast<size_t>(PQgetlength(result, row, column)));
}

int64_t PostgresInteger(const PGresult* result, int row, int column) {
    return PQgetisnull(result, row, column) != 0 ? 0 : std::atoll(PQgetvalue(result, row, column));
}

bool PostgresIsNull(const PGresult* result, int row, int column) { return PQgetisnull(result, row, column) != 0; }

std::string WithoutSecret(std::string message, const std::string& secret) {
    if (secret.empty()) {
        return message;
    }
    for (size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at)) {
        message.replace(at, secret.size(), "(password)");
    }
    return message;
}

}  // namespace pbxhost
