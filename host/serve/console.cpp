/*
 * Answers the console's requests and holds what they share. Handle checks the Host, lets Route
 * pick the stylesheet, the metrics, the API or a page, then adds the security headers the route
 * has not set itself. SessionCaller and TokenCaller tell who asks, from a cookie or a bearer
 * token. A StoreLease borrows a store connection from a pool, and KeptReport shares summed reports
 * between requests while StoreGeneration stands still. The pool, the watching connection, the
 * reports and the answer counts each have a mutex of their own, since requests run on several
 * threads.
 */
#include "host/serve/console.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "host/serve/console_parts.h"
#include "host/serve/html.h"
#include "host/text/date_text.h"
#include "host/text/wiped_text.h"

namespace pbxhost {

namespace {

int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The length must be exactly 19 and all six numbers must be read. They stay as written (2024, and
// 5 for May); SecondsBetween shifts them to what struct tm expects.
bool ParseStamp(const std::string& text, std::tm& parts) {
    parts = std::tm{};
    return text.size() == 19 && std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &parts.tm_year, &parts.tm_mon,
                                            &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec) == 6;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> SecurityHeaders(bool secure) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'none'; object-src 'none'; "
         "base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
    };
    // Sent over TLS only, as browsers ignore this header over plain HTTP; 31536000 seconds are 365
    // days.
    if (secure) {
        headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
    }
    return headers;
}

Console::StoreLease::StoreLease(std::mutex& lock, std::vector<std::unique_ptr<Store>>& idle, const ConsoleSetup& setup)
    : lock_(lock), idle_(idle) {
    {
        // The lock covers the list alone. Opening a connection happens after it is released, so a
        // slow open does not hold up requests that could take an idle one.
        std::lock_guard<std::mutex> guard(lock_);
        if (!idle_.empty()) {
            store_ = std::move(idle_.back());
            idle_.pop_back();
            return;
        }
    }
    auto store = std::make_unique<Store>();
    StoreLocation location;
    location.database = setup.database;
    location.password = setup.password;
    location.exchange = setup.exchange;
    // A connection per worker: each keeps a megabyte of pages and sorts.
    location.cacheKib = 1024;
    // On failure store_ stays null and error_ keeps the reason, so the lease must be checked
    // before its store is used.
    if (OpenStore(location, StoreOpening::Read, *store, error_) == StoreOpened::Opened) {
        store_ = std::move(store);
    }
}

Console::StoreLease::~StoreLease() {
    if (!store_) {
        return;
    }
    // The connection goes back still open, for the next lease to take; ~Console closes it. The
    // lease holds references to the pool and its mutex, so it must end before they do.
    std::lock_guard<std::mutex> guard(lock_);
    idle_.push_back(std::move(store_));
}

void JsonError(WebAnswer& answer, int status, const std::string& message) {
    answer.status = status;
    answer.contentType = "application/json";
    std::string escaped;
    for (const char character : message) {
        // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative
        // and pass for a control character.
        const auto byte = static_cast<unsigned char>(character);
        if (character == '"' || character == '\\') {
            escaped += '\\';
            escaped += character;
        } else if (byte < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", byte);
            escaped += code;
        } else {
            escaped += character;
        }
    }
    answer.body = "{\"error\":{\"status\":" + std::to_string(status) + ",\"message\":\"" + escaped + "\"}}\n";
}

// After a 303 the browser fetches the location with GET, so reloading the page does not post the
// form again. The location goes in as given, so any encoding must be done before.
void Redirect(WebAnswer& answer, const std::string& location) {
    answer.status = 303;
    answer.SetHeader("Location", location);
    answer.contentType = "text/plain; charset=utf-8";
    answer.body = "See " + location + "\n";
}

std::string CookieValue(const WebRequest& request, const std::string& name) {
    const std::string header = request.Header("cookie");
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(';', start);
        if (end == std::string::npos) {
            end = header.size();
        }
        std::string part = header.substr(start, end - start);
        start = end + 1;
        const size_t first = part.find_first_not_of(' ');
        if (first == std::string::npos) {
            continue;
        }
        part = part.substr(first);
        // The name must be followed at once by '=', so that pbx_session2=x is not taken for
        // pbx_session. The first cookie that matches wins.
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=') {
            return part.substr(name.size() + 1);
        }
    }
    return {};
}

