// Shared pieces of the command-mode tests: exchange scripts and a compact,
// readable trace of the callbacks a run made.
#pragma once

#include "tests/driver/fake_host.h"

#include <string>
#include <vector>

namespace pbxtest {

// The messages as the host receives them, Windows-1250 bytes spelled out
// here rather than taken from the driver, so a wrong text fails a test.
inline const std::string kLineNotActive = "Linija prema telefonskoj centrali nije aktivna";
inline const std::string kCommandsNotAccepted =
    "Telefonska centrala ne prihva\xe6"
    "a komande";
inline const std::string kCategoryNotChanged =
    "Telefonska centrala nije izvr\x9a"
    "ila promjenu kategorije";
inline const std::string kCategoryChanged =
    "Promjena kategorije je izvr\x9a"
    "ena";
inline const std::string kCategoryRefused =
    "Telefonska centrala nije izvr\x9a"
    "ila promjenu kategorije (nije dozvoljeno)";
inline const std::string kAnswerTimedOut = "Istek vremena za odgovor: Telefonska Centrala se ne odaziva";
inline const std::string kJobWillBeResent =
    "Zahtjev \xe6"
    "e ponovo biti poslan";
inline const std::string kAwaitingAnswer =
    "\xc8"
    "ekanje na odgovor Telefonske centrale";
inline const std::string kUnsafeJobFields = "Nije poslano: Neispravan broj ili kategorija";
// "Zahtjev je odbačen nakon <attempts> pokušaja".
inline std::string JobGivenUpAfter(int attempts) {
    return "Zahtjev je odba\xe8"
           "en nakon " +
           std::to_string(attempts) +
           " poku\x9a"
           "aja";
}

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

}  // namespace pbxtest
