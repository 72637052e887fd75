// The stored data as listings: the calls, the jobs, and the report per
// calling number, each as a table, CSV or JSON (listing_output.h).
#pragma once

#include <cstdio>
#include <string>

#include "host/listing/listing_output.h"
#include "host/store/alerts.h"
#include "host/store/calls.h"
#include "host/store/report.h"
#include "host/store/store.h"

namespace pbxhost {

// "1:02:03" for 3723 seconds, "2:05" for 125.
std::string DurationText(int64_t seconds);

// Each writes its listing to `file` and flushes it. False with a message
// when the database cannot be read or the listing cannot be written. A
// listing whose rows are of more than one exchange shows an exchange
// column first.
bool PrintCalls(Store& store, const CallFilter& filter, ListingForm form, std::FILE* file, std::string& error);
// The jobs of `exchange` (every exchange's when empty).
bool PrintJobs(Store& store, const std::string& exchange, ListingForm form, std::FILE* file, std::string& error);
bool PrintAlerts(Store& store, const AlertFilter& filter, ListingForm form, std::FILE* file, std::string& error);
// `negativeDurations` gets the number of calls left out of the sums.
bool PrintReport(Store& store, ReportPeriod period, const CallFilter& filter, ListingForm form, std::FILE* file,
                 int64_t& negativeDurations, std::string& error);

}  // namespace pbxhost
