/* simulator.h -- interface of the pbxsim exchange simulator library

  The simulator plays the exchange's side of the link: the call record
  printer (record mode) and the command port (command mode).  It does no
  I/O of its own.  A host feeds it the bytes the driver wrote (Receive) and
  takes from it the bytes the exchange has ready (Transmit).  Time only
  moves when the caller says so: every call carries the caller's clock in
  milliseconds, and the same options, seed and sequence of calls always give
  the same bytes.

  Typical use by a host that runs the link in-process:

      pbxsim::SimulatorOptions options;
      std::string error;
      if (!pbxsim::ParseOptions("rate=50,count=20,framed", options, error)) ...
      pbxsim::Simulator* simulator = pbxsim::CreateSimulator(options, error);
      ...
      // driver wrote bytes:
      pbxsim::Receive(*simulator, bytes, count, nowMs);
      // driver wants to read:
      size_t got = pbxsim::Transmit(*simulator, buffer, sizeof buffer, nowMs);
      if (got == 0) wait until pbxsim::NextDueMs(*simulator, nowMs) or input
      ...
      pbxsim::DestroySimulator(simulator);

  The clock may start at any value; the first call that carries a clock
  fixes the simulator's time origin.  The clock must not go backwards.

  Everything here runs on the caller's thread; an instance must not be used
  from two threads at once.  Separate instances are independent.
*/
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pbxsim {

/* Which port of the exchange an instance serves.  Records: the call record
   printer; input is ignored.  Commands: the command port; nothing is sent
   until the driver sends something. */
enum class SimulatorMode { Records, Commands };

/* What ends every record line. */
enum class LineEnd { CrLf, Cr, Lf };

/* How record text travels.  Plain: a continuous byte stream.  The framed
   modes wrap the text in frames of STX, 16-bit little-endian length, data,
   ETX: OnePerLine puts each line (with its line end) in a frame of its own,
   SplitLines cuts every line into two or three frames, SeveralLines puts two
   to four lines into one frame. */
enum class FrameMode { Plain, OnePerLine, SplitLines, SeveralLines };

/* Where an endless flood of text starts on the command port.  BeforePrompt:
   after the wake-up, instead of the prompt.  InsteadOfAnswer: after a
   command, instead of its answer (the command is not carried out).
   AfterAnswer: after the first command's answer and prompt. */
enum class FloodPoint { None, BeforePrompt, InsteadOfAnswer, AfterAnswer };

/* Calendar moment of the simulated exchange clock (local time, no
   seconds). */
struct CalendarMoment {
    int year = 2024;
    int month = 12;
    int day = 31;
    int hour = 23;
    int minute = 0;
};

/* Relative weights of the kinds of generated call.  Outgoing: an external
   call out over an external trunk, the only kind a driver stores.
   Incoming and Internal: reported but not stored.  Tie: an outgoing call
   over one of the tie (internal) trunks.  WrongDate: an outgoing call whose
   end date cannot exist (month 13, 30 February, hour 24, ...). */
struct RecordMix {
    int outgoing = 55;
    int incoming = 20;
    int internal = 15;
    int tie = 8;
    int wrongDate = 2;
};

/* Every switch of the simulator.  A default-constructed record is a
   working exchange: generated records, CR LF, plain, one line a second,
   endless, no faults. */
struct SimulatorOptions {
    SimulatorMode mode = SimulatorMode::Records;
    uint64_t seed = 1;

    /* --- record output --- */
    RecordMix mix;
    int edgeDatesPercent = 10; /* calls that end around a month or year end */
    int tenthsPercent = 30;    /* durations printed as tenths of a minute */
    std::vector<int> externalTrunks = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<int> tieTrunks = {12, 13};
    CalendarMoment start;                    /* exchange clock at the first record */
    bool startGiven = false;                 /* set by the "start" option: PlaceClockInRecentPast leaves it */
    std::optional<CalendarMoment> latestEnd; /* no call dated at a month or year end
                                    ends after this (set by PlaceClockInRecentPast) */
    std::string replayPath;                  /* where replayLines came from, for messages */
    std::vector<std::string> replayLines;    /* non-empty: sent instead of generated lines */
    LineEnd lineEnd = LineEnd::CrLf;
    int leadingBlanks = 0; /* blanks printed in front of every line */
    FrameMode frameMode = FrameMode::Plain;
    double linesPerSecond = 1.0; /* 0: as fast as the link takes them */
    int64_t count = 0;           /* record lines to send; 0: see endless */
    bool endless = false;        /* with count 0: generated lines never end
                                    anyway; a replay file is repeated forever
                                    instead of sent once */

    /* --- record output faults; "every N" counts record lines (frames for
       badCloseEvery), 0 switches the fault off --- */
    int noiseEvery = 0;     /* noise bytes before every Nth line: control bytes
                               other than CR and LF when plain, any byte but
                               STX outside frames when framed */
    int controlEvery = 0;   /* control bytes (not CR, LF) inside every Nth line */
    int shortEvery = 0;     /* an extra line of fewer than 64 characters
                               before every Nth line */
    int silenceMs = 0;      /* a pause this long ... */
    int silenceEvery = 10;  /* ... after every Nth line */
    int badCloseEvery = 0;  /* every Nth frame closes with a byte other than ETX
                               (and other than STX) */
    int oversizeEvery = 0;  /* an extra frame of more than 8192 data bytes
                               before every Nth line (framed only) */
    int dropAfterLines = 0; /* drop the connection after N record lines */

    /* --- command port --- */
    bool echo = false;  /* echo every received byte */
    std::string banner; /* line sent before the first prompt of a wake-up */
    std::string login1; /* secret: never printed */
    std::string login2; /* secret: never printed */
    std::vector<std::string> refusedDirectories;
    std::vector<std::string> refusedCategories;
    std::vector<std::pair<std::string, std::string>> initialCategories;
    bool silent = false;   /* the command port never sends anything */
    int answerDelayMs = 0; /* delay of the answer to a command */
    /* directories whose commands are answered after their own delay
       instead of answerDelayMs */
    std::vector<std::pair<std::string, int>> directoryDelaysMs;
    bool lfOnlyLineEnds = false; /* answer lines end LF instead of CR LF */
    FloodPoint flood = FloodPoint::None;
};

/* One settable option, as ParseOptions and pbxsim's command line know it.
   Flags take no value (in the compact text they may be given as key=yes /
   key=no).  helpText never shows a login text. */
struct OptionInfo {
    std::string key;       /* "rate"; on the command line "--rate" */
    std::string valueName; /* "N", "FILE", ...; empty for a flag */
    std::string helpText;
};

/* All options in the order pbxsim's --help lists them. */
const std::vector<OptionInfo>& OptionTable();

/* Sets one option by key.  A flag takes an empty value (on) or one of
   yes/no/true/false/on/off/1/0; "flood" with an empty value means
   flood=after.  Lists are separated by '/' (a ',' also works when the value
   arrives on its own, as on the command line).
   "replay" reads the file at once; it is the only file access of the
   library.  Returns false with a message in error, options unchanged. */
bool SetOption(SimulatorOptions& options, const std::string& key, const std::string& value, std::string& error);

/* Parses "key=value,key,key=value" (keys as in OptionTable) on top of
   what out holds.  An empty text changes nothing.  On failure returns false
   with a message naming the bad item, and out is unchanged. */
bool ParseOptions(const std::string& text, SimulatorOptions& out, std::string& error);

/* Unless a start was given, places the exchange clock in the recent past
   of `now`, the caller's local clock, so that the generated calls end
   before it: a counted run of N lines starts 4N + 1 minutes earlier (the
   clock moves on by at most four minutes a line), an endless run a week
   earlier (its clock passes `now` after some 5,000 lines).  A call dated
   at a month or year end then never ends after `now` either, and its
   date reads back to the right year by the year rule a driver applies
   on `now` (a month later than the current one belongs to last year). */
void PlaceClockInRecentPast(SimulatorOptions& options, const CalendarMoment& now);

/* The local wall clock, to the minute: what pbxsim and a host's built-in
   simulator give PlaceClockInRecentPast.  The only clock reading of the
   library; nothing else in it depends on the real time. */
CalendarMoment LocalClockNow();

/* A one-line summary of the options for logs; login texts appear only as
   "set" or "none". */
std::string DescribeOptions(const SimulatorOptions& options);

/* Opaque simulator instance. */
struct Simulator;

/* Creates an instance.  Returns nullptr with a message in error when the
   options cannot work (all weights zero, no external or no tie trunk). */
Simulator* CreateSimulator(const SimulatorOptions& options, std::string& error);

/* Destroys an instance; nullptr is allowed. */
void DestroySimulator(Simulator* simulator);

/* Bytes the driver wrote to the exchange.  Record mode ignores them. */
void Receive(Simulator& simulator, const uint8_t* bytes, size_t count, int64_t nowMs);

/* Copies up to capacity bytes that are due by nowMs into buffer and returns
   how many.  0 when nothing is due (see NextDueMs), after a drop, or when
   all is sent.  With linesPerSecond 0 a record instance fills any buffer. */
size_t Transmit(Simulator& simulator, uint8_t* buffer, size_t capacity, int64_t nowMs);

/* Returned by NextDueMs when nothing will become due without new input. */
constexpr int64_t kNothingDue = INT64_MAX;

/* The clock time at which the next byte becomes due: nowMs or earlier means
   "now".  kNothingDue when nothing is pending and nothing is scheduled
   (command port waiting for input, records finished, connection dropped). */
int64_t NextDueMs(Simulator& simulator, int64_t nowMs);

/* True once the drop fault has ended the connection: the host should close
   the link.  Transmit returns 0 until ResetConnection. */
bool IsDropped(const Simulator& simulator);

/* True when every record line of a counted run has been transmitted.
   Never true for an endless run or in command mode. */
bool IsFinished(const Simulator& simulator);

/* The link has been (re)established: output not yet transmitted is thrown
   away, the drop counter and the command port's session start again, and
   record pacing restarts from nowMs.  Record generation goes on where it
   was, so no line is sent twice. */
void ResetConnection(Simulator& simulator, int64_t nowMs);

/* The command port's category table, directory number -> category. */
const std::map<std::string, std::string>& CategoryTable(const Simulator& simulator);

/* The table as text, one "DIR CAT" line per entry, sorted by directory;
   "(empty)" plus newline when there is none. */
std::string FormatCategoryTable(const Simulator& simulator);

/* Counts of what the simulator has done.  Record counts are taken when a
   line is queued for sending. */
struct SimulatorStatistics {
    int64_t recordLines = 0;   /* record lines queued (not short lines) */
    int64_t outgoingLines = 0; /* of those: outgoing external calls */
    int64_t incomingLines = 0;
    int64_t internalLines = 0;
    int64_t tieLines = 0;
    int64_t wrongDateLines = 0;
    int64_t replayedLines = 0;
    int64_t linesInBadFrames = 0; /* record lines sent inside a frame with a
                                     wrong closing byte: a driver loses them */
    int64_t outgoingInBadFrames = 0;
    int64_t shortLines = 0;
    int64_t noiseBursts = 0;
    int64_t linesWithControlBytes = 0;
    int64_t silences = 0;
    int64_t badFrames = 0;
    int64_t oversizeFrames = 0;
    int64_t drops = 0;
    int64_t bytesReceived = 0;
    int64_t bytesTransmitted = 0;
    int64_t wakeUps = 0;
    int64_t loginsAccepted = 0;
    int64_t loginsRejected = 0;
    int64_t commandsExecuted = 0;
    int64_t commandsRefused = 0;
    int64_t commandsUnknown = 0;
};

SimulatorStatistics Statistics(const Simulator& simulator);

/* Returns and forgets the human-readable events since the last call
   ("wake-up", "login 1 accepted", "DIR=201 CAT=5 executed", "dropped
   connection after 20 lines", ...).  Login texts never appear. */
std::vector<std::string> TakeEvents(Simulator& simulator);

}  // namespace pbxsim
