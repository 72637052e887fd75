/*
 * Turns the alert parts of the parsed TOML settings into the records of AlertSettings. Each public
 * reader takes one node of the file, checks its shape and fills its own part of the settings; the
 * first fault stops it with a message that names the key, and entries taken before the fault stay
 * in the settings. A rule is read kind first, because the kind decides which other keys it may
 * carry and which it cannot do without. Destination names in a rule are taken as written, since
 * the destinations come from other tables; CheckAlertSettings is the check across them. The two
 * functions at the end work on the TOML table itself, and the wiping one must run after the
 * webhooks are read.
 */
#include "host/alerts/alert_settings.h"

#include <algorithm>
#include <set>

#include "host/billing/money.h"

namespace pbxhost {

namespace {

// The position is the bit number in TimeLimit::days (0 Monday to 6 Sunday), so the order must not
// change.
constexpr const char* kDayNames[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// 366 days, 31622400000 ms. That is beyond 32 bits, so the LL suffix is needed to keep the
// multiplication in 64 bits.
constexpr int64_t kLongestTimeMs = 366LL * 86400 * 1000;

// Stores the message and returns false, so that a check can end in `return Fault(...)` or
// `condition || Fault(...)`. It replaces whatever message was there, which lets a caller put a
// more fitting one over that of a helper.
bool Fault(std::string& error, const std::string& message) {
    error = message;
    return false;
}

// Plain ASCII comparison: it does not depend on the locale and, unlike std::isdigit, is defined
// for a negative char.
bool IsDigit(char character) { return character >= '0' && character <= '9'; }

// "'KEY': \"VALUE\"", the start of a message about one value of a list.
std::string ValueOf(const std::string& key, const std::string& value) {
    std::string said = "'";
    said.append(key).append("': \"").append(value).append("\"");
    return said;
}

// Printable, no blanks, at most 20 characters: the start of a dialled number or an extension.
bool IsNumberStart(const std::string& text) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    // Bytes outside ASCII are refused whether char is signed or not: as negative values they fail
    // the first comparison, as values above 127 the second.
    return std::all_of(text.begin(), text.end(), [](char character) { return character > ' ' && character <= '~'; });
}

// Names of rules, webhooks, commands and recipients. A colon is not allowed, so the NAME in a
// destination such as "webhook:NAME" cannot hold a second separator.
bool IsName(const std::string& text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char character) {
        return IsDigit(character) || (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
               character == '-' || character == '_' || character == '.';
    });
}

// For texts meant for a mail header, where a line break would end the header and start another
// line.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// True only for a real calendar day in the form YYYY-MM-DD: "2024-02-29" passes, "2025-02-29" and
// "2025-04-31" do not. Both zeros of a short month or day are required, which the sorting of the
// holidays relies on.
bool IsDateText(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    // Must come before the conversions below: std::stoi throws on a text without digits and would
    // accept a sign or leading blanks.
    for (const size_t index : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!IsDigit(text[index])) {
            return false;
        }
    }
    const int year = std::stoi(text.substr(0, 4)), month = std::stoi(text.substr(5, 2));
    const int day = std::stoi(text.substr(8, 2));
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12) {
        return false;
    }
    // For February 2024 this is 28 + 1 = 29. The month was checked just above, so the index stays
    // within the table.
    const int days = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    return day >= 1 && day <= days;
}

// Accepts only a TOML string; a number or a boolean is not converted. On failure `out` keeps its
// value, and the message names the key but not the value, so it can be used for secrets too.
bool TakeText(const toml::node& node, const std::string& key, std::string& out, std::string& error) {
    if (const auto* text = node.as_string()) {
        out = text->get();
        return true;
    }
    return Fault(error, "'" + key + "' must be a text in quotes");
}

