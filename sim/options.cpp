// The simulator's switches: one table that both the compact "key=value"
// text and pbxsim's command line are built from, so the two never differ.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/calendar.h"
#include "sim/simulator.h"

namespace pbxsim {

namespace {

using Setter = bool (*)(SimulatorOptions&, const std::string&, std::string&);

// One row of the switch table: the texts shown to a user and the function that carries the switch
// out. apply gets the value text and either stores it and returns true, or fills its last argument
// with a reason and returns false. It is a plain function pointer, so the lambdas in the table
// cannot capture anything.
struct OptionEntry {
    OptionInfo info;
    Setter apply;
};

// Parses a decimal number that must fill the whole text and lie from low to high, both included.
// out is written only on success, so a caller's earlier value survives a bad text.
bool ReadInteger(const std::string& text, int64_t low, int64_t high, int64_t& out, std::string& error) {
    if (text.empty()) {
        error = "a number is missing";
        return false;
    }
    // strtoll reports overflow only through errno and never clears it, so a value left by an
    // earlier call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const int64_t value = std::strtoll(text.c_str(), &end, 10);
    // end stops at the first character that is not part of the number: "12x" leaves it on 'x' and
    // "abc" on 'a', so both are refused even though strtoll returned 12 and 0.
    if (errno != 0 || *end != '\0' || value < low || value > high) {
        error = "'" + text + "' is not a number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    out = value;
    return true;
}

// Narrows ReadInteger's result to int. Since low and high are ints themselves, a value that passed
// the range check always fits the cast below.
bool ReadInt(const std::string& text, int low, int high, int& out, std::string& error) {
    int64_t value = 0;
    if (!ReadInteger(text, low, high, value, error)) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// An empty text counts as yes, because ParseOptions passes an empty value for a key without '='.
// That is how a bare "endless" switches the flag on. The words are compared exactly, so "Yes" is
// refused.
bool ReadFlag(const std::string& text, bool& out, std::string& error) {
    if (text.empty() || text == "yes" || text == "true" || text == "on" || text == "1") {
        out = true;
        return true;
    }
    if (text == "no" || text == "false" || text == "off" || text == "0") {
        out = false;
        return true;
    }
    error = "'" + text + "' is not yes or no";
    return false;
}

// Cuts text at '/' or ',' and drops empty items: "1//2/" gives "1" and "2". Text that came through
// ParseOptions has already been cut at commas, so only '/' can separate items there; a ',' can
// arrive only by a direct SetOption call.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    for (const char character : text) {
        if (character == '/' || character == ',') {
            if (!item.empty()) {
                items.push_back(item);
            }
            item.clear();
        } else {
            item += character;
        }
    }
    // The last item has no separator after it, so the loop has not stored it yet.
    if (!item.empty()) {
        items.push_back(item);
    }
    return items;
}

// Replaces the whole list rather than adding to it, and only after all items have parsed. The
// limit of 999 matches the three columns that FormatRecordLine gives the trunk number.
bool ReadTrunkList(const std::string& text, std::vector<int>& out, std::string& error) {
    std::vector<int> trunks;
    for (const std::string& item : SplitList(text)) {
        int trunk = 0;
        if (!ReadInt(item, 0, 999, trunk, error)) {
            return false;
        }
        trunks.push_back(trunk);
    }
    out = trunks;
    return true;
}

// Accepts a date and time with 'T' or one blank between them, for example "2024-12-31T23:00". The
// calendar check runs last, when all five numbers are known to have been read.
bool ReadMoment(const std::string& text, CalendarMoment& out, std::string& error) {
    CalendarMoment moment;
    char separator = 0;
    char extra = 0;
    // The final %c is there to catch trailing text. "2024-12-31T23:00" fills six fields and
    // passes; "2024-12-31T23:00:15" fills the seventh with ':' and is refused; a date alone stops
    // at three.
    const int matched = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%c", &moment.year, &moment.month, &moment.day,
                                    &separator, &moment.hour, &moment.minute, &extra);
    if (matched != 6 || (separator != 'T' && separator != ' ') || !IsValidMoment(moment)) {
        error = "'" + text + "' is not a date and time like 2024-12-31T23:00";
        return false;
    }
    out = moment;
    return true;
}

// Reads the whole file into the options while the switch is being set, so an unreadable file is
// reported as an option error. Empty lines are dropped, and a file with nothing else is refused,
// so success always leaves at least one line in replayLines.
bool LoadReplay(const std::string& path, SimulatorOptions& options, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read replay file '" + path + "'";
        return false;
    }
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) {
        // getline removes the LF, but in binary mode the CR of a CRLF file stays: "A\r\n" arrives
        // as "A\r" and is stored as "A". Blanks are kept, so a line of blanks still counts as a
        // line.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    if (lines.empty()) {
        error = "replay file '" + path + "' holds no lines";
        return false;
    }
    options.replayPath = path;
    options.replayLines = lines;
    return true;
}

