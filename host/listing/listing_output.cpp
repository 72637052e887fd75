/*
 * Formats rows as an aligned table, CSV or JSON lines and sends them through one checked write.
 * The first failure is kept in the ListingOutput, later writes are then skipped, and FinishListing
 * turns it into the result, so it has to be called after the last row. Table rows pass from
 * WriteTableRow into a held list until enough are there to fix the column widths; EndTable must
 * follow the last row, or a short table is never written. CSV and JSON rows need no such state:
 * each is built as a string and written at once.
 */
#include "host/listing/listing_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/text/message_text.h"

namespace pbxhost {

namespace {

std::string Pad(const std::string& text, size_t width, bool right) {
    const size_t shown = DisplayWidth(text);
    // The comparison keeps the unsigned subtraction from wrapping to a huge fill when the text is
    // wider than its column.
    const std::string fill(width > shown ? width - shown : 0, ' ');
    return right ? fill + text : text + fill;
}

bool IsDigit(char character) { return character >= '0' && character <= '9'; }

// An optional sign, digits and an optional decimal part ("+38512345",
// "-2", "4.10"): a spreadsheet takes it as the number it is.
bool IsPlainNumber(const std::string& text) {
    size_t at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const size_t digits = at;
    while (at < text.size() && IsDigit(text[at])) {
        ++at;
    }
    // A sign alone is no number, so "-" goes on to count as a formula.
    if (at == digits) {
        return false;
    }
    if (at < text.size() && text[at] == '.') {
        const size_t decimals = ++at;
        while (at < text.size() && IsDigit(text[at])) {
            ++at;
        }
        if (at == decimals) {
            return false;
        }
    }
    // Anything left over disqualifies the text: "-2+3" stops at the second sign, at index 2 of 4,
    // and is treated as a formula.
    return at == text.size();
}

// A cell that a spreadsheet may run as a formula: every start that OWASP
// lists for CSV injection, unless the cell is a plain number.
bool RunsAsFormula(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    const char first = text[0];
    const bool formulaStart =
        first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r';
    return formulaStart && !IsPlainNumber(text);
}

}  // namespace

void Write(ListingOutput& out, std::string_view text) {
    if (out.failure != 0 || text.empty()) {
        return;
    }
    // Clearing errno keeps an older, unrelated error from being reported as this one; EIO stands
    // in when the library sets none.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out.file) != text.size()) {
        out.failure = errno != 0 ? errno : EIO;
    }
}

bool FinishListing(ListingOutput& out, std::string& error) {
    // fwrite may only have filled the buffer, so a full disk or closed pipe can first show up at
    // this flush. An earlier failure is kept, as it is the one to report.
    if (out.failure == 0) {
        errno = 0;
        if (std::fflush(out.file) != 0 || std::ferror(out.file) != 0) {
            out.failure = errno != 0 ? errno : EIO;
        }
    }
    // A reader that closed the pipe (head, a pager that was quit) has
    // what it wanted: the listing ends there, as a finished one.
    if (out.failure == EPIPE) {
        return true;
    }
    if (out.failure != 0) {
        error = std::string("cannot write the listing: ") + std::strerror(out.failure);
        return false;
    }
    return true;
}

namespace {

// Escaping comes before measuring and padding, because an escaped character takes more columns
// than the raw one.
std::vector<std::string> Shown(const std::vector<std::string>& cells) {
    std::vector<std::string> shown;
    shown.reserve(cells.size());
    for (const std::string& cell : cells) {
        shown.push_back(EscapeControlCharacters(cell));
    }
    return shown;
}

// The widths decide the number of columns: missing cells print as blanks and surplus cells are
// left out. When the whole line is blank, the search for a last non-blank gives npos, and npos + 1
// wraps to 0, so the erase empties the line.
void WriteAlignedRow(ListingOutput& out, const StreamedTable& table, const std::vector<std::string>& cells) {
    std::string line;
    const std::vector<size_t>& widths = table.widths;
    for (size_t column = 0; column < widths.size(); ++column) {
        const bool right = column < table.rightAligned.size() && table.rightAligned[column];
        const bool last = column + 1 == widths.size();
        const std::string cell = column < cells.size() ? cells[column] : "";
        line += last && !right ? cell : Pad(cell, widths[column], right);
        if (!last) {
            line += "  ";
        }
    }
    // Trailing blanks of an empty last cell are no use to anyone.
    line.erase(line.find_last_not_of(' ') + 1);
    line += '\n';
    Write(out, line);
}

// The widths from the headers and the rows held back (and the minimum
// widths, when more rows follow), then the headers, the rule and the held
// rows.
void WriteHead(ListingOutput& out, StreamedTable& table, bool moreRows) {
    // Widths are appended here, so this must run once per table; the headed flag, set at the end,
    // sees to that.
    std::vector<size_t>& widths = table.widths;
    for (const std::string& header : table.headers) {
        widths.push_back(DisplayWidth(header));
    }
    for (const auto& row : table.held) {
        for (size_t column = 0; column < row.size() && column < widths.size(); ++column) {
            widths[column] = std::max(widths[column], DisplayWidth(row[column]));
        }
    }
    // A table that ended within its held rows skips this loop, since its real widths are already
    // known.
    for (size_t column = 0; moreRows && column < table.minimumWidths.size() && column < widths.size(); ++column) {
        widths[column] = std::max(widths[column], table.minimumWidths[column]);
    }
    WriteAlignedRow(out, table, table.headers);
    std::string rule;
    for (size_t column = 0; column < widths.size(); ++column) {
        rule += std::string(widths[column], '-') + (column + 1 < widths.size() ? "  " : "");
    }
    Write(out, rule + "\n");
    for (const auto& row : table.held) {
        WriteAlignedRow(out, table, row);
    }
    table.held.clear();
    table.held.shrink_to_fit();
    table.headed = true;
}

}  // namespace

