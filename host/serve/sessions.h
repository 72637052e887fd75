// The console's logins, kept in memory (a restart of serve logs everyone
// out): a session is a random id in an HttpOnly cookie, with its user's
// role, its own CSRF token for every form, and the time it expires; and
// the login throttle, which makes each failed attempt for a name or from
// an address wait longer before the next is even checked. Time comes from
// the caller, in seconds, so the tests need no clock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "host/serve/users.h"

namespace pbxhost {

struct Session {
    std::string user;
    Role role = Role::Viewer;
    std::string csrf;
    int64_t expiresAt = 0;
};

class SessionTable {
public:
    explicit SessionTable(int64_t lifetimeSeconds, size_t capacity = 10000)
        : lifetime_(lifetimeSeconds), capacity_(capacity) {}

    // A new session's id (64 hex digits).
    std::string Open(const std::string& user, Role role, int64_t now);
    // The session of `id`, unless it expired or never was.
    std::optional<Session> Find(const std::string& id, int64_t now);
    void Close(const std::string& id);

private:
    std::string Key(const std::string& id) const;

    int64_t lifetime_;
    size_t capacity_;
    std::mutex mutex_;
    std::map<std::string, Session> sessions_;  // by the hash of the id, so no lookup leaks its bytes
};

class LoginThrottle {
public:
    // Failures allowed before the waits begin, and the longest wait.
    static constexpr int kFreeFailures = 3;
    static constexpr int64_t kLongestWaitSeconds = 60;

    // Whether an attempt for `name` from `peer` may be checked now; if not,
    // `waitSeconds` says for how long it may not.
    bool MayTry(const std::string& name, const std::string& peer, int64_t now, int64_t& waitSeconds);
    void Failed(const std::string& name, const std::string& peer, int64_t now);
    void Succeeded(const std::string& name, const std::string& peer);

private:
    struct Failures {
        int count = 0;
        int64_t last = 0;
    };
    int64_t WaitFor(const Failures& failures, int64_t now) const;
    void Forget(std::map<std::string, Failures>& table, int64_t now);

    std::mutex mutex_;
    std::map<std::string, Failures> byName_;
    std::map<std::string, Failures> byPeer_;
};

}  // namespace pbxhost