// Builds a table row for an int member. field is pasted after "o.", so a nested member such as
// mix.outgoing works too. low and high are both allowed values and appear in the error text
// through ReadInt.
#define INT_OPTION(key, name, field, low, high, help)                                                               \
  OptionEntry {                                                                                                     \
    {key, name, help},                                                                                              \
        [](SimulatorOptions& o, const std::string& v, std::string& e) { return ReadInt(v, low, high, o.field, e); } \
  }
// Builds a table row for a bool member. The empty name tells that no value is needed, which
// ReadFlag supports by reading an empty text as yes.
#define FLAG_OPTION(key, field, help)                                                                                  \
  OptionEntry {                                                                                                        \
    {key, "", help}, [](SimulatorOptions& o, const std::string& v, std::string& e) { return ReadFlag(v, o.field, e); } \
  }

// The single table behind OptionTable and SetOption, built at the first call and kept from then
// on. A new switch needs just one row here. Keys must be unique, since SetOption stops at the
// first match, and row order is the order OptionTable hands out.
const std::vector<OptionEntry>& Entries() {
    static const std::vector<OptionEntry> entries = {
        {{"mode", "records|commands",
          "which port to serve: the call record printer or the command port (default records)"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) {
             if (v == "records") {
                 o.mode = SimulatorMode::Records;
                 return true;
             }
             if (v == "commands") {
                 o.mode = SimulatorMode::Commands;
                 return true;
             }
             e = "'" + v + "' is not records or commands";
             return false;
         }},
        {{"seed", "N", "seed of the generated mix and of every random choice (default 1)"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) {
             // Parsed here and not by ReadInteger, whose int64_t would cut off the upper half of
             // the unsigned 64-bit seed range.
             errno = 0;
             char* end = nullptr;
             const unsigned long long seed = std::strtoull(v.c_str(), &end, 10);
             // strtoull takes a minus sign and wraps the result, so "-1" would become
             // 18446744073709551615 without the test for '-'. The empty test comes first because
             // strtoull finds no error in an empty text.
             if (v.empty() || v[0] == '-' || errno != 0 || *end != '\0') {
                 e = "'" + v + "' is not a number from 0 to 18446744073709551615";
                 return false;
             }
             o.seed = seed;
             return true;
         }},
        INT_OPTION("outgoing", "W", mix.outgoing, 0, 1000, "weight of outgoing external calls (default 55)"),
        INT_OPTION("incoming", "W", mix.incoming, 0, 1000, "weight of incoming calls (default 20)"),
        INT_OPTION("internal", "W", mix.internal, 0, 1000, "weight of internal calls (default 15)"),
        INT_OPTION("tie", "W", mix.tie, 0, 1000, "weight of outgoing calls over tie trunks (default 8)"),
        INT_OPTION("wrong-date", "W", mix.wrongDate, 0, 1000,
                   "weight of calls with an impossible end date (default 2)"),
        INT_OPTION("edge-dates", "PERCENT", edgeDatesPercent, 0, 100,
                   "calls ending around a month or year end (default 10)"),
        INT_OPTION("tenths", "PERCENT", tenthsPercent, 0, 100, "durations printed as tenths of a minute (default 30)"),
        {{"trunks", "LIST", "external trunk numbers, separated by '/' (default 1/2/3/4/5/6/7/8)"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) {
             return ReadTrunkList(v, o.externalTrunks, e);
         }},
        {{"tie-trunks", "LIST", "tie (internal) trunk numbers, separated by '/' (default 12/13)"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) { return ReadTrunkList(v, o.tieTrunks, e); }},
        {{"start", "YYYY-MM-DDTHH:MM",
          "exchange clock at the first record (default: so that the calls end in the last minutes before now)"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) {
             if (!ReadMoment(v, o.start, e)) {
                 return false;
             }
             // Set only after the moment has parsed, so the flag and o.start always change
             // together.
             o.startGiven = true;
             return true;
         }},
        {{"replay", "FILE", "send the lines of FILE instead of generated ones"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) { return LoadReplay(v, o, e); }},
        {{"eol", "crlf|cr|lf", "line end of record lines (default crlf)"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) {
             if (v == "crlf") {
                 o.lineEnd = LineEnd::CrLf;
                 return true;
             }
             if (v == "cr") {
                 o.lineEnd = LineEnd::Cr;
                 return true;
             }
             if (v == "lf") {
                 o.lineEnd = LineEnd::Lf;
                 return true;
             }
             e = "'" + v + "' is not crlf, cr or lf";
             return false;
         }},
        INT_OPTION("blanks", "N", leadingBlanks, 0, 100, "blanks in front of every record line (default 0)"),
        {{"framed", "", "wrap record text in STX/length/ETX frames, one frame per line"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) {
             // framed, plain and frame all write frameMode, so the one given last wins:
             // "frame=split,framed" ends with one frame per line. "framed=no" means the same as
             // "plain".
             bool on = false;
             if (!ReadFlag(v, on, e)) {
                 return false;
             }
             o.frameMode = on ? FrameMode::OnePerLine : FrameMode::Plain;
             return true;
         }},
        {{"plain", "", "send record text as a plain byte stream, without frames (the default)"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) {
             // The mirror image of framed: "plain=no" selects one frame per line, not whichever
             // framing was set before.
             bool on = false;
             if (!ReadFlag(v, on, e)) {
                 return false;
             }
             o.frameMode = on ? FrameMode::Plain : FrameMode::OnePerLine;
             return true;
         }},
        {{"frame", "line|split|multi",
          "framed, with one frame per line, frames that split lines, or frames of several lines"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) {
             // An empty value matches none of the names, so a bare "frame" is an error, unlike a
             // bare "framed".
             if (v == "line") {
                 o.frameMode = FrameMode::OnePerLine;
                 return true;
             }
             if (v == "split") {
                 o.frameMode = FrameMode::SplitLines;
                 return true;
             }
             if (v == "multi") {
                 o.frameMode = FrameMode::SeveralLines;
                 return true;
             }
             e = "'" + v + "' is not line, split or multi";
             return false;
         }},
        {{"rate", "N",
          "record lines per second, fractions allowed; 0 sends as fast as the link takes them (default 1)"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) {
             char* end = nullptr;
             const double rate = std::strtod(v.c_str(), &end);
             // Written as !(rate >= 0.0) because strtod also accepts "nan", which fails every
             // comparison and would slip past rate < 0.0. Infinity, whether typed or from
             // overflow, is stopped by the upper limit.
             if (v.empty() || *end != '\0' || !(rate >= 0.0) || rate > 100000.0) {
                 e = "'" + v + "' is not a rate from 0 to 100000";
                 return false;
             }
             o.linesPerSecond = rate;
             return true;
         }},
        {{"count", "N",
          "record lines to send, then stop (default: generated lines never stop, a replay file is sent once)"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) {
             // The upper limit is the largest int64_t, so a number that is too big is caught by
             // errno in ReadInteger and not by the range comparison.
             return ReadInteger(v, 0, INT64_MAX, o.count, e);
         }},
        FLAG_OPTION("endless", endless, "never stop; a replay file starts again at its first line"),
        INT_OPTION("noise", "N", noiseEvery, 0, 1000000, "noise bytes before every Nth line"),
        INT_OPTION("control", "N", controlEvery, 0, 1000000, "control bytes inside every Nth line"),
        INT_OPTION("short", "N", shortEvery, 0, 1000000,
                   "an extra line of fewer than 64 characters before every Nth line"),
        INT_OPTION("silence", "MS", silenceMs, 0, 3600000,
                   "pause this many milliseconds after every silence-every lines"),
        INT_OPTION("silence-every", "N", silenceEvery, 1, 1000000,
                   "lines between pauses of the silence switch (default 10)"),
        INT_OPTION("bad-etx", "N", badCloseEvery, 0, 1000000,
                   "every Nth frame closes with a wrong byte instead of ETX"),
        INT_OPTION("oversize", "N", oversizeEvery, 0, 1000000,
                   "an extra frame of more than 8192 data bytes before every Nth line"),
        INT_OPTION("drop", "N", dropAfterLines, 0, 1000000000, "drop the connection after N record lines"),
        FLAG_OPTION("echo", echo, "command port: echo every received byte"),
        {{"banner", "TEXT", "command port: a line sent after the wake-up, before the prompt"},
         [](SimulatorOptions& o, const std::string& v, std::string&) {
             // Taken as it stands, with nothing to refuse. Through ParseOptions the text may hold
             // '=' but no comma, since a comma ends the item.
             o.banner = v;
             return true;
         }},
        {{"login1", "TEXT",
          "command port: first login text the exchange expects (kept secret; or PBXSIM_LOGIN_TEXT_1)"},
         [](SimulatorOptions& o, const std::string& v, std::string&) {
             // DescribeOptions shows only whether this text is set; keep it out of error messages
             // and descriptions as well.
             o.login1 = v;
             return true;
         }},
        {{"login2", "TEXT",
          "command port: second login text the exchange expects (kept secret; or PBXSIM_LOGIN_TEXT_2)"},
         [](SimulatorOptions& o, const std::string& v, std::string&) {
             o.login2 = v;
             return true;
         }},
        {{"refuse-dir", "LIST", "command port: directory numbers whose change is NOT ACCEPTED, separated by '/'"},
         [](SimulatorOptions& o, const std::string& v, std::string&) {
             // A new list replaces the old one, and the items are not checked in any way.
             o.refusedDirectories = SplitList(v);
             return true;
         }},
        {{"refuse-cat", "LIST", "command port: categories that are NOT ACCEPTED, separated by '/'"},
         [](SimulatorOptions& o, const std::string& v, std::string&) {
             o.refusedCategories = SplitList(v);
             return true;
         }},
        {{"categories", "LIST", "command port: starting table of DIR:CAT pairs, separated by '/'"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) {
             std::vector<std::pair<std::string, std::string>> pairs;
             for (const std::string& item : SplitList(v)) {
                 const size_t colon = item.find(':');
                 // Only the directory part must be present: "200:5" gives the pair "200" and "5",
                 // "200:" gives an empty category, and ":5" is refused. Later colons stay in the
                 // category.
                 if (colon == std::string::npos || colon == 0) {
                     e = "'" + item + "' is not DIR:CAT";
                     return false;
                 }
                 pairs.emplace_back(item.substr(0, colon), item.substr(colon + 1));
             }
             o.initialCategories = pairs;
             return true;
         }},
        FLAG_OPTION("silent", silent, "command port: never answer anything"),
        INT_OPTION("delay", "MS", answerDelayMs, 0, 3600000,
                   "command port: answer a command after this many milliseconds"),
        {{"delay-dir", "LIST",
          "command port: DIR:MS pairs separated by '/', the commands for DIR answered after MS milliseconds"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) {
             std::vector<std::pair<std::string, int>> pairs;
             for (const std::string& item : SplitList(v)) {
                 const size_t colon = item.find(':');
                 int64_t delay = 0;
                 std::string reason;
                 // The order matters: npos + 1 wraps to 0, so without the first test an item
                 // lacking a colon would be parsed whole as a delay. ReadInteger's reason is
                 // dropped because the message below names both the form and the range.
                 if (colon == std::string::npos || colon == 0 ||
                     !ReadInteger(item.substr(colon + 1), 0, 3600000, delay, reason)) {
                     e = "'" + item + "' is not DIR:MS with MS from 0 to 3600000";
                     return false;
                 }
                 pairs.emplace_back(item.substr(0, colon), static_cast<int>(delay));
             }
             o.directoryDelaysMs = pairs;
             return true;
         }},
        FLAG_OPTION("lf-only", lfOnlyLineEnds, "command port: end answer lines with LF only"),
        {{"flood", "prompt|command|after",
          "command port: endless text instead of the prompt, instead of the answer, or after the first answer"},
         [](SimulatorOptions& o, const std::string& v, std::string& e) {
             if (v == "prompt") {
                 o.flood = FloodPoint::BeforePrompt;
                 return true;
             }
             if (v == "command") {
                 o.flood = FloodPoint::InsteadOfAnswer;
                 return true;
             }
             // A bare "flood" has an empty value and means the same as "flood=after".
             if (v == "after" || v.empty()) {
                 o.flood = FloodPoint::AfterAnswer;
                 return true;
             }
             // Lets a later item undo an earlier flood setting.
             if (v == "no" || v == "none") {
                 o.flood = FloodPoint::None;
                 return true;
             }
             e = "'" + v + "' is not prompt, command or after";
             return false;
         }},
    };
    return entries;
}

}  // namespace

