// The settings file's alert tables, read into AlertSettings (alert_rules.h).
//
//   [[alert]]                        # one table per rule
//   name = "premium-rate"            # required, unique
//   kind = "number"                  # number, duration, cost, calls_in_window, cost_in_window,
//                                    # silence, link_down, store_failing, job
//   severity = "critical"            # critical, error, warning (default), notice, info
//   repeat = "1h"                    # said once per this for the same subject (default 1h)
//   to = ["journal", "webhook:ops"]  # default ["journal"]; also mail:NAME, command:NAME
//   prefixes = ["0900", "00882"]     # call rules: the called number starts with one
//   extensions = ["2"]               # call rules: the calling extension starts with one
//   hours = ["20-07"]                # from 20:00 to 07:00; "8-17", "13"
//   days = ["sat", "sun"]            # or "mon-fri"
//   holidays = ["2025-12-25"]        # days the office is closed
//   limit = "2h"                     # duration: a time; cost and cost_in_window: an amount
//                                    # in quotes ("25.00"); calls_in_window: a count
//   window = "1h"                    # calls_in_window, cost_in_window
//   per = "extension"                # or "exchange": windows summed over all extensions
//   after = "30m"                    # silence, link_down, store_failing
//   outcomes = ["refused", "given up"]  # job (the default)
//
//   [alert_webhook.ops]
//   url = "https://hooks.example.org/pbx"
//   secret = "..."                   # optional; makes the file one for its owner alone
//   timeout = "10s"
//
//   [alert_command.pager]
//   command = ["/usr/local/bin/page", "--group", "night"]
//   timeout = "10s"
//
//   [mail]
//   sendmail = "/usr/sbin/sendmail"
//   from = "PBX <pbx@example.org>"
//   timeout = "30s"
//   [mail.recipients]
//   ops = ["ops@example.org"]
//
//   alert_queue_dir = "/var/lib/pbxhost/alerts"
//
// Times are texts of a whole number and a unit: "90s", "30m", "2h", "1d".
// Each function is false with a message naming the key.
#pragma once

#include <string>

#include <toml++/toml.h>

#include "host/alerts/alert_rules.h"

namespace pbxhost {

// `alert`: the array of [[alert]] tables.
bool ReadAlertRules(const toml::node& node, AlertSettings& settings, std::string& error);
// `alert_webhook`, `alert_command`: a table of named tables.
bool ReadAlertWebhooks(const toml::node& node, AlertSettings& settings, std::string& error);
bool ReadAlertCommands(const toml::node& node, AlertSettings& settings, std::string& error);
// `mail`: sendmail, from, timeout and the named recipients.
bool ReadMailSettings(const toml::node& node, AlertSettings& settings, std::string& error);
// `alert_queue_dir`.
bool ReadAlertQueueDirectory(const toml::node& node, AlertSettings& settings, std::string& error);

// Whether the file's table holds a webhook secret, and overwriting every
// one where it lies in the parsed table.
bool TomlHoldsAlertSecrets(const toml::table& table);
void WipeTomlAlertSecrets(toml::table& table);

// "90s", "30m", "2h", "1d" as milliseconds; false for anything else.
bool ParseTimeText(const std::string& text, int64_t& milliseconds);

}  // namespace pbxhost