// A list of texts; a lone text counts as a list of one.
bool TakeTexts(const toml::node& node, const std::string& key, std::vector<std::string>& out, std::string& error) {
    // Replaces what the list held, so a default set beforehand gives way to the file's list
    // instead of being added to. An empty array succeeds with an empty list; callers that cannot
    // accept that check for it themselves.
    out.clear();
    if (const auto* text = node.as_string()) {
        out.push_back(text->get());
        return true;
    }
    const toml::array* array = node.as_array();
    if (array == nullptr) {
        return Fault(error, "'" + key + "' must be a list of texts, e.g. [\"a\", \"b\"]");
    }
    for (const toml::node& element : *array) {
        const auto* text = element.as_string();
        if (text == nullptr) {
            return Fault(error, "'" + key + "' must be a list of texts, e.g. [\"a\", \"b\"]");
        }
        out.push_back(text->get());
    }
    return true;
}

// Reads a time above zero. ParseTimeText itself accepts "0s", so the zero is refused here; that is
// why a windowMs or afterMs of 0 can later stand for a key that was not given.
bool TakeTime(const toml::node& node, const std::string& key, int64_t& milliseconds, std::string& error) {
    std::string text;
    if (!TakeText(node, key, text, error) || !ParseTimeText(text, milliseconds) || milliseconds <= 0) {
        return Fault(error, "'" + key + "' must be a time such as \"90s\", \"30m\", \"2h\" or \"1d\" (at most 366d)");
    }
    return true;
}

// The hour's limit, 3600000 ms, also makes the narrowing to int lossless. The message of TakeTime
// is replaced, because its upper bound of 366 days would mislead here.
bool TakeTimeoutMs(const toml::node& node, const std::string& key, int& timeoutMs, std::string& error) {
    int64_t milliseconds = 0;
    if (!TakeTime(node, key, milliseconds, error) || milliseconds > 3600000) {
        return Fault(error, "'" + key + "' must be a time from \"1s\" to \"1h\"");
    }
    timeoutMs = static_cast<int>(milliseconds);
    return true;
}

// "20-07" (from 20:00 to 07:00, over midnight), "8-17", "13" (13:00 to 14:00).
bool ReadHourRange(const std::string& text, uint32_t& hours) {
    // Without a dash, find gives npos and substr(0, npos) is the whole text, so `first` holds the
    // single hour.
    const size_t dash = text.find('-');
    const std::string first = text.substr(0, dash);
    const std::string last = dash == std::string::npos ? "" : text.substr(dash + 1);
    // One or two digits, so "7" and "07" mean the same and std::stoi can neither throw nor
    // overflow.
    auto hour = [](const std::string& part, int& value) {
        if (part.empty() || part.size() > 2 || !std::all_of(part.begin(), part.end(), IsDigit)) {
            return false;
        }
        value = std::stoi(part);
        return true;
    };
    int from = 0, to = 0;
    if (!hour(first, from) || from > 23) {
        return false;
    }
    if (dash == std::string::npos) {
        hours |= 1U << from;
        return true;
    }
    // 24 is allowed only as an end, for midnight: "20-24" sets hours 20 to 23. Equal ends such as
    // "8-8" are refused, since they could mean no hour or the whole day.
    if (!hour(last, to) || to > 24 || to == from) {
        return false;
    }
    // The end hour is left out. "20-07" sets bits 20 to 23, wraps to 0 and stops after bit 6. The
    // test comes after the step because "0-24" starts and ends at 0 modulo 24: a loop testing
    // first would set nothing, while this one sets all 24 bits.
    int at = from;
    do {
        hours |= 1U << at;
        at = (at + 1) % 24;
    } while (at != to % 24);
    return true;
}

// Exact, lower-case match; -1 for any other text, including the empty part of "mon-".
int DayIndex(const std::string& name) {
    for (int index = 0; index < 7; ++index) {
        if (name == kDayNames[index]) {
            return index;
        }
    }
    return -1;
}

// "mon", "sat-sun", "fri-mon" (over the week's end).
bool ReadDayRange(const std::string& text, uint8_t& days) {
    // A single day is treated as a range that starts and ends on it.
    const size_t dash = text.find('-');
    const int from = DayIndex(text.substr(0, dash));
    const int to = dash == std::string::npos ? from : DayIndex(text.substr(dash + 1));
    if (from < 0 || to < 0) {
        return false;
    }
    // Unlike the hours, the last day is included, so the test sits between setting the bit and
    // stepping on. "fri-mon" goes 4, 5, 6, 0 and sets four bits; "mon" sets one.
    for (int at = from;; at = (at + 1) % 7) {
        days = static_cast<uint8_t>(days | 1U << at);
        if (at == to) {
            break;
        }
    }
    return true;
}

