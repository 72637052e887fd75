/*
 * Turns record lines, generated or replayed, into timed segments on the simulator's output queue.
 * ProduceRecordOutput is the way in: for one line or a group it takes a due time, collects the
 * texts with any noise or oversize request, then queues noise, oversize frame and lines in that
 * order. Faults fall on multiples of the running line or frame number, while their contents are
 * drawn from records.faults, apart from the generator's own random state. The counters in
 * RecordStreamState carry the run from call to call, and RestartPacing resets just their timing
 * part.
 */
#include "sim/record_stream.h"

#include <cmath>
#include <vector>

namespace pbxsim {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;

// Control bytes an exchange line may pick up: everything below a blank
// except the two that end a line.
const uint8_t kControlBytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x07, 0x08, 0x09,
                                 0x0B, 0x0C, 0x0E, 0x11, 0x13, 0x16, 0x1B, 0x1F};

// One line of text on its way to the link.
struct LineText {
    std::string bytes;
    // False for the cut-off short line, which is sent but not counted towards the lines of a run
    // or a connection.
    bool isRecord = false;
    bool outgoing = false;
    // Set while the text is queued, once a frame carrying any part of it got a wrong closing byte;
    // CountSpoiled reads it afterwards.
    bool spoiled = false;
};

// An interval of zero or less switches a fault off, and testing it first keeps the modulo from
// dividing by zero. Numbers here count from 1, so an interval of 3 hits 3, 6 and 9.
bool Every(int64_t number, int every) { return every > 0 && number % every == 0; }

uint8_t ControlByte(Random& random) {
    const int last = static_cast<int>(sizeof kControlBytes) - 1;
    return kControlBytes[RandomBetween(random, 0, last)];
}

std::string LineEndText(LineEnd lineEnd) {
    switch (lineEnd) {
    case LineEnd::Cr:
        return "\r";
    case LineEnd::Lf:
        return "\n";
    case LineEnd::CrLf:
        break;
    }
    return "\r\n";
}

// With framing, the bytes come from the whole byte range but for STX, which a receiver would take
// as the start of a frame. In plain mode they come from kControlBytes, which holds neither CR nor
// LF, so noise cannot end a line.
std::string Noise(Random& random, bool framed) {
    std::string noise;
    const int length = RandomBetween(random, 1, 16);
    for (int index = 0; index < length; ++index) {
        if (framed) {
            int value = RandomBetween(random, 0, 254);
            // The shift closes the gap at 0x02: 0 and 1 stay, 2 becomes 3 and 254 becomes 255.
            if (value >= kStx) {
                value += 1;  // never a start byte outside a frame
            }
            noise += static_cast<char>(value);
        } else {
            noise += static_cast<char>(ControlByte(random));
        }
    }
    return noise;
}

void InsertControlBytes(Random& random, std::string& line) {
    if (line.size() < 2) {
        return;
    }
    const int count = RandomBetween(random, 1, 3);
    for (int index = 0; index < count; ++index) {
        // Positions run from 1 to size - 1, so a byte lands between two characters and the text
        // keeps its first and last one. The size is read again on each pass because the line has
        // grown.
        const int position = RandomBetween(random, 1, static_cast<int>(line.size()) - 1);
        line.insert(static_cast<size_t>(position), 1, static_cast<char>(ControlByte(random)));
    }
}

// The frame is well formed, with a true length field and ETX; just its size is unusual. Filler
// goes in as whole copies of 23 bytes and is then cut: for a length of 8193, 357 copies make 8211
// bytes and the last 18 go.
std::string OversizeFrame(Random& random) {
    const int length = RandomBetween(random, 8193, 12000);
    static const std::string kFiller = "OVERSIZED FRAME FILLER ";
    std::string data;
    while (static_cast<int>(data.size()) < length) {
        data += kFiller;
    }
    data.resize(static_cast<size_t>(length));
    return MakeFrame(data, kEtx);
}

// Gives the due time of one line and uses it up, so it must be called exactly once per line.
// Without a rate, a line is due at once, or after the silence waiting in pendingSilenceMs.
int64_t NextLineDue(Simulator& simulator, int64_t nowMs) {
    RecordStreamState& records = simulator.records;
    const double rate = simulator.options.linesPerSecond;
    if (rate <= 0.0) {
        const int64_t due = nowMs + records.pendingSilenceMs;
        records.pendingSilenceMs = 0;
        return due;
    }
    // Counting from the origin, not from the previous line, keeps rounding from adding up: at 3
    // lines per second the offsets are 0, 333, 667 and 1000 ms.
    const double offset = static_cast<double>(records.pacedLines) * 1000.0 / rate;
    records.pacedLines += 1;
    return records.paceOriginMs + std::llround(offset) + records.silenceTotalMs;
}

// Called after the current line has its due time, so the pause falls behind that line. With a rate
// it goes into a running total that shifts all later lines; without one it waits for the next line
// to take it.
void NoteSilence(Simulator& simulator) {
    RecordStreamState& records = simulator.records;
    if (simulator.options.linesPerSecond > 0.0) {
        records.silenceTotalMs += simulator.options.silenceMs;
    } else {
        records.pendingSilenceMs += simulator.options.silenceMs;
    }
    simulator.statistics.silences += 1;
}

