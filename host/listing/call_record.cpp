/*
 * Turns a stored call into the cells of one record and supplies the matching field names. The two
 * lists pair up by position alone, so a field added, dropped or moved in one needs the same change
 * in the other.
 */
#include "host/listing/call_record.h"

#include "host/billing/money.h"

namespace pbxhost {

const std::vector<std::string>& CallRecordNames() {
    static const std::vector<std::string> names = {"id",       "start",  "duration_s",       "calling",
                                                   "called",   "pulses", "received_at",      "cost",
                                                   "currency", "priced", "negative_duration"};
    return names;
}

// A cost of zero still counts as priced; a missing cost leaves the cost and currency cells empty
// and makes priced false.
std::vector<Cell> CallRecordCells(const CallRow& call) {
    return {Cell::Number(call.id),
            Cell::Text(call.start),
            Cell::Number(call.durationS),
            Cell::Text(call.calling),
            Cell::Text(call.called),
            Cell::Number(call.pulses),
            Cell::Text(call.receivedAt),
            call.cost ? Cell::Amount(FormatAmount(*call.cost, call.costDecimals)) : Cell::Nothing(),
            call.cost && !call.currency.empty() ? Cell::Text(call.currency) : Cell::Nothing(),
            Cell::Truth(call.cost.has_value()),
            Cell::Truth(call.durationS < 0)};
}

}  // namespace pbxhost
