// The exchange's command port: link probe, wake-up, prompt, login texts,
// the category change command and its answer, and the port's faults.
#pragma once

#include <cstdint>

#include "sim/simulator_state.h"

namespace pbxsim {

// Sets the port up from the options (logins, starting category table).
void InitCommandPort(Simulator& simulator);

// Back to the asleep state of a fresh connection.
void ResetCommandPort(Simulator& simulator);

// One byte the driver wrote.
void CommandPortReceive(Simulator& simulator, uint8_t byte, int64_t nowMs);

// While flooding, queues the next line of endless text.
void ProduceFlood(Simulator& simulator, int64_t nowMs);

}  // namespace pbxsim
