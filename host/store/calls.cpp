#include "host/store/calls.h"

#include "host/store/statement.h"

namespace pbxhost {

namespace {

CallRow ReadCallRow(const Statement& select) {
    CallRow row;
    row.id = select.integer(0);
    row.start = select.text(1);
    row.durationS = select.integer(2);
    row.calling = select.text(3);
    row.called = select.text(4);
    row.pulses = select.integer(5);
    row.receivedAt = select.text(6);
    return row;
}

}  // namespace

bool InsertCall(Store& store, const CallRow& call, std::string& error) {
    Statement insert(store,
                     "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bindKept(1, call.start).bind(2, call.durationS).bindKept(3, call.calling).bindKept(4, call.called);
    insert.bind(5, call.pulses).bindKept(6, call.receivedAt);
    return Execute(store, insert, "cannot store a call", error);
}

bool ListCalls(Store& store, std::vector<CallRow>& calls, std::string& error) {
    Statement select(store,
                     "SELECT id, start, duration_s, calling, called, pulses, received_at FROM calls ORDER BY id");
    return ReadRows(store, select, ReadCallRow, calls, "cannot read the calls", error);
}

}  // namespace pbxhost
