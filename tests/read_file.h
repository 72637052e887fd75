// A file's bytes, for comparing what a program wrote.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace testtext {

// The whole file as it is on disk; empty when it cannot be opened.
inline std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

}  // namespace testtext
