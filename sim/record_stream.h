// Record output: turns generated or replayed lines into the bytes on the
// link, with line ends, leading blanks, framing, pacing and the faults.
#pragma once

#include <cstdint>
#include <string>

#include "sim/simulator_state.h"

namespace pbxsim {

// Record lines a run sends; 0 for a run without end.
int64_t RecordLimit(const SimulatorOptions& options);

bool RecordsExhausted(const Simulator& simulator);

// Queues the next line (or, with several lines per frame, the next group).
// Does nothing once a counted run has produced all its lines.
void ProduceRecordOutput(Simulator& simulator, int64_t nowMs);

// Restarts the pacing from nowMs, after a new connection.
void RestartPacing(Simulator& simulator, int64_t nowMs);

// A frame around data: STX, length low byte, length high byte, data,
// closing byte.  data must be at most 65535 bytes.
std::string MakeFrame(const std::string& data, uint8_t closingByte);

}  // namespace pbxsim
