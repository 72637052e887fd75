/*
 * Holds the lookups and checks around the alert rules: names for severities and kinds, whether a
 * moment falls in a rule's time limit, whether the settings fit together, and the wiping of
 * webhook secrets. ReadMoment turns a time stamp into the date, hour and weekday that IsClosedTime
 * and IsOpenTime test against a limit. CheckAlertSettings uses the same Find functions that are
 * offered to callers, so a destination it accepts can be found later by the same name. Nothing
 * here keeps state or takes a lock.
 */
#include "host/alerts/alert_rules.h"

#include <algorithm>

namespace pbxhost {

namespace {

struct SeverityText {
    Severity severity;
    const char* name;
};
// Read in both directions, by ParseSeverity and SeverityName, so a new severity needs its row
// here.
constexpr SeverityText kSeverities[] = {
    {Severity::Critical, "critical"}, {Severity::Error, "error"}, {Severity::Warning, "warning"},
    {Severity::Notice, "notice"},     {Severity::Info, "info"},
};

bool IsDigit(char character) { return character >= '0' && character <= '9'; }

// The caller must have checked that the range lies within the text and holds digits only.
int Digits(std::string_view text, size_t at, size_t count) {
    int value = 0;
    for (size_t index = at; index < at + count; ++index) {
        value = value * 10 + (text[index] - '0');
    }
    return value;
}

// Days since 1970-01-01 of a Gregorian date (Howard Hinnant's days_from_civil).
int64_t DaysFromCivil(int year, int month, int day) {
    // Counts the year from March, so that a leap day is its last day. 1970-01-01 thus becomes year
    // 1969, era 4, year of era 369, day of year 306, and comes out as day 0.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Bit n of `hours` stands for the hour n, bit n of `days` for the weekday n with Monday as 0; a
// mask of 0 sets no limit. Hours with bits 8 and 9 set match from 08:00 to 09:59.
bool HourAndDayMatch(const TimeLimit& limit, const LocalMoment& moment) {
    const bool hour = limit.hours == 0 || (limit.hours >> moment.hour & 1U) != 0;
    const bool day = limit.days == 0 || (limit.days >> moment.weekday & 1U) != 0;
    return hour && day;
}

// The binary search needs `holidays` sorted ascending and written like the moment's date,
// YYYY-MM-DD, where text order is date order.
bool IsHoliday(const TimeLimit& limit, const std::string& date) {
    return std::binary_search(limit.holidays.begin(), limit.holidays.end(), date);
}

bool DestinationExists(const AlertSettings& settings, const std::string& destination) {
    if (destination == "journal") {
        return true;
    }
    // Splits at the first colon: "mail:office" gives the kind "mail" and the name "office".
    // Without a colon the whole text is the kind and the name is empty.
    const size_t colon = destination.find(':');
    const std::string kind = destination.substr(0, colon);
    const std::string name = colon == std::string::npos ? "" : destination.substr(colon + 1);
    if (kind == "webhook") return FindWebhook(settings, name) != nullptr;
    if (kind == "mail") return FindRecipients(settings.mail, name) != nullptr;
    if (kind == "command") return FindCommand(settings, name) != nullptr;
    return false;
}

}  // namespace

// The match is exact, capitals included; on false `severity` keeps its old value.
bool ParseSeverity(const std::string& text, Severity& severity) {
    for (const SeverityText& known : kSeverities) {
        if (text == known.name) {
            severity = known.severity;
            return true;
        }
    }
    return false;
}

const char* SeverityName(Severity severity) {
    for (const SeverityText& known : kSeverities) {
        if (known.severity == severity) {
            return known.name;
        }
    }
    return "warning";
}

// These words go out in the JSON and the mails, so changing one changes what receivers see.
const char* RuleKindName(RuleKind kind) {
    switch (kind) {
    case RuleKind::Number:
        return "number";
    case RuleKind::Duration:
        return "duration";
    case RuleKind::Cost:
        return "cost";
    case RuleKind::CallsInWindow:
        return "calls_in_window";
    case RuleKind::CostInWindow:
        return "cost_in_window";
    case RuleKind::Silence:
        return "silence";
    case RuleKind::LinkDown:
        return "link_down";
    case RuleKind::StoreFailing:
        return "store_failing";
    case RuleKind::JobOutcome:
        return "job";
    }
    return "?";
}

bool IsCallRule(RuleKind kind) {
    return kind == RuleKind::Number || kind == RuleKind::Duration || kind == RuleKind::Cost ||
           kind == RuleKind::CallsInWindow || kind == RuleKind::CostInWindow;
}

bool LimitsTime(const TimeLimit& limit) { return limit.hours != 0 || limit.days != 0 || !limit.holidays.empty(); }

// Here the limit describes closed times: a holiday is closed at any hour, other days where hours
// and weekday match. With no limit at all it is always true, as is IsOpenTime, so neither function
// is the negation of the other.
bool IsClosedTime(const TimeLimit& limit, const LocalMoment& moment) {
    if (!LimitsTime(limit)) {
        return true;
    }
    if (IsHoliday(limit, moment.date)) {
        return true;
    }
    // Holidays alone name only those days.
    return (limit.hours != 0 || limit.days != 0) && HourAndDayMatch(limit, moment);
}

// Here the same fields describe open times, and a holiday takes its whole day out of them.
bool IsOpenTime(const TimeLimit& limit, const LocalMoment& moment) {
    return HourAndDayMatch(limit, moment) && !IsHoliday(limit, moment.date);
}

// On false `moment` is left as it was. Minutes and seconds are not looked at, as nothing set here
// depends on them.
bool ReadMoment(std::string_view stamp, LocalMoment& moment) {
    // YYYY-MM-DD HH:MM:SS
    if (stamp.size() != 19 || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != ' ' || stamp[13] != ':') {
        return false;
    }
    for (const size_t index : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12}) {
        if (!IsDigit(stamp[index])) {
            return false;
        }
    }
    const int year = Digits(stamp, 0, 4), month = Digits(stamp, 5, 2), day = Digits(stamp, 8, 2);
    const int hour = Digits(stamp, 11, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23) {
        return false;
    }
    moment.date.assign(stamp.substr(0, 10));
    moment.hour = hour;
    // 1970-01-01 was a Thursday (3, counting from Monday).
    const int64_t days = DaysFromCivil(year, month, day);
    // C++ remainders are negative for days before 1970, hence the added 7. 2024-01-01 is day
    // 19723, remainder 4, and (4 + 7 + 3) % 7 is 0, a Monday.
    moment.weekday = static_cast<int>(((days % 7) + 7 + 3) % 7);
    return true;
}

// Stops at the first problem and words it in `error`, which is untouched on success. An empty
// currency is taken as having no tariff.
bool CheckAlertSettings(const AlertSettings& settings, const Tariff& tariff, std::string& error) {
    for (const AlertRule& rule : settings.rules) {
        for (const std::string& destination : rule.destinations) {
            if (!DestinationExists(settings, destination)) {
                error = "alert '" + rule.name + "' sends to '" + destination +
                        "', which the settings file does not define (journal, webhook:NAME for "
                        "[alert_webhook.NAME], mail:NAME for [mail.recipients] NAME, command:NAME for "
                        "[alert_command.NAME])";
                return false;
            }
        }
        const bool costs = rule.kind == RuleKind::Cost || rule.kind == RuleKind::CostInWindow;
        if (costs && tariff.currency.empty()) {
            error = "alert '" + rule.name + "' limits a cost, but there is no [tariff] to price the calls with";
            return false;
        }
    }
    return true;
}

// Returns the first match as a pointer into `settings`, valid only while its list is neither
// changed nor destroyed; the two functions below do likewise.
const WebhookDestination* FindWebhook(const AlertSettings& settings, const std::string& name) {
    for (const WebhookDestination& webhook : settings.webhooks) {
        if (webhook.name == name) {
            return &webhook;
        }
    }
    return nullptr;
}

const CommandDestination* FindCommand(const AlertSettings& settings, const std::string& name) {
    for (const CommandDestination& command : settings.commands) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

const MailRecipients* FindRecipients(const MailSettings& mail, const std::string& name) {
    for (const MailRecipients& recipients : mail.recipients) {
        if (recipients.name == name) {
            return &recipients;
        }
    }
    return nullptr;
}

bool HoldsAlertSecrets(const AlertSettings& settings) {
    return std::any_of(settings.webhooks.begin(), settings.webhooks.end(),
                       [](const WebhookDestination& webhook) { return !webhook.secret.empty(); });
}

// Clears the secrets in this one settings object; copies made of it before keep theirs.
// HoldsAlertSecrets is false for it afterwards.
void ForgetAlertSecrets(AlertSettings& settings) {
    for (WebhookDestination& webhook : settings.webhooks) {
        WipeSecret(webhook.secret);
    }
}

void WipeSecret(std::string& text) {
    // Writing through volatile keeps the compiler from dropping the zeroing as dead stores. It has
    // to come before clear(), which sets the size to 0 and need not overwrite the old characters.
    volatile char* bytes = text.data();
    for (size_t index = 0; index < text.size(); ++index) {
        bytes[index] = 0;
    }
    text.clear();
}

}  // namespace pbxhost
