// What the alerts page and /api/v1/alerts ask for, read from their fields
// (from, to, rule, before, limit), and the page of stored alerts that
// answers it: the newest first, starting below an alert's id.
//
// The store hands the alerts out oldest first without a bound, so a page
// is gathered here: the reading stops at the key, and only the newest
// `limit` alerts below it are kept, whatever the range holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/serve/form.h"
#include "host/store/store.h"

namespace pbxhost {

struct AlertQuery {
    AlertFilter filter;
    int64_t beforeId = 0;  // only alerts stored before this one; 0: from the newest on
    int64_t limit = 0;
};

// A page of alerts, newest first, and whether older ones lie past its end.
struct AlertPage {
    std::vector<AlertRow> alerts;
    bool more = false;
};

const std::vector<std::string>& AlertFieldNames();

// Fills query from the fields (a page of kDefaultAlertPageSize unless
// told otherwise); false with a message that names the field.
bool ReadAlertQuery(const FormFields& fields, AlertQuery& query, std::string& error);

// The query's filters and size as query-string fields (without its key).
std::string AlertQueryText(const AlertQuery& query);

// The page `query` asks for; false with a message.
bool ReadAlertPage(Store& store, const AlertQuery& query, AlertPage& page, std::string& error);

inline constexpr int64_t kDefaultAlertPageSize = 100;

}  // namespace pbxhost
