// One writer for everything pbxhost prints while it runs: the driver's
// messages, pbxhost's own notes and the progress bar.
//
// - Each line is written whole by one write(2) (several whole lines may
//   share one), as soon as it comes: nothing waits in a block buffer, also
//   when the output is a pipe or a file. A line that comes alone is written
//   at once; the lines of a burst within a millisecond of each other, so
//   that a replay does not wake the thread for every line.
// - Callers never wait on the output: a line is copied into a buffer of
//   fixed size, allocated once, and the writer's own thread writes it out.
//   A caller waits on the writer's lock at most for another caller's copy
//   or for the thread's taking of the buffer's indexes, never for a write.
// - When the output takes lines slower than they come (a stalled journal),
//   lines that find the buffer full are dropped and counted; the next line
//   that fits (or, when none comes, the thread once the buffer is written)
//   first says at warning priority how many were dropped.
// - Every line has a syslog priority; on the journal's stream it starts
//   with "<N>" (systemd's SyslogLevelPrefix), elsewhere it is plain text.
// - Before Start, after Stop, lines are written at once by the caller, still
//   one write each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "host/log/log_priority.h"

namespace pbxhost {

// Which of the program's two outputs a line belongs to when they are apart.
enum class LogOutput : uint8_t {
    Messages,  // standard output: the driver's messages
    Notes,     // standard error: pbxhost's own lines
};

// Where the lines go.
struct LogDestination {
    int messagesFd = 1;
    int notesFd = 2;
    bool priorityPrefix = false;  // each line starts with "<N>": the output is the journal's stream
};

class LogWriter {
public:
    static constexpr size_t kDefaultBytes = size_t{1024} * 1024;
    static constexpr size_t kDefaultLines = 8192;

    // The buffer holds up to `capacityBytes` of text in up to `capacityLines` lines.
    explicit LogWriter(size_t capacityBytes = kDefaultBytes, size_t capacityLines = kDefaultLines);
    // Stops, after writing everything, however long that takes.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Changes where lines go; what is buffered is written first.
    void SetDestination(const LogDestination& destination);
    LogDestination Destination() const;
    // True when `output` is a terminal (and not the journal), for the progress bar.
    bool IsTerminal(LogOutput output) const;

    // Starts the thread that writes the buffer out. False when it cannot be
    // started; lines are then written at once by their callers.
    bool Start();
    // Waits until every line given so far is written, at most `patience`;
    // false when the output did not take them in that time.
    bool Flush(std::chrono::milliseconds patience);
    // Flush, then ends the thread. When the output never took the lines in
    // `patience`, the thread is left to itself and lines given later are
    // dropped; false then.
    bool Stop(std::chrono::milliseconds patience);

    // One line, the pieces joined, a line end added (and "<N>" before it on
    // the journal). A line longer than a quarter of the buffer is cut.
    void Line(LogOutput output, LogPriority priority, std::initializer_list<std::string_view> pieces);
    // Text as it is, without prefix or line end: the progress bar's drawing
    // on a terminal. Dropped without a count when it finds no room.
    void Raw(LogOutput output, std::string_view text);

    // Lines dropped so far for want of room.
    int64_t Dropped() const;

private:
    struct Entry {
        uint64_t start = 0;  // where its text starts, counted over the whole life of the buffer
        uint32_t length = 0;
        LogOutput output = LogOutput::Notes;
    };

    // Under lock_: copies one entry into the buffer; false when it has no room.
    bool Append(LogOutput output, std::string_view prefix, std::initializer_list<std::string_view> pieces,
                bool lineEnd);
    // Under lock_: the note of the lines dropped since the last one.
    bool AppendDropNote();
    // Writes the entries [first, last) to their descriptors.
    void WriteEntries(uint64_t first, uint64_t last, const LogDestination& destination);
    // After a caller's entry: wakes the thread, or without it writes the entry at once.
    void WakeWriter(std::unique_lock<std::mutex>& lock);
    // Under lock_, without the thread: writes what the buffer holds.
    void WriteAtOnce();
    // The thread.
    void Drain();

    const size_t capacityBytes_;
    const size_t capacityLines_;
    const std::unique_ptr<char[]> bytes_;
    const std::unique_ptr<Entry[]> entries_;

    mutable std::mutex lock_;
    std::condition_variable lineCame_;
    std::condition_variable lineWritten_;
    LogDestination destination_;
    // Taken and given back under lock_; the thread reads the entries
    // [lineHead_, taken) and their text without it.
    uint64_t byteHead_ = 0;  // text before it is written
    uint64_t byteTail_ = 0;  // text from it on is free
    uint64_t lineHead_ = 0;  // entries before it are written
    uint64_t lineTail_ = 0;  // the next entry to fill
    int64_t droppedSinceNote_ = 0;
    int64_t dropped_ = 0;
    bool running_ = false;
    bool stopping_ = false;
    bool writerWaits_ = false;  // the thread waits for a line
    bool abandoned_ = false;    // the thread was left in a write that never ended
    std::thread thread_;
};

}  // namespace pbxhost