// Two empty texts do not match, so a missing value cannot equal an unset secret. The sizes are
// compared first because sodium_memcmp reads the same number of bytes from both.
bool SameSecret(const std::string& one, const std::string& other) {
    return !one.empty() && one.size() == other.size() && sodium_memcmp(one.data(), other.data(), one.size()) == 0;
}

void WrongMethod(WebAnswer& answer, const char* allowed, bool api) {
    answer.SetHeader("Allow", allowed);
    const std::string message = std::string("this path takes ") + allowed + " only";
    if (api) {
        JsonError(answer, 405, message);
    } else {
        answer.status = 405;
        answer.contentType = "text/plain; charset=utf-8";
        answer.body = message + "\n";
    }
}

const char* JobName(const std::string& command) {
    if (command == "66") return "allow";
    if (command == "67") return "bar";
    return "?";
}

int64_t SecondsBetween(const std::string& earlier, const std::string& now) {
    std::tm from{};
    std::tm to{};
    if (!ParseStamp(earlier, from) || !ParseStamp(now, to)) {
        return -1;
    }
    // struct tm counts years from 1900 and months from 0, so 2024 and 5 become 124 and 4. With
    // tm_isdst at -1, mktime works out itself whether summer time applies.
    for (std::tm* parts : {&from, &to}) {
        parts->tm_year -= 1900;
        parts->tm_mon -= 1;
        parts->tm_isdst = -1;
    }
    const std::time_t start = std::mktime(&from);
    const std::time_t end = std::mktime(&to);
    if (start == static_cast<std::time_t>(-1) || end == static_cast<std::time_t>(-1)) {
        return -1;
    }
    return static_cast<int64_t>(std::difftime(end, start));
}

bool IsSilent(const std::string& updatedAt, const std::string& now, int seconds) {
    const int64_t since = SecondsBetween(updatedAt, now);
    // A negative difference, from an unreadable stamp or one ahead of now, counts as silent. With
    // a limit of 30, a difference of 30 does not, and 31 does.
    return since < 0 || since > seconds;
}

// The password and settings move into setup_ first, as it is declared first; port_ and sessions_
// then read from it. The session length is handed on in seconds: 480 minutes are 28800.
Console::Console(ConsoleSetup setup)
    : setup_(std::move(setup)), port_(setup_.port), sessions_(static_cast<int64_t>(setup_.sessionMinutes) * 60) {
    if (!setup_.monotonicSeconds) {
        setup_.monotonicSeconds = SteadySeconds;
    }
    if (!setup_.localTime) {
        setup_.localTime = LocalTimeText;
    }
}

// Requests must have ended by now: a lease still out would return its connection to a pool already
// closed. The password is wiped last, once no connection is left to open with it.
Console::~Console() {
    for (auto& store : idleStores_) {
        CloseStore(*store);
    }
    CloseStore(writeStore_);
    CloseStore(watchStore_);
    WipeText(setup_.password);
}

uint64_t Console::StoreGeneration() {
    std::lock_guard<std::mutex> lock(watchLock_);
    std::string error;
    if (!StoreIsOpen(watchStore_)) {
        StoreLocation location;
        location.database = setup_.database;
        location.password = setup_.password;
        location.exchange = setup_.exchange;
        OpenStore(location, StoreOpening::Read, watchStore_, error);
    }
    // Assumed until the store says otherwise: without a working connection the generation moves on
    // at each call, so no report kept earlier passes for fresh.
    bool changed = true;
    if (StoreIsOpen(watchStore_) && !ReadStoreChanged(watchStore_, changed, error)) {
        // Closed so that the next call opens a new connection rather than asking the failed one
        // again.
        CloseStore(watchStore_);
        changed = true;
    }
    if (changed) {
        ++storeGeneration_;
    }
    return storeGeneration_;
}

