// Where a listing goes and in which form: an aligned table for people, CSV
// for spreadsheets (RFC 4180), or JSON, one object per line, for programs.
// CSV and JSON carry the stored texts exactly; the table shows their
// control characters escaped. Every write is checked, so a listing that
// could not be written in full is reported as a failure instead of ending
// in silence, unless its reader closed the pipe (as head does): then the
// listing ends there, quietly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace pbxhost {

enum class ListingForm { Table, Csv, Json };

struct ListingOutput {
    std::FILE* file = nullptr;
    int failure = 0;  // the errno of the first write that failed; 0 while all went out
};

// Writes `text` unless an earlier write failed.
void Write(ListingOutput& out, std::string_view text);
// Flushes what is buffered; false with a message when any write failed,
// other than one to a pipe whose reader has gone (EPIPE).
bool FinishListing(ListingOutput& out, std::string& error);

struct TextTable {
    std::vector<std::string> headers;
    std::vector<bool> rightAligned;
    std::vector<std::vector<std::string>> rows;
};

// Columns padded to their widest cell (counted in characters), a rule under
// the headers; control characters shown as \xNN (EscapeControlCharacters).
void WriteTable(ListingOutput& out, const TextTable& table);

// The rows a streamed table holds back to measure its columns by.
inline constexpr size_t kTableRowsMeasured = 1000;

// A table written as its rows come, so that a listing of any length keeps
// a bounded part of it in memory: the first `measuredRows` rows are held
// back and the columns padded to their widest cell, as WriteTable does;
// a table that goes on past them has its columns at least `minimumWidths`
// wide too (what the caller knows a later cell may need, such as the
// widest id), and every later row is written at once in those widths. A
// later cell wider still pushes the rest of its own row along; the columns
// of the rows already written do not move.
struct StreamedTable {
    std::vector<std::string> headers;
    std::vector<bool> rightAligned;
    std::vector<size_t> minimumWidths;  // per column, in characters; missing: none
    size_t measuredRows = kTableRowsMeasured;
    // What the writing keeps: the rows held back (as shown), and the widths
    // once the headers are out.
    std::vector<std::vector<std::string>> held;
    std::vector<size_t> widths;
    bool headed = false;
};

void WriteTableRow(ListingOutput& out, StreamedTable& table, const std::vector<std::string>& cells);
// Writes what is held back; the table's end.
void EndTable(ListingOutput& out, StreamedTable& table);

// One cell of a CSV or JSON row.
struct Cell {
    enum class Kind {
        Text,     // a string
        Number,   // a whole number, written as it is
        Amount,   // an exact decimal such as "12.50": a number in CSV, a string in
                  // JSON, so that no reader turns it into floating point
        Truth,    // yes or no in CSV, true or false in JSON
        Nothing,  // an empty field in CSV, null in JSON
    };
    Kind kind = Kind::Nothing;
    std::string text;  // Text and Amount
    int64_t number = 0;
    bool truth = false;

    static Cell Text(std::string value) { return {Kind::Text, std::move(value), 0, false}; }
    static Cell Number(int64_t value) { return {Kind::Number, "", value, false}; }
    static Cell Amount(std::string value) { return {Kind::Amount, std::move(value), 0, false}; }
    static Cell Truth(bool value) { return {Kind::Truth, "", 0, value}; }
    static Cell Nothing() { return {}; }
};

// One CSV field as RFC 4180 wants it: quoted when it holds a comma, a
// quote, CR or LF, quotes doubled. A text that a spreadsheet could run as
// a formula (starting with =, +, -, @, tab or CR) gets a leading
// apostrophe, so it stays text, unless it is a plain number (an optional
// sign, digits, an optional decimal part: "+38512345", "-2").
std::string CsvField(const Cell& cell);
// The fields joined by commas and ended by CR LF.
std::string CsvRow(const std::vector<Cell>& cells);
void WriteCsvRow(ListingOutput& out, const std::vector<Cell>& cells);

// `text` as a JSON string, in quotes; control characters (C0, DEL, C1) as \u00XX.
std::string JsonString(std::string_view text);
// {"name": value, ...} and a line feed; `names` and `cells` pair up.
std::string JsonObject(const std::vector<std::string>& names, const std::vector<Cell>& cells);
void WriteJsonObject(ListingOutput& out, const std::vector<std::string>& names, const std::vector<Cell>& cells);

}  // namespace pbxhost