// Gives other code the descriptive half of the table, in the same order, without the setters. It
// is copied once, and the reference stays valid for the rest of the run.
const std::vector<OptionInfo>& OptionTable() {
    static const std::vector<OptionInfo> table = [] {
        std::vector<OptionInfo> infos;
        for (const OptionEntry& entry : Entries()) {
            infos.push_back(entry.info);
        }
        return infos;
    }();
    return table;
}

// Finds the row for key by exact comparison and lets its setter work on a copy, so options is left
// as it was on failure. error is written only on failure, with the key in front, as in "echo:
// 'maybe' is not yes or no".
bool SetOption(SimulatorOptions& options, const std::string& key, const std::string& value, std::string& error) {
    for (const OptionEntry& entry : Entries()) {
        if (entry.info.key != key) {
            continue;
        }
        // The copy makes a failing setter harmless even if it has already changed something. It
        // includes any loaded replay lines, so each later switch copies those too.
        SimulatorOptions changed = options;
        std::string reason;
        if (!entry.apply(changed, value, reason)) {
            error = key;
            error += ": ";
            error += reason;
            return false;
        }
        options = std::move(changed);
        return true;
    }
    error = "unknown option '" + key + "'";
    return false;
}

// Applies a comma-separated list on top of what out already holds, all or nothing: one bad item
// leaves out unchanged and passes on SetOption's error.
// "mode=commands,delay-dir=200:500/201:900,echo" becomes three calls, the last with an empty
// value. Items run from left to right, so a repeated key takes its last value. Blanks are not
// trimmed and would become part of the key.
bool ParseOptions(const std::string& text, SimulatorOptions& out, std::string& error) {
    SimulatorOptions changed = out;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        // Empty items come from doubled or leading commas and are skipped; an empty text therefore
        // succeeds and changes nothing.
        if (item.empty()) {
            continue;
        }
        const size_t equals = item.find('=');
        // Without '=' equals is npos and substr returns the whole item as the key. Only the first
        // '=' splits, so "banner=a=b" has the value "a=b".
        const std::string key = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (!SetOption(changed, key, value, error)) {
            return false;
        }
    }
    out = std::move(changed);
    return true;
}