std::shared_ptr<const Report> Console::KeptReport(Store& store, ReportPeriod period, const CallFilter& filter,
                                                  std::string& error) {
    // At most this many report rows are kept, the least recently used going first.
    constexpr size_t kRowsKept = 20000;
    // Read before the summing starts. A change that lands during the sum moves the next generation
    // on, so the report then counts as old rather than as too fresh.
    const uint64_t generation = StoreGeneration();
    std::string key = std::to_string(static_cast<int>(period));
    for (const std::string* part :
         {&filter.fromDate, &filter.toDate, &filter.extension, &filter.numberPrefix, &filter.exchange}) {
        // The separator keeps neighbouring fields apart: without it, 12 and 3 would give the same
        // key as 1 and 23.
        key += '\x1F' + *part;
    }
    std::unique_lock<std::mutex> lock(reportsLock_);
    // Each waiter looks again after waking, since the sum it waited for may have failed, been too
    // large to keep or belong to an earlier generation. It then leaves the loop and sums the
    // report itself.
    for (;;) {
        const auto found = reports_.find(key);
        // One summed at a later generation is as fresh as this request needs.
        if (found != reports_.end() && found->second.generation >= generation) {
            found->second.used = ++reportUses_;
            return found->second.report;
        }
        if (summing_.count(key) == 0) {
            break;
        }
        summed_.wait(lock);
    }
    summing_.insert(key);
    // Other requests can use the kept reports during the sum; the key in summing_ holds back those
    // for the same one.
    lock.unlock();
    auto report = std::make_shared<Report>();
    const bool built = BuildReport(store, period, filter, *report, error);
    lock.lock();
    // Done on failure too, or requests for this key would wait forever. All are woken because one
    // condition serves every key; they cannot look before the lock is released, when the new
    // report is in place.
    summing_.erase(key);
    summed_.notify_all();
    if (!built) {
        return nullptr;
    }
    if (const auto old = reports_.find(key); old != reports_.end()) {
        if (old->second.generation > generation) {
            return report;  // another request kept a fresher one meanwhile
        }
        reportRowsKept_ -= old->second.report->rows.size();
        reports_.erase(old);
    }
    // A report over the limit is returned but not kept, as it would push out all the others and
    // then itself.
    if (report->rows.size() <= kRowsKept) {
        reportRowsKept_ += report->rows.size();
        reports_[key] = ReportKept{generation, ++reportUses_, report};
    }
    // With 15000 rows kept, 8000 more make 23000, so the least recently used go until at most
    // 20000 remain. The new report has the highest use number and fits alone, so it stays. A
    // request still holding a dropped report keeps it alive through its shared_ptr.
    while (reportRowsKept_ > kRowsKept) {
        auto oldest = std::min_element(reports_.begin(), reports_.end(), [](const auto& one, const auto& other) {
            return one.second.used < other.second.used;
        });
        reportRowsKept_ -= oldest->second.report->rows.size();
        reports_.erase(oldest);
    }
    return report;
}

void Console::CountAnswer(int status) {
    std::lock_guard<std::mutex> lock(answersLock_);
    ++answers_[status];
}

bool Console::HostAllowed(const WebRequest& request) const {
    if (!setup_.loopback) {
        return true;
    }
    // The name and port must match exactly: on port 8080, localhost:8080 passes and a bare
    // localhost does not.
    const std::string host = request.Header("host");
    const int listening = port_;
    const std::string port = std::to_string(listening);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (host == std::string(name) + ":" + port) {
            return true;
        }
        // A browser leaves out the scheme's own port.
        if (host == name && ((setup_.secure && listening == 443) || (!setup_.secure && listening == 80))) {
            return true;
        }
    }
    return false;
}

