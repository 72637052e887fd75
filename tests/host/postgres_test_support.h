// The PostgreSQL server the tests are given, and a database of each test's
// own on it. scripts/test.sh runs the tests through scripts/with-postgres.sh,
// which starts private servers and names them in PBX_TEST_POSTGRES (shared
// by the tests, each in a database of its own) and PBX_TEST_POSTGRES_OUTAGE
// (for the test that stops its server); without them, the tests that need a
// server are skipped and say why.
#pragma once

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace hosttest {

inline std::string PostgresServer(const char* variable = "PBX_TEST_POSTGRES") {
    const char* uri = std::getenv(variable);
    return uri != nullptr ? uri : "";
}

#define PBX_SKIP_WITHOUT_POSTGRES(variable)                                                                    \
  if (hosttest::PostgresServer(variable).empty()) {                                                            \
    GTEST_SKIP() << "no PostgreSQL server for the tests (" << (variable)                                       \
                 << " is not set): scripts/test.sh runs them with private servers (scripts/with-postgres.sh)"; \
  }

using PostgresRows = std::vector<std::vector<std::string>>;

// Every row of `sql` as texts (NULL as ""), through a connection of our own
// to `uri`; an error fails the test unless `quiet` (nothing comes back then).
inline PostgresRows PostgresQuery(const std::string& uri, const std::string& sql, bool quiet = false) {
    PostgresRows rows;
    PGconn* connection = PQconnectdb(uri.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        if (!quiet) {
            ADD_FAILURE() << "cannot connect to " << uri << ": " << PQerrorMessage(connection);
        }
        PQfinish(connection);
        return rows;
    }
    PGresult* result = PQexec(connection, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && !quiet) {
        ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
    }
    for (int row = 0; status == PGRES_TUPLES_OK && row < PQntuples(result); ++row) {
        std::vector<std::string> values;
        values.reserve(static_cast<size_t>(PQnfields(result)));
        for (int column = 0; column < PQnfields(result); ++column) {
            values.emplace_back(PQgetvalue(result, row, column));
        }
        rows.push_back(std::move(values));
    }
    PQclear(result);
    PQfinish(connection);
    return rows;
}

// The number `sql` selects; -1 when it cannot be read (no table yet, the
// server stopped), which no count a test expects is.
inline int64_t PostgresCount(const std::string& uri, const std::string& sql) {
    const PostgresRows rows = PostgresQuery(uri, sql, true);
    return rows.empty() ? -1 : std::atoll(rows[0][0].c_str());
}

// `server`'s URI for the database `name` (the server's URI names one: postgres).
inline std::string WithDatabase(const std::string& server, const std::string& name) {
    return server.substr(0, server.rfind('/') + 1) + name;
}

// A new database on the server, dropped (with whatever connects to it) at
// the end of the test.
class TestDatabase {
public:
    explicit TestDatabase(const char* variable = "PBX_TEST_POSTGRES") : server_(PostgresServer(variable)) {
        static std::atomic<int> made{0};
        name_ = "pbx_" + std::to_string(getpid()) + "_" + std::to_string(++made);
        PostgresQuery(server_, "CREATE DATABASE " + name_);
        uri_ = WithDatabase(server_, name_);
    }
    ~TestDatabase() { PostgresQuery(server_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& uri() const { return uri_; }
    const std::string& name() const { return name_; }
    const std::string& server() const { return server_; }
    PostgresRows query(const std::string& sql) const { return PostgresQuery(uri_, sql); }
    int64_t count(const std::string& sql) const { return PostgresCount(uri_, sql); }

private:
    std::string server_, name_, uri_;
};

}  // namespace hosttest
