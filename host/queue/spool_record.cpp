#include "host/queue/spool_record.h"

#include "host/text/message_text.h"

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "host/queue/crc32c.h"

namespace pbxhost {

namespace {

constexpr std::string_view kFirstLinePrefix = "pbxhost spool ";
// More than a first line takes: the prefix, the format, a name of two
// numbers and the length and checksum.
constexpr size_t kLongestFirstLine = 256;

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
constexpr int64_t kSmallest = std::numeric_limits<int64_t>::min();
// The driver hands pulses and attempts over as an int.
constexpr int64_t kLargestInt = std::numeric_limits<int>::max();
constexpr int64_t kSmallestInt = std::numeric_limits<int>::min();
// SQLite's own limit of decimals is far above what a currency uses.
constexpr int64_t kMostCostDecimals = 18;

// What a text field must look like.
enum class TextForm {
    Any,
    DateTime,           // YYYY-MM-DD HH:MM:SS
    DateTimeOrInvalid,  // the same, or "invalid": a call whose start the driver did not give
    DateOrEmpty,        // YYYY-MM-DD, or empty: not known
};

template <typename Row>
using Member =
    std::variant<std::string Row::*, int64_t Row::*, int Row::*, std::optional<int64_t> Row::*, JobChangeKind Row::*>;

// One field of a record kind: its name (for messages), the member of the
// row it holds, and what its value must be: of `form` for a text, from
// `minimum` to `maximum` for a number.
template <typename Row>
struct Field {
    const char* name;
    Member<Row> member;
    TextForm form;
    int64_t minimum;
    int64_t maximum;
};

template <typename Row>
constexpr Field<Row> Text(const char* name, std::string Row::*member, TextForm form = TextForm::Any) {
    return {name, member, form, 0, 0};
}

template <typename Row, typename Value>
constexpr Field<Row> Number(const char* name, Value Row::*member, int64_t minimum, int64_t maximum) {
    return {name, member, TextForm::Any, minimum, maximum};
}

// The fields of each kind, in the order they are written and read. A field
// added to a table changes its kind's layout: it takes a new version of the
// kind, and the records of the version before must still read.
// A call's id and exchange are not kept: the store gives them.
constexpr Field<CallRow> kCallFields[] = {
    Text("start", &CallRow::start, TextForm::DateTimeOrInvalid),
    Number("duration", &CallRow::durationS, -kLongestSpooledDurationS, kLongestSpooledDurationS),
    Text("calling", &CallRow::calling),
    Text("called", &CallRow::called),
    Number("pulses", &CallRow::pulses, kSmallestInt, kLargestInt),
    Text("received at", &CallRow::receivedAt, TextForm::DateTime),
    Number("cost", &CallRow::cost, kSmallest, kLargest),
    Number("cost decimals", &CallRow::costDecimals, 0, kMostCostDecimals),
    Text("currency", &CallRow::currency),
    Text("trace date", &CallRow::traceDate, TextForm::DateOrEmpty),
    Text("trace line", &CallRow::traceLine),
    Number("trace occurrence", &CallRow::traceOccurrence, 0, kLargest),
};

constexpr Field<MessageRow> kMessageFields[] = {
    Text("stamp", &MessageRow::stamp, TextForm::DateTime),
    Text("text", &MessageRow::text),
    Number("job", &MessageRow::jobId, 0, kLargest),
    Text("logged at", &MessageRow::loggedAt, TextForm::DateTime),
};

constexpr Field<JobChange> kJobChangeFields[] = {
    Number("change", &JobChange::kind, 0, static_cast<int64_t>(JobChangeKind::RequeueUnfinished)),
    Number("job", &JobChange::id, 0, kLargest),
    Number("attempts", &JobChange::attempts, 0, kLargestInt),
    Text("result", &JobChange::result),
    Text("at", &JobChange::at, TextForm::DateTime),
    Text("outcome", &JobChange::outcome),
};

template <typename Row>
struct RecordKind {
    WriteKind kind;
    char letter;
    int version;
    const char* noun;  // for messages
    std::span<const Field<Row>> fields;
    // How many fields its first layout had, the fewest a format-1 record may have.
    size_t firstFields;
    Row PendingWrite::*row;
};

constexpr RecordKind<CallRow> kCall{WriteKind::Call, 'C', 1, "a call", kCallFields, 6, &PendingWrite::call};
constexpr RecordKind<MessageRow> kMessage{WriteKind::Message,    'M', 1, "a message", kMessageFields, 4,
                                          &PendingWrite::message};
constexpr RecordKind<JobChange> kJobChange{WriteKind::JobChange, 'J', 1, "a job change", kJobChangeFields, 5,
                                           &PendingWrite::job};

// Calls `visit` with the description of `kind`; its result.
template <typename Visit>
bool WithKind(WriteKind kind, Visit visit) {
    switch (kind) {
    case WriteKind::Call:
        return visit(kCall);
    case WriteKind::Message:
        return visit(kMessage);
    case WriteKind::JobChange:
        return visit(kJobChange);
    }
    return false;
}

// --- Texts and numbers

void AppendEscaped(std::string& line, std::string_view text) {
    for (const char character : text) {
        switch (character) {
        case '\\':
            line += "\\\\";
            break;
        case '\t':
            line += "\\t";
            break;
        case '\n':
            line += "\\n";
            break;
        default:
            line += character;
            break;
        }
    }
}

// Undoes AppendEscaped; false for a backslash before anything but \, t or n.
bool Unescape(std::string_view raw, std::string& text) {
    text.clear();
    for (size_t index = 0; index < raw.size(); ++index) {
        if (raw[index] != '\\') {
            text += raw[index];
            continue;
        }
        const char escaped = index + 1 < raw.size() ? raw[++index] : '\0';
        if (escaped == '\\') {
            text += '\\';
        } else if (escaped == 't') {
            text += '\t';
        } else if (escaped == 'n') {
            text += '\n';
        } else {
            return false;
        }
    }
    return true;
}

void AppendNumber(std::string& line, int64_t value) {
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    line.append(digits, written.ptr);
}

// A whole number as AppendNumber writes it: an optional minus and digits
// without a leading zero, nothing else; so each value has one text.
bool ReadNumber(std::string_view text, int64_t& value) {
    const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == first || (text[first] == '0' && (text.size() > first + 1 || first == 1))) {
        return false;
    }
    const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), value);
    return read.ec == std::errc{} && read.ptr == text.data() + text.size();
}

