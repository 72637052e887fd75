// A request as the console's handlers see it and the answer they give,
// apart from the HTTP library: the handlers are tested without a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pbxhost {

struct WebRequest {
    std::string method;  // GET, HEAD, POST, ...
    std::string path;    // without the query, as sent (percent-escapes left in)
    std::string query;   // after '?', as sent
    // Header names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peerAddress;  // the client's address
    bool secure = false;      // came through TLS

    // The first header of that (lower-case) name; empty when it is missing.
    std::string Header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) {
                return value;
            }
        }
        return {};
    }
};

// Writes a piece of a streamed answer; false once the client is gone or
// the answer's deadline passed, and the producer should stop.
using AnswerWriter = std::function<bool(const char* bytes, size_t size)>;

struct WebAnswer {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A download too large to hold: written piece by piece instead of body.
    std::function<void(const AnswerWriter& write)> stream;

    void SetHeader(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
};

using WebHandler = std::function<void(const WebRequest& request, WebAnswer& answer)>;

}  // namespace pbxhost