// `field` is the bare key that picks the reader; `key` is its full path, such as "alert[2].hours",
// and serves only the messages.
bool ReadTimeLimitKey(const std::string& field, const std::string& key, const toml::node& value, TimeLimit& limit,
                      std::string& error) {
    std::vector<std::string> texts;
    if (!TakeTexts(value, key, texts, error)) {
        return false;
    }
    // Ranges in one list add up, because the readers only ever set bits: ["8-12", "13-17"] gives
    // hours 8 to 11 and 13 to 16, leaving out the hour from 12:00.
    for (const std::string& text : texts) {
        if (field == "hours" && !ReadHourRange(text, limit.hours)) {
            return Fault(error, ValueOf(key, text) +
                                    " is not an hour range such as \"20-07\" (20:00 to 07:00), \"8-17\" or \"13\"");
        }
        if (field == "days" && !ReadDayRange(text, limit.days)) {
            return Fault(error, ValueOf(key, text) +
                                    " is not a weekday (mon, tue, wed, thu, fri, sat, sun) or a range like "
                                    "\"mon-fri\"");
        }
        if (field == "holidays") {
            if (!IsDateText(text)) {
                return Fault(error, ValueOf(key, text) + " is not a date such as \"2025-12-25\"");
            }
            limit.holidays.push_back(text);
        }
    }
    // The dates have a fixed width with leading zeros, so the order of the texts is the order of
    // the days, as TimeLimit promises. Duplicates are kept.
    std::sort(limit.holidays.begin(), limit.holidays.end());
    return true;
}

bool ReadNumberStarts(const toml::node& value, const std::string& key, std::vector<std::string>& starts,
                      std::string& error) {
    if (!TakeTexts(value, key, starts, error)) {
        return false;
    }
    for (const std::string& start : starts) {
        if (!IsNumberStart(start)) {
            return Fault(
                error, ValueOf(key, start) + " is not the start of a number (1 to 20 printable characters, no blanks)");
        }
    }
    // An empty list in the rule means "any number", so one written in the file is refused rather
    // than quietly widening the rule. Leaving out the key is the way to say "any".
    if (starts.empty()) {
        return Fault(error, "'" + key + "' is an empty list");
    }
    return true;
}

// Compares with RuleKindName, so the file's spelling and that in the messages come from one place.
// A new kind must be added to this list to be readable. The Number returned for an unknown name is
// only a filler: look at `known` first.
RuleKind KindFromName(const std::string& name, bool& known) {
    for (const RuleKind kind :
         {RuleKind::Number, RuleKind::Duration, RuleKind::Cost, RuleKind::CallsInWindow, RuleKind::CostInWindow,
          RuleKind::Silence, RuleKind::LinkDown, RuleKind::StoreFailing, RuleKind::JobOutcome}) {
        if (name == RuleKindName(kind)) {
            known = true;
            return kind;
        }
    }
    known = false;
    return RuleKind::Number;
}

// The type of `limit` depends on the kind: a time for Duration, an amount in quotes for the cost
// kinds, an integer for CallsInWindow. rule.kind must therefore be set before this is called.
bool ReadLimit(const toml::node& value, const std::string& key, AlertRule& rule, std::string& error) {
    switch (rule.kind) {
    case RuleKind::Duration: {
        int64_t milliseconds = 0;
        if (!TakeTime(value, key, milliseconds, error)) {
            return false;
        }
        // Nothing is lost in the division: the smallest unit of a time text is the second, so
        // "90s" arrives as 90000 and becomes 90.
        rule.limitSeconds = milliseconds / 1000;
        return true;
    }
    case RuleKind::Cost:
    case RuleKind::CostInWindow: {
        std::string text;
        std::string reason;
        // Kept in six decimals whatever the currency, so "25.00" stands as 25000000. `reason`
        // stays empty when the value was not a text at all, and the message then leaves it out.
        if (!TakeText(value, key, text, error) || !ParseAmount(text, kAlertAmountDecimals, rule.limitMinor, reason)) {
            return Fault(error, "'" + key + "' must be an amount in quotes, e.g. \"25.00\"" +
                                    (reason.empty() ? std::string() : ": " + reason));
        }
        return true;
    }
    case RuleKind::CallsInWindow: {
        // value_exact takes a TOML integer only; 5.0 or "5" is refused instead of being converted.
        const auto count = value.value_exact<int64_t>();
        if (!count || *count < 1 || *count > 1000000) {
            return Fault(error, "'" + key + "' must be a number of calls from 1 to 1000000");
        }
        rule.limitCount = *count;
        return true;
    }
    default:
        return Fault(error, "'" + key + "': a " + RuleKindName(rule.kind) + " rule has no limit");
    }
}

