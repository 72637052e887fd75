/*
 * Turns calls, records, job results and the state of link and database into alerts that fire,
 * repeat as "still" and clear. For each rule, `engine.subjects` holds at the same index a table of
 * subjects, whose SubjectState remembers whether the alert is active, when it was last said and
 * what its window sums. The reporting functions act on what just happened, and TickAlerts on what
 * only passing time shows. Alerts leave through Say, which calls the sink with `engine.lock` held,
 * so the sink must not call back into the engine. StartAlertEngine must come first, as it sizes
 * the tables and sets the clocks.
 */
#include "host/alerts/alert_engine.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "host/billing/money.h"

namespace pbxhost {

namespace {

// An empty list sets no limit and lets everything pass; otherwise one match is enough. "0900123"
// passes the list "00", "0900", and a text shorter than a start does not match it.
bool StartsWithAny(std::string_view text, const std::vector<std::string>& starts) {
    if (starts.empty()) {
        return true;
    }
    return std::any_of(starts.begin(), starts.end(),
                       [text](const std::string& start) { return text.substr(0, start.size()) == start; });
}

// Gives 16 hex digits with leading zeros, plus the closing null in `text`. They hold no quote,
// which AlertIdOf relies on to find the id's end.
std::string NewAlertId() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        static uint64_t counter = 0;
        // Without random bytes the seconds are moved up 20 bits, which leaves the low bits to the
        // counter: two alerts of the same second still differ.
        value = static_cast<uint64_t>(std::time(nullptr)) << 20 ^ ++counter;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// An exponent of zero or less gives 1; 18 is the highest whose power fits the type.
int64_t PowerOfTen(int exponent) {
    int64_t value = 1;
    for (int index = 0; index < exponent; ++index) {
        value *= 10;
    }
    return value;
}

// An amount kept in kAlertAmountDecimals decimals, shown in `decimals`.
std::string AmountText(int64_t minor, int decimals) {
    // Drops the digits that are not shown, without rounding: with two decimals fewer to show,
    // 12399 is divided by 100 and becomes 123.
    return FormatAmount(minor / PowerOfTen(kAlertAmountDecimals - decimals), decimals);
}

// The state keeps the call for alerts said at a later tick, so the texts are copied into strings
// of its own.
void CopyCall(const CallFacts& facts, AlertCall& call) {
    call.start.assign(facts.start);
    call.calling.assign(facts.calling);
    call.called.assign(facts.called);
    call.durationS = facts.durationS;
    call.cost = facts.cost;
    call.costDecimals = facts.costDecimals;
    call.currency.assign(facts.currency);
}

std::string CostText(const AlertCall& call) {
    return call.cost ? FormatAmount(*call.cost, call.costDecimals) + " " + call.currency : "unpriced";
}

std::string CallText(const AlertCall& call) {
    return call.calling + " to " + call.called + " at " + call.start + ", " + CallLengthText(call.durationS) + ", " +
           CostText(call);
}

// Takes the largest unit that divides the time without rest: 86400000 gives "1d", 5400000 gives
// "90m" because it is no whole number of hours, and 90000 gives "90s". Parts of a second are cut
// off.
std::string WindowText(int64_t windowMs) {
    if (windowMs % 86400000 == 0) return std::to_string(windowMs / 86400000) + "d";
    if (windowMs % 3600000 == 0) return std::to_string(windowMs / 3600000) + "h";
    if (windowMs % 60000 == 0) return std::to_string(windowMs / 60000) + "m";
    return std::to_string(windowMs / 1000) + "s";
}

// What the rule saw, in one line (for "fired" and "still").
std::string HoldsText(const AlertRule& rule, const std::string& subject, const SubjectState& state,
                      const std::string& currency) {
    // Rules for the whole exchange keep one shared subject, which is no extension number, so it is
    // not put into the text.
    const std::string who = rule.perExchange ? std::string("the exchange") : "extension " + subject;
    switch (rule.kind) {
    case RuleKind::Number:
        return "call " + CallText(state.lastCall);
    case RuleKind::Duration:
        return "call " + state.lastCall.calling + " to " + state.lastCall.called + " at " + state.lastCall.start +
               " lasted " + CallLengthText(state.lastCall.durationS) + ", over the limit of " +
               CallLengthText(rule.limitSeconds);
    case RuleKind::Cost:
        // The limit is shown with the call's own decimals, so that both amounts read alike.
        return "call " + state.lastCall.calling + " to " + state.lastCall.called + " at " + state.lastCall.start +
               " cost " + CostText(state.lastCall) + ", over the limit of " +
               AmountText(rule.limitMinor, state.lastCall.costDecimals);
    case RuleKind::CallsInWindow:
        // The sum holds a count here, since CheckCallRule adds 1 for each call under this kind.
        return who + " made " + std::to_string(state.windowSum) + " calls within " + WindowText(rule.windowMs) +
               " (limit " + std::to_string(rule.limitCount) + ")";
    case RuleKind::CostInWindow:
        return who + "'s calls cost " + AmountText(state.windowSum, state.displayDecimals) + " " + currency +
               " within " + WindowText(rule.windowMs) + " (limit " +
               AmountText(rule.limitMinor, state.displayDecimals) + ")";
    case RuleKind::Silence:
        return "no call record for " + WindowText(rule.afterMs);
    case RuleKind::LinkDown:
        return "the link to the exchange has been down for over " + WindowText(rule.afterMs);
    case RuleKind::StoreFailing:
        return "the database has failed for over " + WindowText(rule.afterMs) + ", writes wait in the spool";
    case RuleKind::JobOutcome:
        // `called` holds the job's outcome here, put there by NoteJobOutcome.
        return "a job for extension " + subject + " ended: " + state.lastCall.called;
    }
    return "";
}

std::string ClearedText(const AlertRule& rule, const std::string& subject) {
    const std::string who = rule.perExchange ? std::string("the exchange") : "extension " + subject;
    switch (rule.kind) {
    case RuleKind::CallsInWindow:
    case RuleKind::CostInWindow:
        return who + " is within the limit again";
    case RuleKind::Silence:
        return "call records arrive again";
    case RuleKind::LinkDown:
        return "the link to the exchange is up again";
    case RuleKind::StoreFailing:
        return "the database works again";
    case RuleKind::JobOutcome:
        // A job or a single call has no end that could be seen, so "cleared" means that none came
        // for `repeatMs`, and the text says so.
        return "no more such jobs for extension " + subject + " for " + WindowText(rule.repeatMs);
    default:
        return "no more such calls of extension " + subject + " for " + WindowText(rule.repeatMs);
    }
}

// Builds one alert, updates the subject's state and hands the alert on. Callers decide whether it
// is due and must hold `engine.lock`.
void Say(AlertEngine& engine, size_t ruleIndex, const std::string& subject, SubjectState& state, AlertState said) {
    const AlertRule& rule = engine.rules[ruleIndex];
    Alert alert;
    alert.id = NewAlertId();
    LocalMoment moment;
    engine.localNow(moment, alert.at);
    alert.ruleIndex = ruleIndex;
    alert.rule = rule.name;
    alert.kind = rule.kind;
    alert.severity = rule.severity;
    alert.state = said;
    alert.subject = subject;
    // ConditionIs does not count in `unsaid`, so the lower bound of 1 keeps its alerts from
    // reporting zero occurrences.
    alert.occurrences = said == AlertState::Cleared ? 0 : std::max<int64_t>(state.unsaid, 1);
    // A window rule speaks of a sum and not of its last call, and a job rule's `lastCall` holds an
    // outcome, so neither is passed on as a call.
    alert.hasCall = state.hasCall && said != AlertState::Cleared && rule.kind != RuleKind::JobOutcome &&
                    rule.kind != RuleKind::CallsInWindow && rule.kind != RuleKind::CostInWindow;
    if (alert.hasCall) {
        alert.call = state.lastCall;
    }
    switch (said) {
    case AlertState::Fired:
        alert.text = HoldsText(rule, subject, state, state.lastCall.currency);
        break;
    case AlertState::Still:
        alert.text = "still: " + HoldsText(rule, subject, state, state.lastCall.currency);
        // A count of 1 is left out, as "still" already says that much.
        if (state.unsaid > 1) {
            alert.text += " (" + std::to_string(state.unsaid) + " times since last said)";
        }
        break;
    case AlertState::Cleared:
        alert.text = "cleared: " + ClearedText(rule, subject);
        break;
    }
    // Adds the newest reason that NoteStoreState was given; a cleared alert has none to tell.
    if (rule.kind == RuleKind::StoreFailing && said != AlertState::Cleared && !engine.storeError.empty()) {
        alert.text += ": " + engine.storeError;
    }
    // Follows the text, which still needs the old `unsaid`. From here the repeat interval runs
    // anew, and the next alert for this subject is "still" or "cleared".
    state.active = said != AlertState::Cleared;
    state.lastSaidMs = engine.now();
    state.unsaid = 0;
    ++engine.alertsSaid;
    if (engine.sink != nullptr) {
        // Comes last because the alert is moved away. The state already counts it as said,
        // whatever the sink does with it.
        engine.sink(engine.sinkOwner, std::move(alert));
    }
}

// An event rule (a call, a job) held for `subject` now.
void EventHeld(AlertEngine& engine, size_t ruleIndex, SubjectState& state, const std::string& subject, int64_t now) {
    const AlertRule& rule = engine.rules[ruleIndex];
    // TickEvents measures the quiet time from here, even when this event is only counted and not
    // said.
    state.lastSeenMs = now;
    ++state.unsaid;
    // With a `repeatMs` of 60000, an event at 0 fires, events at 10000 and 20000 are only counted,
    // and one at 60000 says "still" with 3 times.
    if (!state.active) {
        Say(engine, ruleIndex, subject, state, AlertState::Fired);
    } else if (now - state.lastSaidMs >= rule.repeatMs) {
        Say(engine, ruleIndex, subject, state, AlertState::Still);
    }
}

bool CallPassesFilter(const AlertRule& rule, const CallFacts& call, AlertEngine& engine) {
    if (!StartsWithAny(call.called, rule.prefixes) || !StartsWithAny(call.calling, rule.extensions)) {
        return false;
    }
    if (!LimitsTime(rule.when)) {
        return true;
    }
    LocalMoment moment;
    // The call's own start decides, as its record may come later; a start that cannot be read
    // falls back to the present time.
    if (!ReadMoment(call.start, moment)) {
        std::string ignored;
        engine.localNow(moment, ignored);
    }
    // For calls the rule's times select the closed hours, while a silence rule counts in the open
    // ones.
    return IsClosedTime(rule.when, moment);
}

// Entries are added in time order, so the oldest is in front and the loop can stop at the first
// young one. With a window of 60000, a call noted at 1000 leaves at 61000. `windowSum` must shrink
// with each removal to stay the sum of what is left.
void DropOld(SubjectState& state, int64_t windowMs, int64_t now) {
    while (!state.window.empty() && now - state.window.front().atMs >= windowMs) {
        state.windowSum -= state.window.front().amount;
        state.window.pop_front();
    }
}

// Limit and `windowSum` share a unit: calls for the one kind, amounts in `kAlertAmountDecimals`
// for the other.
int64_t WindowLimit(const AlertRule& rule) {
    return rule.kind == RuleKind::CallsInWindow ? rule.limitCount : rule.limitMinor;
}

// Filters first, then splits: single-call rules go to EventHeld at once, window rules add the call
// to a running sum and compare that.
void CheckCallRule(AlertEngine& engine, size_t ruleIndex, const CallFacts& call, int64_t now) {
    const AlertRule& rule = engine.rules[ruleIndex];
    if (!CallPassesFilter(rule, call, engine)) {
        return;
    }
    int64_t cost = 0;
    const bool costs = rule.kind == RuleKind::Cost || rule.kind == RuleKind::CostInWindow;
    // Brings the price to the decimals the limits are kept in, so that calls with different
    // decimals can be compared and summed. A price that cannot be converted is passed over like a
    // missing one.
    if (costs && (!call.cost || !RescaleAmount(*call.cost, call.costDecimals, kAlertAmountDecimals, cost))) {
        return;  // unpriced calls have no cost to limit
    }
    // A value equal to the limit is still within it: with a limit of 3600 seconds, 3600 stays
    // silent and 3601 fires.
    if ((rule.kind == RuleKind::Duration && call.durationS <= rule.limitSeconds) ||
        (rule.kind == RuleKind::Cost && cost <= rule.limitMinor)) {
        return;
    }
    auto& subjects = engine.subjects[ruleIndex];
    // One shared key lets all extensions add to the same window; otherwise each calling number has
    // its own state and its own alerts.
    const std::string subject = rule.perExchange ? std::string("exchange") : std::string(call.calling);
    SubjectState& state = subjects[subject];
    CopyCall(call, state.lastCall);
    state.hasCall = true;
    if (rule.kind != RuleKind::CallsInWindow && rule.kind != RuleKind::CostInWindow) {
        EventHeld(engine, ruleIndex, state, subject, now);
        return;
    }
    const int64_t amount = rule.kind == RuleKind::CallsInWindow ? 1 : cost;
    state.window.push_back({now, amount});
    state.windowSum += amount;
    // The window's amounts are later shown with the decimals of the call added last.
    state.displayDecimals = call.costDecimals;
    // Old calls go before the comparison, or a sum that is no longer within the window could fire.
    DropOld(state, rule.windowMs, now);
    // With a limit of 5 calls the sixth within the window is the first to go on. An active alert
    // is not cleared here but at the next tick.
    if (state.windowSum <= WindowLimit(rule)) {
        return;
    }
    ++state.unsaid;
    if (!state.active) {
        Say(engine, ruleIndex, subject, state, AlertState::Fired);
    } else if (now - state.lastSaidMs >= rule.repeatMs) {
        Say(engine, ruleIndex, subject, state, AlertState::Still);
    }
}

// A condition of the host (silence, link, database) that holds or not.
void ConditionIs(AlertEngine& engine, size_t ruleIndex, const char* subject, bool holds, int64_t now) {
    // Follows a state that is either on or off: says "fired" when it begins, "still" each time
    // `repeatMs` has passed, and "cleared" once when it ends. A condition that does not hold and
    // was not active says nothing.
    auto& subjects = engine.subjects[ruleIndex];
    SubjectState& state = subjects[subject];
    if (!holds) {
        if (state.active) {
            Say(engine, ruleIndex, subject, state, AlertState::Cleared);
        }
        return;
    }
    if (!state.active) {
        Say(engine, ruleIndex, subject, state, AlertState::Fired);
    } else if (now - state.lastSaidMs >= engine.rules[ruleIndex].repeatMs) {
        Say(engine, ruleIndex, subject, state, AlertState::Still);
    }
}

// Call and job rules: "still" for what held unsaid, "cleared" after a quiet
// interval; windows: the limit checked again as old calls leave them.
void TickEvents(AlertEngine& engine, size_t ruleIndex, int64_t now) {
    const AlertRule& rule = engine.rules[ruleIndex];
    auto& subjects = engine.subjects[ruleIndex];
    const bool windowed = rule.kind == RuleKind::CallsInWindow || rule.kind == RuleKind::CostInWindow;
    for (auto entry = subjects.begin(); entry != subjects.end();) {
        SubjectState& state = entry->second;
        if (windowed) {
            DropOld(state, rule.windowMs, now);
            // Calls leave the window without any new event, so this is where a window alert
            // clears.
            if (state.active && state.windowSum <= WindowLimit(rule)) {
                Say(engine, ruleIndex, entry->first, state, AlertState::Cleared);
            } else if (state.active && state.unsaid > 0 && now - state.lastSaidMs >= rule.repeatMs) {
                Say(engine, ruleIndex, entry->first, state, AlertState::Still);
            }
            // Kept while active or while calls are in the window; the rest is erased, so that
            // numbers seen once do not pile up. Erasing returns the next entry, which keeps the
            // loop valid.
            entry = !state.active && state.window.empty() ? subjects.erase(entry) : std::next(entry);
            continue;
        }
        if (state.active && state.unsaid > 0 && now - state.lastSaidMs >= rule.repeatMs) {
            // Says what EventHeld only counted because the interval was not over, even if no
            // further event comes.
            Say(engine, ruleIndex, entry->first, state, AlertState::Still);
        } else if (state.active && state.unsaid == 0 && now - state.lastSeenMs >= rule.repeatMs) {
            Say(engine, ruleIndex, entry->first, state, AlertState::Cleared);
        }
        // Once cleared, the subject is forgotten, and its next event fires afresh.
        entry = state.active ? std::next(entry) : subjects.erase(entry);
    }
}

void TickHostRule(AlertEngine& engine, size_t ruleIndex, int64_t now, const LocalMoment& moment) {
    const AlertRule& rule = engine.rules[ruleIndex];
    switch (rule.kind) {
    case RuleKind::Silence: {
        // Silence counts only within the open time: a quiet night does not
        // fire at the first minute of the morning.
        SubjectState& state = engine.subjects[ruleIndex]["exchange"];
        // Outside the open time nothing is said or cleared; the -1 makes the next open tick start
        // a new count.
        if (!IsOpenTime(rule.when, moment)) {
            state.openSinceMs = -1;
            return;
        }
        if (state.openSinceMs < 0) {
            state.openSinceMs = now;
        }
        // The later of the two counts: with the last record at 18:00, opening at 08:00 and an
        // `afterMs` of 30 minutes, it fires at 08:30 at the earliest.
        const int64_t since = std::max(engine.lastRecordMs, state.openSinceMs);
        ConditionIs(engine, ruleIndex, "exchange", now - since >= rule.afterMs, now);
        return;
    }
    case RuleKind::LinkDown:
        // Fires at a tick, not when the link drops: down since 10000 with an `afterMs` of 120000,
        // it is said at the first tick from 130000 on. A shorter break is not said at all.
        ConditionIs(engine, ruleIndex, "link", !engine.linkUp && now - engine.linkDownSinceMs >= rule.afterMs, now);
        return;
    case RuleKind::StoreFailing:
        ConditionIs(engine, ruleIndex, "database",
                    engine.storeFailing && now - engine.storeFailingSinceMs >= rule.afterMs, now);
        return;
    case RuleKind::JobOutcome:
        // Job outcomes are events with a subject each, so they repeat and clear as calls do,
        // though the rule is not among `callRules`.
        TickEvents(engine, ruleIndex, now);
        return;
    default:
        return;
    }
}

// Clears a host rule of `kind` at once, when its condition ended.
void ClearKind(AlertEngine& engine, RuleKind kind, int64_t now) {
    for (size_t index = 0; index < engine.rules.size(); ++index) {
        if (engine.rules[index].kind == kind) {
            // Must be the same words that TickHostRule uses, or the lookup would find another
            // state and the active alert would stay.
            const char* subject = kind == RuleKind::Silence    ? "exchange"
                                  : kind == RuleKind::LinkDown ? "link"
                                                               : "database";
            ConditionIs(engine, index, subject, false, now);
        }
    }
}

}  // namespace

const char* AlertStateName(AlertState state) {
    switch (state) {
    case AlertState::Fired:
        return "fired";
    case AlertState::Still:
        return "still";
    case AlertState::Cleared:
        return "cleared";
    }
    return "?";
}

// This clock does not jump when the system's time is set, so windows and repeat intervals keep
// their length.
int64_t SystemSteadyMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SystemLocalTime(LocalMoment& moment, std::string& stamp) {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    stamp = text;
    // The first ten characters of the stamp are the date, as in "2024-05-06".
    moment.date = stamp.substr(0, 10);
    moment.hour = parts.tm_hour;
    // Turns the C library's week, with Sunday as 0, into one with Monday as 0: Sunday becomes (0 +
    // 6) % 7 = 6, Monday 0.
    moment.weekday = (parts.tm_wday + 6) % 7;
}

// Hours appear only from 3600 seconds on: 3725 gives "1:02:05", 65 gives "1:05". The sign is split
// off first, as the remainders of a negative number would be negative too; -65 gives "-1:05".
std::string CallLengthText(int64_t seconds) {
    const bool negative = seconds < 0;
    const int64_t magnitude = negative ? -seconds : seconds;
    char text[48];
    if (magnitude >= 3600) {
        std::snprintf(text, sizeof text, "%s%lld:%02lld:%02lld", negative ? "-" : "",
                      static_cast<long long>(magnitude / 3600), static_cast<long long>(magnitude / 60 % 60),
                      static_cast<long long>(magnitude % 60));
    } else {
        std::snprintf(text, sizeof text, "%s%lld:%02lld", negative ? "-" : "", static_cast<long long>(magnitude / 60),
                      static_cast<long long>(magnitude % 60));
    }
    return text;
}

void StartAlertEngine(AlertEngine& engine, const AlertSettings& settings, SteadyClock now, LocalClock localNow,
                      AlertSink sink, void* sinkOwner) {
    std::lock_guard<std::mutex> guard(engine.lock);
    engine.rules = settings.rules;
    // Splits the rules once, so that CheckCall visits only call rules and the Note functions can
    // return early when no host rule exists.
    engine.callRules.clear();
    engine.hasHostRules = false;
    for (size_t index = 0; index < engine.rules.size(); ++index) {
        if (IsCallRule(engine.rules[index].kind)) {
            engine.callRules.push_back(index);
        } else {
            engine.hasHostRules = true;
        }
    }
    engine.now = now != nullptr ? now : SystemSteadyMilliseconds;
    engine.localNow = localNow != nullptr ? localNow : SystemLocalTime;
    engine.sink = sink;
    engine.sinkOwner = sinkOwner;
    // One empty table for each rule, at the rule's index. Starting again thus forgets active
    // alerts without clearing them.
    engine.subjects.assign(engine.rules.size(), {});
    engine.startedMs = engine.now();
    // Silence counts from the start when no record has come yet; a zero here could make the rule
    // fire at the first tick.
    engine.lastRecordMs = engine.startedMs;
    // Link and database are taken as working until told otherwise, so only a report of trouble
    // starts their clocks.
    engine.linkUp = true;
    engine.storeFailing = false;
    engine.storeError.clear();
    engine.alertsSaid = 0;
}

void CheckCall(AlertEngine* engine, const CallFacts& call) {
    // A null engine means that alerts are off, so callers need no check. The list is read before
    // the lock is taken, so StartAlertEngine has to be done before calls are reported.
    if (engine == nullptr || engine->callRules.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(engine->lock);
    // Read once under the lock, so that all rules judge the call at the same moment and window
    // entries stay in time order.
    const int64_t now = engine->now();
    for (const size_t index : engine->callRules) {
        CheckCallRule(*engine, index, call, now);
    }
}

void NoteRecordReceived(AlertEngine* engine) {
    if (engine == nullptr || !engine->hasHostRules) {
        return;
    }
    std::lock_guard<std::mutex> guard(engine->lock);
    engine->lastRecordMs = engine->now();
    // Clears an active silence with the record that ends it, without waiting for a tick.
    ClearKind(*engine, RuleKind::Silence, engine->lastRecordMs);
}

void NoteLinkState(AlertEngine* engine, bool up) {
    if (engine == nullptr || !engine->hasHostRules) {
        return;
    }
    std::lock_guard<std::mutex> guard(engine->lock);
    // Repeated reports change nothing; above all, a second "down" must not move `linkDownSinceMs`,
    // or the alert would be put off each time.
    if (up == engine->linkUp) {
        return;
    }
    engine->linkUp = up;
    const int64_t now = engine->now();
    if (up) {
        ClearKind(*engine, RuleKind::LinkDown, now);
    } else {
        engine->linkDownSinceMs = now;
    }
}

void NoteStoreState(AlertEngine* engine, bool failing, const std::string& why) {
    if (engine == nullptr || !engine->hasHostRules) {
        return;
    }
    std::lock_guard<std::mutex> guard(engine->lock);
    // Taken before the check for a change, so that a "still" names the latest reason while the
    // failure goes on.
    if (failing) {
        engine->storeError = why;
    }
    if (failing == engine->storeFailing) {
        return;
    }
    engine->storeFailing = failing;
    const int64_t now = engine->now();
    if (failing) {
        // Set only when the failure begins, so that `afterMs` counts from its first report.
        engine->storeFailingSinceMs = now;
    } else {
        ClearKind(*engine, RuleKind::StoreFailing, now);
        engine->storeError.clear();
    }
}

namespace {

// Whether a job rule names `outcome`. "given up", what pbxhost 0.9 stored
// for a job given up after its answer time-outs, names the jobs now ended
// as unknown (given up, or left without an answer by a stop or a lost
// link), so a rule written for it goes on firing.
bool RuleNamesOutcome(const AlertRule& rule, const std::string& outcome) {
    return std::any_of(rule.outcomes.begin(), rule.outcomes.end(), [&](const std::string& named) {
        return named == outcome || (named == "given up" && outcome == "unknown");
    });
}

}  // namespace

// Keeps one state per rule and extension, so different outcomes that a rule names for one
// extension share an alert, and the text shows the last of them.
void NoteJobOutcome(AlertEngine* engine, const std::string& extension, const std::string& outcome) {
    if (engine == nullptr || !engine->hasHostRules) {
        return;
    }
    std::lock_guard<std::mutex> guard(engine->lock);
    const int64_t now = engine->now();
    for (size_t index = 0; index < engine->rules.size(); ++index) {
        const AlertRule& rule = engine->rules[index];
        if (rule.kind != RuleKind::JobOutcome || !RuleNamesOutcome(rule, outcome)) {
            continue;
        }
        SubjectState& state = engine->subjects[index][extension];
        // The outcome stands where a call rule keeps the called number.
        state.lastCall = AlertCall{};
        // Only these two fields are filled; the rest was reset, and Say does not pass this record
        // on as a call.
        state.lastCall.calling = extension;
        state.lastCall.called = outcome;
        state.hasCall = true;
        // Fires or counts at once; the later "still" and "cleared" come from TickEvents.
        EventHeld(*engine, index, state, extension, now);
    }
}

// Has to be called regularly: without it no silence, link or database alert fires, and calls and
// jobs do not clear.
void TickAlerts(AlertEngine* engine) {
    if (engine == nullptr || engine->rules.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(engine->lock);
    const int64_t now = engine->now();
    LocalMoment moment;
    std::string stamp;
    // Read once for all rules, so that one tick does not see two sides of an opening hour.
    engine->localNow(moment, stamp);
    for (size_t index = 0; index < engine->rules.size(); ++index) {
        if (IsCallRule(engine->rules[index].kind)) {
            TickEvents(*engine, index, now);
        } else {
            TickHostRule(*engine, index, now, moment);
        }
    }
}

}  // namespace pbxhost
