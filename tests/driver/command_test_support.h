// Shared pieces of the command-mode tests: exchange scripts and a compact,
// readable trace of the callbacks a run made.
#pragma once

#include "tests/driver/fake_host.h"

#include "common/messages.h"

#include <string>
#include <vector>

namespace pbxtest {

inline const std::string kLineNotActive = pbxdrv::messages::kLineNotActive.c_str();
inline const std::string kCommandsNotAccepted = pbxdrv::messages::kCommandsNotAccepted.c_str();
inline const std::string kCategoryNotChanged = pbxdrv::messages::kCategoryNotChanged.c_str();
inline const std::string kCategoryChanged = pbxdrv::messages::kCategoryChanged.c_str();
inline const std::string kCategoryRefused = pbxdrv::messages::kCategoryRefused.c_str();
inline const std::string kAnswerTimedOut = pbxdrv::messages::kAnswerTimedOut.c_str();
inline const std::string kJobWillBeResent = pbxdrv::messages::kJobWillBeResent.c_str();
inline const std::string kAwaitingAnswer = pbxdrv::messages::kAwaitingAnswer.c_str();
inline const std::string kUnsafeJobFields = pbxdrv::messages::kUnsafeJobFields.c_str();

// An exchange without an echo whose link answers the first probe and which
// prompts at once after the wake-up: nothing pending, 'S', '<'.
inline std::vector<ReadStep> ReadyExchange() {
    std::vector<ReadStep> steps{Timeout()};
    for (ReadStep step : Bytes("S<")) steps.push_back(step);
    return steps;
}

// `count` copies of one byte.
inline std::vector<ReadStep> RepeatedByte(char byte, size_t count) { return Bytes(std::string(count, byte)); }

// One entry per callback, with its arguments: "Log:<text>", "SetAwaiting:1",
// "FetchJob:0", "SetJobResult:0001", "IsStopRequested:0", "RetryJob",
// "W:<escaped bytes>", "R:<escaped byte>" or "R:<code>". Exchange traffic
// (reads and writes) only when asked for.
inline std::vector<std::string> Trace(const FakeHost& host, bool withExchange = false) {
    std::vector<std::string> trace;
    for (const Event& event : host.events) {
        const std::string& name = event.callback;
        if (name == "ReadByte" || name == "WriteBytes") {
            if (!withExchange) continue;
            if (name == "WriteBytes")
                trace.push_back("W:" + Escape(event.text));
            else if (event.number == READ_OK)
                trace.push_back("R:" + Escape(event.text));
            else
                trace.push_back("R:" + std::to_string(event.number));
        } else if (name == "Log" || name == "SetJobResult") {
            trace.push_back(name + ":" + event.text);
        } else if (name == "SetAwaiting" || name == "FetchJob" || name == "IsStopRequested") {
            trace.push_back(name + ":" + std::to_string(event.number));
        } else {
            trace.push_back(name);
        }
    }
    return trace;
}

// Number of ReadByte calls made.
inline size_t ReadCount(const FakeHost& host) { return host.EventsOf("ReadByte").size(); }

}  // namespace pbxtest
