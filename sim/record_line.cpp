#include "sim/record_line.h"

#include <algorithm>
#include <cstdio>

#include "sim/calendar.h"

namespace pbxsim {

namespace {

void PutLeft(std::string& line, int position, int width, const std::string& text) {
    const size_t count = std::min(static_cast<size_t>(width), text.size());
    for (size_t index = 0; index < count; ++index) {
        line[static_cast<size_t>(position) + index] = text[index];
    }
}

void PutRight(std::string& line, int position, int width, const std::string& text) {
    const int length = static_cast<int>(text.size()) < width ? static_cast<int>(text.size()) : width;
    PutLeft(line, position + width - length, length, text.substr(text.size() - static_cast<size_t>(length)));
}

std::string Digits(long long value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*lld", width, value);
    return text;
}

}  // namespace

std::string FormatRecordLine(const CallRecord& record) {
    std::string line(kRecordLineLength, ' ');
    PutLeft(line, 0, 2, Digits(record.endMonth, 2));
    PutLeft(line, 2, 2, Digits(record.endDay, 2));
    PutLeft(line, 4, 2, Digits(record.endHour, 2));
    PutLeft(line, 6, 2, Digits(record.endMinute, 2));
    PutLeft(line, 9, 1, Digits(record.durationHours, 1));
    PutLeft(line, 10, 2, Digits(record.durationMinutes, 2));
    if (record.tenthsForm) {
        PutLeft(line, 12, 1, Digits(record.durationTenths, 1));
    } else {
        PutLeft(line, 12, 2, Digits(record.durationSeconds, 2));
    }
    PutRight(line, 15, 4, std::to_string(record.pulses));
    PutLeft(line, 20, 2, record.callType);
    PutLeft(line, 23, 10, Digits(static_cast<long long>(record.sequence % 10000000000ULL), 10));
    PutLeft(line, 34, 20, record.calledNumber);
    PutLeft(line, 55, 10, record.callingNumber);
    // Columns 66 to 97 hold the exchange's own fields: an account code
    // (left blank), the charge units, the node and two status pairs.
    PutLeft(line, 82, 6, Digits(record.pulses, 6));
    PutLeft(line, 89, 3, "001");
    PutLeft(line, 93, 2, "00");
    PutLeft(line, 96, 2, "00");
    if (record.trunk >= 0) {
        PutLeft(line, 99, 3, Digits(record.trunk, 3));
    }
    char cost[16];
    std::snprintf(cost, sizeof cost, "%9.2f", record.pulses * 0.12);
    PutLeft(line, 103, 9, cost);
    return line;
}

RecordGenerator CreateRecordGenerator(const SimulatorOptions& options) {
    RecordGenerator generator;
    generator.random = SeededRandom(options.seed);
    generator.clock = options.start;
    return generator;
}

namespace {

RecordKind DrawKind(Random& random, const RecordMix& mix) {
    const int total = mix.outgoing + mix.incoming + mix.internal + mix.tie + mix.wrongDate;
    int pick = RandomBetween(random, 0, total - 1);
    const std::pair<int, RecordKind> weights[] = {{mix.outgoing, RecordKind::Outgoing},
                                                  {mix.incoming, RecordKind::Incoming},
                                                  {mix.internal, RecordKind::Internal},
                                                  {mix.tie, RecordKind::Tie},
                                                  {mix.wrongDate, RecordKind::WrongDate}};
    for (const auto& [weight, kind] : weights) {
        if (pick < weight) {
            return kind;
        }
        pick -= weight;
    }
    return RecordKind::Outgoing;
}

std::string RandomDigits(Random& random, int count) {
    std::string digits;
    for (int index = 0; index < count; ++index) {
        digits += static_cast<char>('0' + RandomBetween(random, 0, 9));
    }
    return digits;
}

std::string Extension(Random& random) { return std::to_string(RandomBetween(random, 200, 479)); }

std::string ExternalCalledNumber(Random& random) {
    switch (RandomBetween(random, 0, 3)) {
    case 0:
        return "0" + std::to_string(RandomBetween(random, 1, 5)) + RandomDigits(random, 7);
    case 1:
        return "09" + std::to_string(RandomBetween(random, 1, 9)) + RandomDigits(random, 7);
    case 2:
        return "00" + std::to_string(RandomBetween(random, 30, 49)) + RandomDigits(random, 10);
    default:
        return "6" + RandomDigits(random, 6);
    }
}

std::string ExternalCallingNumber(Random& random) {
    return "0" + std::to_string(RandomBetween(random, 1, 9)) + RandomDigits(random, 8);
}

int PickFrom(Random& random, const std::vector<int>& values) {
    return values[static_cast<size_t>(RandomBetween(random, 0, static_cast<int>(values.size()) - 1))];
}

// Total duration in seconds: mostly short calls, some long, a few over an
// hour, never beyond what one hour digit can show.
int DrawDurationSeconds(Random& random) {
    const int band = RandomBetween(random, 0, 99);
    if (band < 70) {
        return RandomBetween(random, 3, 600);
    }
    if (band < 95) {
        return RandomBetween(random, 600, 3599);
    }
    return RandomBetween(random, 3600, 4 * 3600);
}

void SetDuration(CallRecord& record, int seconds, bool tenths) {
    record.durationHours = seconds / 3600;
    record.durationMinutes = (seconds % 3600) / 60;
    record.tenthsForm = tenths;
    if (tenths) {
        record.durationTenths = (seconds % 60) / 6;
    } else {
        record.durationSeconds = seconds % 60;
    }
}

void SetEnd(CallRecord& record, const CalendarMoment& moment) {
    record.endMonth = moment.month;
    record.endDay = moment.day;
    record.endHour = moment.hour;
    record.endMinute = moment.minute;
}

// Whether a reader whose clock is `reader` dates `moment` back to its own
// year by the year rule (a month later than the reader's belongs to the
// year before), and `moment` lies no later than `latest`.
bool ReadsBackAt(const CalendarMoment& moment, const CalendarMoment& reader, const CalendarMoment& latest) {
    const int year = moment.month > reader.month ? reader.year - 1 : reader.year;
    return moment.year == year && !IsBefore(latest, moment);
}

// The moment of one kind of edge, in `year` and `month`.
enum class Edge { MonthEnd, MonthStart, YearEnd, NewYear, FebruaryEnd, LeapDayStart, MarchStart };

CalendarMoment EdgeIn(Edge edge, int year, int month, int minute) {
    CalendarMoment moment;
    moment.year = year;
    moment.month = month;
    moment.minute = minute;
    switch (edge) {
    case Edge::MonthEnd:
        moment.day = DaysInMonth(year, month);
        moment.hour = 23;
        break;
    case Edge::MonthStart:
        moment.day = 1;
        moment.hour = 0;
        break;
    case Edge::YearEnd:
        moment.month = 12;
        moment.day = 31;
        moment.hour = 23;
        break;
    case Edge::NewYear:
        moment.month = 1;
        moment.day = 1;
        moment.hour = 0;
        break;
    case Edge::FebruaryEnd:
        moment.month = 2;
        moment.day = DaysInMonth(year, 2);
        moment.hour = 23;
        break;
    case Edge::LeapDayStart:
        moment.month = 2;
        moment.day = 29;
        moment.hour = 0;
        break;  // leap years only
    case Edge::MarchStart:
        moment.month = 3;
        moment.day = 1;
        moment.hour = 0;
        break;
    }
    return moment;
}

// The latest moment of `edge`, in the clock's month or the one before (the
// year's edges: in the clock's year or the one before), that the exchange
// could have printed by now and a driver reads back to the right year;
// false when neither can be.
bool LatestEdge(Edge edge, int minute, const CalendarMoment& clock, const CalendarMoment& reader,
                const CalendarMoment& latest, CalendarMoment& moment) {
    const bool monthly = edge == Edge::MonthEnd || edge == Edge::MonthStart;
    for (int back = 0; back < 2; ++back) {
        int year = clock.year - (monthly ? 0 : back);
        int month = clock.month - (monthly ? back : 0);
        if (month < 1) {
            month = 12;
            year -= 1;
        }
        const CalendarMoment candidate = EdgeIn(edge, year, month, minute);
        if (IsValidMoment(candidate) && ReadsBackAt(candidate, reader, latest)) {
            moment = candidate;
            return true;
        }
    }
    return false;
}

// A call that ended in the last or first minutes of a month, of the year,
// or at the end of February (on 29 February in a leap year): the cases
// where a start worked out from the end and the duration crosses into
// another month or year. Never after the exchange clock (nor after
// `latestEnd`, when set), and always a date the year rule reads back right;
// when the edge drawn cannot be, the other edge of its pair is taken, and
// failing that the clock itself.
CalendarMoment EdgeMoment(Random& random, const CalendarMoment& clock, const std::optional<CalendarMoment>& latestEnd) {
    const CalendarMoment reader = latestEnd ? *latestEnd : clock;
    const CalendarMoment latest = latestEnd && IsBefore(*latestEnd, clock) ? *latestEnd : clock;
    Edge first = Edge::MonthEnd;
    Edge second = Edge::MonthStart;
    int minute = 0;
    switch (RandomBetween(random, 0, 3)) {
    case 0:
        minute = RandomBetween(random, 50, 59);
        break;
    case 1:
        first = Edge::MonthStart;
        second = Edge::MonthEnd;
        minute = RandomBetween(random, 0, 9);
        break;
    case 2: {
        const bool yearEnd = RandomBetween(random, 0, 1) == 0;
        first = yearEnd ? Edge::YearEnd : Edge::NewYear;
        second = yearEnd ? Edge::NewYear : Edge::YearEnd;
        minute = yearEnd ? RandomBetween(random, 45, 59) : RandomBetween(random, 0, 14);
        break;
    }
    default: {
        // Late on the last day of February; or early on 29 February in a
        // leap year, else early on 1 March.
        const bool late = RandomBetween(random, 0, 1) == 0;
        first = late ? Edge::FebruaryEnd : IsLeapYear(clock.year) ? Edge::LeapDayStart : Edge::MarchStart;
        second = late ? Edge::MarchStart : Edge::FebruaryEnd;
        minute = RandomBetween(random, 0, 59);
        break;
    }
    }
    CalendarMoment moment;
    if (LatestEdge(first, minute, clock, reader, latest, moment) ||
        LatestEdge(second, minute, clock, reader, latest, moment)) {
        return moment;
    }
    return latest;
}

void SpoilDate(Random& random, CallRecord& record) {
    switch (RandomBetween(random, 0, 6)) {
    case 0:
        record.endMonth = 13;
        break;
    case 1:
        record.endMonth = 0;
        break;
    case 2:
        record.endMonth = 2;
        record.endDay = 30;
        break;
    case 3:
        record.endMonth = 4;
        record.endDay = 31;
        break;
    case 4:
        record.endDay = 32;
        break;
    case 5:
        record.endHour = 24;
        break;
    default:
        record.endMinute = 60;
        break;
    }
}

}  // namespace

CallRecord GenerateRecord(RecordGenerator& generator, const SimulatorOptions& options, RecordKind& kind) {
    Random& random = generator.random;
    CallRecord record;
    kind = DrawKind(random, options.mix);
    record.sequence = ++generator.sequence;

    if (RandomPercent(random, options.edgeDatesPercent)) {
        SetEnd(record, EdgeMoment(random, generator.clock, options.latestEnd));
    } else {
        AdvanceMinutes(generator.clock, RandomBetween(random, 0, 4));
        SetEnd(record, generator.clock);
    }
    const int seconds = DrawDurationSeconds(random);
    SetDuration(record, seconds, RandomPercent(random, options.tenthsPercent));

    switch (kind) {
    case RecordKind::Outgoing:
    case RecordKind::WrongDate: {
        static const char* const kOutgoingTypes[] = {"  ", "M ", "MA"};
        record.callType = kOutgoingTypes[RandomBetween(random, 0, 2)];
        record.calledNumber = ExternalCalledNumber(random);
        record.callingNumber = Extension(random);
        record.trunk = PickFrom(random, options.externalTrunks);
        record.pulses = 1 + seconds / 30;
        if (kind == RecordKind::WrongDate) {
            SpoilDate(random, record);
        }
        break;
    }
    case RecordKind::Incoming:
        record.callType = "I ";
        record.calledNumber = Extension(random);
        record.callingNumber = ExternalCallingNumber(random);
        record.trunk = PickFrom(random, options.externalTrunks);
        break;
    case RecordKind::Internal:
        record.callType = "L ";
        record.calledNumber = Extension(random);
        record.callingNumber = Extension(random);
        break;
    case RecordKind::Tie:
        record.callType = RandomBetween(random, 0, 1) == 0 ? "M " : "  ";
        record.calledNumber = "7" + RandomDigits(random, 3);
        record.callingNumber = Extension(random);
        record.trunk = PickFrom(random, options.tieTrunks);
        record.pulses = RandomBetween(random, 0, 1);
        break;
    }
    if (record.pulses > 9999) {
        record.pulses = 9999;
    }
    return record;
}

}  // namespace pbxsim
