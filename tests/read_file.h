// A file's bytes, for comparing what a program wrote.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testtext {

// A path the runtime takes (UTF-8, the platform's separators) as the
// standard library's file system names it. On Windows a drive path gets
// the system's long form, so that a test reaches every path the runtime
// can, however long.
inline std::filesystem::path FileSystemPath(const std::string& path) {
    std::string named = path;
#if defined(_WIN32)
    if (named.size() > 2 && named[1] == ':' && named[2] == '\\') named = "\\\\?\\" + named;
#endif
    return std::filesystem::path(std::u8string(named.begin(), named.end()));
}

// The file system's path as the runtime takes it: UTF-8.
inline std::string RuntimePath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The whole file as it is on disk; empty when it cannot be opened.
inline std::string ReadFile(const std::string& path) {
    std::ifstream file(FileSystemPath(path), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

}  // namespace testtext