// Sums up the settings in one line for people to read. It shows only those of the chosen mode and
// cannot be fed back to ParseOptions, as it separates with blanks and shortens some values.
std::string DescribeOptions(const SimulatorOptions& options) {
    // Both arrays are indexed by the numeric value of FrameMode and LineEnd. Whoever adds or moves
    // an enumerator must change them too, or the text names the wrong setting or reads past the
    // end.
    static const char* const kFrameNames[] = {"plain", "frame=line", "frame=split", "frame=multi"};
    static const char* const kLineEnds[] = {"crlf", "cr", "lf"};
    std::ostringstream text;
    text << "mode=" << (options.mode == SimulatorMode::Records ? "records" : "commands") << " seed=" << options.seed;
    if (options.mode == SimulatorMode::Records) {
        text << " " << kFrameNames[static_cast<int>(options.frameMode)]
             << " eol=" << kLineEnds[static_cast<int>(options.lineEnd)] << " rate=" << options.linesPerSecond
             << " count=" << options.count << (options.endless ? " endless" : "");
        if (!options.replayLines.empty()) {
            text << " replay=" << options.replayPath << " (" << options.replayLines.size() << " lines)";
        }
        // Lists only the faults that are switched on, as zero means off. For silence the number
        // shown is the pause in milliseconds, not the lines between pauses.
        const std::pair<const char*, int> faults[] = {
            {"noise", options.noiseEvery},   {"control", options.controlEvery},  {"short", options.shortEvery},
            {"silence", options.silenceMs},  {"bad-etx", options.badCloseEvery}, {"oversize", options.oversizeEvery},
            {"drop", options.dropAfterLines}};
        for (const auto& [name, value] : faults) {
            if (value > 0) {
                text << " " << name << "=" << value;
            }
        }
    } else {
        // The login texts are secret, so only "set" or "none" is printed, never the text itself.
        text << " login1=" << (options.login1.empty() ? "none" : "set")
             << " login2=" << (options.login2.empty() ? "none" : "set") << (options.echo ? " echo" : "")
             << (options.silent ? " silent" : "") << (options.lfOnlyLineEnds ? " lf-only" : "");
        if (options.answerDelayMs > 0) {
            text << " delay=" << options.answerDelayMs;
        }
        // Prints how many pairs there are, not the pairs, which keeps the line short; a directory
        // given twice counts twice.
        if (!options.directoryDelaysMs.empty()) {
            text << " delay-dir=" << options.directoryDelaysMs.size() << " directories";
        }
    }
    return text.str();
}

}  // namespace pbxsim
