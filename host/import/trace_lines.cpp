/*
 * Cuts the driver's trace into lines and rebuilds from each its time, bytes and occurrence.
 * TraceLineReader yields raw pieces from a file or from memory, the raw loops hand them to a
 * visitor, and ParseTracedLine decides which are the driver's. Numbering takes two passes:
 * TakeTraceFileCensus collects the texts that LineSightings may have met before, then
 * ForEachTracedLine counts just those and gives the others occurrence 1. The census must therefore
 * come first and cover the same content.
 */
#include "host/import/trace_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/text/message_text.h"

namespace pbxhost {

namespace {

// "HH:MM:SS: "
constexpr size_t kTimePrefixLength = 10;
constexpr size_t kReadBlock = size_t{64} * 1024;
// A line is held whole up to this length; a longer one is none of the driver's.
constexpr size_t kLongestHeldLine = 4096;
// 2^25 bits (4 MiB), eight marks a text.
constexpr size_t kSightingWords = size_t{1} << 19;
constexpr int kMarksPerText = 8;

bool IsDigit(char character) { return character >= '0' && character <= '9'; }

// Needs digits at `at` and `at + 1`, which the caller checks beforehand; "07" gives 0 * 10 + 7 =
// 7.
int TwoDigits(std::string_view text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// Two independent 64-bit hashes of `text`: FNV-1a, and its mix.
void HashText(std::string_view text, uint64_t& first, uint64_t& second) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char character : text) {
        // The cast keeps bytes from 0x80 up from being sign-extended, so the hash does not depend
        // on whether char is signed.
        hash ^= static_cast<unsigned char>(character);
        hash *= 0x100000001b3ULL;
    }
    first = hash;
    uint64_t mixed = hash + 0x9e3779b97f4a7c15ULL;
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
    second = (mixed ^ (mixed >> 31)) | 1;  // odd: every probe of the eight differs
}

}  // namespace

bool TraceLineReader::Open(const std::string& path, std::string& error) {
    // Closing first lets one reader be opened again without leaking the earlier descriptor.
    Close();
    path_ = path;
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    buffer_.resize(kReadBlock);
    filled_ = 0;
    next_ = 0;
    ended_ = false;
    skipping_ = false;
    return true;
}

void TraceLineReader::OpenText(std::string_view content) {
    Close();
    buffer_.assign(content);
    filled_ = buffer_.size();
    next_ = 0;
    // Everything is held already, so Next stops before read(), for which there is no descriptor
    // here.
    ended_ = true;
    skipping_ = false;
}

void TraceLineReader::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

TraceLineReader::~TraceLineReader() { Close(); }

