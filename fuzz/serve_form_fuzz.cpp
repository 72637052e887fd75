// The web console's query strings and form bodies, whatever they hold.
// Beyond a crash or an exception that escapes, the target checks what the
// parsers promise:
//
// - accepted fields are known names, each once, at most kMaxFormFields of
//   them, each value at most kMaxFieldBytes of UTF-8 without control
//   characters; a refusal comes with a message;
// - an accepted calls query has its dates in order, its cost range in
//   order, its page size in range and at most one key, and its links'
//   query string reads back as the same query;
// - a value escaped for HTML holds no character that could end a text or
//   an attribute.
//
// Input: a query string or form body (the first byte chooses which page's
// fields it is read as).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/serve/call_request.h"
#include "host/serve/form.h"
#include "host/serve/html.h"

namespace {

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "serve form fuzz: %s\n", what);
    std::abort();
}

bool CleanValue(const std::string& value) {
    for (const char character : value) {
        const auto byte = static_cast<unsigned char>(character);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return value.size() <= pbxhost::kMaxFieldBytes;
}

void CheckFields(const pbxhost::FormFields& form, const std::vector<std::string>& names) {
    if (form.fields.size() > pbxhost::kMaxFormFields) Finding("more fields than allowed");
    for (size_t index = 0; index < form.fields.size(); ++index) {
        const auto& [name, value] = form.fields[index];
        if (std::find(names.begin(), names.end(), name) == names.end()) Finding("an unknown field accepted");
        if (!CleanValue(value)) Finding("a value with a control character or too long accepted");
        for (size_t other = index + 1; other < form.fields.size(); ++other) {
            if (form.fields[other].first == name) Finding("a field accepted twice");
        }
        const std::string escaped = pbxhost::Html(value);
        if (escaped.find_first_of("<>\"'") != std::string::npos) Finding("an escaped value can end its text");
    }
}

void CheckCallQuery(const pbxhost::FormFields& form) {
    pbxhost::CallQuery query;
    std::string error;
    if (!pbxhost::ReadCallQuery(form, query, error)) {
        if (error.empty()) Finding("a refused query without a message");
        return;
    }
    const auto& filter = query.filter;
    if (!filter.fromDate.empty() && !filter.toDate.empty() && filter.fromDate > filter.toDate)
        Finding("dates out of order accepted");
    if (query.minCostMicros && query.maxCostMicros && *query.minCostMicros > *query.maxCostMicros)
        Finding("a cost range out of order accepted");
    if (query.limit < 1 || query.limit > pbxhost::kLargestPageSize) Finding("a page size out of range");
    if (query.afterId > 0 && query.beforeId > 0) Finding("two keys accepted");
    pbxhost::FormFields again;
    pbxhost::CallQuery reread;
    if (!pbxhost::ParseFormFields(pbxhost::CallQueryText(query), pbxhost::CallFieldNames(), again, error) ||
        !pbxhost::ReadCallQuery(again, reread, error))
        Finding("a query's own link is refused");
    const bool same = reread.filter.fromDate == filter.fromDate && reread.filter.toDate == filter.toDate &&
                      reread.filter.extension == filter.extension &&
                      reread.filter.numberPrefix == filter.numberPrefix && reread.filter.exchange == filter.exchange &&
                      reread.minCostMicros == query.minCostMicros && reread.maxCostMicros == query.maxCostMicros &&
                      reread.order == query.order && reread.descending == query.descending &&
                      reread.limit == query.limit;
    if (!same) Finding("a query's own link reads as another query");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<std::string> login = {"csrf", "user", "password"};
    const std::vector<std::string> jobs = {"csrf", "job", "extension", "category", "exchange", "confirm"};
    const std::vector<std::string>* names = &pbxhost::CallFieldNames();
    switch (data[0] % 4) {
    case 1:
        names = &pbxhost::ReportFieldNames();
        break;
    case 2:
        names = &login;
        break;
    case 3:
        names = &jobs;
        break;
    default:
        break;
    }
    pbxhost::FormFields form;
    std::string error;
    if (!pbxhost::ParseFormFields(text, *names, form, error)) {
        if (error.empty()) Finding("refused fields without a message");
        return 0;
    }
    CheckFields(form, *names);
    if (names == &pbxhost::CallFieldNames()) {
        CheckCallQuery(form);
    } else if (names == &pbxhost::ReportFieldNames()) {
        pbxhost::CallFilter filter;
        pbxhost::ReportPeriod period = pbxhost::ReportPeriod::None;
        if (!pbxhost::ReadReportRequest(form, filter, period, error) && error.empty())
            Finding("a refused report without a message");
    }
    return 0;
}