void AppendHex(std::string& line, uint32_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4) {
        line += kDigits[(value >> shift) & 0xFu];
    }
}

// Eight lowercase hex digits, as AppendHex writes them.
bool ReadHex(std::string_view text, uint32_t& value) {
    if (text.size() != 8) {
        return false;
    }
    value = 0;
    for (const char digit : text) {
        const bool decimal = digit >= '0' && digit <= '9';
        if (!decimal && (digit < 'a' || digit > 'f')) {
            return false;
        }
        value = value << 4 | static_cast<uint32_t>(decimal ? digit - '0' : digit - 'a' + 10);
    }
    return true;
}

// `count` decimal digits of `text` from `at`, as a number; -1 when they are not.
int DigitsAt(std::string_view text, size_t at, size_t count) {
    int value = 0;
    for (size_t index = at; index < at + count; ++index) {
        if (index >= text.size() || text[index] < '0' || text[index] > '9') {
            return -1;
        }
        value = value * 10 + (text[index] - '0');
    }
    return value;
}

int DaysOfMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// YYYY-MM-DD, a day that exists, in the years 1 to 9999.
bool IsDateText(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    const int year = DigitsAt(text, 0, 4);
    const int month = DigitsAt(text, 5, 2);
    const int day = DigitsAt(text, 8, 2);
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= DaysOfMonth(year, month);
}

// YYYY-MM-DD HH:MM:SS, as the store keeps its times.
bool IsDateTimeText(std::string_view text) {
    if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':' || !IsDateText(text.substr(0, 10))) {
        return false;
    }
    const int hour = DigitsAt(text, 11, 2);
    const int minute = DigitsAt(text, 14, 2);
    const int second = DigitsAt(text, 17, 2);
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