// The next record line's text, and the kind it was counted as.
std::string NextRecordText(Simulator& simulator, bool& outgoing) {
    const SimulatorOptions& options = simulator.options;
    SimulatorStatistics& statistics = simulator.statistics;
    statistics.recordLines += 1;
    outgoing = false;
    if (!options.replayLines.empty()) {
        RecordStreamState& records = simulator.records;
        // The index keeps growing and the modulo wraps it, so a run longer than the replay list
        // starts the list again. Replayed lines keep outgoing false, as their kind is not
        // examined.
        const std::string& line = options.replayLines[records.replayIndex % options.replayLines.size()];
        records.replayIndex += 1;
        statistics.replayedLines += 1;
        return line;
    }
    RecordKind kind = RecordKind::Outgoing;
    const CallRecord record = GenerateRecord(simulator.records.generator, options, kind);
    switch (kind) {
    case RecordKind::Outgoing:
        statistics.outgoingLines += 1;
        outgoing = true;
        break;
    case RecordKind::Incoming:
        statistics.incomingLines += 1;
        break;
    case RecordKind::Internal:
        statistics.internalLines += 1;
        break;
    case RecordKind::Tie:
        statistics.tieLines += 1;
        break;
    case RecordKind::WrongDate:
        statistics.wrongDateLines += 1;
        break;
    }
    return FormatRecordLine(record);
}

// Builds the texts of one record line: an optional short line, then the
// record itself, each with blanks in front and the line end behind.
void AddLineTexts(Simulator& simulator, int64_t lineNumber, std::vector<LineText>& texts, std::string& noise,
                  bool& oversize) {
    const SimulatorOptions& options = simulator.options;
    Random& faults = simulator.records.faults;
    const bool framed = options.frameMode != FrameMode::Plain;
    const std::string blanks(static_cast<size_t>(options.leadingBlanks), ' ');
    const std::string lineEnd = LineEndText(options.lineEnd);

    // Noise and the oversize request are handed back instead of queued here, so for a group they
    // go ahead of the whole frame and not between its lines.
    if (Every(lineNumber, options.noiseEvery)) {
        noise += Noise(faults, framed);
        simulator.statistics.noiseBursts += 1;
    }
    if (framed && Every(lineNumber, options.oversizeEvery)) {
        oversize = true;
    }
    LineText record;
    record.isRecord = true;
    std::string text = NextRecordText(simulator, record.outgoing);
    if (Every(lineNumber, options.shortEvery)) {
        LineText shortLine;
        // The cut is made before control bytes go into the text, so the short line is a plain
        // prefix of the record. A replayed line shorter than the cut is repeated whole, since
        // substr stops at the end.
        const int cut = RandomBetween(faults, 20, 63);
        shortLine.bytes = blanks + text.substr(0, static_cast<size_t>(cut)) + lineEnd;
        texts.push_back(shortLine);
        simulator.statistics.shortLines += 1;
    }
    if (Every(lineNumber, options.controlEvery)) {
        InsertControlBytes(faults, text);
        simulator.statistics.linesWithControlBytes += 1;
    }
    record.bytes = blanks + text + lineEnd;
    texts.push_back(record);
}

// Must be called once for each frame built around record text, because it advances the frame count
// that badCloseEvery is measured against. Oversize frames do not pass through here.
uint8_t ClosingByte(Simulator& simulator, bool& spoiled) {
    RecordStreamState& records = simulator.records;
    records.framesProduced += 1;
    spoiled = Every(records.framesProduced, simulator.options.badCloseEvery);
    if (!spoiled) {
        return kEtx;
    }
    simulator.statistics.badFrames += 1;
    int value = RandomBetween(records.faults, 0, 253);
    // Steps over 0x02 and 0x03: 1 stays, 2 becomes 4 and 253 becomes 255.
    if (value >= kStx) {
        value += 2;  // neither STX nor ETX
    }
    return static_cast<uint8_t>(value);
}

void QueueFramedPieces(Simulator& simulator, int64_t due, LineText& text) {
    std::vector<std::string> pieces;
    // Three parts of at least one byte need three bytes; a shorter text goes out in one frame.
    if (simulator.options.frameMode == FrameMode::SplitLines && text.bytes.size() >= 3) {
        Random& faults = simulator.records.faults;
        const int length = static_cast<int>(text.bytes.size());
        const int parts = RandomBetween(faults, 2, 3);
        int begin = 0;
        for (int part = 1; part < parts; ++part) {
            const int remainingParts = parts - part;
            // Leaves at least one byte for each part still to come. With 3 bytes in 3 parts the
            // cuts can only be 1 and 2.
            const int cut = RandomBetween(faults, begin + 1, length - remainingParts);
            pieces.push_back(text.bytes.substr(static_cast<size_t>(begin), static_cast<size_t>(cut - begin)));
            begin = cut;
        }
        pieces.push_back(text.bytes.substr(static_cast<size_t>(begin)));
    } else {
        pieces.push_back(text.bytes);
    }
    for (size_t index = 0; index < pieces.size(); ++index) {
        bool spoiled = false;
        const uint8_t closing = ClosingByte(simulator, spoiled);
        text.spoiled = text.spoiled || spoiled;
        const bool last = index + 1 == pieces.size();
        // Only the last piece carries the record count, so the line is credited when its final
        // byte has been handed over and not before.
        QueueOutput(simulator, due, MakeFrame(pieces[index], closing), last && text.isRecord ? 1 : 0);
    }
}

