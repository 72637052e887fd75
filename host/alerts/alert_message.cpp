/*
 * Turns an alert into a JSON object, a journal line or a mail, and a report into a mail with an
 * attachment, all as strings that the caller has to deliver. The JSON goes through JsonText, so a
 * quote or a control character in a value cannot end it early. Both mails start with
 * CommonHeaders, then add their own Content-Type, the empty line that ends the headers, and the
 * body. No state is kept between calls: the date, the random ids and the machine's name are read
 * afresh.
 */
#include "host/alerts/alert_message.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "host/billing/money.h"

namespace pbxhost {

namespace {

// Bytes above 127 fail whether char is signed (negative, so below the blank) or unsigned (above
// '~'), so UTF-8 text counts as not printable here.
bool IsPrintableAscii(const std::string& text) {
    for (const char character : text) {
        if (character < ' ' || character > '~') {
            return false;
        }
    }
    return true;
}

// Swaps characters one for one, so the length stays and a CR LF pair becomes two blanks.
std::string OneLine(const std::string& text) {
    std::string line = text;
    for (char& character : line) {
        if (character == '\r' || character == '\n') {
            character = ' ';
        }
    }
    return line;
}

// The separator goes in once the text has something in it, so empty parts at the front leave no
// stray separator.
std::string Joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : separator) + part;
    }
    return text;
}

// Date: as RFC 5322 wants it, in the host's local time with its offset.
std::string MailDate() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[64];
    // %a and %b are English in the C locale the program runs in.
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &parts);
    return text;
}

// Gives two hex digits per byte, 24 for the 12 of a Message-ID. When getrandom fails or returns
// too few bytes, the digits of the time and the process id are put in hex instead, and the length
// then no longer follows `bytes`.
std::string RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) {
        raw = std::to_string(std::time(nullptr)) + std::to_string(getpid());
    }
    std::string hex;
    char digits[3];
    for (const char byte : raw) {
        // Without the cast a negative char would be widened to something like ffffffc3, and the
        // buffer has room for two digits and the closing null.
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
        hex += digits;
    }
    return hex;
}

// Leaves the header block open: the caller must add Content-Type and then the empty line. An empty
// `from` leaves the From line out. OneLine keeps a line break in an address or the host name from
// starting a header of its own.
std::string CommonHeaders(const std::string& from, const std::vector<std::string>& to, const std::string& subject) {
    std::string headers;
    if (!from.empty()) {
        headers += "From: " + OneLine(from) + "\n";
    }
    headers += "To: " + OneLine(Joined(to, ", ")) + "\n";
    headers += "Subject: " + HeaderText(subject) + "\n";
    headers += "Date: " + MailDate() + "\n";
    headers += "Message-ID: <" + RandomHex(12) + "@" + OneLine(HostName()) + ">\n";
    headers += "MIME-Version: 1.0\n";
    headers += "Auto-Submitted: auto-generated\n";
    return headers;
}

// The body ends with a line feed (sendmail runs with -oi, so a line of a
// lone "." does not end it early).
std::string MailBody(const std::string& text) {
    std::string body = text;
    if (body.empty() || body.back() != '\n') {
        body += '\n';
    }
    return body;
}

}  // namespace

// Escapes the quote, the backslash and what lies below 0x20; other bytes pass unchanged, so UTF-8
// text stays UTF-8.
std::string JsonText(const std::string& text) {
    std::string quoted = "\"";
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        switch (character) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        default:
            if (byte < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                quoted += escaped;
            } else {
                quoted += character;
            }
        }
    }
    return quoted + "\"";
}

// The "call" key is there only when the alert has a call, so a receiver must cope without it.
// Within a call, "cost" and "currency" are always present, both null for an unpriced call.
std::string AlertJson(const Alert& alert, const std::string& hostName) {
    std::string json = "{\"id\":" + JsonText(alert.id) + ",\"at\":" + JsonText(alert.at) +
                       ",\"rule\":" + JsonText(alert.rule) + ",\"kind\":" + JsonText(RuleKindName(alert.kind)) +
                       ",\"severity\":" + JsonText(SeverityName(alert.severity)) +
                       ",\"state\":" + JsonText(AlertStateName(alert.state)) +
                       ",\"subject\":" + JsonText(alert.subject) + ",\"text\":" + JsonText(alert.text) +
                       ",\"occurrences\":" + std::to_string(alert.occurrences) + ",\"host\":" + JsonText(hostName);
    if (alert.hasCall) {
        const AlertCall& call = alert.call;
        json += ",\"call\":{\"start\":" + JsonText(call.start) + ",\"calling\":" + JsonText(call.calling) +
                ",\"called\":" + JsonText(call.called) + ",\"duration_s\":" + std::to_string(call.durationS);
        // Amounts as exact decimal texts, as the listings give them.
        if (call.cost) {
            json += ",\"cost\":" + JsonText(FormatAmount(*call.cost, call.costDecimals)) +
                    ",\"currency\":" + JsonText(call.currency);
        } else {
            json += ",\"cost\":null,\"currency\":null";
        }
        json += "}";
    }
    return json + "}";
}

