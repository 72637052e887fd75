// The console's pages: plain HTML with every value escaped, forms that
// work without JavaScript, a CSRF token in every form that changes
// anything, and a confirmation before a job is queued.
#include <algorithm>

#include "host/billing/money.h"
#include "host/listing/call_record.h"
#include "host/serve/alert_request.h"
#include "host/serve/call_request.h"
#include "host/serve/chart.h"
#include "host/serve/console.h"
#include "host/serve/console_parts.h"
#include "host/serve/html.h"
#include "host/store/job_fields.h"
#include "host/store/report.h"

namespace pbxhost {

namespace {

// Shows seconds as minutes:seconds, or hours:minutes:seconds from an hour on: 59 is 0:59, 3725 is
// 1:02:05 and -75 is -1:15. The exchange can print a negative duration, so the sign is taken off
// first and written once; otherwise each remainder would carry its own minus.
std::string DurationShown(int64_t seconds) {
    const bool negative = seconds < 0;
    const int64_t magnitude = negative ? -seconds : seconds;
    // Room to spare: the hours of a 64-bit count of seconds have at most 16 digits, so sign,
    // hours, colons, minutes and seconds stay well under 48 bytes.
    char text[48];
    // The first part is not padded but the later ones are, so 3599 reads 59:59 and 3600 reads
    // 1:00:00.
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

// Escapes the text itself, so callers pass plain values. A cell that holds markup, such as a link,
// cannot go through here: its tags would be shown as text, which is why such cells are written out
// by hand.
std::string TableCell(const std::string& text, bool number = false) {
    return std::string(number ? "<td class=\"number\">" : "<td>") + Html(text) + "</td>";
}

// Only the value is escaped. Label, name, type and extra go into the markup as they are and must
// be constants of this program; extra starts with its own space, as it follows the closing quote
// of the value directly.
std::string Input(const char* label, const char* name, const std::string& value, const char* type = "text",
                  const char* extra = "") {
    return std::string("<label>") + label + " <input type=\"" + type + "\" name=\"" + name + "\" value=\"" +
           Html(value) + "\"" + extra + "></label>\n";
}

// Options are pairs of the value sent and the text shown, both escaped. The chosen one is found by
// exact comparison; when none matches, none is marked and a browser falls back to the first
// option, so the order of the options matters.
std::string Select(const char* label, const char* name, const std::vector<std::pair<std::string, std::string>>& options,
                   const std::string& chosen) {
    std::string html = std::string("<label>") + label + " <select name=\"" + name + "\">";
    for (const auto& [value, text] : options) {
        html += "<option value=\"" + Html(value) + "\"" + (value == chosen ? " selected" : "") + ">" + Html(text) +
                "</option>";
    }
    return html + "</select></label>\n";
}

// The filter fields the calls page and the report page have in common, filled with the filter in
// force so that a changed form sends the rest of it again.
std::string FilterInputs(const CallFilter& filter, const std::vector<std::string>& exchanges) {
    std::string html = Input("From", "from", filter.fromDate, "date") + Input("To", "to", filter.toDate, "date") +
                       Input("Extension", "extension", filter.extension, "text", " inputmode=\"numeric\"") +
                       Input("Number starts with", "prefix", filter.numberPrefix, "text", " inputmode=\"tel\"");
    // With a single exchange there is nothing to choose, so the field is left out, unless the
    // query names an exchange: then it must show, or the page would be filtered without saying so.
    if (exchanges.size() > 1 || !filter.exchange.empty()) {
        std::vector<std::pair<std::string, std::string>> options = {{"", "every exchange"}};
        for (const std::string& exchange : exchanges) {
            options.emplace_back(exchange, exchange);
        }
        if (std::find(exchanges.begin(), exchanges.end(), filter.exchange) == exchanges.end()) {
            options.emplace_back(filter.exchange, filter.exchange);
        }
        html += Select("Exchange", "exchange", options, filter.exchange);
    }
    return html;
}

// No cost at all means unpriced, which is not the same as a cost of zero: that is shown as an
// amount. The decimals come with the call itself, and an empty currency leaves the bare number.
std::string CostShown(const CallRow& call) {
    return call.cost ? FormatAmount(*call.cost, call.costDecimals) + (call.currency.empty() ? "" : " " + call.currency)
                     : "unpriced";
}

// The query must come percent-encoded already. The address is escaped as a whole after joining, so
// an & between two fields is written as an entity in the attribute and read back as & by the
// browser. Extra goes in as it is, with its leading space.
std::string Link(const std::string& path, const std::string& query, const std::string& text, const char* extra = "") {
    return "<a href=\"" + Html(path + (query.empty() ? "" : "?" + query)) + "\"" + extra + ">" + Html(text) + "</a>";
}

// Joins two query strings without a stray &: "" and "after=9" give "after=9", "sort=cost" and
// "after=9" give "sort=cost&after=9".
std::string Joined(const std::string& query, const std::string& more) {
    return query.empty() ? more : more.empty() ? query : query + "&" + more;
}

// A row of the report's table.
// Whether a report's rows are of more than one exchange: its table shows
// the exchange column then, as the command line's report does.
bool ManyExchanges(const Report& report) {
    // Comparing each row with the first is enough: if all equal it, there is one exchange. For an
    // empty report the lambda is not called, so front() is not touched and the answer is false.
    return std::any_of(report.rows.begin(), report.rows.end(),
                       [&report](const ReportRow& row) { return row.exchange != report.rows.front().exchange; });
}

// Writes one table row, for the total as well, which has blanks under exchange and period and the
// word total under extension. The cells must stay in the order of the header that ReportPage
// writes, and the exchange and period columns appear under the same two conditions there.
std::string ReportRowHtml(const Report& report, ReportPeriod period, bool exchanges, const ReportRow& line,
                          bool total) {
    const bool priced = !report.currency.empty();
    // A row without any cost shows a dash, so it is not mistaken for calls that cost nothing. The
    // currency stands behind the total only; the column's header names it for the other rows.
    const std::string cost = line.cost ? FormatAmount(*line.cost, report.decimals) : std::string("-");
    return std::string(total ? "<tr class=\"total\">" : "<tr>") +
           (exchanges ? TableCell(total ? "" : line.exchange) : "") +
           (period != ReportPeriod::None ? TableCell(total ? "" : line.period) : "") +
           TableCell(total ? "total" : line.calling) + TableCell(std::to_string(line.calls), true) +
           TableCell(DurationShown(line.durationS), true) + TableCell(std::to_string(line.pulses), true) +
           TableCell(cost + (total && line.cost && priced ? " " + report.currency : ""), true) +
           TableCell(std::to_string(line.unpriced), true) + "</tr>\n";
}

// A prefix test, because a browser may add a parameter: application/x-www-form-urlencoded;
// charset=utf-8 is a form too.
bool IsFormBody(const WebRequest& request) {
    const std::string type = request.Header("content-type");
    return type.rfind("application/x-www-form-urlencoded", 0) == 0;
}

}  // namespace

// Answers with a whole page in the console's frame instead of a bare status. The message is
// escaped here, so callers may put store errors or a visitor's own input into it unescaped. It
// overwrites a status set earlier, which lets a page that fails half-way still turn into an error.
void Console::ErrorPage(WebAnswer& answer, const Caller& caller, int status, const std::string& title,
                        const std::string& message) {
    answer.status = status;
    PageFrame frame{title, "", caller.name, RoleName(caller.role), caller.csrf, !OpenAccess()};
    answer.body = FramePage(frame, "<p class=\"error\">" + Html(message) + "</p>\n");
}

// Picks the page for a path in a fixed order: the login page first, then the session, then the
// checks common to all posted forms, then the single paths. The handlers called below rely on this
// order and do not repeat the session and token checks.
void Console::RoutePage(const WebRequest& request, WebAnswer& answer) {
    const std::string& path = request.path;
    // HEAD takes the same way as GET, so it meets the same checks and gets the same status.
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";
    // Handled before the session is looked up: a visitor without one is sent to /login, which
    // would otherwise redirect to itself.
    if (path == "/login") {
        if (get) {
            return LoginPage(request, answer, "", 200);
        }
        return post ? Login(request, answer) : WrongMethod(answer, "GET, HEAD, POST", false);
    }
    const std::optional<Caller> caller = SessionCaller(request);
    if (!caller) {
        // Someone who opens a page is led to the login form. A posted form is refused instead,
        // since a redirect would silently lose what it carried.
        if (get) {
            return Redirect(answer, "/login");
        }
        return ErrorPage(answer, Caller{}, 403, "Refused", "Log in first.");
    }
    // Done here once for whatever path was posted to, so logout, confirming and queueing need no
    // token check of their own. A new POST path placed above this block would go without it.
    if (post) {
        // Every form that changes something carries the session's CSRF token.
        FormFields fields;
        std::string error;
        // With no users set up nobody can prove to be a clerk, so such a console refuses each
        // posted form before reading it.
        if (OpenAccess()) {
            return ErrorPage(answer, *caller, 403, "Refused", "This console is read-only: no users are set up.");
        }
        if (!IsFormBody(request)) {
            return ErrorPage(answer, *caller, 415, "Refused", "A form is sent as application/x-www-form-urlencoded.");
        }
        // The names of all the forms posted within a session, taken together. ConfirmJob and
        // QueueJobFromForm parse the same body again with the same list, so a new field has to be
        // added in all three places.
        if (!ParseFormFields(request.body, {"csrf", "job", "extension", "category", "exchange", "confirm"}, fields,
                             error)) {
            return ErrorPage(answer, *caller, 400, "Refused", "The form is not one of this console's: " + error + ".");
        }
        // The token in the form must be the session's own. Another site can make a browser post
        // here, but it cannot read the token from this console's page.
        if (!SameSecret(fields.Value("csrf"), caller->csrf)) {
            return ErrorPage(answer, *caller, 403, "Refused",
                             "The form did not come from this console's own page (its token is missing or stale); "
                             "open the page again.");
        }
    }
    if (path == "/logout") {
        // Ending a session changes something, so it takes a POST with the token; a mere link to
        // /logout does nothing but get the wrong-method answer.
        return post ? Logout(request, answer, *caller) : WrongMethod(answer, "POST", false);
    }
    if (path == "/" && get) {
        return Redirect(answer, "/calls");
    }
    // These pages only read, so one method check serves them all. The status page is the
    // fallthrough at the end: a path added to this condition without a line of its own below would
    // show the status page.
    if (path == "/calls" || path == "/calls.csv" || path == "/calls.json" || path == "/report" || path == "/alerts" ||
        path == "/status") {
        if (!get) {
            return WrongMethod(answer, "GET, HEAD", false);
        }
        if (path == "/calls") return CallsPage(request, answer, *caller);
        if (path == "/calls.csv") return CallsDownload(request, answer, true);
        if (path == "/calls.json") return CallsDownload(request, answer, false);
        if (path == "/report") return ReportPage(request, answer, *caller);
        if (path == "/alerts") return AlertsPage(request, answer, *caller);
        return StatusPage(request, answer, *caller);
    }
    if (path == "/jobs") {
        if (get) return JobsPage(request, answer, *caller, "", 200);
        return post ? QueueJobFromForm(request, answer, *caller) : WrongMethod(answer, "GET, HEAD, POST", false);
    }
    if (path == "/jobs/confirm") {
        return post ? ConfirmJob(request, answer, *caller) : WrongMethod(answer, "POST", false);
    }
    // A job's page: at least one digit after the prefix, digits only, and at most 15 of them. That
    // keeps stoll from throwing, as the largest, 999999999999999, is far below the 64-bit limit.
    // /jobs/42 is job 42, while /jobs/ and /jobs/4x end as not found.
    const std::string jobs = "/jobs/";
    if (path.rfind(jobs, 0) == 0 && path.size() > jobs.size() && path.size() <= jobs.size() + 15 &&
        path.find_first_not_of("0123456789", jobs.size()) == std::string::npos) {
        if (!get) {
            return WrongMethod(answer, "GET, HEAD", false);
        }
        return JobPage(request, answer, *caller, std::stoll(path.substr(jobs.size())));
    }
    ErrorPage(answer, *caller, 404, "Not found", "There is no such page.");
}

// Shows the form, both on a first visit and again after a login that Login turned down, with that
// refusal's message and status. Without users there is nothing to log in to, so the visitor goes
// on to the calls.
void Console::LoginPage(const WebRequest& request, WebAnswer& answer, const std::string& message, int status) {
    if (OpenAccess()) {
        return Redirect(answer, "/calls");
    }
    // A login form's own token, as a cookie and a field (a login forged
    // from another site would log its victim in as the forger).
    std::string token = CookieValue(request, "pbx_login");
    // A token the browser already holds is used again, so login forms open in two tabs both match
    // the one cookie. A missing cookie, or one of another length, is replaced.
    if (token.size() != 64) {
        token = RandomHex();
        // The browser sends this cookie back only for /login, and drops it after an hour. Secure
        // is added only when the setup says so, since a browser does not send such a cookie over
        // plain HTTP.
        answer.SetHeader("Set-Cookie", "pbx_login=" + token + "; Path=/login; Max-Age=3600; HttpOnly; SameSite=Strict" +
                                           std::string(setup_.secure ? "; Secure" : ""));
    }
    answer.status = status;
    std::string body;
    if (!message.empty()) {
        body += "<p class=\"error\">" + Html(message) + "</p>\n";
    }
    // Field and cookie carry the same token; Login compares the two. User and password start empty
    // even after a failed try, so nothing typed comes back in the page.
    body += "<form class=\"stacked\" method=\"post\" action=\"/login\">\n" + HiddenField("csrf", token) +
            Input("User", "user", "", "text", " autocomplete=\"username\" required autofocus") +
            Input("Password", "password", "", "password", " autocomplete=\"current-password\" required") +
            "<button type=\"submit\">Log in</button>\n</form>\n";
    answer.body = FramePage(PageFrame{"Log in", "", "", "", "", true}, body);
}

// Checks the cheap things first: the form, its token, then the throttle, and only then the
// password. Each refusal shows the login form again with its own status; a success opens a session
// and redirects.
void Console::Login(const WebRequest& request, WebAnswer& answer) {
    if (OpenAccess()) {
        return Redirect(answer, "/calls");
    }
    FormFields fields;
    std::string error;
    if (!IsFormBody(request) || !ParseFormFields(request.body, {"csrf", "user", "password"}, fields, error)) {
        return LoginPage(request, answer, "The login form was not understood.", 400);
    }
    // The token in the form must equal the one in the cookie, which LoginPage set from the same
    // value. No session exists yet that could hold it on the server's side.
    if (!SameSecret(fields.Value("csrf"), CookieValue(request, "pbx_login"))) {
        return LoginPage(request, answer, "The login form is stale; try again.", 403);
    }
    const std::string& name = fields.Value("user");
    const int64_t now = setup_.monotonicSeconds();
    int64_t wait = 0;
    // Asked before the password is hashed, so a caller who is held off costs no hash. The wait
    // comes back in seconds and goes into both the Retry-After header and the message.
    if (!throttle_.MayTry(name, request.peerAddress, now, wait)) {
        answer.SetHeader("Retry-After", std::to_string(wait));
        return LoginPage(request, answer, "Too many failed logins: try again in " + std::to_string(wait) + " seconds.",
                         429);
    }
    const ConsoleUser* user = nullptr;
    // The loop runs on after a match, so if a name were listed twice, the later entry would count.
    for (const ConsoleUser& known : setup_.users.users) {
        if (known.name == name) {
            user = &known;
        }
    }
    // An unknown name costs a check too, so the time tells nothing.
    static const std::string decoy = [] {
        // Hashed once, by the first login that gets this far, and kept for the later ones; logins
        // arriving meanwhile wait for it, because the initialisation of a local static is guarded.
        std::string hash;
        HashPassword("not a password anyone has", hash);
        return hash;
    }();
    // Run before the test for an unknown user; behind that test's || it would be skipped for
    // unknown names, and the answer would come back sooner for them.
    const bool matches = PasswordMatches(user != nullptr ? user->passwordHash : decoy, fields.Value("password"));
    // The null test is needed besides the match: the decoy has a password too, and someone who
    // typed it would match without being any user.
    if (user == nullptr || !matches) {
        // An unknown name and a wrong password are counted alike and get the same message and
        // status, so the answer does not tell which names exist.
        throttle_.Failed(name, request.peerAddress, now);
        return LoginPage(request, answer, "The user or the password is wrong.", 401);
    }
    throttle_.Succeeded(name, request.peerAddress);
    // The session id is made only now, after the password matched, and the name and role come from
    // the settings rather than from the form.
    const std::string id = sessions_.Open(user->name, user->role, now);
    // The cookie's lifetime follows the session setting: 30 minutes give a Max-Age of 1800
    // seconds.
    answer.SetHeader("Set-Cookie", "pbx_session=" + id +
                                       "; Path=/; Max-Age=" + std::to_string(setup_.sessionMinutes * 60) +
                                       "; HttpOnly; SameSite=Strict" + std::string(setup_.secure ? "; Secure" : ""));
    // An age of zero deletes the login form's cookie, which has done its work. The path must be
    // the one it was set with, or the browser would keep the old cookie.
    answer.SetHeader("Set-Cookie", "pbx_login=; Path=/login; Max-Age=0; HttpOnly; SameSite=Strict");
    Redirect(answer, "/calls");
}

// Closes the session on the server before the cookie goes, so a copy of the cookie kept elsewhere
// stops working too. RoutePage has already checked the method and the form's token.
void Console::Logout(const WebRequest& request, WebAnswer& answer, const Caller&) {
    sessions_.Close(CookieValue(request, "pbx_session"));
    // Name and path match the cookie that Login set; with another path the browser would treat it
    // as a different cookie and keep the session's.
    answer.SetHeader("Set-Cookie", "pbx_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                                       std::string(setup_.secure ? "; Secure" : ""));
    Redirect(answer, "/login");
}

// Builds the page from top to bottom: the filter form, the download links, the table and the links
// to the neighbouring pages. A query that is not understood still gets the form, with status 400
// and the reason, so it can be corrected in place.
void Console::CallsPage(const WebRequest& request, WebAnswer& answer, const Caller& caller) {
    FormFields fields;
    CallQuery query;
    std::string error;
    // Taken before the query is read, because the form needs the names of the exchanges even when
    // the query turns out wrong. Held until the page is built.
    StoreLease lease(storesLock_, idleStores_, setup_);
    if (lease.get() == nullptr) {
        return ErrorPage(answer, caller, 503, "Calls", "The store cannot be read now: " + lease.error());
    }
    const std::vector<std::string> exchanges = KnownExchanges(*lease.get());
    // The second step runs only on fields the first one accepted, and error holds the message of
    // whichever failed. What was read into the query up to then still fills the form.
    const bool understood =
        ParseFormFields(request.query, CallFieldNames(), fields, error) && ReadCallQuery(fields, query, error);
    CallPage page;
    // Not understood means not read: the store is not asked with a half-filled query.
    if (understood && !ReadCallPage(*lease.get(), query, page, error)) {
        return ErrorPage(answer, caller, 503, "Calls", error);
    }
    // Sent by GET, so the address holds the filter and can be kept or passed on. The form has no
    // field for a place in the list, so changing a filter starts again at the first page. The
    // order field shows what was asked for, not what came of it, so that usual stays usual when
    // the sort column changes.
    std::string body =
        "<form class=\"filters\" method=\"get\" action=\"/calls\">\n" + FilterInputs(query.filter, exchanges) +
        Input("Cost from", "min_cost", query.minCostMicros ? MicrosText(*query.minCostMicros) : "", "text",
              " inputmode=\"decimal\"") +
        Input("Cost to", "max_cost", query.maxCostMicros ? MicrosText(*query.maxCostMicros) : "", "text",
              " inputmode=\"decimal\"") +
        Select("Sort by", "sort",
               {{"start", "start"},
                {"duration", "duration"},
                {"cost", "cost"},
                {"extension", "extension"},
                {"number", "number"}},
               CallOrderName(query.order)) +
        Select("Order", "order", {{"", "usual"}, {"asc", "ascending"}, {"desc", "descending"}}, fields.Value("order")) +
        "<button type=\"submit\">Show</button>\n</form>\n";
    if (!understood) {
        answer.status = 400;
        body += "<p class=\"error\">" + Html(error) + "</p>\n";
        answer.body = FramePage(
            PageFrame{"Calls", "/calls", caller.name, RoleName(caller.role), caller.csrf, !OpenAccess()}, body);
        return;
    }
    // The links below start from this one text, so the downloads cover the same filter and order
    // as the table shown.
    const std::string base = CallQueryText(query);
    body += "<p>Download these calls: " + Link("/calls.csv", base, "CSV", " download") + ", " +
            Link("/calls.json", base, "JSON", " download") + "</p>\n";
    // Column headers sort; the current one again turns the order round.
    auto header = [&](const char* title, CallOrder order, bool number) {
        CallQuery sorted = query;
        // A place in the list is a call's id within one order; in another order it would start the
        // list somewhere in the middle. A sort link therefore leads to the first page.
        sorted.afterId = sorted.beforeId = 0;
        sorted.order = order;
        // The current column's link reverses it; another column starts in its usual direction,
        // newest first for start and smallest first for the rest. Sorted by cost ascending, the
        // cost header links to descending and the start header to newest first.
        sorted.descending = query.order == order ? !query.descending : order == CallOrder::Start;
        // The arrow marks the column in force and shows its present direction, not the one a click
        // would give.
        const std::string mark = query.order == order ? (query.descending ? " ▼" : " ▲") : "";
        return std::string(number ? "<th class=\"number\">" : "<th>") +
               Link("/calls", CallQueryText(sorted), title + mark) + "</th>";
    };
    // Whether there is an exchange column depends on the exchanges the store knows, not on the
    // calls of this page, so it does not come and go while paging. The rows below use the same
    // condition and must keep to it.
    body += "<div class=\"scroll\"><table id=\"calls\">\n<thead><tr><th class=\"number\">id</th>" +
            header("start", CallOrder::Start, false) + header("duration", CallOrder::Duration, true) +
            header("extension", CallOrder::Calling, false) + header("number", CallOrder::Called, false) +
            "<th class=\"number\">pulses</th>" + header("cost", CallOrder::Cost, true) +
            (exchanges.size() > 1 ? "<th>exchange</th>" : "") + "</tr></thead>\n<tbody>\n";
    for (const CallRow& call : page.calls) {
        body += "<tr>" + TableCell(std::to_string(call.id), true) + TableCell(call.start) +
                TableCell(DurationShown(call.durationS), true) + TableCell(call.calling) + TableCell(call.called) +
                TableCell(std::to_string(call.pulses), true) + TableCell(CostShown(call), true) +
                (exchanges.size() > 1 ? TableCell(call.exchange) : "") + "</tr>\n";
    }
    body += "</tbody></table></div>\n";
    if (page.calls.empty()) {
        body += "<p>No calls match.</p>\n";
    }
    // page.more tells of further calls in the direction that was read, so its meaning depends on
    // how the page was reached. Without after or before this is the first page: next if there is
    // more. With after=120 the page one came from lies behind, so previous is certain and next
    // needs more. With before=80 it is the other way round.
    const bool reading = query.afterId > 0 || query.beforeId > 0;
    const bool earlier = query.afterId > 0 || (query.beforeId > 0 && page.more);
    const bool later = (!reading && page.more) || (query.afterId > 0 && page.more) || query.beforeId > 0;
    body += "<nav class=\"pages\">";
    // An empty page has no first or last call to start a neighbour from, so it gets no links;
    // front() and back() need at least one row.
    if (earlier && !page.calls.empty()) {
        body += Link("/calls", Joined(base, "before=" + std::to_string(page.calls.front().id)), "« previous page",
                     " rel=\"prev\"");
    }
    if (later && !page.calls.empty()) {
        body += Link("/calls", Joined(base, "after=" + std::to_string(page.calls.back().id)), "next page »",
                     " rel=\"next\"");
    }
    body += "</nav>\n";
    answer.body =
        FramePage(PageFrame{"Calls", "/calls", caller.name, RoleName(caller.role), caller.csrf, !OpenAccess()}, body);
}

// Sends all the calls of a query as one file. Status, type and the choice of columns are settled
// here; the rows are read and written later, when the stream function runs after this method has
// returned. Errors are plain text, as what asks for a file may not be a browser page.
void Console::CallsDownload(const WebRequest& request, WebAnswer& answer, bool csv) {
    FormFields fields;
    CallQuery query;
    std::string error;
    if (!ParseFormFields(request.query, CallFieldNames(), fields, error) || !ReadCallQuery(fields, query, error)) {
        answer.status = 400;
        answer.contentType = "text/plain; charset=utf-8";
        answer.body = error + "\n";
        return;
    }
    // Every call of the filter, in the page's order: not one page of them.
    query.limit = 0;
    query.afterId = query.beforeId = 0;
    // Shared, because the stream function keeps a copy: the store stays leased until the answer is
    // done with. A lease local to this method would be given back before the first row is read.
    auto lease = std::make_shared<StoreLease>(storesLock_, idleStores_, setup_);
    // Checked now, while the status can still be chosen; once rows are being sent it is too late
    // for a 503.
    if (lease->get() == nullptr) {
        answer.status = 503;
        answer.contentType = "text/plain; charset=utf-8";
        answer.body = "The store cannot be read now: " + lease->error() + "\n";
        return;
    }
    answer.contentType = csv ? "text/csv; charset=utf-8" : "application/json";
    answer.SetHeader("Content-Disposition",
                     csv ? "attachment; filename=\"calls.csv\"" : "attachment; filename=\"calls.json\"");
    // The exchange column first, as `pbxhost calls` has it, when the calls
    // may be of more than one exchange.
    StoreCounts counts;
    std::string countError;
    // Read from left to right: the counts, which take a scan of the store, are asked for only when
    // no exchange is named. If they cannot be read, the download goes on without the extra column.
    const bool withExchange =
        query.filter.exchange.empty() && ReadStoreCounts(*lease->get(), counts, countError) && counts.calls.size() > 1;
    // The query is captured by value, since the local one is gone when this runs. The writer
    // answers false when no more should be sent.
    answer.stream = [lease, query, csv, withExchange](const AnswerWriter& write) {
        std::string chunk;
        bool first = true;
        bool going = true;
        std::vector<std::string> recordNames = CallRecordNames();
        // The name goes in front here and the cell in front in cellsOf below, under the same flag:
        // names and cells are matched by position, so one without the other would shift each value
        // under its neighbour's name.
        if (withExchange) {
            recordNames.insert(recordNames.begin(), "exchange");
        }
        auto cellsOf = [withExchange](const CallRow& call) {
            std::vector<Cell> cells = CallRecordCells(call);
            if (withExchange) {
                cells.insert(cells.begin(), Cell::Text(call.exchange));
            }
            return cells;
        };
        // CSV begins with a row of names, JSON with the opening bracket. Neither is written yet:
        // they wait in the chunk for the first rows.
        if (csv) {
            std::vector<Cell> names;
            names.reserve(recordNames.size());
            for (const std::string& name : recordNames) {
                names.push_back(Cell::Text(name));
            }
            chunk = CsvRow(names);
        } else {
            chunk = "[";
        }
        std::string readError;
        ForEachQueriedCall(
            *lease->get(), query,
            [&](const CallRow& call) {
                if (csv) {
                    chunk += CsvRow(cellsOf(call));
                } else {
                    std::string object = JsonObject(recordNames, cellsOf(call));
                    object.pop_back();  // its line feed
                    // The separator goes before an object, not after it, because a row cannot know
                    // whether it is the last one. The first gets a line feed, the later ones a
                    // comma and a line feed.
                    chunk += (first ? "\n" : ",\n") + object;
                }
                first = false;
                // Rows are gathered and sent in pieces, so memory stays near one piece however
                // many calls there are. When the writer gives false, going passes it on and the
                // reading of the store stops as well.
                if (chunk.size() >= kAnswerPieceBytes) {
                    going = write(chunk.data(), chunk.size());
                    chunk.clear();
                }
                return going;
            },
            readError);
        // With no calls the file is [] on one line; with some, the bracket stands on its own line.
        // The ending only joins the last chunk, which is sent below if reading and writing both
        // went well, so a JSON file that was cut off lacks its closing bracket.
        if (!csv) {
            chunk += first ? "]\n" : "\n]\n";
        }
        // A read that failed half-way ends the download short: the client
        // sees an answer cut off, not a complete one.
        if (going && readError.empty()) {
            write(chunk.data(), chunk.size());
        }
    };
}

// Ends in one of three ways: a report, streamed as a page; a query not understood, 400; or a
// report that could not be made, 409. The last two show the form again with the reason under it.
void Console::ReportPage(const WebRequest& request, WebAnswer& answer, const Caller& caller) {
    FormFields fields;
    CallFilter filter;
    ReportPeriod period = ReportPeriod::None;
    std::string error;
    // Local to this method, unlike the download's lease: the report is complete in memory before
    // the stream starts, so the store is free again while a slow client reads.
    StoreLease lease(storesLock_, idleStores_, setup_);
    if (lease.get() == nullptr) {
        return ErrorPage(answer, caller, 503, "Report", "The store cannot be read now: " + lease.error());
    }
    const bool understood = ParseFormFields(request.query, ReportFieldNames(), fields, error) &&
                            ReadReportRequest(fields, filter, period, error);
    std::string body =
        "<form class=\"filters\" method=\"get\" action=\"/report\">\n" +
        FilterInputs(filter, KnownExchanges(*lease.get())) +
        Select("Per", "period",
               {{"extension", "extension"}, {"day", "day and extension"}, {"month", "month and extension"}},
               ReportPeriodName(period)) +
        "<button type=\"submit\">Show</button>\n</form>\n";
    // Null for two reasons, told apart by understood: the query was wrong and no report was tried,
    // or the report failed and error says why.
    std::shared_ptr<const Report> kept = understood ? KeptReport(*lease.get(), period, filter, error) : nullptr;
    if (understood && !kept) {
        answer.status = 409;
        body += "<p class=\"error\">" + Html(error) + "</p>\n";
    } else if (!understood) {
        answer.status = 400;
        body += "<p class=\"error\">" + Html(error) + "</p>\n";
    } else {
        const Report& report = *kept;
        const bool priced = !report.currency.empty();
        const bool exchanges = ManyExchanges(report);
        // The chart: the cost (or the calls, when none is priced) per extension or per period.
        std::vector<ChartBar> bars;
        // Only neighbouring rows with the same label are added into one bar, which relies on the
        // rows of a period standing together. Two extensions with 3 and 4 calls on the same day
        // give one bar of 7. Without a period each extension has its own label, with the exchange
        // in front when there are several.
        for (const ReportRow& row : report.rows) {
            const std::string label =
                period == ReportPeriod::None ? (exchanges ? row.exchange + " " : "") + row.calling : row.period;
            // In a report with prices, a row without any cost adds nothing to its bar. In one
            // without, the number of calls takes the place of the cost, so the chart is not empty.
            const double value = priced ? static_cast<double>(row.cost.value_or(0)) : static_cast<double>(row.calls);
            if (!bars.empty() && bars.back().label == label) {
                bars.back().value += value;
            } else {
                bars.push_back({label, value, ""});
            }
        }
        // The texts are made after the sums are complete; made in the loop above, a bar would show
        // its first row's value only.
        for (ChartBar& bar : bars) {
            bar.shown = priced ? FormatAmount(static_cast<int64_t>(bar.value), report.decimals)
                               : std::to_string(static_cast<int64_t>(bar.value));
        }
        body += BarChartSvg(bars, priced ? "Cost in " + report.currency + " per " + ReportPeriodName(period)
                                         : "Calls per " + std::string(ReportPeriodName(period)));
        // The currency comes from stored data, so the header is escaped where it is put in, unlike
        // the constant headers beside it.
        const std::string costHeader = priced ? "cost " + report.currency : "cost";
        body +=
            "<div class=\"scroll\"><table id=\"report\">\n<thead><tr>" +
            std::string(exchanges ? "<th>exchange</th>" : "") +
            std::string(period != ReportPeriod::None ? "<th>" + std::string(ReportPeriodName(period)) + "</th>" : "") +
            "<th>extension</th><th class=\"number\">calls</th><th class=\"number\">duration</th>"
            "<th class=\"number\">pulses</th><th class=\"number\">" +
            Html(costHeader) + "</th><th class=\"number\">unpriced</th></tr></thead>\n<tbody>\n";
        // A report per day of many extensions has thousands of rows: they are
        // written as they are made, not held as one page.
        const std::string start =
            PageStart(PageFrame{"Report", "/report", caller.name, RoleName(caller.role), caller.csrf, !OpenAccess()}) +
            body;
        // The opening of the page is already a finished text here, because caller is a reference
        // to something that need not outlive this call. The shared pointer keeps the report alive
        // until the last row is written.
        answer.stream = [kept, period, exchanges, start](const AnswerWriter& write) {
            std::string chunk = start;
            for (const ReportRow& line : kept->rows) {
                chunk += ReportRowHtml(*kept, period, exchanges, line, false);
                // The first piece also carries the form and the chart, so it may go out after a
                // few rows. When the client is gone, the return drops the rest, the total and the
                // page's end included.
                if (chunk.size() >= kAnswerPieceBytes) {
                    if (!write(chunk.data(), chunk.size())) {
                        return;
                    }
                    chunk.clear();
                }
            }
            // The total takes the same period and exchange flags as the rows, so it has the same
            // number of cells.
            chunk += ReportRowHtml(*kept, period, exchanges, kept->total, true) + "</tbody></table></div>\n";
            // Those calls are missing from the figures above, so the page says how many there are;
            // otherwise the report would not add up with the list of calls.
            if (kept->negativeDurations > 0) {
                chunk += "<p>" + std::to_string(kept->negativeDurations) +
                         " calls with a negative duration are left out of the sums.</p>\n";
            }
            chunk += PageEnd();
            write(chunk.data(), chunk.size());
        };
        // The stream is the whole answer in this case. The page built below is for the two
        // refusals only.
        return;
    }
    answer.body =
        FramePage(PageFrame{"Report", "/report", caller.name, RoleName(caller.role), caller.csrf, !OpenAccess()}, body);
}

// Unlike the calls page, its form needs nothing from the store, so a wrong query is answered
// before a store is leased at all.
void Console::AlertsPage(const WebRequest& request, WebAnswer& answer, const Caller& caller) {
    FormFields fields;
    AlertQuery query;
    std::string error;
    const bool understood =
        ParseFormFields(request.query, AlertFieldNames(), fields, error) && ReadAlertQuery(fields, query, error);
    const PageFrame frame{"Alerts", "/alerts", caller.name, RoleName(caller.role), caller.csrf, !OpenAccess()};
    // Filled from the fields as typed, not from the query made of them, so a date that was refused
    // is still there to be corrected.
    std::string body = "<form class=\"filters\" method=\"get\" action=\"/alerts\">\n" +
                       Input("From", "from", fields.Value("from"), "date") +
                       Input("To", "to", fields.Value("to"), "date") + Input("Rule", "rule", fields.Value("rule")) +
                       "<button type=\"submit\">Show</button>\n</form>\n";
    if (!understood) {
        answer.status = 400;
        answer.body = FramePage(frame, body + "<p class=\"error\">" + Html(error) + "</p>\n");
        return;
    }
    StoreLease lease(storesLock_, idleStores_, setup_);
    if (lease.get() == nullptr) {
        return ErrorPage(answer, caller, 503, "Alerts", "The store cannot be read now: " + lease.error());
    }
    AlertPage page;
    if (!ReadAlertPage(*lease.get(), query, page, error)) {
        return ErrorPage(answer, caller, 503, "Alerts", error);
    }
    // The exchange column shows when the alerts on this very page differ in exchange, so it may be
    // there on one page and not on the next. The lambda is not called for an empty page, which
    // keeps front() from being touched.
    const bool exchanges = std::any_of(page.alerts.begin(), page.alerts.end(), [&page](const AlertRow& alert) {
        return alert.exchange != page.alerts.front().exchange;
    });
    body +=
        "<div class=\"scroll\"><table id=\"alerts\">\n<thead><tr><th class=\"number\">id</th><th>at</th>"
        "<th>rule</th><th>kind</th><th>severity</th><th>state</th><th>subject</th><th>text</th>" +
        std::string(exchanges ? "<th>exchange</th>" : "") + "</tr></thead>\n<tbody>\n";
    for (const AlertRow& alert : page.alerts) {
        body += "<tr>" + TableCell(std::to_string(alert.id), true) + TableCell(alert.at) + TableCell(alert.rule) +
                TableCell(alert.kind) + TableCell(alert.severity) + TableCell(alert.state) + TableCell(alert.subject) +
                TableCell(alert.text) + (exchanges ? TableCell(alert.exchange) : "") + "</tr>\n";
    }
    body += "</tbody></table></div>\n";
    if (page.alerts.empty()) {
        body += "<p>No alerts match.</p>\n";
    }
    const std::string base = AlertQueryText(query);
    body += "<nav class=\"pages\">";
    // Any page reached by before offers a way back to the start, which is the same filter without
    // a place in the list. There is no step back by one page.
    if (query.beforeId > 0) {
        body += Link("/alerts", base, "« newest alerts", " rel=\"first\"");
    }
    // The next page starts below the last alert shown. back() needs a row, so more must be set
    // only for a page that has alerts.
    if (page.more) {
        body += Link("/alerts", Joined(base, "before=" + std::to_string(page.alerts.back().id)), "older alerts »",
                     " rel=\"next\"");
    }
    body += "</nav>\n";
    answer.body = FramePage(frame, body);
}

// Besides being the list itself, this is the page on which a refused job is explained: ConfirmJob
// and QueueJobFromForm call it with their message and status, so the clerk finds the form again
// under the reason.
void Console::JobsPage(const WebRequest& request, WebAnswer& answer, const Caller& caller, const std::string& message,
                       int status) {
    FormFields fields;
    std::string error;
    int64_t before = 0;
    // After a POST the query in the address is ignored and the newest jobs are shown; otherwise a
    // stray field there would replace the refusal's message with an error about the address.
    if (!ParseFormFields(request.method == "POST" ? "" : request.query, {"before"}, fields, error)) {
        return ErrorPage(answer, caller, 400, "Jobs", error);
    }
    const std::string& beforeText = fields.Value("before");
    if (!beforeText.empty()) {
        // At most 15 digits, as for the job's path, so stoll below can neither overflow nor meet a
        // letter. Empty means from the newest job.
        if (beforeText.size() > 15 || beforeText.find_first_not_of("0123456789") != std::string::npos) {
            return ErrorPage(answer, caller, 400, "Jobs", "'before' must be a job's id");
        }
        before = std::stoll(beforeText);
    }
    StoreLease lease(storesLock_, idleStores_, setup_);
    if (lease.get() == nullptr) {
        return ErrorPage(answer, caller, 503, "Jobs", "The store cannot be read now: " + lease.error());
    }
    answer.status = status;
    std::string body;
    if (!message.empty()) {
        // The same line serves for good and bad news; the status decides how it is styled.
        body += "<p class=\"" + std::string(status < 400 ? "notice" : "error") + "\">" + Html(message) + "</p>\n";
    }
    // Leaving out the form is a courtesy to viewers, not the protection: ConfirmJob and
    // QueueJobFromForm check the role again. A caller who is not known gets neither the form nor
    // the hint about clerks.
    if (caller.known && caller.role == Role::Clerk) {
        const std::vector<std::string> exchanges = KnownExchanges(*lease.get());
        std::string exchangeField;
        // With one exchange the field is not shown and not sent; ConfirmJob then takes the
        // exchange of the settings, which is also the one chosen in advance here.
        if (exchanges.size() > 1) {
            std::vector<std::pair<std::string, std::string>> options;
            options.reserve(exchanges.size());
            for (const std::string& exchange : exchanges) {
                options.emplace_back(exchange, exchange);
            }
            exchangeField = Select("Exchange", "exchange", options, setup_.exchange);
        }
        // Posts to the confirmation, not to the queue itself, and bar is chosen in advance. The
        // category may stay empty: the usual one for the job is filled in on the next page, where
        // the clerk can see it.
        body +=
            "<section class=\"forms\">\n<form id=\"job-form\" class=\"stacked\" method=\"post\" "
            "action=\"/jobs/confirm\">\n<h2>Allow or bar an extension</h2>\n" +
            HiddenField("csrf", caller.csrf) +
            Input("Extension", "extension", "", "text", " inputmode=\"numeric\" required") +
            Select("Job", "job", {{"bar", "bar the external line"}, {"allow", "allow the external line"}}, "bar") +
            Input("Category (empty: the usual one)", "category", "") + exchangeField +
            "<button type=\"submit\">Go on</button>\n</form>\n</section>\n";
    } else if (caller.known) {
        body += "<p>A viewer sees the jobs; a clerk may also queue them.</p>\n";
    }
    body +=
        "<div class=\"scroll\"><table id=\"jobs\">\n<thead><tr><th class=\"number\">id</th><th>job</th>"
        "<th>extension</th><th>category</th><th>state</th><th>outcome</th><th class=\"number\">attempts</th>"
        "<th>updated</th><th>last message</th></tr></thead>\n<tbody>\n";
    int64_t last = 0;
    int64_t shown = 0;
    const bool read = ForEachRecentJob(
        *lease.get(), before, kDefaultPageSize + 1,
        [&](const JobRow& job) {
            if (shown == kDefaultPageSize) {
                return false;
            }
            ++shown;
            // Jobs come newest first, so after the loop this is the oldest one shown, from which
            // the link to older jobs goes on.
            last = job.id;
            // The first cell holds a link, so it is written by hand rather than through TableCell.
            // The extension of a job is kept in the row's directory member.
            body += "<tr><td class=\"number\">" + Link("/jobs/" + std::to_string(job.id), "", std::to_string(job.id)) +
                    "</td>" + TableCell(JobName(job.command)) + TableCell(job.directory) + TableCell(job.category) +
                    TableCell(job.state) + TableCell(job.outcome) + TableCell(std::to_string(job.attempts), true) +
                    TableCell(job.updatedAt) + TableCell(job.lastMessage) + "</tr>\n";
            return true;
        },
        error);
    // Rows may have been gathered before the read failed; they are thrown away, as a list cut
    // short could pass for the whole.
    if (!read) {
        return ErrorPage(answer, caller, 503, "Jobs", error);
    }
    body += "</tbody></table></div>\n";
    if (shown == kDefaultPageSize) {
        body += "<nav class=\"pages\">" + Link("/jobs", "before=" + std::to_string(last), "older jobs »") + "</nav>\n";
    }
    answer.body =
        FramePage(PageFrame{"Jobs", "/jobs", caller.name, RoleName(caller.role), caller.csrf, !OpenAccess()}, body);
}

// The id has passed the check on its digits in RoutePage, so it fits; whether there is such a job
// is found out here.
void Console::JobPage(const WebRequest& request, WebAnswer& answer, const Caller& caller, int64_t id) {
    if (!request.query.empty()) {
        return ErrorPage(answer, caller, 400, "Job", "This page takes no fields.");
    }
    StoreLease lease(storesLock_, idleStores_, setup_);
    if (lease.get() == nullptr) {
        return ErrorPage(answer, caller, 503, "Job", "The store cannot be read now: " + lease.error());
    }
    JobRow job;
    bool found = false;
    std::string error;
    // A read that failed and a job that does not exist are different answers: 503 means try again,
    // 404 means there is none.
    if (!ReadJob(*lease.get(), id, job, found, error)) {
        return ErrorPage(answer, caller, 503, "Job", error);
    }
    if (!found) {
        return ErrorPage(answer, caller, 404, "Job", "There is no job " + std::to_string(id) + ".");
    }
    // The outcome, not the state, decides: it stays empty while the job is under way, and the page
    // keeps refreshing itself for as long.
    const bool finished = !job.outcome.empty();
    std::string body;
    if (!finished) {
        // Shown again every few seconds until the command host has done it.
        answer.SetHeader("Refresh", "3");
        body += "<p>The command host has not done this job yet; this page shows its outcome once it has.</p>\n";
    }
    body += "<div class=\"scroll\"><table id=\"job\">\n<tbody>\n";
    // The first pair spells out its type, because the list's element type is deduced from it; the
    // braces of the later ones alone would not tell.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"job", JobName(job.command)},
                                      {"exchange", job.exchange},
                                      {"extension", job.directory},
                                      {"category", job.category},
                                      {"state", job.state},
                                      {"outcome", finished ? job.outcome : "not yet"},
                                      {"attempts", std::to_string(job.attempts)},
                                      {"result code", job.result},
                                      {"queued", job.createdAt},
                                      {"updated", job.updatedAt},
                                      {"last message", job.lastMessage}}) {
        // The cell's id is the first word of the name: last message gives job-last, result code
        // gives job-result. The first words must therefore differ from row to row. A name without
        // a space is taken whole, since find then returns npos.
        body += "<tr><th>" + Html(name) + "</th><td id=\"job-" + Html(name.substr(0, name.find(' '))) + "\">" +
                Html(value) + "</td></tr>\n";
    }
    body += "</tbody></table></div>\n<p>" + Link("/jobs", "", "All jobs") + "</p>\n";
    answer.body = FramePage(
        PageFrame{"Job " + std::to_string(id), "/jobs", caller.name, RoleName(caller.role), caller.csrf, !OpenAccess()},
        body);
}

// Checks a job and puts it in the store. False comes with a message and a status: 400 for what the
// caller can correct, 503 when the store failed. The id is meaningful only after true. The role is
// not checked here; that is up to the caller.
bool Console::QueueCheckedJob(const std::string& job, const std::string& extension, const std::string& category,
                              const std::string& exchange, int64_t& id, int& status, std::string& error) {
    status = 400;
    if (job != "allow" && job != "bar") {
        error = "the job must be allow or bar";
        return false;
    }
    // The store keeps the command, not the word; the pages turn it back into allow or bar with
    // JobName.
    const std::string command = job == "allow" ? "66" : "67";
    // An empty category means the one the settings name for this job, and that one passes through
    // the same check as a typed one.
    const std::string chosen =
        category.empty() ? (job == "allow" ? setup_.allowCategory : setup_.barCategory) : category;
    // Done before the lock, so a job with wrong fields neither waits for another one nor opens the
    // store.
    if (!CheckJobFields(extension, chosen, error)) {
        return false;
    }
    // One writing connection serves all requests. The lock covers opening it, setting its exchange
    // and queueing, because the exchange is kept in the connection: without the lock a second
    // request could change it in between, and the first job would go to the wrong exchange.
    std::lock_guard<std::mutex> lock(writeLock_);
    // Opened for the first job and kept for the next ones; a console where nobody queues anything
    // does not open the store for writing here.
    if (!StoreIsOpen(writeStore_)) {
        StoreLocation location;
        location.database = setup_.database;
        location.password = setup_.password;
        location.exchange = setup_.exchange;
        if (OpenStore(location, StoreOpening::Write, writeStore_, error) != StoreOpened::Opened) {
            status = 503;
            return false;
        }
    }
    {
        // The inner block gives the reading store back before the job is written. If no store can
        // be leased for reading, the console's own exchange is the only one accepted.
        StoreLease lease(storesLock_, idleStores_, setup_);
        const std::vector<std::string> exchanges =
            lease.get() != nullptr ? KnownExchanges(*lease.get()) : std::vector<std::string>{setup_.exchange};
        const std::string& target = exchange.empty() ? setup_.exchange : exchange;
        // A job for an exchange nobody reports for would wait with no host to send it, so it is
        // refused, still with the 400 set at the top.
        if (std::find(exchanges.begin(), exchanges.end(), target) == exchanges.end()) {
            error = "no command host has reported for the exchange '" + target + "'";
            return false;
        }
        // Set for each job, also when it is the console's own exchange, since the connection still
        // carries the exchange of the job before.
        writeStore_.exchange = target;
    }
    if (!QueueJob(writeStore_, command, extension, chosen, id, error)) {
        // A connection that failed is opened again for the next job.
        CloseStore(writeStore_);
        status = 503;
        return false;
    }
    return true;
}

// Shows the question and stores nothing. It is reached from the form on the jobs page, and from
// QueueJobFromForm when a job is posted without its confirmation.
void Console::ConfirmJob(const WebRequest& request, WebAnswer& answer, const Caller& caller) {
    if (!caller.known || caller.role != Role::Clerk) {
        return JobsPage(request, answer, caller, "Only a clerk may queue jobs.", 403);
    }
    FormFields fields;
    std::string error;
    // The result is not looked at, because RoutePage has parsed this same body with the same names
    // and turned away one that fails.
    ParseFormFields(request.body, {"csrf", "job", "extension", "category", "exchange", "confirm"}, fields, error);
    const std::string& job = fields.Value("job");
    const std::string& extension = fields.Value("extension");
    // The defaults are filled in before the question is asked, so the clerk confirms the category
    // and exchange that will really be used, and the hidden fields carry these and not blanks.
    const std::string category = fields.Value("category").empty()
                                     ? (job == "allow" ? setup_.allowCategory : setup_.barCategory)
                                     : fields.Value("category");
    const std::string exchange = fields.Value("exchange").empty() ? setup_.exchange : fields.Value("exchange");
    if (job != "allow" && job != "bar") {
        return JobsPage(request, answer, caller, "The job must be allow or bar.", 400);
    }
    // The same check as when queueing, made early so that nobody is asked to confirm a job that
    // would be refused. The exchange is checked when the job is queued.
    if (!CheckJobFields(extension, category, error)) {
        return JobsPage(request, answer, caller, error + "; nothing queued.", 400);
    }
    // The hidden fields bring the job back unchanged, with confirm set to yes, but they come from
    // the browser again: QueueCheckedJob trusts none of them and checks anew.
    std::string body = "<p>" + std::string(job == "allow" ? "Allow" : "Bar") + " the external line of extension <b>" +
                       Html(extension) + "</b> (category " + Html(category) + ", exchange " + Html(exchange) +
                       ")?</p>\n<form id=\"confirm-form\" method=\"post\" action=\"/jobs\">\n" +
                       HiddenField("csrf", caller.csrf) + HiddenField("job", job) +
                       HiddenField("extension", extension) + HiddenField("category", category) +
                       HiddenField("exchange", exchange) + HiddenField("confirm", "yes") +
                       "<button type=\"submit\">Queue the job</button> " + Link("/jobs", "", "Back") + "\n</form>\n";
    answer.body = FramePage(
        PageFrame{"Queue a job?", "/jobs", caller.name, RoleName(caller.role), caller.csrf, !OpenAccess()}, body);
}

// The second step after ConfirmJob. The role is checked here as well, since a form can be posted
// to /jobs directly without passing through the question.
void Console::QueueJobFromForm(const WebRequest& request, WebAnswer& answer, const Caller& caller) {
    if (!caller.known || caller.role != Role::Clerk) {
        return JobsPage(request, answer, caller, "Only a clerk may queue jobs.", 403);
    }
    FormFields fields;
    std::string error;
    ParseFormFields(request.body, {"csrf", "job", "extension", "category", "exchange", "confirm"}, fields, error);
    // Without the confirmation the same form leads to the question instead of an error, and
    // nothing is queued.
    if (fields.Value("confirm") != "yes") {
        return ConfirmJob(request, answer, caller);
    }
    int64_t id = 0;
    int status = 400;
    // The status comes back with the error, so a refused field shows the jobs page with 400 and a
    // store that failed shows it with 503.
    if (!QueueCheckedJob(fields.Value("job"), fields.Value("extension"), fields.Value("category"),
                         fields.Value("exchange"), id, status, error)) {
        return JobsPage(request, answer, caller, error + "; nothing queued.", status);
    }
    // A redirect instead of a page: reloading what the browser then shows reads the job again and
    // does not queue a second one.
    Redirect(answer, "/jobs/" + std::to_string(id));
}

void Console::StatusPage(const WebRequest& request, WebAnswer& answer, const Caller& caller) {
    if (!request.query.empty()) {
        return ErrorPage(answer, caller, 400, "Status", "This page takes no fields.");
    }
    StoreLease lease(storesLock_, idleStores_, setup_);
    if (lease.get() == nullptr) {
        return ErrorPage(answer, caller, 503, "Status", "The store cannot be read now: " + lease.error());
    }
    // Read once, so all links are judged against the same moment, the one the page names in its
    // first line.
    const std::string now = setup_.localTime();
    std::string rows;
    std::string error;
    // Counted only to tell an empty table from a filled one after the rows are gathered.
    int count = 0;
    const bool read = ForEachLinkStatus(
        *lease.get(),
        [&](const LinkStatusRow& status) {
            ++count;
            // Silence outweighs the reported state: a host that stopped reporting may have left
            // its link marked as up, and that is no longer known to be true.
            const bool silent = IsSilent(status.updatedAt, now, setup_.silentAfterSeconds);
            const std::string state = silent ? "silent" : status.linkUp ? "up" : "down";
            // The plain state also names the cell's class, state-up, state-down or state-silent,
            // so the longer text with the time is kept apart from it.
            const std::string shown = silent ? "silent since " + status.updatedAt : state;
            // Last record and calls today mean something only for a recording host, so a command
            // host has blanks there rather than a misleading zero. A recording host without a
            // record yet says none yet. The cells must follow the header written further down.
            rows += "<tr>" + TableCell(status.exchange) + TableCell(status.mode) + TableCell(status.link) +
                    TableCell(status.host) + "<td class=\"state-" + state + "\">" + Html(shown) + "</td>" +
                    TableCell(status.mode == "record" ? (status.lastRecordAt.empty() ? "none yet" : status.lastRecordAt)
                                                      : "") +
                    TableCell(status.mode == "record" ? std::to_string(status.callsToday) : "", true) +
                    TableCell(std::to_string(status.queueDepth), true) +
                    TableCell(std::to_string(status.spoolDepth), true) + TableCell(status.lastError) +
                    TableCell(status.updatedAt) + "</tr>\n";
            return true;
        },
        error);
    // The rows were gathered apart from the page, so a read that fails half-way gives an error
    // page and not a table with some links missing.
    if (!read) {
        return ErrorPage(answer, caller, 503, "Status", error);
    }
    std::string body = "<p>As the recording and command hosts last reported, at " + Html(now) +
                       "; a host that has not reported for " + std::to_string(setup_.silentAfterSeconds) +
                       " seconds is shown as silent.</p>\n";
    body +=
        "<div class=\"scroll\"><table id=\"status\">\n<thead><tr><th>exchange</th><th>mode</th><th>link</th>"
        "<th>host</th><th>state</th><th>last record</th><th class=\"number\">calls today</th>"
        "<th class=\"number\">write queue</th><th class=\"number\">spool</th><th>last error</th>"
        "<th>reported</th></tr></thead>\n<tbody>\n" +
        rows + "</tbody></table></div>\n";
    if (count == 0) {
        body += "<p>No host has reported yet.</p>\n";
    }
    answer.body =
        FramePage(PageFrame{"Status", "/status", caller.name, RoleName(caller.role), caller.csrf, !OpenAccess()}, body);
}

}  // namespace pbxhost
