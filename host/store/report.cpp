#include "host/store/report.h"

#include "host/store/statement.h"

namespace pbxhost {

namespace {

ReportRow ReadReportRow(const Statement& select) {
    ReportRow row;
    row.day = select.text(0);
    row.calling = select.text(1);
    row.calls = select.integer(2);
    row.durationS = select.integer(3);
    row.pulses = select.integer(4);
    return row;
}

}  // namespace

bool BuildReport(Store& store, bool perDay, std::vector<ReportRow>& rows, std::string& error) {
    Statement select(store, perDay ? "SELECT substr(start, 1, 10), calling, COUNT(*), SUM(duration_s), SUM(pulses) "
                                     "FROM calls GROUP BY 1, 2 ORDER BY 1, 2"
                                   : "SELECT '', calling, COUNT(*), SUM(duration_s), SUM(pulses) "
                                     "FROM calls GROUP BY 2 ORDER BY 2");
    return ReadRows(store, select, ReadReportRow, rows, "cannot build the report", error);
}

}  // namespace pbxhost
