// The alert rules and where their alerts go, as the settings file gives
// them (alert_settings.h reads them): plain records, checked once when the
// settings are read, so that the engine (alert_engine.h) never meets a rule
// it cannot apply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/billing/tariff.h"

namespace pbxhost {

// Syslog's priorities, in its numbers: what the journal files an alert under.
enum class Severity { Critical = 2, Error = 3, Warning = 4, Notice = 5, Info = 6 };

// "critical", "error", ...; false for any other text.
bool ParseSeverity(const std::string& text, Severity& severity);
const char* SeverityName(Severity severity);

enum class RuleKind {
    // Checked as each call is handed over:
    Number,         // the call passes the rule's filter (a number prefix, a time)
    Duration,       // one call lasted longer than `limitSeconds`
    Cost,           // one call cost more than `limitMinor`
    CallsInWindow,  // more than `limitCount` calls of one subject within `windowMs`
    CostInWindow,   // more than `limitMinor` cost of one subject within `windowMs`
                    // Checked on the host's notes and the clock:
    Silence,        // no record line for `afterMs` within the rule's hours
    LinkDown,       // the link down for more than `afterMs`
    StoreFailing,   // the database failing (writes held in the spool) for more than `afterMs`
    JobOutcome,     // a job ended with one of `outcomes`
};

const char* RuleKindName(RuleKind kind);
// Whether the rule is checked against each call.
bool IsCallRule(RuleKind kind);

// When a rule holds, by the clock of the exchange's records (or the host's
// for the silence rule). Empty lists do not limit.
struct TimeLimit {
    // Hours of the day as bits, bit h for h:00-h:59; 0: every hour.
    uint32_t hours = 0;
    // Days of the week as bits, bit 0 Monday ... bit 6 Sunday; 0: every day.
    uint8_t days = 0;
    // Whole days (YYYY-MM-DD) on which the office is closed, sorted.
    std::vector<std::string> holidays;

    bool operator==(const TimeLimit&) const = default;
};

// Whether a time limit was given at all.
bool LimitsTime(const TimeLimit& limit);

// One local moment, as the rules look at it.
struct LocalMoment {
    std::string date;  // YYYY-MM-DD
    int hour = 0;      // 0-23
    int weekday = 0;   // 0 Monday ... 6 Sunday
};

// A call rule's time: a holiday, or an hour and day the limit names (the
// office closed). With no limit, every moment.
bool IsClosedTime(const TimeLimit& limit, const LocalMoment& moment);
// The silence rule's time: an hour and day the limit names, not a holiday
// (the office open).
bool IsOpenTime(const TimeLimit& limit, const LocalMoment& moment);

// Reads "YYYY-MM-DD HH:MM:SS" (a call's start) into `moment`; false for
// any other text.
bool ReadMoment(std::string_view stamp, LocalMoment& moment);

struct AlertRule {
    std::string name;
    RuleKind kind = RuleKind::Number;
    Severity severity = Severity::Warning;
    int64_t repeatMs = 3600000;             // the same rule for the same subject is said at most once in this
    std::vector<std::string> destinations;  // "journal", "webhook:NAME", "mail:NAME", "command:NAME"

    // The call rules' filter: the called number starts with one of
    // `prefixes`, the calling extension with one of `extensions` (each
    // empty: any), at a time `when` names.
    std::vector<std::string> prefixes;
    std::vector<std::string> extensions;
    TimeLimit when;

    // The limits, by kind.
    int64_t limitSeconds = 0;           // Duration
    int64_t limitMinor = 0;             // Cost, CostInWindow: in kAlertAmountDecimals decimals
    int64_t limitCount = 0;             // CallsInWindow
    int64_t windowMs = 0;               // CallsInWindow, CostInWindow
    bool perExchange = false;           // CallsInWindow, CostInWindow: one subject for all extensions
    int64_t afterMs = 0;                // Silence, LinkDown, StoreFailing
    std::vector<std::string> outcomes;  // JobOutcome: "refused", "given up", ...

    bool operator==(const AlertRule&) const = default;
};

// Cost limits are kept in this many decimals, so that a rule read before
// the tariff compares exactly with a call's cost of any currency's decimals.
inline constexpr int kAlertAmountDecimals = 6;

struct WebhookDestination {
    std::string name;
    std::string url;     // http:// or https://
    std::string secret;  // signs the body (HMAC-SHA256); a secret like the login texts
    int timeoutMs = 10000;

    bool operator==(const WebhookDestination&) const = default;
};

struct CommandDestination {
    std::string name;
    std::vector<std::string> arguments;  // the program (an absolute path) and its arguments; no shell
    int timeoutMs = 10000;

    bool operator==(const CommandDestination&) const = default;
};

struct MailRecipients {
    std::string name;
    std::vector<std::string> addresses;

    bool operator==(const MailRecipients&) const = default;
};

struct MailSettings {
    std::string sendmail = "/usr/sbin/sendmail";
    std::string from;  // empty: sendmail's own choice
    int timeoutMs = 30000;
    std::vector<MailRecipients> recipients;

    bool operator==(const MailSettings&) const = default;
};

struct AlertSettings {
    std::vector<AlertRule> rules;
    std::vector<WebhookDestination> webhooks;
    std::vector<CommandDestination> commands;
    MailSettings mail;
    // Where each webhook keeps the alerts it has not delivered yet; empty:
    // beside the database.
    std::string queueDirectory;

    bool operator==(const AlertSettings&) const = default;
};

// The checks that need the whole file: every destination a rule names
// exists, and a cost rule has a tariff to price calls with. False with a
// message.
bool CheckAlertSettings(const AlertSettings& settings, const Tariff& tariff, std::string& error);

// The destinations by name; null when there is none of that name.
const WebhookDestination* FindWebhook(const AlertSettings& settings, const std::string& name);
const CommandDestination* FindCommand(const AlertSettings& settings, const std::string& name);
const MailRecipients* FindRecipients(const MailSettings& mail, const std::string& name);

// Whether a webhook secret is set, and overwriting them before their
// memory is given back.
bool HoldsAlertSecrets(const AlertSettings& settings);
void ForgetAlertSecrets(AlertSettings& settings);
// Overwrites `text` (a copy of a secret) and empties it.
void WipeSecret(std::string& text);

}  // namespace pbxhost
