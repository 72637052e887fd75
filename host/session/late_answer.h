// The exchange's answer to a category change, as pbxhost sees it, apart
// from the driver: the bytes that pass through ReadByte once the command
// has gone out, and what the host reads on its link itself before it
// hands a job whose answer did not come back to the driver. An exchange
// that answers late, or ends its lines differently from what the driver
// waits for, has still made the change; the host finishes such a job as
// executed instead of having it sent again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pbxhost {

struct HostSession;

enum class ExchangeAnswer { None, Executed, Refused };

struct AnswerWatch {
    bool armed = false;        // a command went out: what comes is its answer
    bool commandSent = false;  // its line end went out too: the exchange acts on it from then on
    std::string written;       // the last bytes written, to find the command in
    std::string line;          // the answer line read so far
    ExchangeAnswer seen = ExchangeAnswer::None;
};

// A new job: nothing of the last one's answer counts.
void ResetAnswerWatch(AnswerWatch& watch);
// The bytes the driver writes: once a category change goes out, the watch
// reads what follows as its answer; once the line end after it goes out,
// the exchange may make the change whatever becomes of its answer.
void NoteCommandWritten(AnswerWatch& watch, const uint8_t* bytes, size_t count);
// A byte the exchange sent. A line (ended by CR or LF) that holds
// "EXECUTED" is the change made, one that holds "NOT ACCEPTED" refused, as
// the driver reads them.
void NoteAnswerByte(AnswerWatch& watch, uint8_t byte);

// Reads what the exchange sent meanwhile on the session's link, until it
// is quiet for `quietMs` or `limitMs` have passed (or a stop, unless
// `throughStop`: the moment a stop leaves the answer of a job in hand),
// into the session's watch; what its answer came to.
ExchangeAnswer ReadLateAnswer(HostSession& session, AnswerWatch& watch, int quietMs, int limitMs,
                              bool throughStop = false);

}  // namespace pbxhost
