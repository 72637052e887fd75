/*
 * Turns the form fields of an alert listing into a checked query, writes such a query back as
 * text, and reads one page of alerts, newest first. Paging goes by id: beforeId is an exclusive
 * upper bound, and 0 means no bound. AlertQueryText leaves that bound out, so its text carries the
 * filter and page size but no place in the list.
 */
#include "host/serve/alert_request.h"

#include <deque>

#include "host/serve/call_request.h"
#include "host/text/date_text.h"

namespace pbxhost {

const std::vector<std::string>& AlertFieldNames() {
    static const std::vector<std::string> names = {"from", "to", "rule", "before", "limit"};
    return names;
}

bool ReadAlertQuery(const FormFields& fields, AlertQuery& query, std::string& error) {
    query = AlertQuery{};
    query.filter.fromDate = fields.Value("from");
    query.filter.toDate = fields.Value("to");
    query.filter.rule = fields.Value("rule");
    for (const auto& [name, date] : {std::pair{"from", query.filter.fromDate}, std::pair{"to", query.filter.toDate}}) {
        if (!date.empty() && !IsCalendarDateText(date)) {
            error = std::string("'") + name + "' must be a date like 2026-12-01";
            return false;
        }
    }
    // Year-first dates of fixed width sort as text in calendar order; equal dates pass as a single
    // day.
    if (!query.filter.fromDate.empty() && !query.filter.toDate.empty() && query.filter.fromDate > query.filter.toDate) {
        error = "'from' lies after 'to'";
        return false;
    }
    const std::string& before = fields.Value("before");
    if (!before.empty()) {
        // Fifteen digits fit a long long, so the conversion below cannot overflow.
        if (before.size() > 15 || before.find_first_not_of("0123456789") != std::string::npos || before == "0") {
            error = "'before' must be an alert's id";
            return false;
        }
        query.beforeId = std::stoll(before);
    }
    const std::string& limit = fields.Value("limit");
    query.limit = kDefaultAlertPageSize;
    if (!limit.empty()) {
        // The length and digit tests must come first: they keep stoll from throwing on text or
        // huge numbers.
        if (limit.size() > 4 || limit.find_first_not_of("0123456789") != std::string::npos || std::stoll(limit) < 1 ||
            std::stoll(limit) > kLargestPageSize) {
            error = "'limit' must be a number from 1 to " + std::to_string(kLargestPageSize);
            return false;
        }
        query.limit = std::stoll(limit);
    }
    return true;
}

std::string AlertQueryText(const AlertQuery& query) {
    std::string text;
    auto add = [&text](const char* name, const std::string& value) { AddQueryField(text, name, value); };
    add("from", query.filter.fromDate);
    add("to", query.filter.toDate);
    add("rule", query.filter.rule);
    // An empty limit reads back as the default in ReadAlertQuery.
    add("limit", query.limit != kDefaultAlertPageSize ? std::to_string(query.limit) : "");
    return text;
}

bool ReadAlertPage(Store& store, const AlertQuery& query, AlertPage& page, std::string& error) {
    page = AlertPage{};
    std::deque<AlertRow> newest;
    const bool read = ForEachAlert(
        store, query.filter,
        [&](const AlertRow& alert) {
            // Oldest first, by id: nothing past the key is wanted.
            if (query.beforeId > 0 && alert.id >= query.beforeId) {
                return false;
            }
            newest.push_back(alert);
            // Keeps a sliding window of the last `limit` alerts. With limit 2, beforeId 9 and ids
            // 3, 5, 7, 9, the 7 pushes out 3 and sets more, 9 ends the walk, and the page is 7, 5.
            if (static_cast<int64_t>(newest.size()) > query.limit) {
                newest.pop_front();
                page.more = true;
            }
            return true;
        },
        error);
    // After a failed read, more may already be set while alerts is empty.
    if (!read) {
        return false;
    }
    page.alerts.assign(newest.rbegin(), newest.rend());
    return true;
}

}  // namespace pbxhost
