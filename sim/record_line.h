// One call record as the exchange prints it, and the seeded generator of
// a realistic mix of them.
#pragma once

#include <cstdint>
#include <string>

#include "sim/random.h"
#include "sim/simulator.h"

namespace pbxsim {

enum class RecordKind { Outgoing, Incoming, Internal, Tie, WrongDate };

// The printed fields.  Numbers are printed as they are, so a record may
// carry an impossible date on purpose.
struct CallRecord {
    int endMonth = 1;
    int endDay = 1;
    int endHour = 0;
    int endMinute = 0;
    int durationHours = 0;    // one digit
    int durationMinutes = 0;  // two digits
    int durationSeconds = 0;  // two digits, unless tenthsForm
    bool tenthsForm = false;  // one digit of tenths of a minute, then a blank
    int durationTenths = 0;
    int pulses = 0;
    std::string callType;       // 2 columns
    uint64_t sequence = 0;      // printed in the exchange's own 10-column field
    std::string calledNumber;   // 20 columns
    std::string callingNumber;  // 10 columns
    int trunk = -1;             // 3 columns; -1 leaves them blank
};

// Width of a printed record line.
constexpr int kRecordLineLength = 112;

// The record in its fixed columns, kRecordLineLength characters, no line end.
std::string FormatRecordLine(const CallRecord& record);

struct RecordGenerator {
    Random random;
    CalendarMoment clock;
    uint64_t sequence = 0;
};

RecordGenerator CreateRecordGenerator(const SimulatorOptions& options);

// Draws the next call of the mix; the exchange clock moves on by a few
// minutes for every call that is not dated at a month or year end.
CallRecord GenerateRecord(RecordGenerator& generator, const SimulatorOptions& options, RecordKind& kind);

}  // namespace pbxsim
