// The stored data as readable tables: calls (or CSV), jobs, and a report per
// calling number.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/store/store.h"

namespace pbxhost {

struct TextTable {
    std::vector<std::string> headers;
    std::vector<bool> rightAligned;
    std::vector<std::vector<std::string>> rows;
};

// Columns padded to their widest cell (counted in characters), a rule under the headers.
void PrintTable(const TextTable& table, std::FILE* out);
// One CSV field: quoted when it holds a comma, a quote or a line end.
std::string CsvField(const std::string& text);
// "1:02:03" for 3723 seconds, "2:05" for 125.
std::string DurationText(int64_t seconds);

// Each returns false with a message when the database cannot be read.
bool PrintCalls(Store& store, bool csv, std::FILE* out, std::string& error);
bool PrintJobs(Store& store, std::FILE* out, std::string& error);
bool PrintReport(Store& store, bool perDay, std::FILE* out, std::string& error);

}  // namespace pbxhost
