// What the console's files share: the lease of a store connection, and
// small helpers of answers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/serve/console.h"

namespace pbxhost {

class Console::StoreLease {
public:
    StoreLease(std::mutex& lock, std::vector<std::unique_ptr<Store>>& idle, const ConsoleSetup& setup);
    ~StoreLease();
    StoreLease(const StoreLease&) = delete;
    StoreLease& operator=(const StoreLease&) = delete;

    // The store, open; null with `error` when it cannot be opened.
    Store* get() const { return store_.get(); }
    const std::string& error() const { return error_; }

private:
    std::mutex& lock_;
    std::vector<std::unique_ptr<Store>>& idle_;
    std::unique_ptr<Store> store_;
    std::string error_;
};

// A streamed answer is written in pieces of about this size.
inline constexpr size_t kAnswerPieceBytes = size_t{64} * 1024;

// An error of the API: {"error": {"status": 400, "message": "..."}}.
void JsonError(WebAnswer& answer, int status, const std::string& message);
// 303 See Other to `location`.
void Redirect(WebAnswer& answer, const std::string& location);
// The value of cookie `name` in the request's Cookie header; empty when missing.
std::string CookieValue(const WebRequest& request, const std::string& name);
// Whether two secrets are the same, in time that does not depend on where they differ.
bool SameSecret(const std::string& one, const std::string& other);
// The allowed methods' answer.
void WrongMethod(WebAnswer& answer, const char* allowed, bool api);
// "allow" or "bar" for the driver's command code; "?" for another.
const char* JobName(const std::string& command);
// Whether an "YYYY-MM-DD HH:MM:SS" update lies more than `seconds` before `now` (or cannot be read).
bool IsSilent(const std::string& updatedAt, const std::string& now, int seconds);
// Seconds from a stamp to `now`; -1 when either cannot be read.
int64_t SecondsBetween(const std::string& earlier, const std::string& now);

}  // namespace pbxhost
