// The priority each of the driver's messages is printed with: failures of
// the exchange, the link or the trace file at warning, a job or line not
// taken as meant at notice, the rest at info.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/messages.h"
#include "host/session/message_priority.h"

namespace {

using namespace pbxhost;
namespace messages = pbxdrv::messages;

// A message with conversions filled as the driver fills it.
template <typename Message, typename... Arguments>
std::string Filled(const Message& message, Arguments... arguments) {
    char text[512];
    std::snprintf(text, sizeof text, message.c_str(), arguments...);
    return text;
}

TEST(DriverMessagePriority, FailuresAreWarningsRefusalsNoticesAndTheRestInfo) {
    struct Case {
        std::string text;
        LogPriority priority;
    };
    const Case cases[] = {
        {messages::kLineNotActive.c_str(), LogPriority::Warning},
        {messages::kCommandsNotAccepted.c_str(), LogPriority::Warning},
        {messages::kAnswerTimedOut.c_str(), LogPriority::Warning},
        {Filled(messages::kJobGivenUp, 3), LogPriority::Warning},
        {messages::kTraceWriteFailed.c_str(), LogPriority::Warning},
        {messages::kCategoryNotChanged.c_str(), LogPriority::Notice},
        {messages::kCategoryRefused.c_str(), LogPriority::Notice},
        {Filled(messages::kUnknownCommand, 'X', "201"), LogPriority::Notice},
        {messages::kUnsafeJobFields.c_str(), LogPriority::Notice},
        {messages::kJobWillBeResent.c_str(), LogPriority::Notice},
        {messages::kPacketTooShort.c_str(), LogPriority::Notice},
        {messages::kPartialPacket.c_str(), LogPriority::Notice},
        {Filled(messages::kWrongDateCall, "201", "0915550000", 2), LogPriority::Notice},
        {messages::kPacketReceived.c_str(), LogPriority::Info},
        {messages::kCategoryChanged.c_str(), LogPriority::Info},
        {messages::kAwaitingAnswer.c_str(), LogPriority::Info},
        {Filled(messages::kAllowSent, "201"), LogPriority::Info},
        {Filled(messages::kBarSent, "202"), LogPriority::Info},
        {std::string(messages::kInternalLinesSet.c_str()) + "12,13", LogPriority::Info},
        {Filled(messages::kOutgoingCall, "201", "0915550000", "003", 2, 1, 12, 2026, 10, 0), LogPriority::Info},
        {"12011000 00036    2 MA 0000000002 0915550000           201", LogPriority::Info},
        // Whole texts match whole: a record line that happens to start like one is not it.
        {std::string(messages::kLineNotActive.c_str()) + " 201", LogPriority::Info},
        {"", LogPriority::Info},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text);
        EXPECT_EQ(DriverMessagePriority(item.text.c_str()), item.priority);
    }
    EXPECT_EQ(DriverMessagePriority(nullptr), LogPriority::Info);
}

}  // namespace