bool IsOfForm(TextForm form, std::string_view text) {
    switch (form) {
    case TextForm::Any:
        return true;
    case TextForm::DateTime:
        return IsDateTimeText(text);
    case TextForm::DateTimeOrInvalid:
        return text == "invalid" || IsDateTimeText(text);
    case TextForm::DateOrEmpty:
        return text.empty() || IsDateText(text);
    }
    return false;
}

// A field's value as a message shows it: escaped as in the spool, other
// control bytes as \xNN, cut after 40 bytes.
std::string Shown(std::string_view text) {
    constexpr size_t kShownBytes = 40;
    std::string shown = "\"";
    for (const char character : text.substr(0, kShownBytes)) {
        const auto byte = static_cast<unsigned char>(character);
        if (byte < 0x20 && character != '\t' && character != '\n') {
            static constexpr char kDigits[] = "0123456789abcdef";
            shown += "\\x";
            shown += kDigits[byte >> 4];
            shown += kDigits[byte & 0xFu];
        } else {
            AppendEscaped(shown, std::string_view(&character, 1));
        }
    }
    return shown + (text.size() > kShownBytes ? "\"..." : "\"");
}

// --- One field's value, by the type of the member that holds it

template <typename Row>
bool Fits(const Field<Row>& field, const std::string& value) {
    return IsOfForm(field.form, value);
}
template <typename Row>
bool Fits(const Field<Row>& field, int64_t value) {
    return value >= field.minimum && value <= field.maximum;
}
template <typename Row>
bool Fits(const Field<Row>& field, int value) {
    return Fits(field, static_cast<int64_t>(value));
}
template <typename Row>
bool Fits(const Field<Row>& field, const std::optional<int64_t>& value) {
    return !value || Fits(field, *value);
}
template <typename Row>
bool Fits(const Field<Row>& field, JobChangeKind value) {
    return Fits(field, static_cast<int64_t>(value));
}

void AppendValue(std::string& line, const std::string& value) { AppendEscaped(line, value); }
void AppendValue(std::string& line, int64_t value) { AppendNumber(line, value); }
void AppendValue(std::string& line, int value) { AppendNumber(line, value); }
void AppendValue(std::string& line, const std::optional<int64_t>& value) {
    if (value) {
        AppendNumber(line, *value);
    }
}
void AppendValue(std::string& line, JobChangeKind value) { AppendNumber(line, static_cast<int64_t>(value)); }

// The value of `field` from its (unescaped) text; false when the text is
// not one it writes.
template <typename Row>
bool ReadValue(const Field<Row>& field, std::string_view text, int64_t& value) {
    return ReadNumber(text, value) && Fits(field, value);
}
template <typename Row>
bool ReadValue(const Field<Row>& field, std::string_view text, int& value) {
    int64_t number = 0;
    if (!ReadValue(field, text, number)) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}
template <typename Row>
bool ReadValue(const Field<Row>& field, std::string_view text, std::optional<int64_t>& value) {
    value.reset();
    int64_t number = 0;
    if (text.empty()) {
        return true;
    }
    if (!ReadValue(field, text, number)) {
        return false;
    }
    value = number;
    return true;
}
template <typename Row>
bool ReadValue(const Field<Row>& field, std::string_view text, JobChangeKind& value) {
    int64_t number = 0;
    if (!ReadValue(field, text, number)) {
        return false;
    }
    value = static_cast<JobChangeKind>(number);
    return true;
}

// What the values of `field` look like, for a message.
template <typename Row>
std::string Expected(const Field<Row>& field) {
    if (std::holds_alternative<std::string Row::*>(field.member)) {
        switch (field.form) {
        case TextForm::DateTime:
            return "a date and time YYYY-MM-DD HH:MM:SS";
        case TextForm::DateTimeOrInvalid:
            return "a date and time YYYY-MM-DD HH:MM:SS or \"invalid\"";
        case TextForm::DateOrEmpty:
            return "a date YYYY-MM-DD or empty";
        case TextForm::Any:
            break;
        }
        return "a text";
    }
    const bool optional = std::holds_alternative<std::optional<int64_t> Row::*>(field.member);
    return "a whole number from " + std::to_string(field.minimum) + " to " + std::to_string(field.maximum) +
           (optional ? " or empty" : "");
}

