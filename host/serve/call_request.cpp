/*
 * Turns the text fields of a request into checked queries for calls and reports, and turns a call
 * query back into text for links. ReadCallQuery and ReadReportRequest share the filter checks and
 * stop at the first mistake, leaving its message in error. A query may be partly filled when they
 * return false, so it is to be used only after true. CallQueryText is the counterpart of
 * ReadCallQuery: it leaves out an order, direction or size that is the default, and the reader
 * puts the same defaults back.
 */
#include "host/serve/call_request.h"

#include "host/billing/money.h"
#include "host/text/date_text.h"

namespace pbxhost {

namespace {

// Cost bounds are held as whole millionths, so they compare exactly, without floating point. The
// assertion stops the build if a currency could have more decimals than a bound can express.
constexpr int kMicrosDecimals = 6;
static_assert(kMicrosDecimals == kMaxDecimals, "a cost range counts in the most decimals a currency has");

struct OrderName {
    CallOrder order;
    const char* name;
};
// This table serves both directions, reading 'sort' and writing it into links. A new order needs
// an entry here and a mention in the message of ReadCallQuery.
constexpr OrderName kOrders[] = {{CallOrder::Start, "start"},
                                 {CallOrder::Duration, "duration"},
                                 {CallOrder::Cost, "cost"},
                                 {CallOrder::Calling, "extension"},
                                 {CallOrder::Called, "number"}};

bool ReadFilter(const FormFields& fields, CallFilter& filter, std::string& error) {
    filter = CallFilter{};
    filter.fromDate = fields.Value("from");
    filter.toDate = fields.Value("to");
    for (const auto& [name, date] : {std::pair{"from", filter.fromDate}, std::pair{"to", filter.toDate}}) {
        if (!date.empty() && !IsCalendarDateText(date)) {
            error = std::string("'") + name + "' must be a date like 2026-12-01";
            return false;
        }
    }
    // Dates written year first with fixed widths sort as text just as they do in the calendar, so
    // comparing strings is enough. Equal dates pass and ask for a single day.
    if (!filter.fromDate.empty() && !filter.toDate.empty() && filter.fromDate > filter.toDate) {
        error = "'from' lies after 'to'";
        return false;
    }
    filter.extension = fields.Value("extension");
    filter.numberPrefix = fields.Value("prefix");
    filter.exchange = fields.Value("exchange");
    return true;
}

// A key of 0 means that none was given, which is why a typed "0" is refused instead of being taken
// for the first page. The limit of 15 digits keeps std::stoll within range.
bool ReadKey(const FormFields& fields, const char* name, int64_t& key, std::string& error) {
    const std::string& text = fields.Value(name);
    key = 0;
    if (text.empty()) {
        return true;
    }
    if (text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos || text == "0") {
        error = std::string("'") + name + "' must be a call's id";
        return false;
    }
    key = std::stoll(text);
    return true;
}

// An unset value means no bound, which differs from a bound of 0. The parser's own reason is
// dropped for a message that names the field.
bool ReadCost(const FormFields& fields, const char* name, std::optional<int64_t>& micros, std::string& error) {
    const std::string& text = fields.Value(name);
    micros.reset();
    if (text.empty()) {
        return true;
    }
    int64_t value = 0;
    std::string why;
    if (!ParseAmount(text, kMicrosDecimals, value, why)) {
        error = std::string("'") + name + "' must be an amount like 1.50";
        return false;
    }
    micros = value;
    return true;
}

}  // namespace

const std::vector<std::string>& CallFieldNames() {
    static const std::vector<std::string> names = {"from",     "to",   "extension", "prefix", "exchange", "min_cost",
                                                   "max_cost", "sort", "order",     "after",  "before",   "limit"};
    return names;
}

const std::vector<std::string>& ReportFieldNames() {
    static const std::vector<std::string> names = {"from", "to", "extension", "prefix", "exchange", "period"};
    return names;
}

bool ReadCallQuery(const FormFields& fields, CallQuery& query, std::string& error) {
    query = CallQuery{};
    // The chain stops at the first reader that fails, so error keeps the message of that field and
    // no later one overwrites it.
    if (!ReadFilter(fields, query.filter, error) || !ReadCost(fields, "min_cost", query.minCostMicros, error) ||
        !ReadCost(fields, "max_cost", query.maxCostMicros, error) || !ReadKey(fields, "after", query.afterId, error) ||
        !ReadKey(fields, "before", query.beforeId, error)) {
        return false;
    }
    if (query.minCostMicros && query.maxCostMicros && *query.minCostMicros > *query.maxCostMicros) {
        error = "'min_cost' is more than 'max_cost'";
        return false;
    }
    if (query.afterId > 0 && query.beforeId > 0) {
        error = "'after' and 'before' exclude each other";
        return false;
    }
    const std::string& sort = fields.Value("sort");
    // An empty 'sort' counts as known and leaves the order that a new CallQuery has.
    bool known = sort.empty();
    for (const OrderName& order : kOrders) {
        if (sort == order.name) {
            query.order = order.order;
            known = true;
        }
    }
    if (!known) {
        error = "'sort' must be start, duration, cost, extension or number";
        return false;
    }
    const std::string& order = fields.Value("order");
    if (!order.empty() && order != "asc" && order != "desc") {
        error = "'order' must be asc or desc";
        return false;
    }
    // Newest first unless told otherwise; the other orders smallest first.
    query.descending = order.empty() ? query.order == CallOrder::Start : order == "desc";
    const std::string& limit = fields.Value("limit");
    query.limit = kDefaultPageSize;
    if (!limit.empty()) {
        // Length and digits are tested before std::stoll runs, so neither an endless number nor a
        // stray letter can make it throw.
        if (limit.size() > 4 || limit.find_first_not_of("0123456789") != std::string::npos || std::stoll(limit) < 1 ||
            std::stoll(limit) > kLargestPageSize) {
            error = "'limit' must be a number from 1 to " + std::to_string(kLargestPageSize);
            return false;
        }
        query.limit = std::stoll(limit);
    }
    return true;
}

bool ReadReportRequest(const FormFields& fields, CallFilter& filter, ReportPeriod& period, std::string& error) {
    if (!ReadFilter(fields, filter, error)) {
        return false;
    }
    const std::string& text = fields.Value("period");
    // "extension" and an empty field mean the same: one row per extension, not split by time.
    // ReportPeriodName gives that name back for None.
    if (text.empty() || text == "extension") {
        period = ReportPeriod::None;
    } else if (text == "day") {
        period = ReportPeriod::Day;
    } else if (text == "month") {
        period = ReportPeriod::Month;
    } else {
        error = "'period' must be extension, day or month";
        return false;
    }
    return true;
}

const char* CallOrderName(CallOrder order) {
    for (const OrderName& known : kOrders) {
        if (known.order == order) {
            return known.name;
        }
    }
    return "start";
}

const char* ReportPeriodName(ReportPeriod period) {
    return period == ReportPeriod::Day ? "day" : period == ReportPeriod::Month ? "month" : "extension";
}

std::string MicrosText(int64_t micros) {
    // Zeros are cut only behind the point and only while more than two decimals remain: 1234500
    // gives 1.234500 and then 1.2345, while 2000000 stops at 2.00.
    std::string text = FormatAmount(micros, kMicrosDecimals);
    // 1.500000 reads better as 1.50.
    while (text.size() > 1 && text.back() == '0' && text.find('.') != std::string::npos &&
           text.size() - text.find('.') > 3) {
        text.pop_back();
    }
    return text;
}

std::string CallQueryText(const CallQuery& query) {
    std::string text;
    auto add = [&text](const char* name, const std::string& value) { AddQueryField(text, name, value); };
    add("from", query.filter.fromDate);
    add("to", query.filter.toDate);
    add("extension", query.filter.extension);
    add("prefix", query.filter.numberPrefix);
    add("exchange", query.filter.exchange);
    if (query.minCostMicros) add("min_cost", MicrosText(*query.minCostMicros));
    if (query.maxCostMicros) add("max_cost", MicrosText(*query.maxCostMicros));
    if (query.order != CallOrder::Start) add("sort", CallOrderName(query.order));
    // The usual direction is descending for the start and ascending for the other orders, the same
    // rule ReadCallQuery applies. Cost descending therefore adds order=desc, and start descending
    // adds nothing. If one side changes, links would turn the order round.
    const bool usualDirection = query.descending == (query.order == CallOrder::Start);
    if (!usualDirection) add("order", query.descending ? "desc" : "asc");
    // A size of 0 is left out as well, since ReadCallQuery would refuse it when the link is
    // followed.
    if (query.limit != kDefaultPageSize && query.limit > 0) add("limit", std::to_string(query.limit));
    return text;
}

}  // namespace pbxhost
