// The PostgreSQL backend: the location read as libpq reads it, the store
// opened for each use, the name it is shown by, and the backend's table of
// operations.
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "host/store/postgres/postgres_backend.h"
#include "host/store/store_backend.h"
#include "host/text/wiped_text.h"

namespace pbxhost {

namespace {

// What a location names, as far as the store's name and its local files
// need it; never its password.
struct LocationParts {
    std::string host, hostaddr, port, dbname, user, service;
};

// A password written into a URI ("postgresql://user:secret@host/db")
// hidden in a message that quotes the URI.
std::string WithoutUriPassword(std::string text) {
    for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        const size_t start = scheme + 3;
        const size_t at = text.find('@', start);
        const size_t colon = text.find(':', start);
        const size_t slash = text.find('/', start);
        if (at != std::string::npos && colon != std::string::npos && colon < at &&
            (slash == std::string::npos || at < slash)) {
            text.replace(colon + 1, at - colon - 1, "(password)");
        }
    }
    return text;
}

bool ParseLocation(const std::string& database, LocationParts& parts, std::string& password, std::string& error) {
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(database.c_str(), &message);
    if (options == nullptr) {
        std::string reason = message != nullptr ? message : "out of memory";
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
            reason.pop_back();
        }
        PQfreemem(message);
        error = "the database location is not a PostgreSQL URI or keyword string that libpq can read: " +
                WithoutUriPassword(reason);
        return false;
    }
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        const std::string keyword = option->keyword;
        const std::string value = option->val != nullptr ? option->val : "";
        if (keyword == "host") parts.host = value;
        if (keyword == "hostaddr") parts.hostaddr = value;
        if (keyword == "port") parts.port = value;
        if (keyword == "dbname") parts.dbname = value;
        if (keyword == "user") parts.user = value;
        if (keyword == "service") parts.service = value;
        if (keyword == "password") password = value;
    }
    PQconninfoFree(options);
    return true;
}

// The URI's characters that stand for themselves in a host or name.
std::string UriPart(const std::string& text) {
    std::string part;
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (std::isalnum(byte) != 0 || character == '-' || character == '.' || character == '_' || character == '~' ||
            character == ',') {
            part += character;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            part += escaped;
        }
    }
    return part;
}

// "postgresql://user@host:port/dbname", from what the location gives.
std::string NameOf(const LocationParts& parts) {
    std::string name = "postgresql://";
    if (!parts.user.empty()) {
        name += UriPart(parts.user) + "@";
    }
    name += UriPart(!parts.host.empty() ? parts.host : parts.hostaddr);
    if (!parts.port.empty()) {
        name += ":" + UriPart(parts.port);
    }
    name += "/" + UriPart(parts.dbname);
    if (!parts.service.empty()) {
        name += "?service=" + UriPart(parts.service);
    }
    return name;
}

// Where this machine keeps the files of the store (the write queue's
// spools): in `directory`, named after the database and a digest of where
// it is, so that every server database has its own.
std::string FileBaseOf(const LocationParts& parts, const std::string& directory) {
    std::string where;
    for (const std::string* part : {&parts.host, &parts.hostaddr, &parts.port, &parts.dbname, &parts.service}) {
        where += *part;
        where += '\0';
    }
    unsigned char digest[8];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(where.data()), where.size(),
                       nullptr, 0);
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    std::string readable;
    for (const char character : parts.dbname.empty() ? parts.service : parts.dbname) {
        const bool plain = std::isalnum(static_cast<unsigned char>(character)) != 0 || character == '-' ||
                           character == '_' || character == '.';
        readable += plain ? character : '_';
    }
    std::string base = directory;
    if (base.empty()) {
        char current[4096];
        base = getcwd(current, sizeof current) != nullptr ? current : ".";
    }
    if (base.back() != '/') {
        base += '/';
    }
    return base + "pbxhost-postgresql-" + readable.substr(0, 64) + "-" + hex;
}

// libpq's parameters: the defaults first (a location may set its own),
// the location expanded, then what pbxhost needs whatever the location says.
void SetParameters(PostgresConnection& connection, const std::string& database) {
    const PostgresTimeouts& timeouts = connection.timeouts;
    const int connectSeconds = std::max(1, timeouts.connectMs / 1000);
    const std::pair<const char*, std::string> parameters[] = {
        {"connect_timeout", std::to_string(connectSeconds)},
        {"keepalives", "1"},
        {"keepalives_idle", "3"},
        {"keepalives_interval", "1"},
        {"keepalives_count", "3"},
        // Unacknowledged data gives the connection up too: a server that
        // vanished while a statement was being sent.
        {"tcp_user_timeout", std::to_string(std::min(timeouts.silenceMs, 5000))},
        {"application_name", "pbxhost"},
        {"dbname", database},
        {"client_encoding", "UTF8"},
    };
    for (const auto& [keyword, value] : parameters) {
        connection.keywords.emplace_back(keyword);
        connection.values.push_back(value);
    }
}