// --- Lines

// Adds a line's length, checksum and line end to the body in `line`.
void Frame(std::string& line) {
    const uint32_t checksum = Crc32c(line);
    const size_t length = line.size();
    line += '\t';
    AppendNumber(line, static_cast<int64_t>(length));
    line += '\t';
    AppendHex(line, checksum);
    line += '\n';
}

SpoolReading Damage(SpoolOutcome& outcome, int64_t offset, std::string_view rest, SpoolProblem problem,
                    std::string detail) {
    outcome.stop = SpoolStop::Damaged;
    outcome.offset = offset;
    outcome.bytes = static_cast<int64_t>(rest.size());
    outcome.problem = problem;
    outcome.detail = std::move(detail);
    return SpoolReading::Stopped;
}

SpoolReading CutShort(SpoolOutcome& outcome, int64_t offset, std::string_view rest) {
    outcome.stop = SpoolStop::CutShort;
    outcome.offset = offset;
    outcome.bytes = static_cast<int64_t>(rest.size());
    outcome.problem = SpoolProblem::None;
    outcome.detail.clear();
    return SpoolReading::Stopped;
}

// The line at the start of `bytes`, without its line end, when there is one.
SpoolReading FindLine(std::string_view bytes, bool final, size_t longest, int64_t offset, std::string_view& line,
                      SpoolOutcome& outcome) {
    const size_t end = bytes.substr(0, longest).find('\n');
    if (end != std::string_view::npos) {
        line = bytes.substr(0, end);
        return SpoolReading::Read;
    }
    if (bytes.size() >= longest) {
        return Damage(outcome, offset, bytes, SpoolProblem::Length,
                      "it has no line end within " + std::to_string(longest) + " bytes, more than a line takes");
    }
    return final ? CutShort(outcome, offset, bytes) : SpoolReading::Incomplete;
}

// The body of a format-2 line (without its line end), once its length and
// checksum are found to match it; false with what is wrong.
bool Unframe(std::string_view line, std::string_view& body, SpoolProblem& problem, std::string& detail) {
    const size_t checksumTab = line.rfind('\t');
    const size_t lengthTab = checksumTab == 0 || checksumTab == std::string_view::npos
                                 ? std::string_view::npos
                                 : line.rfind('\t', checksumTab - 1);
    if (lengthTab == std::string_view::npos) {
        problem = SpoolProblem::Length;
        detail = "it lacks its length and checksum";
        return false;
    }
    const std::string_view lengthText = line.substr(lengthTab + 1, checksumTab - lengthTab - 1);
    const std::string_view checksumText = line.substr(checksumTab + 1);
    int64_t length = 0;
    if (!ReadNumber(lengthText, length) || length < 0 || length > static_cast<int64_t>(kLongestSpoolBody)) {
        problem = SpoolProblem::Length;
        detail = "its length " + Shown(lengthText) + " is not a length";
        return false;
    }
    body = line.substr(0, lengthTab);
    if (static_cast<int64_t>(body.size()) != length) {
        problem = SpoolProblem::Length;
        detail = "it holds " + std::to_string(body.size()) + " bytes where its length says " + std::to_string(length);
        return false;
    }
    uint32_t checksum = 0;
    if (!ReadHex(checksumText, checksum)) {
        problem = SpoolProblem::Checksum;
        detail = "its checksum " + Shown(checksumText) + " is not 8 hex digits";
        return false;
    }
    const uint32_t actual = Crc32c(body);
    if (actual != checksum) {
        std::string computed;
        AppendHex(computed, actual);
        problem = SpoolProblem::Checksum;
        detail = "its checksum " + std::string(checksumText) + " does not match its bytes (" + computed + ")";
        return false;
    }
    return true;
}

