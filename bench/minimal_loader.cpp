// The minimal C++ loader, what a host replay is measured against: it reads
// a capture of the record port and does the least a host must do with it.
// Every line is appended to the day's trace file beside the program, with
// one open, one write and one close, the same bytes as the driver writes
// ("HH:MM:SS: ", the line as the driver keeps it, CR LF). Every outgoing
// external call goes into a calls table of pbxhost's first seven columns
// (id, start, duration_s, calling, called, pulses, received_at), through one
// prepared INSERT, each call its own committed transaction, with pbxhost's
// PRAGMAs (WAL, synchronous=FULL) and SQLite's default page cache. No
// messages, no call identity, no index, no driver.
//
//   minimal_loader CAPTURE DATABASE
#include <sqlite3.h>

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
    int file = open((directory + name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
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

// An outgoing external call of a full line, bound to the INSERT; false for
// any other line.
bool BindCall(sqlite3_stmt* insert, const std::string& line, Clock& clock) {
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

    sqlite3_bind_text(insert, 1, startText, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 2, duration);
    sqlite3_bind_text(insert, 3, Field(line, 55).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, Field(line, 34).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 5, std::atoi(Field(line, 15).c_str()));
    sqlite3_bind_text(insert, 6, receivedAt, -1, SQLITE_TRANSIENT);
    return true;
}

int Fail(const char* what, sqlite3* db) {
    std::fprintf(stderr, "minimal_loader: %s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: minimal_loader CAPTURE DATABASE\n");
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

    sqlite3* db = nullptr;
    if (sqlite3_open(argv[2], &db) != SQLITE_OK) return Fail("cannot open the database", db);
    if (sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
                     "CREATE TABLE IF NOT EXISTS calls (id INTEGER PRIMARY KEY, start TEXT NOT NULL,"
                     " duration_s INTEGER NOT NULL, calling TEXT NOT NULL, called TEXT NOT NULL,"
                     " pulses INTEGER NOT NULL, received_at TEXT NOT NULL);",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return Fail("cannot prepare the database", db);
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                           -1, &insert, nullptr) != SQLITE_OK)
        return Fail("cannot prepare the INSERT", db);

    Clock clock;
    std::string line;
    for (char character : capture) {
        auto byte = static_cast<unsigned char>(character);
        if (byte == '\r' || byte == '\n') {
            if (line.empty()) continue;
            if (line.size() < kLineCapacity) line += ' ';
            if (!Trace(directory, clock, line)) return Fail("cannot write the trace file", nullptr);
            if (line.size() >= kFullLineLength && BindCall(insert, line, clock)) {
                if (sqlite3_step(insert) != SQLITE_DONE) return Fail("cannot store a call", db);
                sqlite3_reset(insert);
            }
            line.clear();
        } else if (byte == ' ' && line.size() <= 1) {
            line.clear();
        } else if (byte >= ' ' && line.size() < kLineCapacity) {
            line += character;
        }
    }
    // A capture that stops in the middle of a line: the driver traces what
    // came of it, without the appended blank.
    if (!line.empty() && !Trace(directory, clock, line)) return Fail("cannot write the trace file", nullptr);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return 0;
}