// The keys each kind takes beyond name, kind, severity, repeat and to.
bool KindTakes(RuleKind kind, const std::string& field) {
    // The call rules take the whole filter. Silence takes only its time part, as it watches for
    // missing records and has no call whose numbers could be compared.
    const bool call = IsCallRule(kind);
    if (field == "prefixes" || field == "extensions" || field == "holidays" || field == "hours" || field == "days") {
        return call || (kind == RuleKind::Silence && field != "prefixes" && field != "extensions");
    }
    if (field == "limit")
        return kind == RuleKind::Duration || kind == RuleKind::Cost || kind == RuleKind::CallsInWindow ||
               kind == RuleKind::CostInWindow;
    if (field == "window" || field == "per") return kind == RuleKind::CallsInWindow || kind == RuleKind::CostInWindow;
    if (field == "after")
        return kind == RuleKind::Silence || kind == RuleKind::LinkDown || kind == RuleKind::StoreFailing;
    if (field == "outcomes") return kind == RuleKind::JobOutcome;
    return false;
}

// Reads one key of a rule whose kind is already known. Keys common to the kinds come first, then
// KindTakes sorts out the rest, then each remaining key goes to its reader.
bool ReadRuleField(const std::string& field, const std::string& key, const toml::node& value, AlertRule& rule,
                   std::string& error) {
    if (field == "name") {
        // If TakeText fails, && skips the rest and its own message stands; if only the name is
        // bad, Fault supplies the message and the false.
        return TakeText(value, key, rule.name, error) &&
               (IsName(rule.name) ||
                Fault(error, "'" + key + "' must be 1 to 64 letters, digits, '-', '_' or '.', e.g. \"premium-rate\""));
    }
    if (field == "kind") {
        return true;  // read first
    }
    if (field == "severity") {
        std::string text;
        return TakeText(value, key, text, error) &&
               (ParseSeverity(text, rule.severity) ||
                Fault(error, "'" + key + "' must be critical, error, warning, notice or info, not \"" + text + "\""));
    }
    if (field == "repeat") {
        return TakeTime(value, key, rule.repeatMs, error);
    }
    if (field == "to") {
        if (!TakeTexts(value, key, rule.destinations, error)) {
            return false;
        }
        return !rule.destinations.empty() || Fault(error, "'" + key + "' is an empty list: the alert would go nowhere");
    }
    // Catches misspelled keys as well as keys of another kind. The code below relies on it: once
    // the other keys are handled, only `outcomes` can be left. A key newly added to KindTakes
    // needs a branch of its own, or it would be read as outcomes.
    if (!KindTakes(rule.kind, field)) {
        return Fault(error, "unknown key '" + key + "' for a " + RuleKindName(rule.kind) + " rule");
    }
    if (field == "prefixes") return ReadNumberStarts(value, key, rule.prefixes, error);
    if (field == "extensions") return ReadNumberStarts(value, key, rule.extensions, error);
    if (field == "hours" || field == "days" || field == "holidays") {
        return ReadTimeLimitKey(field, key, value, rule.when, error);
    }
    if (field == "limit") return ReadLimit(value, key, rule, error);
    if (field == "window") return TakeTime(value, key, rule.windowMs, error);
    if (field == "after") return TakeTime(value, key, rule.afterMs, error);
    if (field == "per") {
        std::string text;
        if (!TakeText(value, key, text, error) || (text != "extension" && text != "exchange")) {
            return Fault(error, "'" + key + "' must be \"extension\" or \"exchange\"");
        }
        rule.perExchange = text == "exchange";
        return true;
    }
    // outcomes
    if (!TakeTexts(value, key, rule.outcomes, error)) {
        return false;
    }
    // The list is compared as exact text, so "given up" must be written with its blank.
    for (const std::string& outcome : rule.outcomes) {
        if (outcome != "refused" && outcome != "given up" && outcome != "unknown command" && outcome != "unsafe" &&
            outcome != "unknown" && outcome != "executed") {
            return Fault(error, ValueOf(key, outcome) +
                                    " is not a job outcome (refused, given up, unknown command, unsafe, unknown, "
                                    "executed)");
        }
    }
    return true;
}

