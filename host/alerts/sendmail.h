// Mail through the system's sendmail interface: the message (headers and
// body) on sendmail's standard input, its recipients read from the headers
// (-t), a lone "." not taken as the end (-oi). Debian's mail transfer agents
// (exim4, postfix, msmtp-mta, nullmailer, ...) each provide it.
#pragma once

#include <string>

#include "host/alerts/alert_rules.h"

namespace pbxhost {

// Hands `message` to mail.sendmail within mail.timeoutMs. False with what
// went wrong.
bool SendMailMessage(const MailSettings& mail, const std::string& message, std::string& error);

// The report as a mail to the recipients named `recipientName` in [mail]:
// `table` as its text, `csv` attached as `csvName`. False with a message,
// also for a name the settings file does not hold.
bool SendReportMail(const MailSettings& mail, const std::string& recipientName, const std::string& subject,
                    const std::string& table, const std::string& csvName, const std::string& csv, std::string& error);

}  // namespace pbxhost
