/*
 * Plays the exchange's side of a command session, byte by byte. CommandPortReceive gathers
 * printable bytes up to a carriage return, then HandleLine wakes the port or passes the line to
 * the login check or the command answer, as the port's state demands. Replies go out through
 * QueueOutput with the time they are due. InitCommandPort must run first to fill the logins and
 * the category table; ResetCommandPort keeps both, so category changes outlast a connection. The
 * flood options only set a flag, which ProduceFlood turns into text.
 */
#include "sim/command_port.h"

#include <algorithm>

namespace pbxsim {

namespace {

constexpr char kPrompt = '<';
// Characters kept of one line; one more marks the whole line as too long.
constexpr size_t kInputLimit = 4096;

std::string AnswerLineEnd(const Simulator& simulator) { return simulator.options.lfOnlyLineEnds ? "\n" : "\r\n"; }

void Event(Simulator& simulator, const std::string& text) { simulator.events.push_back(text); }

// The wake-up is four 'S' and ';'; link probes sent just before it land in
// the same input line, so any run of at least four 'S' before the ';' wakes
// the port.
bool IsWakeUp(const std::string& line) {
    // The size test comes first because back() needs a non-empty line.
    if (line.size() < 5 || line.back() != ';') {
        return false;
    }
    return std::all_of(line.begin(), line.end() - 1, [](char character) { return character == 'S'; });
}

// True for empty input as well, so the first 'S' of a line already counts as a probe.
bool OnlyProbes(const std::string& input) {
    return std::all_of(input.begin(), input.end(), [](char character) { return character == 'S'; });
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

void WakeUp(Simulator& simulator, int64_t nowMs) {
    CommandPortState& port = simulator.port;
    simulator.statistics.wakeUps += 1;
    Event(simulator, "wake-up");
    port.loginStep = 0;
    // With no login texts set, the port takes commands right after the wake-up.
    port.state = port.logins.empty() ? PortState::Ready : PortState::Login;
    if (simulator.options.flood == FloodPoint::BeforePrompt) {
        port.flooding = true;
        port.state = PortState::Asleep;  // stuck: it never gets to take a login or command
        Event(simulator, "flooding instead of the prompt");
        return;
    }
    std::string reply;
    if (!simulator.options.banner.empty()) {
        reply += simulator.options.banner + AnswerLineEnd(simulator);
    }
    reply += kPrompt;
    QueueOutput(simulator, nowMs, reply);
}

void CheckLogin(Simulator& simulator, const std::string& line, int64_t nowMs) {
    CommandPortState& port = simulator.port;
    // The index is in range: WakeUp enters Login only when there are texts to ask for, and
    // accepting the last one leaves that state.
    const std::string& expected = port.logins[port.loginStep];
    const std::string number = std::to_string(port.loginStep + 1);
    if (line == expected + ";") {
        simulator.statistics.loginsAccepted += 1;
        Event(simulator, "login " + number + " accepted");
        port.loginStep += 1;
        if (port.loginStep == port.logins.size()) {
            port.state = PortState::Ready;
        }
        QueueOutput(simulator, nowMs, std::string(1, kPrompt));
        return;
    }
    simulator.statistics.loginsRejected += 1;
    Event(simulator, "login " + number + " rejected");
    // One wrong text ends the session. No prompt follows, and the host has to wake the port and
    // begin again with the first login.
    port.state = PortState::Asleep;
    QueueOutput(simulator, nowMs, "LOGIN INCORRECT" + AnswerLineEnd(simulator));
}

// Reads "EXCAC:DIR=d,CAT=c;" into its two values.  The parameters may come
// in either order; anything else is not this command.
bool ParseCategoryCommand(const std::string& line, std::string& directory, std::string& category) {
    static const std::string kHead = "EXCAC:";
    // A matching head also proves the line non-empty, which back() needs. The head ends in ':', so
    // a final ';' lies behind it and the length taken below cannot wrap.
    if (line.compare(0, kHead.size(), kHead) != 0 || line.back() != ';') {
        return false;
    }
    const std::string body = line.substr(kHead.size(), line.size() - kHead.size() - 1);
    bool haveDirectory = false;
    bool haveCategory = false;
    size_t begin = 0;
    // Running up to and including the size makes an empty last parameter count: "DIR=1," is 6
    // long, the second round begins at 6, finds an empty text and rejects the command.
    while (begin <= body.size()) {
        size_t end = body.find(',', begin);
        if (end == std::string::npos) {
            end = body.size();
        }
        const std::string parameter = body.substr(begin, end - begin);
        // A repeated DIR or CAT matches neither branch and so makes the command unknown.
        if (parameter.compare(0, 4, "DIR=") == 0 && !haveDirectory) {
            directory = parameter.substr(4);
            haveDirectory = true;
        } else if (parameter.compare(0, 4, "CAT=") == 0 && !haveCategory) {
            category = parameter.substr(4);
            haveCategory = true;
        } else {
            return false;
        }
        begin = end + 1;
    }
    return haveDirectory && haveCategory;
}

// When the answer to a command for `directory` is due.
int64_t AnswerDue(const SimulatorOptions& options, const std::string& directory, int64_t nowMs) {
    // The first entry for the directory decides, and its delay replaces the general one instead of
    // adding to it.
    for (const auto& [delayed, delayMs] : options.directoryDelaysMs) {
        if (delayed == directory) {
            return nowMs + delayMs;
        }
    }
    return nowMs + options.answerDelayMs;
}

void AnswerCommand(Simulator& simulator, const std::string& line, int64_t nowMs) {
    const SimulatorOptions& options = simulator.options;
    const std::string lineEnd = AnswerLineEnd(simulator);
    // A bare carriage return gets a new prompt at once, without the answer delay, and counts as no
    // command.
    if (line.empty()) {
        QueueOutput(simulator, nowMs, std::string(1, kPrompt));
        return;
    }
    std::string directory;
    std::string category;
    const bool parsed = ParseCategoryCommand(line, directory, category);
    // Worked out before the parse result is looked at: a command that fails after its DIR was read
    // still waits that directory's own delay.
    const int64_t due = AnswerDue(options, directory, nowMs);
    if (!parsed) {
        simulator.statistics.commandsUnknown += 1;
        Event(simulator, "unknown command");
        QueueOutput(simulator, due, "UNKNOWN COMMAND" + lineEnd + kPrompt);
        return;
    }
    const std::string subject = "DIR=" + directory + " CAT=" + category;
    // Leaves before the category table and the command counts are touched, so the change is not
    // made.
    if (options.flood == FloodPoint::InsteadOfAnswer) {
        simulator.port.flooding = true;
        Event(simulator, subject + " not answered, flooding");
        return;
    }
    // Empty values do parse, so "EXCAC:DIR=,CAT=1;" gets this far and is answered as refused, not
    // as unknown.
    const bool refused = directory.empty() || category.empty() || Contains(options.refusedDirectories, directory) ||
                         Contains(options.refusedCategories, category);
    std::string outcome;
    if (refused) {
        simulator.statistics.commandsRefused += 1;
        Event(simulator, subject + " refused");
        outcome = "NOT ACCEPTED";
    } else {
        simulator.categories[directory] = category;
        simulator.statistics.commandsExecuted += 1;
        Event(simulator, subject + " executed");
        outcome = "EXECUTED";
    }
    QueueOutput(simulator, due, "DIR=" + directory + ",CAT=" + category + lineEnd + outcome + lineEnd + kPrompt);
    // Follows refused commands as well as executed ones.
    if (options.flood == FloodPoint::AfterAnswer) {
        simulator.port.flooding = true;
        Event(simulator, "flooding after the answer");
    }
}

void HandleLine(Simulator& simulator, const std::string& line, int64_t nowMs) {
    // Tested before the state, so a wake-up restarts the session even between two logins or when
    // the port is ready.
    if (IsWakeUp(line)) {
        WakeUp(simulator, nowMs);
        return;
    }
    switch (simulator.port.state) {
    case PortState::Asleep:
        break;  // an asleep port ignores everything but the wake-up
    case PortState::Login:
        CheckLogin(simulator, line, nowMs);
        break;
    case PortState::Ready:
        AnswerCommand(simulator, line, nowMs);
        break;
    }
}

}  // namespace

void InitCommandPort(Simulator& simulator) {
    const SimulatorOptions& options = simulator.options;
    // Empty texts are left out, so a second login given alone becomes the first one asked for.
    // Logins are appended: another call on the same simulator would ask for each twice.
    for (const std::string& login : {options.login1, options.login2}) {
        if (!login.empty()) {
            simulator.port.logins.push_back(login);
        }
    }
    for (const auto& [directory, category] : options.initialCategories) {
        simulator.categories[directory] = category;
    }
}

void ResetCommandPort(Simulator& simulator) {
    // floodLines is not reset here, so alarm numbers run on across connections.
    CommandPortState& port = simulator.port;
    port.state = PortState::Asleep;
    port.loginStep = 0;
    port.input.clear();
    port.inputOverflow = false;
    port.flooding = false;
}

void CommandPortReceive(Simulator& simulator, uint8_t byte, int64_t nowMs) {
    if (simulator.options.silent) {
        return;
    }
    CommandPortState& port = simulator.port;
    // The echo already returns a probe's 'S'; answering it as well would send two.
    if (simulator.options.echo) {
        QueueOutput(simulator, nowMs, std::string(1, static_cast<char>(byte)));
    } else if (byte == 'S' && OnlyProbes(port.input)) {
        // The link probe: answered at once, whatever state the port is in.
        QueueOutput(simulator, nowMs, "S");
    }
    if (byte == '\r') {
        const std::string line = port.input;
        const bool overflow = port.inputOverflow;
        // Cleared before the line is handled, so the next byte begins a new line whatever the
        // outcome.
        port.input.clear();
        port.inputOverflow = false;
        // Even the part that was kept is not interpreted, and the port stays in its state.
        if (overflow) {
            QueueOutput(simulator, nowMs, "LINE TOO LONG" + AnswerLineEnd(simulator) + kPrompt);
            return;
        }
        HandleLine(simulator, line, nowMs);
        return;
    }
    if (byte < 0x20 || byte > 0x7E) {
        return;  // LF and other control bytes end nothing and are not kept
    }
    if (port.input.size() >= kInputLimit) {
        port.inputOverflow = true;
        return;
    }
    port.input += static_cast<char>(byte);
}

void ProduceFlood(Simulator& simulator, int64_t nowMs) {
    CommandPortState& port = simulator.port;
    if (!port.flooding) {
        return;
    }
    // One line is queued per call, for as long as the flag stands; a wake-up does not clear it,
    // ResetCommandPort does.
    port.floodLines += 1;
    std::string number = std::to_string(port.floodLines % 1000000);
    number.insert(0, 6 - number.size(), '0');
    QueueOutput(simulator, nowMs, "ALARM " + number + " LINE FAULT" + AnswerLineEnd(simulator));
}

}  // namespace pbxsim