// What a rule of its kind cannot do without.
bool CheckRuleComplete(const AlertRule& rule, const std::string& key, const toml::table& table, std::string& error) {
    const std::string what = "'" + key + "' (" + RuleKindName(rule.kind) + " rule '" + rule.name + "')";
    // The limit is looked for in the table, because a field still at 0 does not show whether the
    // key was given. The window and the after time need no such lookup, as TakeTime refuses zero.
    const bool hasLimit = table.contains("limit");
    switch (rule.kind) {
    case RuleKind::Number:
        if (rule.prefixes.empty() && rule.extensions.empty() && !LimitsTime(rule.when)) {
            return Fault(error, what +
                                    " needs prefixes, extensions or a time (hours, days, holidays): as it "
                                    "stands it would fire on every call");
        }
        return true;
    case RuleKind::Duration:
    case RuleKind::Cost:
        return hasLimit || Fault(error, what + " needs a limit");
    case RuleKind::CallsInWindow:
    case RuleKind::CostInWindow:
        if (!hasLimit || rule.windowMs == 0) {
            return Fault(error, what + " needs a limit and a window, e.g. window = \"1h\"");
        }
        return true;
    case RuleKind::Silence:
    case RuleKind::LinkDown:
    case RuleKind::StoreFailing:
        return rule.afterMs > 0 || Fault(error, what + " needs after, e.g. after = \"30m\"");
    case RuleKind::JobOutcome:
        // A missing `outcomes` is covered by the default that ReadRule sets.
        return true;
    }
    return true;
}

// Reads one [[alert]] table in a fixed order: the kind, the defaults that depend on it, the other
// keys, then the checks for what is missing. `key` is the rule's place in the list, since its name
// is not known yet.
bool ReadRule(const toml::node& node, const std::string& key, AlertRule& rule, std::string& error) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        return Fault(error, "'" + key + "' must be a table ([[alert]])");
    }
    const toml::node* kind = table->get("kind");
    std::string kindText;
    if (kind == nullptr || !TakeText(*kind, key + ".kind", kindText, error)) {
        return Fault(error, "'" + key +
                                ".kind' is missing or not a text: number, duration, cost, calls_in_window, "
                                "cost_in_window, silence, link_down, store_failing or job");
    }
    bool known = false;
    rule.kind = KindFromName(kindText, known);
    if (!known) {
        return Fault(error, "'" + key + ".kind': \"" + kindText +
                                "\" is not number, duration, cost, calls_in_window, cost_in_window, silence, "
                                "link_down, store_failing or job");
    }
    // Set before the keys are read, so that an `outcomes` list in the file replaces it.
    if (rule.kind == RuleKind::JobOutcome) {
        rule.outcomes = {"refused", "given up"};
    }
    for (const auto& [name, value] : *table) {
        const std::string field(name.str());
        std::string fieldKey = key;
        fieldKey.append(".").append(field);
        if (!ReadRuleField(field, fieldKey, value, rule, error)) {
            return false;
        }
    }
    // Can only mean that the key is absent, because an empty name was already refused when it was
    // read.
    if (rule.name.empty()) {
        return Fault(error, "'" + key + ".name' is missing");
    }
    // Likewise only when `to` was left out; an empty list has been refused. Such a rule goes to
    // the journal.
    if (rule.destinations.empty()) {
        rule.destinations = {"journal"};
    }
    return CheckRuleComplete(rule, key, *table, error);
}