void QueueTexts(Simulator& simulator, int64_t due, std::vector<LineText>& texts) {
    const FrameMode mode = simulator.options.frameMode;
    if (mode == FrameMode::Plain) {
        for (const LineText& text : texts) {
            QueueOutput(simulator, due, text.bytes, text.isRecord ? 1 : 0);
        }
        return;
    }
    if (mode == FrameMode::SeveralLines) {
        std::string data;
        int recordLines = 0;
        for (const LineText& text : texts) {
            data += text.bytes;
            recordLines += text.isRecord ? 1 : 0;
        }
        // The group shares one closing byte, so a bad one spoils all its lines together, and they
        // are credited together too.
        bool spoiled = false;
        const uint8_t closing = ClosingByte(simulator, spoiled);
        for (LineText& text : texts) {
            text.spoiled = spoiled;
        }
        QueueOutput(simulator, due, MakeFrame(data, closing), recordLines);
        return;
    }
    for (LineText& text : texts) {
        QueueFramedPieces(simulator, due, text);
    }
}

// Needs the spoiled marks that QueueTexts sets, so it has to run after it.
void CountSpoiled(Simulator& simulator, const std::vector<LineText>& texts) {
    for (const LineText& text : texts) {
        if (text.spoiled && text.isRecord) {
            simulator.statistics.linesInBadFrames += 1;
            simulator.statistics.outgoingInBadFrames += text.outgoing ? 1 : 0;
        }
    }
}

}  // namespace

std::string MakeFrame(const std::string& data, uint8_t closingByte) {
    std::string frame;
    frame.reserve(data.size() + 4);
    frame += static_cast<char>(kStx);
    // The length covers the data alone, low byte first: 300 bytes, 0x012C, give 0x2C and then
    // 0x01.
    frame += static_cast<char>(data.size() & 0xFF);
    frame += static_cast<char>((data.size() >> 8) & 0xFF);
    frame += data;
    frame += static_cast<char>(closingByte);
    return frame;
}

// A positive count wins over everything else, even endless; with more lines than the replay list
// holds, the list repeats.
int64_t RecordLimit(const SimulatorOptions& options) {
    if (options.count > 0) {
        return options.count;
    }
    if (!options.replayLines.empty() && !options.endless) {
        return static_cast<int64_t>(options.replayLines.size());
    }
    return 0;
}

// Looks at lines produced, not sent, so the last ones may still be queued when this turns true.
bool RecordsExhausted(const Simulator& simulator) {
    const int64_t limit = RecordLimit(simulator.options);
    return limit > 0 && simulator.records.linesProduced >= limit;
}

// linesProduced and framesProduced are left alone, so a counted run and the fault intervals carry
// on across connections.
void RestartPacing(Simulator& simulator, int64_t nowMs) {
    RecordStreamState& records = simulator.records;
    records.paceOriginMs = nowMs;
    records.pacedLines = 0;
    records.silenceTotalMs = 0;
    records.pendingSilenceMs = 0;
}

void ProduceRecordOutput(Simulator& simulator, int64_t nowMs) {
    if (RecordsExhausted(simulator)) {
        return;
    }
    const SimulatorOptions& options = simulator.options;
    RecordStreamState& records = simulator.records;
    int group = 1;
    if (options.frameMode == FrameMode::SeveralLines) {
        group = RandomBetween(records.faults, 2, 4);
        const int64_t limit = RecordLimit(options);
        // Trims the group to the lines left: with a limit of 10 and 9 already produced, the group
        // becomes 1.
        if (limit > 0 && limit - records.linesProduced < group) {
            group = static_cast<int>(limit - records.linesProduced);
        }
    }
    std::vector<LineText> texts;
    std::string noise;
    bool oversize = false;
    int64_t due = nowMs;
    for (int member = 0; member < group; ++member) {
        records.linesProduced += 1;
        // Each member takes its own slot, but the group leaves as a unit at the due time of its
        // last member.
        due = NextLineDue(simulator, nowMs);
        AddLineTexts(simulator, records.linesProduced, texts, noise, oversize);
        if (options.silenceMs > 0 && Every(records.linesProduced, options.silenceEvery)) {
            NoteSilence(simulator);
        }
    }
    if (!noise.empty()) {
        QueueOutput(simulator, due, noise);
    }
    if (oversize) {
        QueueOutput(simulator, due, OversizeFrame(records.faults));
        simulator.statistics.oversizeFrames += 1;
    }
    QueueTexts(simulator, due, texts);
    CountSpoiled(simulator, texts);
}

}  // namespace pbxsim
