/*
 * Looks a driver message up in a fixed table and gives the priority it is printed at; a text the
 * table does not hold, or a null one, is Info. Plain messages must match whole, formats only by
 * their fixed beginning, since the driver has already filled in the rest.
 */
#include "host/session/message_priority.h"

#include <cstring>

#include "common/messages.h"

namespace pbxhost {

namespace {

namespace messages = pbxdrv::messages;

struct MessagePriority {
    const char* text;  // the whole message, or a format's text before its first conversion
    bool format;
    LogPriority priority;
};

// Searched from the top, the first match deciding; a format whose fixed beginning also starts
// another message would have to stand after that one.
const MessagePriority kPriorities[] = {
    {messages::kLineNotActive.c_str(), false, LogPriority::Warning},
    {messages::kCommandsNotAccepted.c_str(), false, LogPriority::Warning},
    {messages::kAnswerTimedOut.c_str(), false, LogPriority::Warning},
    {messages::kJobGivenUp.c_str(), true, LogPriority::Warning},
    {messages::kTraceWriteFailed.c_str(), false, LogPriority::Warning},
    {messages::kCategoryNotChanged.c_str(), false, LogPriority::Notice},
    {messages::kCategoryRefused.c_str(), false, LogPriority::Notice},
    {messages::kUnknownCommand.c_str(), true, LogPriority::Notice},
    {messages::kUnsafeJobFields.c_str(), false, LogPriority::Notice},
    {messages::kJobWillBeResent.c_str(), false, LogPriority::Notice},
    {messages::kPacketTooShort.c_str(), false, LogPriority::Notice},
    {messages::kPartialPacket.c_str(), false, LogPriority::Notice},
    {messages::kWrongDateCall.c_str(), true, LogPriority::Notice},
};

bool Matches(const MessagePriority& known, const char* text) {
    if (!known.format) {
        return std::strcmp(known.text, text) == 0;
    }
    // For a format such as "Job %d failed" only the 4 characters of "Job " are compared. A format
    // that began with its conversion would match every text.
    const size_t fixed = std::strcspn(known.text, "%");
    return std::strncmp(known.text, text, fixed) == 0;
}

}  // namespace

LogPriority DriverMessagePriority(const char* text) {
    if (text == nullptr) {
        return LogPriority::Info;
    }
    for (const MessagePriority& known : kPriorities) {
        if (Matches(known, text)) {
            return known.priority;
        }
    }
    return LogPriority::Info;
}

}  // namespace pbxhost