// Each named table of a table: [alert_webhook.NAME].
template <typename ReadOne>
bool ReadNamedTables(const toml::node& node, const std::string& key, ReadOne readOne, std::string& error) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        return Fault(error, "'" + key + "' must hold tables such as [" + key + ".NAME]");
    }
    // Calls readOne with the name, the full key and the table of each entry. readOne must set
    // `error` itself when it returns false, as nothing is added here.
    for (const auto& [name, value] : *table) {
        const std::string entryName(name.str());
        std::string entryKey = key;
        entryKey.append(".").append(entryName);
        if (!IsName(entryName)) {
            return Fault(error, "'" + entryKey + "': a name is 1 to 64 letters, digits, '-', '_' or '.'");
        }
        const toml::table* entry = value.as_table();
        if (entry == nullptr) {
            return Fault(error, "'" + entryKey + "' must be a table ([" + std::string(entryKey) + "])");
        }
        if (!readOne(entryName, entryKey, *entry)) {
            return false;
        }
    }
    return true;
}

// Fills a local record and appends it only once it is complete, so a faulty webhook never reaches
// the settings. The url is required; without a timeout the record's default of 10 seconds stays.
bool ReadWebhook(const std::string& name, const std::string& key, const toml::table& entry, AlertSettings& settings,
                 std::string& error) {
    WebhookDestination webhook;
    webhook.name = name;
    for (const auto& [field, value] : entry) {
        const std::string fieldKey = key + "." + std::string(field.str());
        if (field == "url") {
            if (!TakeText(value, fieldKey, webhook.url, error)) {
                return false;
            }
            // rfind from position 0 tests only the start of the text. The schemes must be in lower
            // case.
            const bool http = webhook.url.rfind("http://", 0) == 0 || webhook.url.rfind("https://", 0) == 0;
            if (!http || webhook.url.size() < 10 ||
                std::any_of(webhook.url.begin(), webhook.url.end(), [](char c) { return c <= ' ' || c > '~'; })) {
                return Fault(error, "'" + fieldKey + "' must be an http:// or https:// address without blanks");
            }
        } else if (field == "secret") {
            // Straight from the node: the copy in the table is wiped by its reader.
            if (!TakeText(value, fieldKey, webhook.secret, error)) {
                return false;
            }
        } else if (field == "timeout") {
            if (!TakeTimeoutMs(value, fieldKey, webhook.timeoutMs, error)) {
                return false;
            }
        } else {
            return Fault(error, "unknown key '" + fieldKey + "' (a webhook has url, secret and timeout)");
        }
    }
    if (webhook.url.empty()) {
        return Fault(error, "'" + key + ".url' is missing");
    }
    settings.webhooks.push_back(std::move(webhook));
    return true;
}

// Follows the same pattern as ReadWebhook: checked in a local record, appended at the end.
bool ReadCommand(const std::string& name, const std::string& key, const toml::table& entry, AlertSettings& settings,
                 std::string& error) {
    CommandDestination command;
    command.name = name;
    for (const auto& [field, value] : entry) {
        const std::string fieldKey = key + "." + std::string(field.str());
        if (field == "command") {
            if (!TakeTexts(value, fieldKey, command.arguments, error)) {
                return false;
            }
            // An absolute path is required because no shell looks the program up. The tests run in
            // this order so that the first argument and its first character exist before they are
            // read. A lone text is one argument: "/bin/page --urgent" would be taken as a single
            // path, blank included.
            if (command.arguments.empty() || command.arguments[0].empty() || command.arguments[0][0] != '/') {
                return Fault(error, "'" + fieldKey +
                                        "' must start with the program's absolute path, e.g. "
                                        "[\"/usr/local/bin/page\", \"--urgent\"] (no shell runs it)");
            }
        } else if (field == "timeout") {
            if (!TakeTimeoutMs(value, fieldKey, command.timeoutMs, error)) {
                return false;
            }
        } else {
            return Fault(error, "unknown key '" + fieldKey + "' (a command has command and timeout)");
        }
    }
    // An empty list was refused above, so this means the key is absent.
    if (command.arguments.empty()) {
        return Fault(error, "'" + key + ".command' is missing");
    }
    settings.commands.push_back(std::move(command));
    return true;
}

