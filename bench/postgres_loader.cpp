// The minimal libpq loader, what a replay of pbxhost into PostgreSQL is
// measured against: bench/minimal_loader.cpp with libpq for SQLite. Every
// line is appended to the day's trace file beside the program (one open,
// one write and one close, as the driver does); every outgoing external
// call goes into pbxhost's calls table (made by `pbxhost migrate`) through
// one prepared INSERT in autocommit, so each call is its own committed
// transaction, with the server's synchronous_commit as it is (on). No
// messages, no driver, no exchange but the column's default.
//
//   postgres_loader CAPTURE URI
#include <libpq-fe.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr size_t kLineCapacity = 112;
constexpr size_t kFullLineLength = 65;
constexpr size_t kCutPositions[] = {8, 14, 19, 22, 33, 54, 65, 81, 88, 92, 95, 98, 102};

struct Clock {
    std::time_t second = -1;
    std::tm local{};
};

const std::tm& LocalNow(Clock& clock) {
    std::time_t now = std::time(nullptr);
    if (now != clock.second) {
        localtime_r(&now, &clock.local);
        clock.second = now;
    }
    return clock.local;
}

bool Trace(const std::string& directory, Clock& clock, const std::string& line) {
    const std::tm& now = LocalNow(clock);
    char name[32];
    std::strftime(name, sizeof name, "/%Y%m%d-comm.trace", &now);
    char prefix[16];
    std::strftime(prefix, sizeof prefix, "%H:%M:%S: ", &now);
    const std::string text = prefix + line + "\r\n";
    int file = open((directory + name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0) return false;
    bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(file) == 0 && written;
}

int Columns(const std::string& line, size_t at, size_t width) {
    int value = 0;
    size_t end = at + width;
    while (at < end && line[at] == ' ') ++at;
    for (; at < end && line[at] >= '0' && line[at] <= '9'; ++at) value = value * 10 + (line[at] - '0');
    return value;
}

// The field from `at` to the next cut position, without blanks and bytes
// above 0x7F at either end.
std::string Field(const std::string& line, size_t at) {
    size_t end = line.size();
    for (size_t cut : kCutPositions)
        if (cut > at) {
            end = cut < end ? cut : end;
            break;
        }
    auto trimmed = [](char c) { return static_cast<signed char>(c) <= ' '; };
    while (at < end && trimmed(line[at])) ++at;
    while (end > at && trimmed(line[end - 1])) --end;
    return line.substr(at, end - at);
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool IsValidEnd(int month, int day, int hour, int minute, int year) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || day < 1) return false;
    return day <= kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
}

// An outgoing external call of a full line, as the INSERT's six values;
// false for any other line.
bool CallValues(const std::string& line, Clock& clock, std::string (&values)[6]) {
    const std::tm& now = LocalNow(clock);
    const int month = Columns(line, 0, 2);
    const int year = month > now.tm_mon + 1 ? now.tm_year + 1900 - 1 : now.tm_year + 1900;
    const int day = Columns(line, 2, 2), hour = Columns(line, 4, 2), minute = Columns(line, 6, 2);
    if (!IsValidEnd(month, day, hour, minute, year)) return false;
    const std::string callType = Field(line, 20);
    if (!callType.empty() && callType[0] != 'M') return false;

    const int seconds = line[13] == ' ' ? 6 * Columns(line, 12, 1) : Columns(line, 12, 2);
    const int duration = Columns(line, 9, 1) * 3600 + Columns(line, 10, 2) * 60 + seconds;
    std::tm end{};
    end.tm_year = year - 1900;
    end.tm_mon = month - 1;
    end.tm_mday = day;
    end.tm_hour = hour;
    end.tm_min = minute;
    const std::time_t startSecond = timegm(&end) - duration;
    std::tm start{};
    gmtime_r(&startSecond, &start);
    char startText[32];
    std::strftime(startText, sizeof startText, "%Y-%m-%d %H:%M:%S", &start);
    char receivedAt[32];
    std::strftime(receivedAt, sizeof receivedAt, "%Y-%m-%d %H:%M:%S", &now);

    values[0] = startText;
    values[1] = std::to_string(duration);
    values[2] = Field(line, 55);
    values[3] = Field(line, 34);
    values[4] = std::to_string(std::atoi(Field(line, 15).c_str()));
    values[5] = receivedAt;
    return true;
}

int Fail(const char* what, PGconn* db) {
    std::fprintf(stderr, "postgres_loader: %s: %s\n", what, db != nullptr ? PQerrorMessage(db) : "");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: postgres_loader CAPTURE URI\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) return Fail("cannot read the capture", nullptr);
    std::ostringstream content;
    content << file.rdbuf();
    const std::string capture = content.str();

    char program[4096];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) return Fail("cannot tell where this program lives", nullptr);
    std::string directory(program, static_cast<size_t>(length));
    directory.resize(directory.rfind('/'));

    PGconn* db = PQconnectdb(argv[2]);
    if (PQstatus(db) != CONNECTION_OK) return Fail("cannot connect", db);
    PGresult* prepared = PQprepare(db, "insert",
                                   "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at)"
                                   " VALUES ($1, $2, $3, $4, $5, $6)",
                                   6, nullptr);
    if (PQresultStatus(prepared) != PGRES_COMMAND_OK) return Fail("cannot prepare the INSERT", db);
    PQclear(prepared);

    Clock clock;
    std::string line;
    std::string values[6];
    for (char character : capture) {
        auto byte = static_cast<unsigned char>(character);
        if (byte == '\r' || byte == '\n') {
            if (line.empty()) continue;
            if (line.size() < kLineCapacity) line += ' ';
            if (!Trace(directory, clock, line)) return Fail("cannot write the trace file", nullptr);
            if (line.size() >= kFullLineLength && CallValues(line, clock, values)) {
                const char* texts[6];
                for (int index = 0; index < 6; ++index) texts[index] = values[index].c_str();
                PGresult* inserted = PQexecPrepared(db, "insert", 6, texts, nullptr, nullptr, 0);
                if (PQresultStatus(inserted) != PGRES_COMMAND_OK) return Fail("cannot store a call", db);
                PQclear(inserted);
            }
            line.clear();
        } else if (byte == ' ' && line.size() <= 1) {
            line.clear();
        } else if (byte >= ' ' && line.size() < kLineCapacity) {
            line += character;
        }
    }
    PQfinish(db);
    return 0;
}
