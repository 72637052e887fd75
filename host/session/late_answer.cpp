/*
 * Finds the exchange's answer to a category change in the bytes of both directions. Written bytes
 * slide through a short window that arms the watch once the command's start has gone by; bytes
 * read are then gathered into lines until one settles the outcome. ReadLateAnswer carries on with
 * the same watch on the link itself, so a line begun earlier is completed there. Nothing but
 * ResetAnswerWatch disarms the watch, so it has to run between jobs.
 */
#include "host/session/late_answer.h"

#include "host/queue/write_queue.h"
#include "host/runtime/stop_signal.h"
#include "host/session/host_session.h"

namespace pbxhost {

namespace {

constexpr char kCommandStart[] = "EXCAC:";
// Bytes past this length are dropped, which bounds the memory a stream without line ends can take;
// the line is still judged at its end by what was kept.
constexpr size_t kLongestAnswerLine = 1024;

}  // namespace

void ResetAnswerWatch(AnswerWatch& watch) {
    watch.armed = false;
    watch.commandSent = false;
    watch.written.clear();
    watch.line.clear();
    watch.seen = ExchangeAnswer::None;
}

void NoteCommandWritten(AnswerWatch& watch, const uint8_t* bytes, size_t count) {
    for (size_t index = 0; index < count; ++index) {
        // Tested before this byte can arm the watch, so a CR sent ahead of the command does not
        // count as its line end.
        if (watch.armed && bytes[index] == '\r') {
            watch.commandSent = true;
        }
        watch.written += static_cast<char>(bytes[index]);
        // sizeof counts the closing null, so the window holds 6 characters; a command split over
        // several calls is still found.
        if (watch.written.size() > sizeof kCommandStart - 1) {
            watch.written.erase(0, watch.written.size() - (sizeof kCommandStart - 1));
        }
        if (watch.written == kCommandStart) {
            watch.armed = true;
            watch.line.clear();
            watch.seen = ExchangeAnswer::None;
        }
    }
}

void NoteAnswerByte(AnswerWatch& watch, uint8_t byte) {
    if (!watch.armed || watch.seen != ExchangeAnswer::None) {
        return;
    }
    if (byte == '\r' || byte == '\n') {
        // "EXECUTED" wins when a line holds both, as the driver reads it.
        if (watch.line.find("EXECUTED") != std::string::npos) {
            watch.seen = ExchangeAnswer::Executed;
        } else if (watch.line.find("NOT ACCEPTED") != std::string::npos) {
            watch.seen = ExchangeAnswer::Refused;
        }
        watch.line.clear();
        return;
    }
    if (watch.line.size() < kLongestAnswerLine) {
        watch.line += static_cast<char>(byte);
    }
}

ExchangeAnswer ReadLateAnswer(HostSession& session, AnswerWatch& watch, int quietMs, int limitMs, bool throughStop) {
    if (session.link.backend == nullptr || !session.linkOpen || session.run.linkLost || session.run.linkEnded) {
        return watch.seen;
    }
    // Every wait of the link ends at a stop; this one is short and runs on.
    const int stopFd = session.link.stopFd;
    if (throughStop) {
        session.link.stopFd = -1;
    }
    const int64_t untilMs = SteadyMilliseconds() + limitMs;
    while (watch.seen == ExchangeAnswer::None && (throughStop || !IsStopAsked())) {
        const int64_t leftMs = untilMs - SteadyMilliseconds();
        if (leftMs <= 0) {
            break;
        }
        uint8_t byte = 0;
        // With quietMs 300 and 120 ms left to the limit, the wait is 120 ms.
        const ReadOutcome outcome =
            ReadLinkByte(session.link, byte, static_cast<int>(std::min<int64_t>(quietMs, leftMs)));
        if (outcome != ReadOutcome::Byte) {
            if (outcome == ReadOutcome::Lost) {
                session.run.linkLost = true;
            }
            break;
        }
        NoteAnswerByte(watch, byte);
    }
    session.link.stopFd = stopFd;
    // A last line the exchange left without its end counts too.
    if (watch.seen == ExchangeAnswer::None && watch.armed && !watch.line.empty()) {
        NoteAnswerByte(watch, '\r');
    }
    return watch.seen;
}

}  // namespace pbxhost