// The name the database knows a spool by: its creation's nanoseconds and
// process, "<digits>-<digits>".
bool IsSpoolName(std::string_view name) {
    const size_t dash = name.find('-');
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

// A record's fields, split at their tabs, without an allocation: the
// first kMostFields of them are kept, and `count` says how many there were.
struct TabFields {
    static constexpr size_t kMostFields = 24;
    std::array<std::string_view, kMostFields> kept;
    size_t count = 0;

    std::string_view operator[](size_t index) const { return index < count ? kept[index] : std::string_view(); }
};
static_assert(TabFields::kMostFields >= std::size(kCallFields) + 2, "a call's fields all kept");

void SplitAtTabs(std::string_view body, TabFields& fields) {
    fields.count = 0;
    size_t start = 0;
    for (;;) {
        const size_t tab = body.find('\t', start);
        if (fields.count < TabFields::kMostFields) {
            fields.kept[fields.count] =
                body.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        }
        ++fields.count;
        if (tab == std::string_view::npos) {
            return;
        }
        start = tab + 1;
    }
}

// Sets `row` as a row made anew, its texts' buffers kept for the next
// record read into it: a replay reads records one after the other into the
// same rows and allocates nothing for them.
template <typename Row>
void ResetKeepingBuffers(const RecordKind<Row>& kind, Row& row) {
    Row fresh{};
    for (const Field<Row>& field : kind.fields) {
        if (const auto* text = std::get_if<std::string Row::*>(&field.member)) {
            (row.**text).clear();
            (fresh.**text).swap(row.**text);
        }
    }
    row = std::move(fresh);
}

// The fields of a record of `kind` from `raw` (its fields after the
// number) into `row`; false with what is wrong.
template <typename Row>
bool DecodeFields(const RecordKind<Row>& kind, int format, const TabFields& raw, size_t first, Row& row,
                  std::string& detail) {
    const size_t count = raw.count - first;
    const bool countFits =
        format == kSpoolFormat ? count == kind.fields.size() : count >= kind.firstFields && count <= kind.fields.size();
    if (!countFits) {
        detail = std::string(kind.noun) + " has " + std::to_string(count) + " fields where " +
                 std::to_string(kind.fields.size()) + " are written";
        return false;
    }
    ResetKeepingBuffers(kind, row);
    std::string escaped;  // a number written with escapes, which pbxhost never writes
    for (size_t index = 0; index < count; ++index) {
        const Field<Row>& field = kind.fields[index];
        const std::string_view written = raw[first + index];
        const bool read = std::visit(
            [&](auto member) {
                using Value = std::remove_reference_t<decltype(row.*member)>;
                if constexpr (std::is_same_v<Value, std::string>) {
                    return Unescape(written, row.*member) && Fits(field, row.*member);
                } else if (written.find('\\') == std::string_view::npos) {
                    return ReadValue(field, written, row.*member);
                } else {
                    return Unescape(written, escaped) && ReadValue(field, escaped, row.*member);
                }
            },
            field.member);
        if (!read) {
            detail = std::string(kind.noun) + "'s " + field.name + " " + Shown(written) + " is not " + Expected(field);
            return false;
        }
    }
    return true;
}

// Calls `visit` with the description of the kind whose letter is
// `letter`, its problem into `problem`; false when no kind has that letter.
template <typename Visit>
bool WithLetter(std::string_view letter, Visit visit, SpoolProblem& problem) {
    if (letter == "C") {
        problem = visit(kCall);
    } else if (letter == "M") {
        problem = visit(kMessage);
    } else if (letter == "J") {
        problem = visit(kJobChange);
    } else {
        return false;
    }
    return true;
}

// The record of `kind` whose fields, split at their tabs, `raw` holds (the
// kind first) into `write`; what is wrong with it, if anything, with `detail`.
template <typename Row>
SpoolProblem DecodeRecord(const RecordKind<Row>& kind, int format, const TabFields& raw, int64_t previous,
                          PendingWrite& write, std::string& detail) {
    const auto field = [&](size_t index) { return raw[index]; };
    size_t next = 1;
    if (format == kSpoolFormat) {
        int64_t version = 0;
        if (!ReadNumber(field(1), version) || version != kind.version) {
            detail = std::string(kind.noun) + " of version " + Shown(field(1)) + ", which this pbxhost does not know";
            return SpoolProblem::UnknownVersion;
        }
        next = 2;
    }
    int64_t sequence = 0;
    if (!ReadNumber(field(next), sequence) || sequence <= 0) {
        detail = std::string(kind.noun) + "'s number " + Shown(field(next)) + " is not a whole number from 1";
        return SpoolProblem::Field;
    }
    if (previous > 0 && sequence <= previous) {
        detail = "its number " + std::to_string(sequence) + " does not follow " + std::to_string(previous);
        return SpoolProblem::Order;
    }
    if (!DecodeFields(kind, format, raw, next + 1, write.*(kind.row), detail)) {
        return SpoolProblem::Field;
    }
    write.kind = kind.kind;
    write.sequence = sequence;
    return SpoolProblem::None;
}

}  // namespace

