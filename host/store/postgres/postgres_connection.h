// What the PostgreSQL backend's files share and nobody else sees: the
// connection behind a Store, every libpq call bounded in time, the values
// of a statement, and how a server's failure is told apart.
//
// Every wait for the server is bounded: the connection is made with
// connect_timeout, TCP keepalives and tcp_user_timeout (a peer that stops
// acknowledging is noticed while a statement is being sent, too), the
// server cancels a statement after statement_timeout, and the client gives
// the connection up when the server has sent nothing for longer than that
// (a server that is stopped but whose machine still answers). A connection
// given up is dropped; the next operation opens a new one.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "host/store/store.h"

namespace pbxhost {

// How long a connection may take for each thing, in milliseconds.
struct PostgresTimeouts {
    int connectMs = 5000;     // the connection, its TLS handshake and the authentication
    int statementMs = 10000;  // the server's statement_timeout
    int lockMs = 10000;       // the server's lock_timeout: how long a statement waits for another's lock
    int silenceMs = 13000;    // the client's deadline: the longest the server may send nothing while it owes an answer
};
// A writing host's: its writes are small, a hung server must be noticed soon.
PostgresTimeouts WritingTimeouts();
// A listing's: a report over years of calls may take its time.
PostgresTimeouts ReadingTimeouts();
// For the tests: the timeouts every connection opened from now on gets
// (both kinds), or the defaults again with nullptr.
void SetPostgresTimeoutsForTests(const PostgresTimeouts* timeouts);

// What a failure of the server means for the write that met it.
enum class PostgresFault {
    None,
    Refused,      // the server refuses the write for what it holds (a constraint, a bad value): for good
    Busy,         // a lock, a serialization conflict, too many connections, a cancelled statement: try again soon
    Unavailable,  // the server is away, the connection lost, the database missing: try again later
};
// The fault a SQLSTATE stands for (empty: the connection itself failed).
PostgresFault ClassifySqlState(const std::string& sqlState);
// The store failure a fault gives the write queue.
StoreFailure StoreFailureOf(PostgresFault fault);

// The values of one statement, each with its type: texts and byte strings
// travel in binary (their bytes exactly, with their length), integers as
// decimal text. A text is referred to, not copied: it must outlive the
// statement's execution.
class PostgresValues {
public:
    PostgresValues& text(const std::string& value);
    PostgresValues& text(std::string&& value) = delete;  // a temporary would be gone before it is sent
    PostgresValues& integer(int64_t value);
    PostgresValues& bytes(const unsigned char* data, size_t size);
    PostgresValues& nullText();
    PostgresValues& nullInteger();
    PostgresValues& nullBytes();
    // An array of texts or of integers, in the server's text form (made by
    // TextArray and IntegerArray), kept by the values.
    PostgresValues& textArray(std::string literal);
    PostgresValues& integerArray(std::string literal);
    int count() const { return static_cast<int>(types_.size()); }
    const Oid* types() const { return types_.data(); }
    const char* const* values() const { return values_.data(); }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    void add(Oid type, const char* value, int length, int format);
    std::vector<Oid> types_;
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
    std::deque<std::string> owned_;  // the integers' texts; a deque keeps them in place
};

// The text form of an array of texts (false when one holds a NUL byte,
// which that form cannot carry), and of integers (0 standing for NULL).
bool TextArray(const std::vector<const std::string*>& texts, std::string& literal);
std::string IntegerArray(const std::vector<int64_t>& integers);

// A statement prepared on every connection of a writing store (the
// statements of the writes, run for every call), or one sent as text.
enum class Prepared {
    None,
    InsertCallOfOccurrence,
    InsertCallNextOccurrence,
    InsertMessage,
    InsertMessages,
    PutJobBack,
    MarkJobAwaiting,
    SetJobResult,
    FinishJob,
    RequeueUnfinishedJobs,
    NoteSpoolProgress,
    LockCallIdentity,
    Count,
};

struct PostgresStatement {
    Prepared prepared = Prepared::None;
    std::string sql;  // when not prepared
    const PostgresValues* values = nullptr;
};

// The rows of a statement, one at a time; the visitor answers whether to go on.
using PostgresRowVisitor = std::function<bool(const PGresult* result, int row)>;

// What one statement came to.
struct PostgresResult {
    bool ok = false;
    int64_t affected = 0;  // rows inserted, updated or deleted
    PostgresFault fault = PostgresFault::None;
    std::string sqlState;
    std::string message;  // the server's or libpq's, on one line
};

struct PostgresConnection {
    PGconn* pg = nullptr;
    // The connection's parameters, the password apart (it is never in them):
    // libpq's keywords and their values, for every new connection.
    std::vector<std::string> keywords;
    std::vector<std::string> values;
    std::string password;  // from the settings; secret, wiped when the store closes
    std::string name;      // as messages name the store: without any password
    std::string fileBase;  // where this machine keeps the files that belong with the store
    PostgresTimeouts timeouts;
    bool writing = false;  // statements of the writes are prepared on each connection
    // This store's own row in spool_progress, counting its transactions, so
    // that a commit whose answer was lost is known for done or not done.
    std::string commitMark;
    int64_t commits = 0;
    // The server process of the open connection (its pid and when it
    // started), and of the last one given up while it may still have been
    // working on a commit: that one is ended before the commit is judged,
    // so that it cannot commit after it was judged not done.
    int backendPid = 0;
    std::string backendStart;
    int abandonedPid = 0;
    std::string abandonedStart;
    // A commit whose answer was lost: its number and its writes, until the
    // next write tells whether it was done.
    bool commitUncertain = false;
    int64_t uncertainCommit = 0;
    std::vector<PendingWrite> uncertainWrites;
    // A job taken whose commit's answer was lost: its id and its transaction.
    int64_t uncertainJob = 0;
    std::string uncertainJobTransaction;
    bool written = false;
    // The server's snapshot (the transactions finished and in progress) when
    // ReadStoreChanged last asked: any commit anywhere on the server moves it.
    std::string seenSnapshot;
};

inline PostgresConnection& PostgresOf(Store& store) { return *static_cast<PostgresConnection*>(store.connection); }

// Opens a new connection (after closing one that is open) within the
// connection's timeouts, sets the session's statement_timeout and prepares
// the writes' statements. False with the result's fault and message.
bool ConnectPostgres(PostgresConnection& connection, PostgresResult& result);
// Makes sure a connection is open: one lost or given up is opened again.
bool EnsurePostgresConnection(PostgresConnection& connection, PostgresResult& result);
// Prepares the writes' statements on the open connection.
bool PreparePostgresStatements(PostgresConnection& connection, PostgresResult& result);
void DisconnectPostgres(PostgresConnection& connection);

// Runs one statement and hands its rows to `visit` (when given). A
// connection lost or given up on the way is dropped.
bool RunPostgres(PostgresConnection& connection, const PostgresStatement& statement, PostgresResult& result,
                 const PostgresRowVisitor& visit = nullptr);
// Runs statement text without values (a transaction's BEGIN, a script).
bool RunPostgresText(PostgresConnection& connection, const std::string& sql, PostgresResult& result);
// Runs `statements` in one round trip (libpq's pipeline mode), in order,
// each one's result into `results` (resized to match). The server skips
// every statement after the first that fails; their results say so
// (fault None, ok false). False when one failed or the connection did.
bool RunPostgresPipeline(PostgresConnection& connection, const std::vector<PostgresStatement>& statements,
                         std::vector<PostgresResult>& results, PostgresResult& failure);
// Ends the server process of the connection given up last (when it is
// still there): false, Busy, when it does not end within half the silence
// deadline (a server process that is stopped).
bool EndAbandonedBackend(PostgresConnection& connection, PostgresResult& result);
// Rolls back an open transaction, if the connection is in one.
void RollBackPostgres(PostgresConnection& connection);

// A value of a row as text ("" for NULL), as an integer (0 for NULL).
std::string PostgresText(const PGresult* result, int row, int column);
int64_t PostgresInteger(const PGresult* result, int row, int column);
bool PostgresIsNull(const PGresult* result, int row, int column);

// `message` without any occurrence of `secret` (when not empty).
std::string WithoutSecret(std::string message, const std::string& secret);

}  // namespace pbxhost
