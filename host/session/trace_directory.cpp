/*
 * Settles which directory the trace files go to, makes the runtime answer a program path inside
 * it, and deletes trace files that have outlived keepDays. ResolveTraceDirectory fills a
 * TraceDirectory, BeginTracing checks and uses it, and EndTracing withdraws the path answer. That
 * one object carries the state: the answered path, which the runtime reads through a pointer, and
 * the date of the last pruning. Pruning compares the dates in file names as day numbers and does
 * not look at file times.
 */
#include "host/session/trace_directory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/log/program_log.h"
#include "host/runtime/module_loader.h"
#include "host/runtime/runtime_seam.h"

namespace pbxhost {

namespace {

// `user` is the answeredPath string that BeginTracing registered, so the string is read anew at
// each question.
int AnswerTracePath(void* user, char* buffer, size_t capacity, size_t* length) {
    const std::string& path = *static_cast<const std::string*>(user);
    return pbxrt::CopyPath(path.data(), path.size(), buffer, capacity, length);
}

// Days since 1 January 1970 of a date of the proleptic Gregorian calendar.
long DaysFromCivil(int year, int month, int day) {
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February therefore belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates towards zero, so negative years are shifted by 399 to round down to their
    // 400-year era.
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long yearOfEra = year - era * 400;
    // The 153-day pattern of five months gives the days before a month: 0 for March, 31 for April,
    // 61 for May.
    const long dayOfYear = (153L * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era has 146097 days, and 719468 days lie between 1 March of year 0 and 1 January 1970.
    // For that January day the sum is 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table unchecked.
int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The date of a trace file's name, YYYYMMDD-comm.trace; false for any other name.
bool TraceFileDate(const char* name, long& days) {
    static constexpr char kSuffix[] = "-comm.trace";
    // The length is tested first, so that `name + 8` lies inside the name.
    if (std::strlen(name) != 8 + sizeof kSuffix - 1 || std::strcmp(name + 8, kSuffix) != 0) {
        return false;
    }
    int parts[3] = {0, 0, 0};
    const int widths[3] = {4, 2, 2};
    const char* digit = name;
    for (int part = 0; part < 3; ++part) {
        for (int count = 0; count < widths[part]; ++count, ++digit) {
            if (*digit < '0' || *digit > '9') {
                return false;
            }
            parts[part] = parts[part] * 10 + (*digit - '0');
        }
    }
    const int year = parts[0], month = parts[1], day = parts[2];
    // The month is checked before DaysInMonth uses it; 20230229 is refused, 20240229 accepted.
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
        return false;
    }
    days = DaysFromCivil(year, month, day);
    return true;
}

bool SameDate(const pbxrt::LocalTime& left, const pbxrt::LocalTime& right) {
    return left.year == right.year && left.month == right.month && left.day == right.day;
}

}  // namespace

TraceDirectory ResolveTraceDirectory(const Settings& settings) {
    TraceDirectory trace;
    trace.keepDays = settings.traceKeepDays;
    trace.named = !settings.traceDir.empty();
    if (trace.named) {
        std::error_code failure;
        const std::filesystem::path absolute = std::filesystem::absolute(settings.traceDir, failure);
        // When no absolute path can be formed, the setting is used as it was written.
        trace.directory = failure ? settings.traceDir : absolute.lexically_normal().string();
        // Normalising keeps a trailing slash, as in /var/trace/; it is cut here, but a lone "/"
        // stays.
        while (trace.directory.size() > 1 && trace.directory.back() == '/') {
            trace.directory.pop_back();
        }
    } else {
        trace.directory = ProgramDirectory();
    }
    // The root is replaced by an empty text, giving /pbxhost and not //pbxhost.
    trace.answeredPath = (trace.directory == "/" ? "" : trace.directory) + "/pbxhost";
    return trace;
}

bool TraceDirectoryIsWritable(const std::string& directory, std::string& reason, bool* readOnlyPlace) {
    if (readOnlyPlace != nullptr) {
        *readOnlyPlace = false;
    }
    struct stat info {};
    if (stat(directory.c_str(), &info) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        reason = "not a directory";
        return false;
    }
    // Creating a file in a directory takes both write and search permission on it.
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
        if (readOnlyPlace != nullptr) {
            *readOnlyPlace = errno == EROFS;
        }
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

// An unwritable directory only brings a warning: the path is still answered and old files are
// still pruned.
void BeginTracing(TraceDirectory& trace) {
    std::string reason;
    if (!TraceDirectoryIsWritable(trace.directory, reason)) {
        LogNote(LogPriority::Warning, "warning: trace files cannot be written in " + trace.directory + " (" + reason +
                                          "); every record line will be reported as not traced. Name a writable "
                                          "directory with --trace-dir or trace_dir.");
    }
    if (trace.named) {
        SetRuntimeExecutablePath(AnswerTracePath, &trace.answeredPath);
    }
    PruneTraceFilesOncePerDay(trace);
}

void EndTracing() { SetRuntimeExecutablePath(nullptr, nullptr); }

int RemoveOldTraceFiles(const std::string& directory, int keepDays, const pbxrt::LocalTime& today, std::string& error) {
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        error = "cannot read the trace directory " + directory + ": " + std::strerror(errno);
        return 0;
    }
    // With keepDays 3 and today the 10th, the oldest day kept is the 8th, so the file of the 7th
    // goes. Files dated in the future stay too.
    const long oldestKept = DaysFromCivil(today.year, today.month, today.day) - (keepDays - 1);
    int removed = 0;
    while (const dirent* entry = readdir(listing)) {
        long days = 0;
        // `days` is meaningful only when TraceFileDate succeeded, hence the order of the two
        // tests.
        if (!TraceFileDate(entry->d_name, days) || days >= oldestKept) {
            continue;
        }
        const std::string path = directory + "/" + entry->d_name;
        if (unlink(path.c_str()) == 0) {
            ++removed;
        } else if (error.empty()) {
            // One file that cannot be removed does not stop the others; `error` must come in empty
            // for the first failure to be noted.
            error = "cannot remove the old trace file " + path + ": " + std::strerror(errno);
        }
    }
    closedir(listing);
    return removed;
}

void PruneTraceFilesOncePerDay(TraceDirectory& trace) {
    if (trace.keepDays <= 0) {
        return;
    }
    const pbxrt::LocalTime now = pbxrt::CurrentLocalTime();
    if (SameDate(now, trace.prunedOn)) {
        return;
    }
    // Set before the removal, so a failed pruning is not tried again, nor its warning repeated,
    // until the local date changes.
    trace.prunedOn = now;
    std::string error;
    const int removed = RemoveOldTraceFiles(trace.directory, trace.keepDays, now, error);
    if (removed > 0) {
        LogNote(LogPriority::Info, "removed " + std::to_string(removed) + " trace file" + (removed == 1 ? "" : "s") +
                                       " older than " + std::to_string(trace.keepDays) + " day" +
                                       (trace.keepDays == 1 ? "" : "s") + " from " + trace.directory);
    }
    if (!error.empty()) {
        LogNote(LogPriority::Warning, error);
    }
}

}  // namespace pbxhost