std::string DescribeSpoolOutcome(const SpoolOutcome& outcome) {
    const std::string at = " at byte " + std::to_string(outcome.offset);
    switch (outcome.stop) {
    case SpoolStop::Limit:
    case SpoolStop::End:
        return "";
    case SpoolStop::CutShort:
        return "a record cut short" + at + " (" + std::to_string(outcome.bytes) + " bytes)";
    case SpoolStop::Damaged:
        break;
    }
    if (outcome.offset == 0) {
        return "the first line: " + outcome.detail;
    }
    return "the record" + at + " (" +
           (outcome.previous > 0 ? "the one after record " + std::to_string(outcome.previous) : "the first") +
           "): " + outcome.detail;
}

std::string SpoolFirstLine(const std::string& name) {
    std::string line(kFirstLinePrefix);
    AppendNumber(line, kSpoolFormat);
    line += ' ';
    line += name;
    Frame(line);
    return line;
}

bool EncodeSpoolRecord(const PendingWrite& write, std::string& line, std::string& error) {
    return WithKind(write.kind, [&](const auto& kind) {
        const auto& row = write.*(kind.row);
        line.assign(1, kind.letter);
        line += '\t';
        AppendNumber(line, kind.version);
        line += '\t';
        AppendNumber(line, write.sequence);
        for (const auto& field : kind.fields) {
            const bool fits = std::visit([&](auto member) { return Fits(field, row.*member); }, field.member);
            if (!fits) {
                std::string value;
                std::visit([&](auto member) { AppendValue(value, row.*member); }, field.member);
                error = std::string(kind.noun) + "'s " + field.name + " " + Shown(value) + " is not " +
                        Expected(field) + ": it cannot be kept in the spool";
                return false;
            }
            line += '\t';
            std::visit([&](auto member) { AppendValue(line, row.*member); }, field.member);
        }
        if (write.sequence <= 0 || line.size() > kLongestSpoolBody) {
            error = std::string(kind.noun) + " of " + std::to_string(line.size()) + " bytes numbered " +
                    std::to_string(write.sequence) + " cannot be kept in the spool (at most " +
                    std::to_string(kLongestSpoolBody) + " bytes, numbered from 1)";
            return false;
        }
        Frame(line);
        return true;
    });
}

SpoolReading ReadSpoolHeading(std::string_view bytes, bool final, SpoolHeading& heading, SpoolOutcome& outcome) {
    heading = SpoolHeading{};
    std::string_view line;
    const SpoolReading found = FindLine(bytes, final, kLongestFirstLine, 0, line, outcome);
    if (found == SpoolReading::Stopped) {
        // Cut short, only the start of a first line is there, as a crash
        // while the spool was being made leaves it.
        const bool started = kFirstLinePrefix.substr(0, bytes.size()) == bytes.substr(0, kFirstLinePrefix.size());
        return started ? found : Damage(outcome, 0, bytes, SpoolProblem::NotASpool, "it is not a pbxhost spool's");
    }
    if (found != SpoolReading::Read) {
        return found;
    }
    if (line.substr(0, kFirstLinePrefix.size()) != kFirstLinePrefix) {
        return Damage(outcome, 0, bytes, SpoolProblem::NotASpool, "it is not a pbxhost spool's");
    }
    const std::string_view rest = line.substr(kFirstLinePrefix.size());
    const size_t space = rest.find(' ');
    int64_t format = 0;
    if (space == std::string_view::npos || !ReadNumber(rest.substr(0, space), format) || format <= 0) {
        return Damage(outcome, 0, bytes, SpoolProblem::NotASpool, "it is not a pbxhost spool's");
    }
    std::string_view body = line;
    if (format == kSpoolFormat) {
        SpoolProblem problem = SpoolProblem::None;
        std::string detail;
        if (!Unframe(line, body, problem, detail)) {
            return Damage(outcome, 0, bytes, problem, detail);
        }
    } else if (format != kOldSpoolFormat) {
        return Damage(outcome, 0, bytes, SpoolProblem::UnknownFormat,
                      "the spool is in format " + std::to_string(format) + ", which this pbxhost does not read");
    }
    const std::string_view name = body.substr(kFirstLinePrefix.size() + space + 1);
    if (!IsSpoolName(name)) {
        return Damage(outcome, 0, bytes, SpoolProblem::Field, "its name " + Shown(name) + " is not a spool's name");
    }
    heading.format = static_cast<int>(format);
    heading.name.assign(name);
    heading.length = line.size() + 1;
    return SpoolReading::Read;
}

