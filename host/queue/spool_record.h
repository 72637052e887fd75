// The spool's lines: a write the database could not take, kept as a line of
// text, and how such a line is read back and checked. In memory only; the
// file that holds them is spool_file.h's.
//
// Format 2, the one written:
//
//   pbxhost spool 2 NAME<TAB>LENGTH<TAB>CHECKSUM
//   KIND<TAB>VERSION<TAB>SEQUENCE<TAB>FIELD...<TAB>LENGTH<TAB>CHECKSUM
//
// Each line ends in a line end and, before it, two fields of its own:
// LENGTH, the number of bytes in front of the tab before it (the line's
// body), in decimal; CHECKSUM, the CRC-32C of those bytes, as 8 lowercase
// hex digits. Nothing of a line is used before both match. KIND is C (a
// call), M (a message) or J (a change of a job's state), VERSION the
// version of that kind's fields (1 for each kind), SEQUENCE the record's
// number in the spool (above 0, and above the number of the record before),
// and the fields those of the kind's table in spool_record.cpp, in its
// order. A tab, a line end or a backslash in a field is written \t, \n and
// \\; a backslash before anything else is damage.
//
// Format 1, written by pbxhost before, is still read: a first line
// "pbxhost spool 1 NAME", then lines KIND<TAB>SEQUENCE<TAB>FIELD... with
// neither version nor length nor checksum; a field added after a record
// was written is missing from it and reads as empty. Its records get the
// same checks of their fields and order, which is all that guards them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/writes.h"

namespace pbxhost {

inline constexpr int kSpoolFormat = 2;     // the format written
inline constexpr int kOldSpoolFormat = 1;  // the one pbxhost wrote before, still read
// The most bytes a record's body may hold; a write that needs more is not
// spooled (the longest a driver's message or record line makes is a few
// hundred).
inline constexpr size_t kLongestSpoolBody = size_t{1} << 20;
// The most bytes a line may take: the longest body, the tabs, the length's
// seven digits, the checksum and the line end.
inline constexpr size_t kLongestSpoolLine = kLongestSpoolBody + 1 + 7 + 1 + 8 + 1;

// The longest duration a spooled call may have, either way: a hundred years
// of 365.25 days (the exchange prints a few hours at most).
inline constexpr int64_t kLongestSpooledDurationS = 100LL * 36525 * 864;

// Where a read of the spool stopped.
enum class SpoolStop {
    Limit,     // it read as many records as it was asked for; more follow
    End,       // every record there is has been read
    CutShort,  // the last record is cut short, as a crash in the middle of
               // an append leaves it: the spool ends there (a warning, not an error)
    Damaged,   // the line at `offset` fails its checks: neither it nor anything after it is read
};

// What is wrong with a damaged line.
enum class SpoolProblem {
    None,
    NotASpool,       // the first line is not a pbxhost spool's
    UnknownFormat,   // the first line names a format this pbxhost does not read
    Length,          // the line is not as long as it says, or has no line end within the longest line
    Checksum,        // its checksum does not match its bytes, or is missing
    UnknownKind,     // a kind of record this pbxhost does not know
    UnknownVersion,  // a version of its kind this pbxhost does not know
    Field,           // a field missing or extra, or not of its form or range
    Order,           // its number does not follow the number of the record before
};

struct SpoolOutcome {
    SpoolStop stop = SpoolStop::End;
    int64_t offset = 0;  // CutShort, Damaged: where the line starts in the file
    int64_t bytes = 0;   // CutShort, Damaged: bytes from there to the end of what was read
    SpoolProblem problem = SpoolProblem::None;
    std::string detail;    // Damaged: what is wrong, for the operator
    int64_t previous = 0;  // the number of the last good record before `offset`; 0: none
};

// For a message: "the record at byte 1234 (the one after record 16): its
// checksum ... does not match its bytes", "a record cut short at byte 1234
// (17 bytes)"; empty for Limit and End.
std::string DescribeSpoolOutcome(const SpoolOutcome& outcome);

// The first line of a spool called `name`, line end included.
std::string SpoolFirstLine(const std::string& name);
// `write` (its sequence set) as one record line, line end included, in
// `line`. False, with `error`, when a field is not of its form or range or
// the record would be longer than kLongestSpoolBody: what the spool could
// not read back it does not take.
bool EncodeSpoolRecord(const PendingWrite& write, std::string& line, std::string& error);

// How reading one line at the start of some bytes went.
enum class SpoolReading {
    Read,        // the line is good and read
    Incomplete,  // no line end yet, and the bytes do not reach the end of the file: read more
    Stopped,     // `outcome` says why (CutShort or Damaged)
};

struct SpoolHeading {
    int format = 0;
    std::string name;   // under which the database notes how far it took the spool
    size_t length = 0;  // of the first line, its line end included
};

// Reads the first line at the start of `bytes`; `final`: they reach the
// end of the file. A file holding nothing but a first line cut short (an
// empty one too) is CutShort at 0: a spool that was being created.
SpoolReading ReadSpoolHeading(std::string_view bytes, bool final, SpoolHeading& heading, SpoolOutcome& outcome);
// Reads the record line at the start of `bytes`, which lies at `offset` in
// a file of `format`; `previous` is the number of the good record before it
// (0: unknown). On Read, `write` holds it and `length` the line's bytes.
SpoolReading ReadSpoolRecord(std::string_view bytes, bool final, int format, int64_t offset, int64_t previous,
                             PendingWrite& write, size_t& length, SpoolOutcome& outcome);

// A spool's whole content read as ReopenSpool reads its file: the first
// line into `heading`, then each good record into `writes`, up to the end
// or the first line that stops the read (the outcome, never Limit).
SpoolOutcome ReadSpoolBytes(std::string_view bytes, SpoolHeading& heading, std::vector<PendingWrite>& writes);

}  // namespace pbxhost