// Line breaks in the text become blanks, so that it does not split the journal entry.
std::string AlertJournalLine(const Alert& alert) {
    return "alert " + alert.rule + " (" + SeverityName(alert.severity) + ") " + AlertStateName(alert.state) + " for " +
           alert.subject + ": " + OneLine(alert.text);
}

// The subject reads like "[pbxhost critical] premium-rate fired: 201". The body gives the call as
// worded in the alert's text, not field by field, and leaves out the occurrences.
std::string AlertMailMessage(const Alert& alert, const std::string& from, const std::vector<std::string>& to,
                             const std::string& hostName) {
    const std::string subject = "[pbxhost " + std::string(SeverityName(alert.severity)) + "] " + alert.rule + " " +
                                AlertStateName(alert.state) + ": " + alert.subject;
    std::string body = alert.text + "\n\n";
    body += "rule:      " + alert.rule + " (" + RuleKindName(alert.kind) + ")\n";
    body += "severity:  " + std::string(SeverityName(alert.severity)) + "\n";
    body += "state:     " + std::string(AlertStateName(alert.state)) + "\n";
    body += "subject:   " + alert.subject + "\n";
    body += "said at:   " + alert.at + " on " + hostName + "\n";
    body += "alert id:  " + alert.id + "\n";
    return CommonHeaders(from, to, subject) +
           "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" + MailBody(body);
}

std::string ReportMailMessage(const std::string& from, const std::vector<std::string>& to, const std::string& subject,
                              const std::string& table, const std::string& csvName, const std::string& csv) {
    // The same boundary is announced in the header and opens both parts; its 16 random bytes make
    // it very unlikely to turn up in the table.
    const std::string boundary = "pbxhost-" + RandomHex(16);
    std::string message = CommonHeaders(from, to, subject);
    message += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n";
    message += "This is a MIME message: the report, and the same as CSV attached.\n\n";
    message += "--" + boundary + "\n";
    message += "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n";
    // A delimiter counts only at the start of a line, so the part before it must end with a line
    // feed: MailBody sees to that here, Base64Lines for the CSV.
    message += MailBody(table);
    message += "--" + boundary + "\n";
    message += "Content-Type: text/csv; charset=utf-8; name=\"" + OneLine(csvName) + "\"\n";
    message += "Content-Disposition: attachment; filename=\"" + OneLine(csvName) + "\"\n";
    message += "Content-Transfer-Encoding: base64\n\n";
    message += Base64Lines(csv);
    // The two dashes after the boundary mark the end of the last part; without them a reader takes
    // the message as cut off.
    message += "--" + boundary + "--\n";
    return message;
}

// Packs three bytes into 24 bits and writes them as four characters of 6 bits. A last group of one
// byte ends in "==", one of two bytes in "=". Empty input gives an empty string.
std::string Base64Lines(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    size_t lineLength = 0;
    for (size_t index = 0; index < bytes.size(); index += 3) {
        const size_t left = bytes.size() - index;
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[index])) << 16;
        if (left > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[index + 1])) << 8;
        if (left > 2) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[index + 2]));
        encoded += kAlphabet[group >> 18 & 63];
        encoded += kAlphabet[group >> 12 & 63];
        encoded += left > 1 ? kAlphabet[group >> 6 & 63] : '=';
        encoded += left > 2 ? kAlphabet[group & 63] : '=';
        lineLength += 4;
        // 57 bytes fill a line of 76. Resetting the count here keeps input that ends exactly on a
        // full line from getting a second line feed below.
        if (lineLength == 76) {
            encoded += '\n';
            lineLength = 0;
        }
    }
    if (lineLength > 0) {
        encoded += '\n';
    }
    return encoded;
}

std::string HeaderText(const std::string& text) {
    std::string line = OneLine(text);
    if (IsPrintableAscii(line)) {
        return line;
    }
    // An encoded word may hold no line breaks, so those that Base64Lines adds are dropped again. A
    // subject of "Ü" (bytes C3 9C) becomes =?UTF-8?B?w5w=?=.
    std::string encoded = Base64Lines(line);
    std::string word;
    for (const char character : encoded) {
        if (character != '\n') {
            word += character;
        }
    }
    return "=?UTF-8?B?" + word + "?=";
}

std::string HostName() {
    char name[256] = {};
    // The zeroed array and the size less one keep the name null-terminated even when gethostname
    // cuts it short.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

}  // namespace pbxhost
