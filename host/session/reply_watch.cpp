/*
 * Keeps one flag, set by a written line end and cleared by the prompt or a timeout, from which the
 * next read's wait is chosen.
 */
#include "host/session/reply_watch.h"

namespace pbxhost {

namespace {

constexpr uint8_t kLineEnd = '\r';
constexpr uint8_t kPrompt = '<';

}  // namespace

void NoteBytesWritten(ReplyWatch& watch, const uint8_t* bytes, size_t count) {
    for (size_t index = 0; index < count; ++index) {
        if (bytes[index] == kLineEnd) {
            watch.replyOwed = true;
        }
    }
}

void NoteReadOutcome(ReplyWatch& watch, ReadOutcome outcome, uint8_t byte) {
    if ((outcome == ReadOutcome::Byte && byte == kPrompt) || outcome == ReadOutcome::TimedOut) {
        watch.replyOwed = false;
    }
}

int ReadWaitMs(const ReplyWatch& watch, bool commandMode, const Settings& settings) {
    // The condition groups as (not command mode, or reply owed), so record mode ignores the flag.
    return !commandMode || watch.replyOwed ? settings.readTimeoutMs : settings.byteGapMs;
}

}  // namespace pbxhost
