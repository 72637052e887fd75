// The JSON API under /api/v1/ and the metrics: the same reads as the
// pages, bearer tokens instead of a login, and every error as JSON with a
// status that fits.
#include <nlohmann/json.hpp>

#include "host/billing/money.h"
#include "host/serve/alert_request.h"
#include "host/serve/call_request.h"
#include "host/serve/console.h"
#include "host/serve/console_parts.h"
#include "host/serve/openapi.h"

namespace pbxhost {

namespace {

using nlohmann::json;

// An empty text goes out as null, so a client has one sign for "nothing there" and need not test
// for "" as well.
json Optional(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// The cost goes out as text with the call's own number of decimals, so a client does not read it
// as a rounded floating-point number.
json CallJson(const CallRow& call) {
    // The list becomes a JSON object because each entry is a pair that starts with a string; one
    // entry of another shape would turn the whole into an array. A call without a cost has null
    // for both cost and currency, even if its row names a currency. A negative duration is passed
    // on unchanged and only flagged.
    return {{"id", call.id},
            {"exchange", call.exchange},
            {"start", call.start},
            {"duration_s", call.durationS},
            {"calling", call.calling},
            {"called", call.called},
            {"pulses", call.pulses},
            {"received_at", call.receivedAt},
            {"cost", call.cost ? json(FormatAmount(*call.cost, call.costDecimals)) : json(nullptr)},
            {"currency", call.cost ? Optional(call.currency) : json(nullptr)},
            {"priced", call.cost.has_value()},
            {"negative_duration", call.durationS < 0}};
}

// The id is the key that the alerts path takes as 'before' and puts into its next link. The
// alert_id is a separate value of the row and does not serve as a page key.
json AlertJson(const AlertRow& alert) {
    return {
        {"id", alert.id},           {"exchange", alert.exchange}, {"alert_id", alert.alertId},  {"at", alert.at},
        {"rule", alert.rule},       {"kind", alert.kind},         {"severity", alert.severity}, {"state", alert.state},
        {"subject", alert.subject}, {"text", alert.text}};
}

// ApiJobs, ApiJob and ApiQueueJob all answer with this shape, so a field changed here changes in
// all three. The command goes out twice, as the name JobName gives it and as stored.
json JobJson(const JobRow& job) {
    return {{"id", job.id},
            {"exchange", job.exchange},
            {"job", JobName(job.command)},
            {"command", job.command},
            {"extension", job.directory},
            {"category", job.category},
            {"state", job.state},
            {"outcome", Optional(job.outcome)},
            {"attempts", job.attempts},
            {"result", Optional(job.result)},
            {"created_at", job.createdAt},
            {"updated_at", job.updatedAt},
            {"last_message", Optional(job.lastMessage)}};
}

// The body is built whole in memory, on one line (-1 means no indentation) and with a newline at
// its end. ApiReport does not come through here, since it writes its rows in pieces.
void JsonAnswer(WebAnswer& answer, int status, const json& value) {
    answer.status = status;
    answer.contentType = "application/json";
    // Text that is not UTF-8 (it cannot come from the store, which keeps
    // UTF-8) is replaced rather than thrown over.
    answer.body = value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// How deep `text` nests its arrays and objects, strings left out; a body
// deeper than a job's object is refused before it is parsed.
int NestingDepth(const std::string& text) {
    // Brackets are counted, not matched: telling [} from [] is left to the parser. {"job":"x"}
    // gives 1, {"job":["x"]} gives 2, and {"job":"[["} gives 1, because those brackets stand
    // inside a string.
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (size_t index = 0; index < text.size(); ++index) {
        const char character = text[index];
        if (inString) {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string early. If the backslash is the last character, the extra step merely ends the
            // loop.
            if (character == '\\') {
                ++index;
            } else if (character == '"') {
                inString = false;
            }
        } else if (character == '"') {
            inString = true;
        } else if (character == '{' || character == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (character == '}' || character == ']') {
            --depth;
        }
    }
    // The deepest point is what counts, since the running depth is back at 0 after a balanced
    // text.
    return deepest;
}

}  // namespace

// The order matters: the API's description is answered before the token is looked at, all other
// paths after it. A caller without an accepted token therefore gets 401 even for a path that does
// not exist, and 404 is kept for callers who passed.
void Console::RouteApi(const WebRequest& request, WebAnswer& answer) {
    const std::string& path = request.path;
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";
    if (path == "/api/v1/openapi.json") {
        if (!get) {
            return WrongMethod(answer, "GET, HEAD", true);
        }
        answer.contentType = "application/json";
        answer.body = OpenApiDocument();
        return;
    }
    // The caller is kept because queueing a job depends on who asks; the reading paths need only
    // that there is one.
    const std::optional<Caller> caller = TokenCaller(request);
    if (!caller) {
        answer.SetHeader("WWW-Authenticate", "Bearer");
        return JsonError(answer, 401, "a bearer token is needed (Authorization: Bearer ...)");
    }
    if (path == "/api/v1/calls" || path == "/api/v1/report" || path == "/api/v1/alerts" || path == "/api/v1/status") {
        if (!get) {
            return WrongMethod(answer, "GET, HEAD", true);
        }
        if (path == "/api/v1/calls") return ApiCalls(request, answer);
        if (path == "/api/v1/report") return ApiReport(request, answer);
        if (path == "/api/v1/alerts") return ApiAlerts(request, answer);
        // Fields are refused rather than ignored, or a client could believe that its filter had
        // been applied.
        if (!request.query.empty()) return JsonError(answer, 400, "this path takes no fields");
        return ApiStatus(answer);
    }
    if (path == "/api/v1/jobs") {
        if (get) return ApiJobs(request, answer);
        return post ? ApiQueueJob(request, answer, *caller) : WrongMethod(answer, "GET, HEAD, POST", true);
    }
    // An id is 1 to 15 digits and nothing else: /api/v1/jobs/42 asks for job 42, while
    // /api/v1/jobs/ and /api/v1/jobs/4x fall through to the 404. The bound keeps std::stoll from
    // throwing, as an int64_t holds every number of up to 18 digits.
    const std::string jobs = "/api/v1/jobs/";
    if (path.rfind(jobs, 0) == 0 && path.size() > jobs.size() && path.size() <= jobs.size() + 15 &&
        path.find_first_not_of("0123456789", jobs.size()) == std::string::npos) {
        if (!get) {
            return WrongMethod(answer, "GET, HEAD", true);
        }
        if (!request.query.empty()) {
            return JsonError(answer, 400, "this path takes no fields");
        }
        return ApiJob(answer, std::stoll(path.substr(jobs.size())));
    }
    JsonError(answer, 404, "no such path in this API; see /api/v1/openapi.json");
}

// The fields are read before a store is leased, so a wrong request ends with 400 without occupying
// one. What fails after that lies with the store and gives 503.
void Console::ApiCalls(const WebRequest& request, WebAnswer& answer) {
    FormFields fields;
    CallQuery query;
    std::string error;
    if (!ParseFormFields(request.query, CallFieldNames(), fields, error) || !ReadCallQuery(fields, query, error)) {
        return JsonError(answer, 400, error);
    }
    StoreLease lease(storesLock_, idleStores_, setup_);
    CallPage page;
    if (lease.get() == nullptr) {
        return JsonError(answer, 503, "the store cannot be read now: " + lease.error());
    }
    if (!ReadCallPage(*lease.get(), query, page, error)) {
        return JsonError(answer, 503, error);
    }
    json calls = json::array();
    for (const CallRow& call : page.calls) {
        calls.push_back(CallJson(call));
    }
    // The links repeat the filters, so that the next page continues the same selection. Without
    // any, the link reads /api/v1/calls?after=57; with a first date it reads
    // ?from=2026-12-01&after=57.
    const std::string base = CallQueryText(query);
    const std::string joiner = base.empty() ? "" : "&";
    // page.more speaks for the direction that was read: later calls without a key or with 'after',
    // earlier ones with 'before'. The opposite side needs no check, since the call named by the
    // key lies there. So after=57 with more false gives earlier true and later false, and
    // before=57 with more false gives the reverse.
    const bool reading = query.afterId > 0 || query.beforeId > 0;
    const bool earlier = query.afterId > 0 || (query.beforeId > 0 && page.more);
    const bool later = (!reading && page.more) || (query.afterId > 0 && page.more) || query.beforeId > 0;
    json next = nullptr;
    json previous = nullptr;
    // An empty page has no call to take a key from, so both links stay null. The ends are used the
    // same way for either key, which counts on ReadCallPage returning the calls in the order they
    // are shown.
    if (later && !page.calls.empty()) {
        next = "/api/v1/calls?" + base + joiner + "after=" + std::to_string(page.calls.back().id);
    }
    if (earlier && !page.calls.empty()) {
        previous = "/api/v1/calls?" + base + joiner + "before=" + std::to_string(page.calls.front().id);
    }
    JsonAnswer(answer, 200, {{"calls", calls}, {"next", next}, {"previous", previous}});
}

// Everything that can end in an error status is settled before the stream is set, because the
// status precedes the body and cannot change once rows are going out.
void Console::ApiReport(const WebRequest& request, WebAnswer& answer) {
    FormFields fields;
    CallFilter filter;
    ReportPeriod period = ReportPeriod::None;
    std::string error;
    if (!ParseFormFields(request.query, ReportFieldNames(), fields, error) ||
        !ReadReportRequest(fields, filter, period, error)) {
        return JsonError(answer, 400, error);
    }
    StoreLease lease(storesLock_, idleStores_, setup_);
    if (lease.get() == nullptr) {
        return JsonError(answer, 503, "the store cannot be read now: " + lease.error());
    }
    const std::shared_ptr<const Report> kept = KeptReport(*lease.get(), period, filter, error);
    if (!kept) {
        return JsonError(answer, 409, error);
    }
    // Thousands of rows for a report per day of many extensions: written as
    // they are made, not held as one document.
    answer.contentType = "application/json";
    // The function is stored in the answer and must outlive this method, so it shares ownership of
    // the report and copies the period. It must not use the lease or the other locals.
    answer.stream = [kept, period](const AnswerWriter& write) {
        const Report& report = *kept;
        // The total has the shape of a row, less the exchange and the period, which belong to
        // single rows. Rows lack the period too when the report is not split by day or month.
        auto line = [&report, period](const ReportRow& row, bool total) {
            json value = {{"calling", row.calling},
                          {"calls", row.calls},
                          {"duration_s", row.durationS},
                          {"pulses", row.pulses},
                          {"cost", row.cost ? json(FormatAmount(*row.cost, report.decimals)) : json(nullptr)},
                          {"unpriced", row.unpriced}};
            if (period != ReportPeriod::None && !total) {
                value["period"] = row.period;
            }
            if (!total) {
                value["exchange"] = row.exchange;
            }
            return value.dump(-1, ' ', false, json::error_handler_t::replace);
        };
        const json head = {{"period", ReportPeriodName(period)},
                           {"currency", Optional(report.currency)},
                           {"decimals", report.decimals},
                           {"negative_durations", report.negativeDurations}};
        // The document is joined by hand: the head without its brace, then the total, the rows
        // with commas between them, and the closing ]}. This works only while the head has a field
        // of its own, as the total begins with a comma.
        std::string chunk = head.dump(-1, ' ', false, json::error_handler_t::replace);
        chunk.pop_back();  // its closing brace: the total and the rows follow
        chunk += ",\"total\":" + line(report.total, true) + ",\"rows\":[";
        // This is not reset when a piece has been sent, so a row that opens a new piece still gets
        // the comma that parts it from the one before.
        bool first = true;
        for (const ReportRow& row : report.rows) {
            chunk += (first ? "" : ",") + line(row, false);
            first = false;
            // The size is tested after a whole row, so a piece can exceed kAnswerPieceBytes by
            // part of a row. If a write returns false, no further rows are made and the document
            // is left without its end.
            if (chunk.size() >= kAnswerPieceBytes) {
                if (!write(chunk.data(), chunk.size())) {
                    return;
                }
                chunk.clear();
            }
        }
        chunk += "]}\n";
        write(chunk.data(), chunk.size());
    };
}

void Console::ApiAlerts(const WebRequest& request, WebAnswer& answer) {
    FormFields fields;
    AlertQuery query;
    std::string error;
    if (!ParseFormFields(request.query, AlertFieldNames(), fields, error) || !ReadAlertQuery(fields, query, error)) {
        return JsonError(answer, 400, error);
    }
    StoreLease lease(storesLock_, idleStores_, setup_);
    if (lease.get() == nullptr) {
        return JsonError(answer, 503, "the store cannot be read now: " + lease.error());
    }
    AlertPage page;
    if (!ReadAlertPage(*lease.get(), query, page, error)) {
        return JsonError(answer, 503, error);
    }
    json alerts = json::array();
    for (const AlertRow& alert : page.alerts) {
        alerts.push_back(AlertJson(alert));
    }
    // Alerts are paged one way, from the newest to older ones, so there is no previous link. A
    // page with ids 240 down to 141 gives before=141. AlertPage must hold at least one alert when
    // more is set, since back() on an empty vector is undefined.
    json next = nullptr;
    if (page.more) {
        const std::string base = AlertQueryText(query);
        next = "/api/v1/alerts?" + base + (base.empty() ? "" : "&") + "before=" + std::to_string(page.alerts.back().id);
    }
    JsonAnswer(answer, 200, {{"alerts", alerts}, {"next", next}});
}

void Console::ApiJobs(const WebRequest& request, WebAnswer& answer) {
    FormFields fields;
    std::string error;
    if (!ParseFormFields(request.query, {"before", "limit"}, fields, error)) {
        return JsonError(answer, 400, error);
    }
    int64_t before = 0;
    int64_t limit = kDefaultPageSize;
    const std::string& beforeText = fields.Value("before");
    const std::string& limitText = fields.Value("limit");
    if (!beforeText.empty()) {
        // With at most 15 digits and nothing else in the text, std::stoll cannot throw.
        if (beforeText.size() > 15 || beforeText.find_first_not_of("0123456789") != std::string::npos) {
            return JsonError(answer, 400, "'before' must be a job's id");
        }
        before = std::stoll(beforeText);
    }
    if (!limitText.empty()) {
        // The tests run from left to right: length and digits first, so std::stoll sees one to
        // four digits. A limit of 0 or 501 is refused, not cut to fit.
        if (limitText.size() > 4 || limitText.find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(limitText) < 1 || std::stoll(limitText) > kLargestPageSize) {
            return JsonError(answer, 400, "'limit' must be a number from 1 to " + std::to_string(kLargestPageSize));
        }
        limit = std::stoll(limitText);
    }
    StoreLease lease(storesLock_, idleStores_, setup_);
    if (lease.get() == nullptr) {
        return JsonError(answer, 503, "the store cannot be read now: " + lease.error());
    }
    json jobs = json::array();
    int64_t last = 0;
    bool more = false;
    // One job more than the page holds is asked for, to learn whether another page follows without
    // a second read. With a limit of 50, a 51st job sets more and is not kept; if only 50 are
    // left, more stays false and next is null.
    const bool read = ForEachRecentJob(
        *lease.get(), before, limit + 1,
        [&](const JobRow& job) {
            if (static_cast<int64_t>(jobs.size()) == limit) {
                more = true;
                return false;
            }
            jobs.push_back(JobJson(job));
            last = job.id;
            return true;
        },
        error);
    if (!read) {
        return JsonError(answer, 503, error);
    }
    json next = nullptr;
    // The key is the last job kept, not the extra one, so the extra job is the first that lies
    // beyond the key.
    if (more) {
        next = "/api/v1/jobs?before=" + std::to_string(last) +
               (limit != kDefaultPageSize ? "&limit=" + std::to_string(limit) : "");
    }
    JsonAnswer(answer, 200, {{"jobs", jobs}, {"next", next}});
}

// The role, content type, query and nesting are checked before the body is parsed, and nothing is
// queued until every field has been read.
void Console::ApiQueueJob(const WebRequest& request, WebAnswer& answer, const Caller& caller) {
    if (!caller.known || caller.role != Role::Clerk) {
        return JsonError(answer, 403, "only a clerk's token may queue jobs");
    }
    // Only the start is compared, so "application/json; charset=utf-8" passes too.
    if (request.Header("content-type").rfind("application/json", 0) != 0) {
        return JsonError(answer, 415, "the body must be JSON (Content-Type: application/json)");
    }
    if (!request.query.empty()) {
        return JsonError(answer, 400, "this path takes its fields in the body");
    }
    if (NestingDepth(request.body) > 1) {
        return JsonError(answer, 400, "the body must be one flat JSON object");
    }
    // The false makes the parser return a discarded value for broken text instead of throwing. An
    // array such as [] is one level deep and parses well, so it is the test for an object that
    // refuses it.
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return JsonError(answer, 400, "the body must be a JSON object");
    }
    // Fields left out of the body stay empty and are handed on that way for QueueCheckedJob to
    // judge.
    std::string job, extension, category, exchange;
    for (const auto& [name, value] : body.items()) {
        std::string* target = name == "job"         ? &job
                              : name == "extension" ? &extension
                              : name == "category"  ? &category
                              : name == "exchange"  ? &exchange
                                                    : nullptr;
        // A misspelt name is refused, since dropping it would hand on a job that lacks what the
        // client meant to say.
        if (target == nullptr) {
            return JsonError(answer, 400,
                             "unknown field in the body; the fields are job, extension, category, exchange");
        }
        if (!value.is_string()) {
            return JsonError(answer, 400, "'" + name + "' must be a string");
        }
        *target = value.get<std::string>();
    }
    // The status stays 400 unless QueueCheckedJob sets another one for its refusal.
    int64_t id = 0;
    int status = 400;
    std::string error;
    if (!QueueCheckedJob(job, extension, category, exchange, id, status, error)) {
        return JsonError(answer, status, error + "; nothing queued");
    }
    // The job exists from here on, so a failed read must not become an error status: a client
    // could take it for a refusal and queue the job twice. The row is read only to show it.
    StoreLease lease(storesLock_, idleStores_, setup_);
    JobRow row;
    bool found = false;
    if (lease.get() == nullptr || !ReadJob(*lease.get(), id, row, found, error) || !found) {
        // Queued all the same: the answer says so with its id.
        JsonAnswer(answer, 201, {{"id", id}, {"job", nullptr}});
    } else {
        JsonAnswer(answer, 201, {{"id", id}, {"job", JobJson(row)}});
    }
    answer.SetHeader("Location", "/api/v1/jobs/" + std::to_string(id));
}

// ReadJob's result and found separate two cases: a store that could not be read gives 503, a read
// that met no such id gives 404.
void Console::ApiJob(WebAnswer& answer, int64_t id) {
    StoreLease lease(storesLock_, idleStores_, setup_);
    if (lease.get() == nullptr) {
        return JsonError(answer, 503, "the store cannot be read now: " + lease.error());
    }
    JobRow job;
    bool found = false;
    std::string error;
    if (!ReadJob(*lease.get(), id, job, found, error)) {
        return JsonError(answer, 503, error);
    }
    if (!found) {
        return JsonError(answer, 404, "no job " + std::to_string(id));
    }
    JsonAnswer(answer, 200, {{"job", JobJson(job)}});
}

void Console::ApiStatus(WebAnswer& answer) {
    StoreLease lease(storesLock_, idleStores_, setup_);
    if (lease.get() == nullptr) {
        return JsonError(answer, 503, "the store cannot be read now: " + lease.error());
    }
    // The time is taken once, so all links are judged against the same moment, and it is the one
    // the answer reports as now.
    const std::string now = setup_.localTime();
    json links = json::array();
    std::string error;
    const bool read = ForEachLinkStatus(
        *lease.get(),
        [&](const LinkStatusRow& status) {
            // Silence outranks the stored link state: a link last reported up counts as silent
            // once its row is too old. The link_up field keeps the stored value, so "silent" and
            // link_up true can stand together.
            const bool silent = IsSilent(status.updatedAt, now, setup_.silentAfterSeconds);
            links.push_back({{"exchange", status.exchange},
                             {"mode", status.mode},
                             {"link", status.link},
                             {"host", status.host},
                             {"process", status.process},
                             {"started_at", status.startedAt},
                             {"updated_at", status.updatedAt},
                             {"state", silent          ? "silent"
                                       : status.linkUp ? "up"
                                                       : "down"},
                             {"link_up", status.linkUp},
                             {"silent", silent},
                             {"last_record_at", Optional(status.lastRecordAt)},
                             {"calls_today", status.callsToday},
                             {"queue_depth", status.queueDepth},
                             {"spool_depth", status.spoolDepth},
                             {"last_error", Optional(status.lastError)}});
            return true;
        },
        error);
    if (!read) {
        return JsonError(answer, 503, error);
    }
    JsonAnswer(answer, 200, {{"now", now}, {"silent_after_seconds", setup_.silentAfterSeconds}, {"links", links}});
}

}  // namespace pbxhost