// A mail address as sendmail -t reads it from a header: no line break, no
// comma (one address per entry), and an @.
bool IsMailAddress(const std::string& text) {
    return !text.empty() && text.size() <= 254 && !HasLineBreak(text) && text.find(',') == std::string::npos &&
           text.find('@') != std::string::npos && text[0] != '-';
}

bool ReadRecipients(const toml::node& node, const std::string& key, MailSettings& mail, std::string& error) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        return Fault(error, "'" + key + "' must be a table of names, each a list of addresses");
    }
    for (const auto& [name, value] : *table) {
        MailRecipients recipients;
        recipients.name = std::string(name.str());
        const std::string entryKey = key + "." + recipients.name;
        if (!IsName(recipients.name)) {
            return Fault(error, "'" + entryKey + "': a name is 1 to 64 letters, digits, '-', '_' or '.'");
        }
        if (!TakeTexts(value, entryKey, recipients.addresses, error)) {
            return false;
        }
        if (recipients.addresses.empty()) {
            return Fault(error, "'" + entryKey + "' is an empty list");
        }
        // Any key is a recipient's name here, so a key that belongs above the
        // table (a login text written after it) lands here too: the value is
        // never quoted back, only its place in the list.
        for (size_t index = 0; index < recipients.addresses.size(); ++index) {
            // The place is counted from 1 in the message, as a reader of the file would count.
            if (!IsMailAddress(recipients.addresses[index])) {
                return Fault(error, "'" + entryKey + "': its address " + std::to_string(index + 1) +
                                        " is not one mail address such as \"ops@example.org\"");
            }
        }
        mail.recipients.push_back(std::move(recipients));
    }
    return true;
}

}  // namespace

// A whole number and one unit letter: "90s" gives 90 * 1000 = 90000. Signs, blanks, fractions and
// combinations such as "1h30m" are refused. `milliseconds` is written only on success, and "0s"
// counts as a success.
bool ParseTimeText(const std::string& text, int64_t& milliseconds) {
    if (text.size() < 2 || text.size() > 12) {
        return false;
    }
    const std::string number = text.substr(0, text.size() - 1);
    if (!std::all_of(number.begin(), number.end(), IsDigit)) {
        return false;
    }
    int64_t unitMs = 0;
    switch (text.back()) {
    case 's':
        unitMs = 1000;
        break;
    case 'm':
        unitMs = 60000;
        break;
    case 'h':
        unitMs = 3600000;
        break;
    case 'd':
        unitMs = 86400000;
        break;
    default:
        return false;
    }
    // At most 11 digits get here because of the length check, which std::stoll always holds.
    const int64_t count = std::stoll(number);
    // Dividing the longest time by the unit checks the bound before multiplying, so the product
    // cannot overflow. For days the quotient is 366: "366d" passes and "367d" does not.
    if (count > kLongestTimeMs / unitMs) {
        return false;
    }
    milliseconds = count * unitMs;
    return true;
}

// Appends the rules in the file's order. Messages count them from 1, so the first is "alert[1]".
bool ReadAlertRules(const toml::node& node, AlertSettings& settings, std::string& error) {
    const toml::array* array = node.as_array();
    if (array == nullptr) {
        return Fault(error, "'alert' must be a list of tables: write each rule as [[alert]]");
    }
    std::set<std::string> names;
    for (size_t index = 0; index < array->size(); ++index) {
        AlertRule rule;
        const std::string key = "alert[" + std::to_string(index + 1) + "]";
        if (!ReadRule(*array->get(index), key, rule, error)) {
            return false;
        }
        // The set takes a copy of the name, and this must happen before the rule is moved into the
        // settings below, which may leave its name empty.
        if (!names.insert(rule.name).second) {
            return Fault(error, "'" + key + ".name': another alert is named \"" + rule.name + "\" already");
        }
        settings.rules.push_back(std::move(rule));
    }
    return true;
}