std::optional<Console::Caller> Console::SessionCaller(const WebRequest& request) {
    if (OpenAccess()) {
        // This caller is not known and has the Viewer role; an empty optional means instead that a
        // login is needed.
        return Caller{};
    }
    const auto session = sessions_.Find(CookieValue(request, "pbx_session"), setup_.monotonicSeconds());
    if (!session) {
        return std::nullopt;
    }
    return Caller{true, session->user, session->role, session->csrf};
}

std::optional<Console::Caller> Console::TokenCaller(const WebRequest& request) {
    if (OpenAccess()) {
        return Caller{};
    }
    const std::string header = request.Header("authorization");
    const std::string scheme = "Bearer ";
    // A header with nothing after the scheme is refused here, before any token is looked up.
    if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0) {
        return std::nullopt;
    }
    const auto token = FindToken(setup_.users, header.substr(scheme.size()));
    if (!token) {
        return std::nullopt;
    }
    return Caller{true, token->name, token->role, ""};
}

std::vector<std::string> Console::KnownExchanges(Store& store) {
    // The console's own exchange comes first and is listed even when no link has reported or the
    // reading fails.
    std::vector<std::string> exchanges = {setup_.exchange};
    std::string ignored;
    ForEachLinkStatus(
        store,
        [&exchanges](const LinkStatusRow& status) {
            if (std::find(exchanges.begin(), exchanges.end(), status.exchange) == exchanges.end()) {
                exchanges.push_back(status.exchange);
            }
            return true;
        },
        ignored);
    return exchanges;
}

void Console::Handle(const WebRequest& request, WebAnswer& answer) {
    answer = WebAnswer{};
    if (!HostAllowed(request)) {
        answer.status = 421;
        answer.contentType = "text/plain; charset=utf-8";
        answer.body = "This console answers to its own loopback address only.\n";
        return;
    }
    Route(request, answer);
    // Added after routing, so a header set by the route stands: the stylesheet keeps its
    // max-age=3600 instead of no-store. Names are compared exactly, so a route must spell them as
    // SecurityHeaders does.
    for (const auto& header : SecurityHeaders(setup_.secure)) {
        const std::string& name = header.first;
        const bool given = std::any_of(answer.headers.begin(), answer.headers.end(),
                                       [&name](const auto& other) { return other.first == name; });
        if (!given) {
            answer.SetHeader(name, header.second);
        }
    }
}

void Console::Route(const WebRequest& request, WebAnswer& answer) {
    const std::string& path = request.path;
    const bool get = request.method == "GET" || request.method == "HEAD";
    // Served without asking who calls, so that it can be had before a login.
    if (path == "/style.css") {
        if (!get) {
            return WrongMethod(answer, "GET, HEAD", false);
        }
        answer.contentType = "text/css; charset=utf-8";
        answer.body = StyleSheet();
        answer.SetHeader("Cache-Control", "max-age=3600");
        return;
    }
    if (path == "/favicon.ico") {
        answer.status = 204;
        answer.contentType.clear();
        return;
    }
    if (path == "/metrics") {
        if (!get) {
            return WrongMethod(answer, "GET, HEAD", false);
        }
        if (!TokenCaller(request)) {
            answer.SetHeader("WWW-Authenticate", "Bearer");
            answer.status = 401;
            answer.contentType = "text/plain; charset=utf-8";
            answer.body = "A bearer token is needed.\n";
            return;
        }
        return Metrics(answer);
    }
    // The slash in the prefix matters: /api/v1/calls goes to the API, while /apis goes on to the
    // pages.
    if (path == "/api" || path.rfind("/api/", 0) == 0) {
        return RouteApi(request, answer);
    }
    RoutePage(request, answer);
}

}  // namespace pbxhost