StoreOpened Refuse(PostgresConnection& connection, StoreOpened outcome) {
    DisconnectPostgres(connection);
    WipeText(connection.password);
    return outcome;
}

StoreOpened OpenPostgres(StoreLocation& location, StoreOpening opening, Store& store, std::string& error) {
    auto connection = std::make_unique<PostgresConnection>();
    LocationParts parts;
    std::string locationPassword;
    if (!ParseLocation(location.database, parts, locationPassword, error)) {
        return StoreOpened::Refused;
    }
    connection->name = NameOf(parts);
    connection->fileBase = FileBaseOf(parts, location.localDirectory);
    connection->timeouts = opening == StoreOpening::Read ? ReadingTimeouts() : WritingTimeouts();
    connection->password = location.password;
    SetParameters(*connection, location.database);
    PostgresResult result;
    if (!ConnectPostgres(*connection, result)) {
        const std::string reason = WithoutSecret(result.message, locationPassword);
        WipeText(locationPassword);
        if (result.sqlState == "28000") {
            error = "the server refuses pbxhost's connection to " + connection->name + ": " + reason +
                    " (the role and its password: db_password in the settings file, PGPASSFILE or ~/.pgpass, a "
                    "service= entry; see docs/postgresql.md)";
            return Refuse(*connection, StoreOpened::Refused);
        }
        if (result.sqlState == "3D000") {
            error = "no database " + connection->name + ": " + reason +
                    " (create it and its role first: see docs/postgresql.md)";
            return Refuse(*connection, StoreOpened::Refused);
        }
        error = "cannot connect to the database " + connection->name + ": " + reason;
        return Refuse(*connection, StoreOpened::Failed);
    }
    WipeText(locationPassword);
    const StoreOpened prepared = PreparePostgresSchema(*connection, opening, error);
    if (prepared != StoreOpened::Opened) {
        return Refuse(*connection, prepared);
    }
    if (opening != StoreOpening::Read) {
        connection->writing = true;
        if (!PreparePostgresStatements(*connection, result)) {
            error = PostgresFailure(*connection, "cannot open the store", result);
            return Refuse(*connection, StoreOpened::Failed);
        }
    }
    connection->commitMark = NewCommitMark();
    store.backend = &kPostgresBackend;
    store.connection = connection.release();
    store.name = PostgresOf(store).name;
    store.exchange = location.exchange;
    return StoreOpened::Opened;
}

void ClosePostgres(Store& store) {
    auto* connection = static_cast<PostgresConnection*>(store.connection);
    if (connection != nullptr) {
        // The commit mark is of no use once this store is closed.
        if (connection->commits > 0 && connection->pg != nullptr) {
            PostgresValues values;
            values.text(connection->commitMark);
            PostgresStatement forget;
            forget.sql = "DELETE FROM spool_progress WHERE spool = $1";
            forget.values = &values;
            PostgresResult ignored;
            RunPostgres(*connection, forget, ignored);
        }
        DisconnectPostgres(*connection);
        WipeText(connection->password);
        delete connection;
    }
    store.connection = nullptr;
    store.backend = nullptr;
}

// A server's tables are left in place: another host may be making them
// use of them at the same moment.
void ClosePostgresDiscardingIfUnused(Store& store) { ClosePostgres(store); }

std::string PostgresFileBase(const Store& store) {
    return static_cast<const PostgresConnection*>(store.connection)->fileBase;
}

// A server's answer is bounded by the connection's own deadline, which a
// slow network needs whole; the limit bounds the waits for another
// program's locks (a command host's take of a job skips locked jobs anyway).
void SetPostgresWaitLimit(Store& store, int milliseconds) {
    PostgresConnection& connection = PostgresOf(store);
    connection.timeouts.lockMs = std::max(1, milliseconds);
    if (connection.pg != nullptr) {
        PostgresResult ignored;
        RunPostgresText(connection, "SET lock_timeout = " + std::to_string(connection.timeouts.lockMs), ignored);
    }
}

}  // namespace

const StoreBackend kPostgresBackend = {
    "postgresql",
    OpenPostgres,
    ClosePostgres,
    ClosePostgresDiscardingIfUnused,
    PostgresFileBase,
    SetPostgresWaitLimit,
    PostgresWriteBatch,
    PostgresReadSpoolProgress,
    PostgresForgetSpoolProgress,
    PostgresQueueJob,
    PostgresTakeOldestWaitingJob,
    PostgresCountUnfinishedJobs,
    PostgresWriteLinkStatus,
    PostgresForEachLinkStatus,
    PostgresFindLastTracedCall,
    PostgresWriteAlerts,
    PostgresForEachAlert,
    PostgresForEachCall,
    PostgresForEachJob,
    PostgresCallsOfSeveralExchanges,
    PostgresJobsOfSeveralExchanges,
    PostgresForEachReportPart,
    PostgresForEachQueriedCall,
    PostgresForEachRecentJob,
    PostgresReadJob,
    PostgresReadStoreCounts,
    PostgresReadStoreChanged,
    PostgresReadLargestCallId,
};

}  // namespace pbxhost
