// The alert engine: the rules of the settings file applied to each call as
// the driver hands it over and to the host's notes (a record line, the link,
// the database, a job's end), and on a tick for what only time tells (a
// silent link, a link down or a database failing for too long, a subject
// quiet again). It reads no database, so it fires while the database fails.
//
// The same rule for the same subject (the calling extension; the exchange
// for a window summed over all; the link, the database, a job's extension)
// is said once: "fired"; then at most once per the rule's repeat interval,
// "still", with how often it held since; then "cleared" once it no longer
// holds (a call rule: no call matched it for a whole interval).
//
// Its functions may be called from two threads (the recording one and the
// dispatcher's tick): one lock guards the state, taken only when a rule
// could care. Each alert goes to `sink`, under that lock: the sink must only
// queue it (alert_dispatcher.h).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/alerts/alert_rules.h"

namespace pbxhost {

enum class AlertState { Fired, Still, Cleared };
const char* AlertStateName(AlertState state);

// The call an alert is about, as the store keeps it.
struct AlertCall {
    std::string start;  // YYYY-MM-DD HH:MM:SS, the exchange's clock
    std::string calling;
    std::string called;
    int64_t durationS = 0;
    std::optional<int64_t> cost;  // minor units in `costDecimals` decimals; none: unpriced
    int costDecimals = 0;
    std::string currency;
};

// The call as handed to CheckCall: views of the host's own record.
struct CallFacts {
    std::string_view start;
    std::string_view calling;
    std::string_view called;
    int64_t durationS = 0;
    std::optional<int64_t> cost;
    int costDecimals = 0;
    std::string_view currency;
};

struct Alert {
    std::string id;  // 16 hex digits, unique: a receiver drops one it has seen
    std::string at;  // YYYY-MM-DD HH:MM:SS, the host's local time when it was said
    size_t ruleIndex = 0;
    std::string rule;
    RuleKind kind = RuleKind::Number;
    Severity severity = Severity::Warning;
    AlertState state = AlertState::Fired;
    std::string subject;
    std::string text;         // one line for people
    int64_t occurrences = 1;  // how often the rule held for the subject since it was last said
    bool hasCall = false;     // `call` is the (last) call it is about
    AlertCall call;
};

using SteadyClock = int64_t (*)();  // milliseconds that only go forward
// The host's local time now: as the rules look at it, and as text.
using LocalClock = void (*)(LocalMoment& moment, std::string& stamp);
using AlertSink = void (*)(void* owner, Alert&& alert);

int64_t SystemSteadyMilliseconds();
void SystemLocalTime(LocalMoment& moment, std::string& stamp);

struct WindowEntry {
    int64_t atMs;
    int64_t amount;  // 1 for a call, or its cost in kAlertAmountDecimals decimals
};

struct SubjectState {
    bool active = false;
    int64_t lastSaidMs = 0;
    int64_t lastSeenMs = 0;
    int64_t unsaid = 0;  // how often it held since it was last said
    AlertCall lastCall;
    bool hasCall = false;
    std::deque<WindowEntry> window;
    int64_t windowSum = 0;
    int displayDecimals = 2;   // of the costs summed
    int64_t openSinceMs = -1;  // a silence rule: when its current open time began; -1: closed now
};

struct AlertEngine {
    // Set by StartAlertEngine.
    std::vector<AlertRule> rules;
    std::vector<size_t> callRules;  // indexes into `rules`
    bool hasHostRules = false;      // any rule that is not a call rule
    SteadyClock now = SystemSteadyMilliseconds;
    LocalClock localNow = SystemLocalTime;
    AlertSink sink = nullptr;
    void* sinkOwner = nullptr;

    // Its own state, under `lock`.
    std::mutex lock;
    std::vector<std::unordered_map<std::string, SubjectState>> subjects;  // per rule
    int64_t startedMs = 0;
    int64_t lastRecordMs = 0;
    bool linkUp = true;
    int64_t linkDownSinceMs = 0;
    bool storeFailing = false;
    int64_t storeFailingSinceMs = 0;
    std::string storeError;
    int64_t alertsSaid = 0;
};

// Takes the rules of `settings` (a copy) and the clocks; alerts go to `sink`.
void StartAlertEngine(AlertEngine& engine, const AlertSettings& settings, SteadyClock now, LocalClock localNow,
                      AlertSink sink, void* sinkOwner);

// Each takes a null engine as no rules at all.
void CheckCall(AlertEngine* engine, const CallFacts& call);
// A record line came from the exchange (a stored call or not).
void NoteRecordReceived(AlertEngine* engine);
void NoteLinkState(AlertEngine* engine, bool up);
// The write queue's state: `failing` while the database fails and writes
// wait in the spool; `why` the database's last word.
void NoteStoreState(AlertEngine* engine, bool failing, const std::string& why);
// A job for `extension` ended with `outcome` ("executed", "refused", "given up", ...).
void NoteJobOutcome(AlertEngine* engine, const std::string& extension, const std::string& outcome);
// What time alone tells; the dispatcher calls it about once a second.
void TickAlerts(AlertEngine* engine);

// "2:05:00" for 7500 seconds, "4:10" for 250.
std::string CallLengthText(int64_t seconds);

}  // namespace pbxhost