bool ReadAlertWebhooks(const toml::node& node, AlertSettings& settings, std::string& error) {
    return ReadNamedTables(
        node, "alert_webhook",
        [&](const std::string& name, const std::string& key, const toml::table& entry) {
            return ReadWebhook(name, key, entry, settings, error);
        },
        error);
}

bool ReadAlertCommands(const toml::node& node, AlertSettings& settings, std::string& error) {
    return ReadNamedTables(
        node, "alert_command",
        [&](const std::string& name, const std::string& key, const toml::table& entry) {
            return ReadCommand(name, key, entry, settings, error);
        },
        error);
}

// Writes straight into settings.mail, so keys that are not given keep the defaults of
// MailSettings, such as the 30 second timeout.
bool ReadMailSettings(const toml::node& node, AlertSettings& settings, std::string& error) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        return Fault(error, "'mail' must be a table ([mail])");
    }
    MailSettings& mail = settings.mail;
    for (const auto& [field, value] : *table) {
        const std::string key = "mail." + std::string(field.str());
        if (field == "sendmail") {
            if (!TakeText(value, key, mail.sendmail, error)) {
                return false;
            }
            if (mail.sendmail.empty() || mail.sendmail[0] != '/') {
                return Fault(error, "'" + key + "' must be an absolute path, e.g. \"/usr/sbin/sendmail\"");
            }
        } else if (field == "from") {
            if (!TakeText(value, key, mail.from, error)) {
                return false;
            }
            // A display name before the address is allowed, so only an @ is asked for. An empty
            // text fails this too: to leave the sender to sendmail, the key must be left out.
            if (HasLineBreak(mail.from) || mail.from.find('@') == std::string::npos) {
                return Fault(error, "'" + key + "' must be one address, e.g. \"PBX <pbx@example.org>\"");
            }
        } else if (field == "timeout") {
            if (!TakeTimeoutMs(value, key, mail.timeoutMs, error)) {
                return false;
            }
        } else if (field == "recipients") {
            if (!ReadRecipients(value, key, mail, error)) {
                return false;
            }
        } else {
            return Fault(error, "unknown key '" + key + "' ([mail] holds sendmail, from, timeout and recipients)");
        }
    }
    return true;
}

// Takes the text as it is; neither its form nor the directory's existence is checked here.
bool ReadAlertQueueDirectory(const toml::node& node, AlertSettings& settings, std::string& error) {
    return TakeText(node, "alert_queue_dir", settings.queueDirectory, error);
}

bool TomlHoldsAlertSecrets(const toml::table& table) {
    // A missing key gives an empty view whose as_table is null, so no separate test for the key is
    // needed.
    const toml::table* webhooks = table["alert_webhook"].as_table();
    if (webhooks == nullptr) {
        return false;
    }
    return std::any_of(webhooks->begin(), webhooks->end(), [](const auto& entry) {
        const toml::table* webhook = entry.second.as_table();
        return webhook != nullptr && webhook->contains("secret");
    });
}

// Overwrites the webhook secrets in the parsed table. Call it only after ReadAlertWebhooks, which
// copies them from there; the other way round the webhooks would get empty secrets. The `secret`
// keys stay in the table with an empty text, so TomlHoldsAlertSecrets still returns true
// afterwards.
void WipeTomlAlertSecrets(toml::table& table) {
    toml::table* webhooks = table["alert_webhook"].as_table();
    if (webhooks == nullptr) {
        return;
    }
    for (auto& entry : *webhooks) {
        toml::table* webhook = entry.second.as_table();
        toml::node* secret = webhook != nullptr ? webhook->get("secret") : nullptr;
        if (secret != nullptr && secret->is_string()) {
            std::string& text = secret->as_string()->get();
            // Writing through a volatile pointer keeps the compiler from dropping the zeros as
            // stores nobody reads. The text is cleared only after the loop, which needs its size;
            // clear() alone would leave most of the characters in memory.
            volatile char* bytes = text.data();
            for (size_t index = 0; index < text.size(); ++index) {
                bytes[index] = 0;
            }
            text.clear();
        }
    }
}

}  // namespace pbxhost
