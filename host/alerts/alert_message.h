// An alert as each destination receives it: a JSON object (the webhook's
// body, the command's standard input, the stored copy), a line for the
// journal, and a mail message; and the report as a mail with its CSV
// attached. None holds a login text or a webhook secret: they are made
// from the alert and the report alone.
#pragma once

#include <string>
#include <vector>

#include "host/alerts/alert_engine.h"

namespace pbxhost {

// {"id": ..., "at": ..., "rule": ..., "kind": ..., "severity": ..., "state": ...,
//  "subject": ..., "text": ..., "occurrences": N, "host": ..., "call": {...}}
// on one line, no line feed at the end. `hostName` says which pbxhost said it.
std::string AlertJson(const Alert& alert, const std::string& hostName);

// "alert premium-rate (critical) fired for 201: call 201 to 0900123 at ..."
std::string AlertJournalLine(const Alert& alert);

// `text` as a JSON string, in quotes.
std::string JsonText(const std::string& text);

// A whole mail message for sendmail -t: From (when `from` is given), To,
// Subject, Date, Message-ID, MIME headers, and the body.
std::string AlertMailMessage(const Alert& alert, const std::string& from, const std::vector<std::string>& to,
                             const std::string& hostName);

// The report as a mail: the table as the text, the CSV attached as
// `csvName` (in base64, so that its CR LF line ends stay), in one
// multipart/mixed message.
std::string ReportMailMessage(const std::string& from, const std::vector<std::string>& to, const std::string& subject,
                              const std::string& table, const std::string& csvName, const std::string& csv);

// RFC 2045 base64, lines of 76 characters ended by CR LF.
std::string Base64Lines(const std::string& bytes);
// A header's text: as it is when it is printable ASCII, else an RFC 2047
// encoded word; line breaks become blanks, so that no header can be added.
std::string HeaderText(const std::string& text);

// This machine's name, for the alerts' "host" and the Message-ID.
std::string HostName();

}  // namespace pbxhost
