// A scripted host for driving the driver in tests: ReadByte answers from a
// byte script, every callback is recorded with its arguments in order, and
// the platform's clock, sleeps and executable path are replaced by a fake
// clock that only moves when the test or a sleep moves it. The trace file
// goes to the real file system, or to FakeFiles when a test asks for them.
#pragma once

#include <pbxdrv/driver.h>

#include "common/date_time.h"
#include "core/record_mode_state.h"
#include "platform/pbxrt.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace pbxdrv {

// The driver's named results show their values in a failing test's output.
template <typename Result>
requires std::is_enum_v<Result>
void PrintTo(const Result& result, std::ostream* out) { *out << static_cast<int>(result); }

}  // namespace pbxdrv

namespace pbxtest {

// One answer of ReadByte: a byte (code READ_OK) or a failure code.
struct ReadStep {
    int code;
    uint8_t byte;
};

// Script builders.
std::vector<ReadStep> Bytes(const std::string& text);
ReadStep Timeout();
ReadStep Failure(int code);
// One frame of framed input: STX, the length (low byte, high byte), the data
// and `closing`. `announced` puts another length than the data's in the frame.
std::string Frame(const std::string& data, char closing = '\x03', size_t announced = std::string::npos);

// The fake clock: local time as milliseconds on a calendar date.
class FakeClock {
public:
    void Set(int year, int month, int day, int hour, int minute, int second);
    void Advance(int64_t milliseconds) { elapsedMilliseconds_ += milliseconds; }
    pbxrt::LocalTime Now() const;
    DateTime NowAsDateTime() const;
    int64_t sleptMilliseconds = 0;
    std::vector<int> sleeps;  // every sleep asked for, in order

private:
    DateTime base_{};
    int64_t elapsedMilliseconds_ = 0;
};

// One recorded callback.
struct Event {
    explicit Event(std::string name = {}) : callback(std::move(name)) {}
    std::string callback;       // "Log", "ReadByte", "WriteBytes", "StoreCallRecord", ...
    std::string text;           // Log text, written bytes, job result code, called number
    int number = 0;             // ReadByte result, SetAwaiting flag, FetchJob result, pulses
    DateTime stamp{};           // Log stamp; StoreCallRecord start date
    DateTime startTime{};       // StoreCallRecord start time
    DateTimeSpan duration{};    // StoreCallRecord
    std::string callingNumber;  // StoreCallRecord
    int kind = 0;               // StoreCallRecord
    int unused1 = -1, unused2 = -1;
    bool distinctStartPointers = false;
    // A job callback's view of the record at the time of the call.
    const CommandJob* job = nullptr;
    int attempts = 0;
    int active = 0;
    DateTime sentAt{};
};

// What FetchJob does on one call.
struct FetchStep {
    int result;  // 0 placed, negative none, positive failure
    std::string command;
    std::string directory;
    std::string category;
    int attempts = -1;  // >= 0: written into Attempts with the job
};

// The trace file's access in memory, for its failures: every operation is
// noted, and opens, appends or closes fail as the test sets.
struct FakeFiles {
    std::map<std::string, std::string> contents;  // by path
    // In order: "open <path>", "append <bytes, escaped>", "close".
    std::vector<std::string> operations;
    int openError = 0;                     // nonzero: each open fails with it
    int appendError = 0;                   // nonzero: each append fails with it, after
    size_t bytesBeforeError = 0;           //   putting this many of its bytes in the file
    int closeError = 0;                    // nonzero: each close fails with it (the file is closed all the same)
    std::map<intptr_t, std::string> open;  // the path of each open handle
    intptr_t nextHandle = 1;
};

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    DriverContext context{};
    FakeClock clock;
    // From the call on, the clock reads `secondsSinceEpoch` (UTC), which the
    // runtime converts in the process's time zone as it converts the real
    // clock's reading, instead of the fake clock's local time.
    void ReadClockInProcessZone(int64_t secondsSinceEpoch);
    bool clockInProcessZone = false;
    int64_t secondsSinceEpoch = 0;

    // ReadByte answers from here; once empty it answers `whenScriptEnds`.
    std::deque<ReadStep> readScript;
    int whenScriptEnds = READ_ABORT;
    // Milliseconds the fake clock moves on every READ_TIMEOUT the script gives.
    int64_t timeoutAdvanceMilliseconds = 0;
    void Script(const std::vector<ReadStep>& steps);
    void Script(ReadStep step) { readScript.push_back(step); }
    // When set, called at the start of every ReadByte with its number (1, 2, ...).
    std::function<void(int)> onRead;
    int reads = 0;

    // IsStopRequested: called with the number of the call (1, 2, ...).
    std::function<int(int)> stopRule = [](int) { return 0; };
    int stopChecks = 0;

    std::deque<FetchStep> fetchScript;
    int whenFetchScriptEnds = -1;
    // When set, called at the end of every FetchJob with the record, after
    // the script step was applied (e.g. to store texts in the other members).
    std::function<void(CommandJob*)> onFetch;

    std::string loginText1;
    std::string loginText2;
    // When set, called instead of copying loginText1/2 into the buffer.
    std::function<void(char*, int, int which)> loginWriter;

    // Where the executable "lives", for the trace file; empty: path unknown.
    // Starts as a program in a fresh temporary directory of this host's,
    // removed with it.
    std::string executablePath;
    std::string traceDirectory;
    std::string TraceFilePath(int year, int month, int day) const;

    // From the call on, the trace file's open, append and close go to
    // `files` instead of the file system.
    FakeFiles files;
    void UseFakeFiles();

    std::vector<Event> events;
    CommandJob* lastJob = nullptr;
    // When set, called from Log after the message was recorded.
    std::function<void(const std::string&)> onLog;

    // Filters of the record.
    std::vector<Event> EventsOf(const std::string& callback) const;
    std::vector<std::string> LogTexts() const;
    // The callbacks' names in order, without ReadByte, e.g. "Log|Log|StoreCallRecord".
    std::string Sequence(bool withReads = false) const;
    std::string Written() const;  // all bytes given to WriteBytes, concatenated

    void SetInternalLines(const char* text);

    static FakeHost* Current();
};

// The process's time zone as a host sets it: TZ set to `value` (null
// unsets it), with tzset called after it or not; the value TZ had when
// the setting began is put back when it ends.
class TimeZoneSetting {
public:
    TimeZoneSetting();
    ~TimeZoneSetting();
    TimeZoneSetting(const TimeZoneSetting&) = delete;
    TimeZoneSetting& operator=(const TimeZoneSetting&) = delete;
    void Set(const char* value, bool callTzset);

private:
    bool wasSet_;
    std::string previous_;
};

// Run through the statically linked driver with the module loaded.
int RunSelectedMode(FakeHost& host);

// A record-mode state over the loaded module's frame queue and internal
// line list, its line zeroed, as a record-mode run makes it.
pbxdrv::RecordModeState ModuleRecordModeState();

// Number of ReadByte calls made.
inline size_t ReadCount(const FakeHost& host) { return host.EventsOf("ReadByte").size(); }

// The bytes of a text as "\x9e"-style readable escapes, for failure output.
std::string Escape(const std::string& bytes);

}  // namespace pbxtest
