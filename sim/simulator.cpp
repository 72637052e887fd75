// The public face of the simulator: creation, the byte exchange with the
// host, and what a host or test may ask of an instance.
#include <sstream>

#include "sim/command_port.h"
#include "sim/record_stream.h"
#include "sim/simulator_state.h"

namespace pbxsim {

namespace {

// The mix matters only for generated records, so command mode and replay pass unchecked.
// Wrong-date records count as external calls here, while a mix of internal calls alone needs no
// trunks.
bool CheckOptions(const SimulatorOptions& options, std::string& error) {
    const RecordMix& mix = options.mix;
    if (options.mode == SimulatorMode::Commands || !options.replayLines.empty()) {
        return true;
    }
    if (mix.outgoing + mix.incoming + mix.internal + mix.tie + mix.wrongDate <= 0) {
        error = "the record mix has no weight at all";
        return false;
    }
    const bool needExternal = mix.outgoing + mix.incoming + mix.wrongDate > 0;
    if (needExternal && options.externalTrunks.empty()) {
        error = "the mix needs at least one external trunk";
        return false;
    }
    if (mix.tie > 0 && options.tieTrunks.empty()) {
        error = "the mix needs at least one tie trunk";
        return false;
    }
    return true;
}

// Makes the first time the host passes in the origin of the pacing, for a host that exchanges
// bytes without calling ResetConnection first.
void StartClock(Simulator& simulator, int64_t nowMs) {
    if (!simulator.clockStarted) {
        simulator.clockStarted = true;
        RestartPacing(simulator, nowMs);
    }
}

// Fills an empty queue with whatever the exchange sends next on its own.
void Refill(Simulator& simulator, int64_t nowMs) {
    // Output is made only when the queue has run dry, so an endless run holds no more than one
    // line or group at a time.
    if (!simulator.output.empty() || simulator.dropped) {
        return;
    }
    if (simulator.options.mode == SimulatorMode::Records) {
        ProduceRecordOutput(simulator, nowMs);
    } else {
        ProduceFlood(simulator, nowMs);
    }
}

// Adds the lines of a segment that has been handed over in full. A frame counts as a whole, so the
// limit can be passed: with a limit of 5 and frames of 3, the drop comes after 6 lines. What is
// still queued is thrown away.
void CreditLines(Simulator& simulator, int recordLines) {
    if (recordLines == 0) {
        return;
    }
    simulator.linesThisConnection += recordLines;
    const int dropAfter = simulator.options.dropAfterLines;
    if (dropAfter > 0 && simulator.linesThisConnection >= dropAfter) {
        simulator.dropped = true;
        simulator.output.clear();
        simulator.statistics.drops += 1;
        simulator.events.push_back("dropped connection after " + std::to_string(simulator.linesThisConnection) +
                                   " lines");
    }
}

}  // namespace

// Segments leave in the order they are queued, not by due time, so one that is not yet due holds
// back those behind it.
void QueueOutput(Simulator& simulator, int64_t dueMs, std::string bytes, int recordLines) {
    if (bytes.empty() && recordLines == 0) {
        return;
    }
    OutputSegment segment;
    segment.dueMs = dueMs;
    segment.bytes = std::move(bytes);
    segment.recordLines = recordLines;
    simulator.output.push_back(std::move(segment));
}

// The caller owns the result and frees it with DestroySimulator. On bad options it returns nullptr
// and sets error.
Simulator* CreateSimulator(const SimulatorOptions& options, std::string& error) {
    if (!CheckOptions(options, error)) {
        return nullptr;
    }
    Simulator* simulator = new Simulator;
    simulator->options = options;
    simulator->records.generator = CreateRecordGenerator(options);
    // The fault sequence has its own start value, worked out from the same seed in wrapping
    // unsigned arithmetic, so a seed gives the same faults again; seed 0 gives 7.
    simulator->records.faults = SeededRandom(options.seed * 0x2545F4914F6CDD1DULL + 7);
    InitCommandPort(*simulator);
    return simulator;
}

void DestroySimulator(Simulator* simulator) { delete simulator; }

void Receive(Simulator& simulator, const uint8_t* bytes, size_t count, int64_t nowMs) {
    StartClock(simulator, nowMs);
    // Bytes are counted even when they are then ignored, in record mode or after a drop.
    simulator.statistics.bytesReceived += static_cast<int64_t>(count);
    if (simulator.options.mode != SimulatorMode::Commands || simulator.dropped) {
        return;
    }
    for (size_t index = 0; index < count; ++index) {
        CommandPortReceive(simulator, bytes[index], nowMs);
    }
}

// Fills the buffer until it is full, nothing more is due or the connection drops. A segment may
// span calls: 114 bytes with room for 100 go out as 100 and then 14, and the line is credited with
// the second part.
size_t Transmit(Simulator& simulator, uint8_t* buffer, size_t capacity, int64_t nowMs) {
    StartClock(simulator, nowMs);
    size_t copied = 0;
    while (copied < capacity && !simulator.dropped) {
        Refill(simulator, nowMs);
        if (simulator.output.empty() || simulator.output.front().dueMs > nowMs) {
            break;
        }
        OutputSegment& segment = simulator.output.front();
        const size_t available = segment.bytes.size() - segment.sent;
        const size_t take = available < capacity - copied ? available : capacity - copied;
        segment.bytes.copy(reinterpret_cast<char*>(buffer + copied), take, segment.sent);
        segment.sent += take;
        copied += take;
        if (segment.sent == segment.bytes.size()) {
            // Copied first because pop_front destroys the segment. The pop comes before
            // CreditLines, which may clear the queue.
            const int recordLines = segment.recordLines;
            simulator.output.pop_front();
            CreditLines(simulator, recordLines);
        }
    }
    simulator.statistics.bytesTransmitted += static_cast<int64_t>(copied);
    return copied;
}

// May produce the next output to learn its time, so it changes the simulator. The result can lie
// in the past when the host is behind.
int64_t NextDueMs(Simulator& simulator, int64_t nowMs) {
    StartClock(simulator, nowMs);
    Refill(simulator, nowMs);
    if (simulator.dropped || simulator.output.empty()) {
        return kNothingDue;
    }
    return simulator.output.front().dueMs;
}

bool IsDropped(const Simulator& simulator) { return simulator.dropped; }

bool IsFinished(const Simulator& simulator) {
    // Exhausted means produced, so the queue must be empty as well before the run is over.
    return simulator.options.mode == SimulatorMode::Records && RecordsExhausted(simulator) && simulator.output.empty();
}

// Discards unsent output and starts the line count for drops again, but leaves linesProduced and
// the statistics as they are.
void ResetConnection(Simulator& simulator, int64_t nowMs) {
    simulator.clockStarted = true;
    simulator.output.clear();
    simulator.dropped = false;
    simulator.linesThisConnection = 0;
    RestartPacing(simulator, nowMs);
    ResetCommandPort(simulator);
}

const std::map<std::string, std::string>& CategoryTable(const Simulator& simulator) { return simulator.categories; }

std::string FormatCategoryTable(const Simulator& simulator) {
    if (simulator.categories.empty()) {
        return "(empty)\n";
    }
    std::ostringstream text;
    // The map keeps its keys in text order, so "100" is listed before "20".
    for (const auto& [directory, category] : simulator.categories) {
        text << directory << " " << category << "\n";
    }
    return text.str();
}

SimulatorStatistics Statistics(const Simulator& simulator) { return simulator.statistics; }

std::vector<std::string> TakeEvents(Simulator& simulator) {
    std::vector<std::string> events;
    // The swap leaves the simulator's list empty, so each event is handed out once.
    events.swap(simulator.events);
    return events;
}

}  // namespace pbxsim
