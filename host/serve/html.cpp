/*
 * Builds page markup by joining strings. Values from the caller pass through Html on their way
 * into the markup, while the body given to FramePage goes in as it is and must already be markup.
 * PageStart leaves the main element open and PageEnd closes it, so a page written in pieces sends
 * the start, then its content, then the end. Nothing is shared between calls except the style
 * sheet's constant text.
 */
#include "host/serve/html.h"

namespace pbxhost {

// Works byte by byte in one pass, so the bytes of a multi-byte UTF-8 character go through
// unchanged. Text that is already escaped is escaped again: "&lt;" becomes "&amp;lt;". Call it
// once per value, at the point of writing.
std::string Html(std::string_view text) {
    std::string escaped;
    // A lower bound only: each escaped character adds three to five bytes, and the string grows
    // when needed.
    escaped.reserve(text.size());
    for (const char character : text) {
        switch (character) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += character;
        }
    }
    return escaped;
}

// Both attributes are written in double quotes, which Html turns into &quot;, so a value cannot
// end its attribute early.
std::string HiddenField(const std::string& name, const std::string& value) {
    return "<input type=\"hidden\" name=\"" + Html(name) + "\" value=\"" + Html(value) + "\">";
}

std::string FramePage(const PageFrame& frame, const std::string& body) { return PageStart(frame) + body + PageEnd(); }

std::string PageEnd() { return "</main>\n</body>\n</html>\n"; }

std::string PageStart(const PageFrame& frame) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>" +
        Html(frame.title) +
        " - pbxhost</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n"
        "</head>\n<body>\n<header>\n<nav>\n";
    // The menu is left out only when a login is required and nobody is logged in, as on a log-in
    // page; the nav element is still written, empty.
    const bool inside = !frame.user.empty() || !frame.loginRequired;
    if (inside) {
        for (const auto& [path, name] :
             {std::pair{"/calls", "Calls"}, std::pair{"/report", "Report"}, std::pair{"/alerts", "Alerts"},
              std::pair{"/jobs", "Jobs"}, std::pair{"/status", "Status"}}) {
            // The match is exact: a current of "/calls" marks Calls, but "/calls?page=2" or an
            // empty one marks no entry. Path and name are the literals above, so they need no
            // escaping.
            page += std::string("<a href=\"") + path + "\"" + (frame.current == path ? " aria-current=\"page\"" : "") +
                    ">" + name + "</a>\n";
        }
    }
    page += "</nav>\n";
    if (!frame.user.empty()) {
        // Logging out is a POST that carries the token in a hidden field, so a plain link cannot
        // stand in for this form.
        page += "<form class=\"who\" method=\"post\" action=\"/logout\"><span>" + Html(frame.user) + " (" +
                Html(frame.role) + ")</span>" + HiddenField("csrf", frame.csrf) +
                "<button type=\"submit\">Log out</button></form>\n";
    } else if (!frame.loginRequired) {
        page += "<p class=\"who\">read-only: no users are set up</p>\n";
    }
    page += "</header>\n<main>\n<h1>" + Html(frame.title) + "</h1>\n";
    return page;
}

// The text is built on the first call and lives until the program ends, so the reference may be
// kept. The raw string ends at the first )css", a sequence the rules must not contain.
const std::string& StyleSheet() {
    static const std::string sheet = R"css(:root { color-scheme: light dark; --line: #8884; --accent: #2a62c9; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, sans-serif; }
header { display: flex; flex-wrap: wrap; align-items: center; justify-content: space-between; gap: .5rem;
  padding: .5rem 1rem; border-bottom: 1px solid var(--line); }
nav a { margin-right: 1rem; text-decoration: none; color: var(--accent); font-weight: 600; }
nav a[aria-current="page"] { text-decoration: underline; }
.who { margin: 0; display: flex; gap: .5rem; align-items: center; }
main { padding: 0 1rem 2rem; max-width: 80rem; }
h1 { font-size: 1.3rem; }
form.filters { display: flex; flex-wrap: wrap; gap: .5rem 1rem; align-items: flex-end; margin-bottom: 1rem; }
form.filters label, form.stacked label { display: flex; flex-direction: column; font-size: .85rem; }
form.stacked { display: grid; gap: .6rem; max-width: 22rem; }
input, select, button { font: inherit; padding: .3rem .4rem; }
button { cursor: pointer; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { padding: .3rem .5rem; border-bottom: 1px solid var(--line); text-align: left; white-space: nowrap; }
td.number, th.number { text-align: right; font-variant-numeric: tabular-nums; }
tr.total td { font-weight: 700; }
.error { color: #c0392b; font-weight: 600; }
.notice { color: #1e8449; font-weight: 600; }
.pages { display: flex; gap: 1rem; margin: .8rem 0; }
.state-up { color: #1e8449; font-weight: 600; }
.state-down, .state-silent { color: #c0392b; font-weight: 600; }
svg.chart { max-width: 100%; height: auto; }
svg.chart text { font-size: 11px; fill: currentColor; }
svg.chart rect { fill: var(--accent); }
section.forms { display: flex; flex-wrap: wrap; gap: 2rem; margin-bottom: 1.5rem; }
@media (max-width: 40rem) { th, td { padding: .25rem .35rem; } main { padding: 0 .5rem 1rem; } }
)css";
    return sheet;
}

}  // namespace pbxhost
