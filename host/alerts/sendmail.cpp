/*
 * Passes finished messages to the sendmail program through RunWithInput and turns its outcome into
 * true or an error text. SendReportMail looks up the recipients, builds the message and sends it
 * by way of SendMailMessage.
 */
#include "host/alerts/sendmail.h"

#include "host/alerts/alert_message.h"
#include "host/alerts/child_process.h"

namespace pbxhost {

bool SendMailMessage(const MailSettings& mail, const std::string& message, std::string& error) {
    const ChildOutcome outcome = RunWithInput({mail.sendmail, "-t", "-oi"}, message, mail.timeoutMs);
    // Only exit status 0 counts as sent; a signal, a time-out or a failed start each end up in the
    // error text.
    if (outcome.end == ChildEnd::Exited && outcome.status == 0) {
        return true;
    }
    error = mail.sendmail + ": " + DescribeChildOutcome(outcome);
    return false;
}

bool SendReportMail(const MailSettings& mail, const std::string& recipientName, const std::string& subject,
                    const std::string& table, const std::string& csvName, const std::string& csv, std::string& error) {
    const MailRecipients* recipients = FindRecipients(mail, recipientName);
    if (recipients == nullptr) {
        error = "no mail recipients named '" + recipientName + "' in the settings file ([mail.recipients])";
        return false;
    }
    return SendMailMessage(mail, ReportMailMessage(mail.from, recipients->addresses, subject, table, csvName, csv),
                           error);
}

}  // namespace pbxhost