// Searches the held bytes for a line end and reads another block only when none is left there.
// `raw` points into buffer_, which the next call may move or resize, so a caller that keeps a line
// must copy it.
bool TraceLineReader::Next(std::string_view& raw, std::string& error) {
    for (;;) {
        // A line end in what is held: the line before it.
        while (next_ < filled_) {
            const char* start = buffer_.data() + next_;
            const size_t left = filled_ - next_;
            const void* end = std::memchr(start, '\r', left);
            const void* feed = std::memchr(start, '\n', left);
            // The nearer end wins: in "a\r\nb" the CR ends "a", and the LF then closes an empty
            // piece that is dropped below, even when it arrives with the next block.
            if (end == nullptr || (feed != nullptr && feed < end)) {
                end = feed;
            }
            if (end == nullptr) {
                // Tested only where no line end is held: a longer line whose end is already in the
                // buffer comes out whole, and ParseTracedLine refuses it by its length.
                if (left > kLongestHeldLine && !skipping_) {
                    // Far longer than any line the driver writes: handed on
                    // cut (it is none of the driver's), the rest of it dropped.
                    skipping_ = true;
                    next_ = filled_;
                    raw = std::string_view(start, kLongestHeldLine);
                    return true;
                }
                // More of a line already handed on cut: dropped, so that it is neither returned
                // twice nor carried over.
                if (skipping_) {
                    next_ = filled_;
                }
                break;
            }
            const size_t length = static_cast<size_t>(static_cast<const char*>(end) - start);
            next_ += length + 1;
            // This end closes the overlong line; the piece after it is an ordinary line again.
            if (skipping_) {
                skipping_ = false;
                continue;
            }
            // An empty piece is an empty line or the LF of a CR LF: nothing.
            if (length > 0) {
                raw = std::string_view(start, length);
                return true;
            }
        }
        if (ended_) {
            // The last line, when no line end follows it.
            if (next_ < filled_ && !skipping_) {
                raw = std::string_view(buffer_.data() + next_, filled_ - next_);
                next_ = filled_;
                return true;
            }
            return false;
        }
        // Keep the start of a line the next block goes on with.
        std::memmove(buffer_.data(), buffer_.data() + next_, filled_ - next_);
        filled_ -= next_;
        next_ = 0;
        // At most 4096 bytes are carried over, so for a file the buffer never grows beyond 4096 +
        // 65536 = 69632 bytes.
        if (buffer_.size() - filled_ < kReadBlock) {
            buffer_.resize(filled_ + kReadBlock);
        }
        ssize_t got = 0;
        do {
            got = read(fd_, buffer_.data() + filled_, buffer_.size() - filled_);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            error = "cannot read " + path_ + ": " + std::strerror(errno);
            return false;
        }
        filled_ += static_cast<size_t>(got);
        // At the end of the file the loop goes round once more, so that a last line without a line
        // end is still handed out.
        ended_ = got == 0;
    }
}

bool ForEachRawTraceLine(const std::string& path, const std::function<bool(std::string_view raw)>& visit,
                         std::string& error) {
    TraceLineReader reader;
    if (!reader.Open(path, error)) {
        return false;
    }
    std::string_view raw;
    // Next answers false both at the end and on a failure, and only the message tells them apart,
    // so an old one must not remain.
    error.clear();
    while (reader.Next(raw, error)) {
        if (!visit(raw)) {
            return true;
        }
    }
    return error.empty();
}

void ForEachRawTraceLineIn(std::string_view content, const std::function<bool(std::string_view raw)>& visit) {
    TraceLineReader reader;
    reader.OpenText(content);
    std::string_view raw;
    std::string ignored;
    while (reader.Next(raw, ignored) && visit(raw)) {}
}

bool ParseTracedLine(std::string_view raw, TracedLine& line) {
    // The length is tested before any index is used: at least one byte follows the prefix, and 10
    // + 112 = 122 bytes is the longest line accepted.
    if (raw.size() <= kTimePrefixLength || raw.size() - kTimePrefixLength > kTracedLineCapacity || raw[2] != ':' ||
        raw[5] != ':' || raw[8] != ':' || raw[9] != ' ') {
        return false;
    }
    for (const size_t at : {0, 1, 3, 4, 6, 7}) {
        if (!IsDigit(raw[at])) {
            return false;
        }
    }
    line.hour = TwoDigits(raw, 0);
    line.minute = TwoDigits(raw, 3);
    line.second = TwoDigits(raw, 6);
    if (line.hour > 23 || line.minute > 59 || line.second > 59) {
        return false;
    }
    // For "12:34:56: AB " traced is "AB ", bytes is "AB" and whole is true; without the last space
    // both are "AB" and whole is false.
    const std::string_view traced = raw.substr(kTimePrefixLength);
    line.traced.assign(traced);
    line.text.clear();
    AppendWindows1250AsUtf8(traced, line.text);
    // The driver appended a space to every line a line end completed,
    // unless it was full; a shorter line without one was cut off.
    line.whole = traced.back() == ' ' || traced.size() == kTracedLineCapacity;
    line.bytes.assign(traced.back() == ' ' ? traced.substr(0, traced.size() - 1) : traced);
    line.occurrence = 0;
    return true;
}