// pbxhost 0.9 kept a record's texts in the form its log shows them (a
// backslash doubled, a control byte as \xNN); they are the record's text
// again once read.
void MendOldTexts(PendingWrite& write) {
    for (std::string* text : {&write.call.calling, &write.call.called, &write.call.traceLine, &write.message.text}) {
        if (text->find('\\') != std::string::npos) {
            *text = TextFromLogText(*text);
        }
    }
}

SpoolReading ReadSpoolRecord(std::string_view bytes, bool final, int format, int64_t offset, int64_t previous,
                             PendingWrite& write, size_t& length, SpoolOutcome& outcome) {
    outcome.previous = previous;
    std::string_view line;
    const SpoolReading found = FindLine(bytes, final, kLongestSpoolLine, offset, line, outcome);
    if (found != SpoolReading::Read) {
        return found;
    }
    std::string_view body = line;
    SpoolProblem problem = SpoolProblem::None;
    std::string detail;
    if (format == kSpoolFormat && !Unframe(line, body, problem, detail)) {
        return Damage(outcome, offset, bytes, problem, detail);
    }
    if (format == kOldSpoolFormat && body.size() > kLongestSpoolBody) {
        return Damage(outcome, offset, bytes, SpoolProblem::Length,
                      "it holds " + std::to_string(body.size()) + " bytes, more than a record may");
    }
    TabFields raw;
    SplitAtTabs(body, raw);
    const auto decode = [&](const auto& kind) { return DecodeRecord(kind, format, raw, previous, write, detail); };
    if (!WithLetter(raw[0], decode, problem)) {
        return Damage(outcome, offset, bytes, SpoolProblem::UnknownKind,
                      "its kind " + Shown(raw[0]) + " is none this pbxhost knows");
    }
    if (problem != SpoolProblem::None) {
        return Damage(outcome, offset, bytes, problem, detail);
    }
    if (format == kOldSpoolFormat) {
        MendOldTexts(write);
    }
    length = line.size() + 1;
    return SpoolReading::Read;
}

SpoolOutcome ReadSpoolBytes(std::string_view bytes, SpoolHeading& heading, std::vector<PendingWrite>& writes) {
    SpoolOutcome outcome;
    if (ReadSpoolHeading(bytes, true, heading, outcome) != SpoolReading::Read) {
        return outcome;
    }
    size_t offset = heading.length;
    int64_t previous = 0;
    for (;;) {
        if (offset == bytes.size()) {
            outcome.stop = SpoolStop::End;
            outcome.offset = static_cast<int64_t>(offset);
            outcome.previous = previous;
            return outcome;
        }
        PendingWrite write;
        size_t length = 0;
        if (ReadSpoolRecord(bytes.substr(offset), true, heading.format, static_cast<int64_t>(offset), previous, write,
                            length, outcome) != SpoolReading::Read) {
            return outcome;
        }
        previous = write.sequence;
        writes.push_back(std::move(write));
        offset += length;
    }
}

}  // namespace pbxhost
