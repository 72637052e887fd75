// The inside of a simulator instance, shared by its components.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sim/random.h"
#include "sim/record_line.h"
#include "sim/simulator.h"

namespace pbxsim {

// Bytes that become due at one moment.  recordLines counts the record
// lines whose last byte this segment carries, for the drop fault.
struct OutputSegment {
    int64_t dueMs = 0;
    std::string bytes;
    size_t sent = 0;
    int recordLines = 0;
};

struct RecordStreamState {
    RecordGenerator generator;
    Random faults;  // a stream of its own, so faults do not change the records
    int64_t linesProduced = 0;
    int64_t framesProduced = 0;
    size_t replayIndex = 0;
    int64_t paceOriginMs = 0;
    int64_t pacedLines = 0;
    int64_t silenceTotalMs = 0;    // paced output: pauses so far
    int64_t pendingSilenceMs = 0;  // unpaced output: pause before the next line
};

enum class PortState { Asleep, Login, Ready };

struct CommandPortState {
    PortState state = PortState::Asleep;
    size_t loginStep = 0;
    std::vector<std::string> logins;  // the configured, non-empty ones in order
    std::string input;                // characters since the last CR
    bool inputOverflow = false;
    bool flooding = false;
    uint64_t floodLines = 0;
};

struct Simulator {
    SimulatorOptions options;
    bool clockStarted = false;
    std::deque<OutputSegment> output;
    RecordStreamState records;
    CommandPortState port;
    std::map<std::string, std::string> categories;
    bool dropped = false;
    int64_t linesThisConnection = 0;
    SimulatorStatistics statistics;
    std::vector<std::string> events;
};

void QueueOutput(Simulator& simulator, int64_t dueMs, std::string bytes, int recordLines = 0);

}  // namespace pbxsim