LineSightings::LineSightings() : bits_(kSightingWords, 0) {}

bool LineSightings::Mark(std::string_view text) {
    uint64_t first = 0, second = 0;
    HashText(text, first, second);
    bool seen = true;
    const uint64_t bitCount = static_cast<uint64_t>(bits_.size()) * 64;
    for (int mark = 0; mark < kMarksPerText; ++mark) {
        // The bit count is 524288 * 64 = 2^25, a power of two, so the mask acts as a remainder.
        // Bit 130 lies in word 130 >> 6 = 2, at position 130 & 63 = 2.
        const uint64_t bit = (first + static_cast<uint64_t>(mark) * second) & (bitCount - 1);
        uint64_t& word = bits_[bit >> 6];
        const uint64_t mask = uint64_t{1} << (bit & 63);
        seen = seen && (word & mask) != 0;
        // Set even when `seen` is already false: a text must leave all its marks, or its next
        // sighting would be missed.
        word |= mask;
    }
    return seen;
}

void LineSightings::Clear() { std::fill(bits_.begin(), bits_.end(), 0); }

bool TakeTraceFileCensus(const std::string& path, TraceFileCensus& census, std::string& error) {
    census = TraceFileCensus{};
    LineSightings sightings;
    TracedLine line;
    return ForEachRawTraceLine(
        path,
        [&](std::string_view raw) {
            if (!ParseTracedLine(raw, line)) {
                ++census.unreadable;
                return true;
            }
            ++census.lines;
            // The second sighting of a text is certain to be noticed, so no repeated text is
            // missing from mayRepeat. One noted by mistake does no harm, as the second reading
            // counts it to 1.
            if (sightings.Mark(line.traced)) {
                census.mayRepeat.insert(line.traced);
            }
            return true;
        },
        error);
}

bool ForEachTracedLine(const std::string& path, const TraceFileCensus& census,
                       const std::function<bool(const TracedLine& line)>& visit, std::string& error) {
    std::map<std::string, int64_t> seen;  // only the texts that may repeat
    TracedLine line;
    return ForEachRawTraceLine(
        path,
        [&](std::string_view raw) {
            if (!ParseTracedLine(raw, line)) {
                return true;
            }
            // A text in the census that occurs three times gets 1, 2 and 3 in file order; the rest
            // need no entry in `seen`, which keeps the map small.
            line.occurrence = census.mayRepeat.count(line.traced) > 0 ? ++seen[line.traced] : 1;
            return visit(line);
        },
        error);
}

int64_t CountTracedLine(const std::string& path, std::string_view traced) {
    int64_t count = 0;
    std::string ignored;
    ForEachRawTraceLine(
        path,
        [&](std::string_view raw) {
            // Comparing the sizes first ensures that substr starts within the line; the comparison
            // then adds 1 or 0.
            count += raw.size() == traced.size() + kTimePrefixLength && raw.substr(kTimePrefixLength) == traced;
            return true;
        },
        ignored);
    return count;
}

// Takes whatever follows the first ten bytes as the text, without checking the time prefix or the
// length limit. When reading fails midway, `counts` keeps what was counted until then.
bool CountEveryTracedLine(const std::string& path, std::unordered_map<std::string, int64_t>& counts) {
    counts.clear();
    std::string ignored;
    return ForEachRawTraceLine(
        path,
        [&](std::string_view raw) {
            if (raw.size() > kTimePrefixLength) {
                ++counts[std::string(raw.substr(kTimePrefixLength))];
            }
            return true;
        },
        ignored);
}

// Takes the digits by position (0 to 3, 5 to 6, 8 to 9) without checking them; a date shorter than
// eight characters makes substr throw. An empty directory gives the bare name.
std::string TraceFilePath(const std::string& directory, const std::string& date) {
    std::string name = date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2) + "-comm.trace";
    return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

}  // namespace pbxhost
