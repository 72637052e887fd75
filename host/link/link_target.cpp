// Reading a link's text. Kept apart from the backends so that a typo is
// reported before anything is opened.
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "host/link/link_target.h"

namespace pbxhost {

namespace {

// A number in a link's text (a baud rate, a port): decimal digits only, no
// sign, from low to high. False for anything else.
bool ReadOptionNumber(const std::string& text, long low, long high, int& out) {
    // strtol turns empty text into 0 and stops at the terminator, so without this test a missing
    // port would pass as port 0 where `low` is 0.
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // errno catches overflow, `end` catches trailing text such as "80x", and the sign tests are
    // needed because strtol accepts "+80". The range is compared as a long, before narrowing to
    // int could change the value.
    if (errno != 0 || *end != '\0' || value < low || value > high || text[0] == '+' || text[0] == '-') {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// Empty items are kept and there is at least one item even for empty text: "a,,b" gives "a", ""
// and "b". ParseSerial relies on this when it looks at the first item unchecked.
std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> items;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        items.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) {
            return items;
        }
        from = comma + 1;
    }
}

bool ReadFlow(const std::string& text, FlowControl& flow) {
    if (text == "rtscts") {
        flow = FlowControl::RtsCts;
    } else if (text == "xonxoff") {
        flow = FlowControl::XonXoff;
    } else if (text == "none") {
        flow = FlowControl::None;
    } else {
        // `flow` keeps its value for an unknown word, so ParseSerial can go on to try the same
        // text as a frame format.
        return false;
    }
    return true;
}

// "8N1": data bits 5-8, parity N/E/O, stop bits 1 or 2.
bool ReadFrameFormat(const std::string& text, LinkTarget& target) {
    // The length is tested first, since the other tests and the switch below index all three
    // characters.
    if (text.size() != 3 || text[0] < '5' || text[0] > '8' || (text[2] != '1' && text[2] != '2')) {
        return false;
    }
    switch (text[1]) {
    case 'N':
    case 'n':
        target.parity = Parity::None;
        break;
    case 'E':
    case 'e':
        target.parity = Parity::Even;
        break;
    case 'O':
    case 'o':
        target.parity = Parity::Odd;
        break;
    default:
        return false;
    }
    target.dataBits = text[0] - '0';
    target.stopBits = text[2] - '0';
    return true;
}

// Fills `target` as it goes, so a failure can leave it half written. ParseLinkTarget hands in a
// scratch copy for that reason.
bool ParseSerial(const std::string& rest, LinkTarget& target, std::string& error) {
    const std::vector<std::string> items = SplitCommas(rest);
    if (items[0].empty()) {
        error = "serial link without a device (serial:/dev/ttyUSB0,9600)";
        return false;
    }
    if (items.size() > 4) {
        error = "serial link has too many parts (serial:DEVICE[,BAUD[,8N1[,rtscts|xonxoff]]])";
        return false;
    }
    target.path = items[0];
    // The range test runs first and stores the number for the rate lookup. 1000 passes the range
    // but is turned down by IsSupportedBaudRate. An empty item, as in "DEVICE,", fails too, while
    // leaving the item out keeps the default of 9600.
    if (items.size() > 1 &&
        (!ReadOptionNumber(items[1], 300, 115200, target.baud) || !IsSupportedBaudRate(target.baud))) {
        error = "baud rate '" + items[1] +
                "' is not one of 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, "
                "57600, 115200";
        return false;
    }
    // The frame format may be left out when only the flow control is given.
    size_t next = 2;
    // The third item is tried as flow control first. "DEVICE,9600,8N1,rtscts" fails that, is read
    // as a frame format, and `next` moves to 3 for the flow. "DEVICE,9600,rtscts" is taken at
    // once, and a fourth item after it is refused in the else branch.
    if (items.size() > next && !ReadFlow(items[next], target.flow)) {
        if (!ReadFrameFormat(items[next], target)) {
            error = "'" + items[next] + "' is neither a frame format like 8N1 nor rtscts/xonxoff";
            return false;
        }
        ++next;
        if (items.size() > next && !ReadFlow(items[next], target.flow)) {
            error = "flow control '" + items[next] + "' is not rtscts, xonxoff or none";
            return false;
        }
    } else if (items.size() > next + 1) {
        error = "nothing may follow the flow control";
        return false;
    }
    return true;
}

// HOST:PORT, HOST possibly an IPv6 address in brackets.
bool ParseHostPort(const std::string& rest, int lowestPort, LinkTarget& target, std::string& error) {
    // The last colon divides host from port, because an IPv6 address has colons of its own:
    // "[::1]:23" splits into "[::1]" and "23".
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = "'" + rest + "' is not HOST:PORT";
        return false;
    }
    std::string host = rest.substr(0, colon);
    // The brackets only serve the text form and are removed, as the resolver expects the bare
    // address. "[]" becomes empty here and is caught by the next test.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        error = "'" + rest + "' has no host";
        return false;
    }
    // The lowest port comes from the caller: 0 is allowed for listen, where it asks for a free
    // port, but not for tcp, which needs a real one to connect to.
    if (!ReadOptionNumber(rest.substr(colon + 1), lowestPort, 65535, target.port)) {
        error =
            "port '" + rest.substr(colon + 1) + "' is not a number from " + std::to_string(lowestPort) + " to 65535";
        return false;
    }
    target.host = host;
    return true;
}

}  // namespace

// Works on a local copy and assigns `target` only on success, so a caller's earlier target
// survives a bad text.
bool ParseLinkTarget(const std::string& text, LinkTarget& target, std::string& error) {
    LinkTarget parsed;
    parsed.text = text;
    // Only the first colon ends the scheme, so "file:a:b" names the path "a:b". Without a colon
    // the whole text is the scheme and the rest is empty, which is how plain "sim" is accepted.
    const size_t colon = text.find(':');
    const std::string scheme = text.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    bool ok = false;
    if (scheme == "serial") {
        parsed.kind = LinkKind::Serial;
        ok = ParseSerial(rest, parsed, error);
    } else if (scheme == "tcp") {
        parsed.kind = LinkKind::Tcp;
        ok = ParseHostPort(rest, 1, parsed, error);
    } else if (scheme == "listen") {
        parsed.kind = LinkKind::Listen;
        ok = ParseHostPort(rest, 0, parsed, error);
    } else if (scheme == "file") {
        parsed.kind = LinkKind::File;
        parsed.path = rest;
        ok = !rest.empty();
        if (!ok) {
            error = "file link without a path (file:capture.txt)";
        }
    } else if (scheme == "sim") {
        parsed.kind = LinkKind::Sim;
        parsed.simOptions = rest;
        // Checking the options now reports a bad one before Open, and also records whether the
        // simulator will send frames.
        ok = CheckSimOptions(rest, parsed.simFramed, error);
    } else {
        error = "'" + text + "' is not a link; use serial:, tcp:, listen:, file: or sim";
    }
    if (ok) {
        target = parsed;
    }
    return ok;
}

}  // namespace pbxhost
