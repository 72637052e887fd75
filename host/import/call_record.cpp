/*
 * Fills a CallRow from the driver's raw values and prices it last, since pricing uses the
 * converted number and duration; each field it handles is set anew, so a row can be reused.
 */
#include "host/import/call_record.h"

#include "host/text/date_text.h"
#include "host/text/message_text.h"

namespace pbxhost {

void ReadCallRecord(const DateTime* startDate, const DateTimeSpan* duration, const char* callingNumber, int pulses,
                    const char* calledNumber, const Tariff& tariff, CallRow& call) {
    if (startDate == nullptr || !FormatDateTime(*startDate, call.start)) {
        call.start = "invalid";
    }
    call.durationS = duration != nullptr ? SpanSeconds(*duration) : 0;
    // Cleared first, because the conversion appends.
    call.calling.clear();
    AppendWindows1250AsUtf8(callingNumber != nullptr ? callingNumber : "", call.calling);
    call.called.clear();
    AppendWindows1250AsUtf8(calledNumber != nullptr ? calledNumber : "", call.called);
    call.pulses = pulses;
    FormatLocalTime(call.receivedAt);
    const CallCost cost = PriceCall(tariff, call.called, call.durationS, call.pulses);
    // An unpriced call must not keep an earlier call's cost.
    call.cost.reset();
    call.costDecimals = 0;
    call.currency.clear();
    if (cost.pricing == Pricing::Priced) {
        call.cost = cost.minor;
        call.costDecimals = tariff.decimals;
        call.currency = tariff.currency;
    }
}

}  // namespace pbxhost
