// What the calls and report pages and the API ask for, read from their
// fields: the filters of `pbxhost calls` (from, to, extension, prefix,
// exchange), a cost range, the order and the key a page starts at, the
// page's size, and the report's period. An empty field means no filter.
// Every mistake is refused with a message naming the field.
#pragma once

#include <string>
#include <vector>

#include "host/serve/form.h"
#include "host/store/call_page.h"
#include "host/store/report.h"

namespace pbxhost {

inline constexpr int64_t kDefaultPageSize = 50;
inline constexpr int64_t kLargestPageSize = 500;

// The fields of each kind of request.
const std::vector<std::string>& CallFieldNames();    // calls page, its downloads, /api/v1/calls
const std::vector<std::string>& ReportFieldNames();  // report page, /api/v1/report

// Fills query from the fields; false with a message.
bool ReadCallQuery(const FormFields& fields, CallQuery& query, std::string& error);
// The filter and the period ("extension", "day" or "month"; default extension).
bool ReadReportRequest(const FormFields& fields, CallFilter& filter, ReportPeriod& period, std::string& error);

// The query's filters, order and size as query-string fields (without the
// page's key), for the links of a page: its other pages, its orders, its
// downloads.
std::string CallQueryText(const CallQuery& query);

const char* CallOrderName(CallOrder order);
const char* ReportPeriodName(ReportPeriod period);

// "1.50" for 1500000 millionths: a cost bound as a field shows it.
std::string MicrosText(int64_t micros);

}  // namespace pbxhost
