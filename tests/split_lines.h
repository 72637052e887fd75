// Text the programs print or send, cut into lines for comparing.
#pragma once

#include <string>
#include <vector>

namespace testtext {

// Splits at CR and LF, dropping empty lines.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (const char character : text) {
        if (character == '\r' || character == '\n') {
            if (!line.empty()) {
                lines.push_back(line);
            }
            line.clear();
        } else {
            line += character;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace testtext