// With measuredRows at 1000, rows 1 to 1000 are held and row 1001 makes the head and all held rows
// go out before it. With 0, the first row does so, and the widths come from the headers and
// minimums alone.
void WriteTableRow(ListingOutput& out, StreamedTable& table, const std::vector<std::string>& cells) {
    if (!table.headed && table.held.size() < table.measuredRows) {
        table.held.push_back(Shown(cells));
        return;
    }
    if (!table.headed) {
        WriteHead(out, table, true);
    }
    WriteAlignedRow(out, table, Shown(cells));
}

void EndTable(ListingOutput& out, StreamedTable& table) {
    // A table without rows still gets its headers and rule here; after a head already written
    // there is nothing left to do.
    if (!table.headed) {
        WriteHead(out, table, false);
    }
}

void WriteTable(ListingOutput& out, const TextTable& table) {
    // Measuring as many rows as there are holds them all back, so EndTable writes the whole table
    // in its final widths.
    StreamedTable streamed{table.headers, table.rightAligned, {}, table.rows.size(), {}, {}, false};
    for (const auto& row : table.rows) {
        WriteTableRow(out, streamed, row);
    }
    EndTable(out, streamed);
}

std::string CsvField(const Cell& cell) {
    std::string text;
    switch (cell.kind) {
    case Cell::Kind::Text:
        // The apostrophe goes in before the quoting below, so the text =A1,B1 becomes "'=A1,B1"
        // with the quotes around both. Amounts skip this check and keep a leading minus as it is.
        text = RunsAsFormula(cell.text) ? "'" + cell.text : cell.text;
        break;
    case Cell::Kind::Number:
        text = std::to_string(cell.number);
        break;
    case Cell::Kind::Amount:
        text = cell.text;
        break;
    case Cell::Kind::Truth:
        text = cell.truth ? "yes" : "no";
        break;
    case Cell::Kind::Nothing:
        break;
    }
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char character : text) {
        quoted += character;
        if (character == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::string CsvRow(const std::vector<Cell>& cells) {
    std::string line;
    for (size_t index = 0; index < cells.size(); ++index) {
        line += (index == 0 ? "" : ",") + CsvField(cells[index]);
    }
    return line + "\r\n";
}

void WriteCsvRow(ListingOutput& out, const std::vector<Cell>& cells) { Write(out, CsvRow(cells)); }

std::string JsonString(std::string_view text) {
    std::string quoted = "\"";
    for (size_t index = 0; index < text.size(); ++index) {
        const char character = text[index];
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters below 0x20.
        const auto byte = static_cast<unsigned char>(character);
        // A C1 control is 0xC2 and its code point as the second byte.
        const auto next = index + 1 < text.size() ? static_cast<unsigned char>(text[index + 1]) : 0;
        const bool c1 = byte == 0xC2 && next >= 0x80 && next < 0xA0;
        if (character == '"' || character == '\\') {
            quoted += '\\';
            quoted += character;
        } else if (byte < 0x20 || byte == 0x7F || c1) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c1 ? next : byte));
            quoted += escaped;
            // The second byte of a C1 control is already part of the escape and must not be copied
            // again.
            index += c1 ? 1 : 0;
        } else {
            quoted += character;
        }
    }
    return quoted + "\"";
}

std::string JsonObject(const std::vector<std::string>& names, const std::vector<Cell>& cells) {
    std::string line = "{";
    // Stops at the shorter list, so a name without a cell is left out of the object instead of
    // read past the end.
    for (size_t index = 0; index < names.size() && index < cells.size(); ++index) {
        const Cell& cell = cells[index];
        line += (index == 0 ? "" : ",") + JsonString(names[index]) + ":";
        switch (cell.kind) {
        case Cell::Kind::Text:
        case Cell::Kind::Amount:
            line += JsonString(cell.text);
            break;
        case Cell::Kind::Number:
            line += std::to_string(cell.number);
            break;
        case Cell::Kind::Truth:
            line += cell.truth ? "true" : "false";
            break;
        case Cell::Kind::Nothing:
            line += "null";
            break;
        }
    }
    return line + "}\n";
}

void WriteJsonObject(ListingOutput& out, const std::vector<std::string>& names, const std::vector<Cell>& cells) {
    Write(out, JsonObject(names, cells));
}

}  // namespace pbxhost
