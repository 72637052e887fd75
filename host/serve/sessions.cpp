/*
 * Keeps console logins and slows down password guessing, both in mutex-guarded maps that are
 * bounded in size. A session is stored under the hash of its id, so Open hands out the only plain
 * copy and Find and Close hash what they are given. For the throttle, a login asks MayTry first
 * and then reports Failed or Succeeded, which set the next wait.
 */
#include "host/serve/sessions.h"

#include <sodium.h>

namespace pbxhost {

// The result is the raw 32-byte digest, not hex, and may hold zero bytes.
std::string SessionTable::Key(const std::string& id) const {
    unsigned char digest[32];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(id.data()), id.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string SessionTable::Open(const std::string& user, Role role, int64_t now) {
    std::string id = RandomHex();
    Session session{user, role, RandomHex(), now + lifetime_};
    std::lock_guard<std::mutex> lock(mutex_);
    // Expired sessions are swept only when the table is full; until then they stay unless Find
    // meets them.
    if (sessions_.size() >= capacity_) {
        for (auto entry = sessions_.begin(); entry != sessions_.end();) {
            entry = entry->second.expiresAt <= now ? sessions_.erase(entry) : std::next(entry);
        }
    }
    if (sessions_.size() >= capacity_) {
        // Full of live sessions: the one that ends soonest gives way.
        auto soonest = sessions_.begin();
        // On a tie the first in map order goes. The capacity must be at least one, so that begin()
        // is a real entry.
        for (auto entry = sessions_.begin(); entry != sessions_.end(); ++entry) {
            if (entry->second.expiresAt < soonest->second.expiresAt) {
                soonest = entry;
            }
        }
        sessions_.erase(soonest);
    }
    sessions_[Key(id)] = session;
    return id;
}

std::optional<Session> SessionTable::Find(const std::string& id, int64_t now) {
    // RandomHex gives 64 digits, so other lengths are turned down before hashing.
    if (id.size() != 64) {
        return std::nullopt;
    }
    const std::string key = Key(id);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(key);
    if (found == sessions_.end()) {
        return std::nullopt;
    }
    // Expiry is inclusive: opened at 1000 with a lifetime of 600, a session is found at 1599 and
    // gone at 1600.
    if (found->second.expiresAt <= now) {
        sessions_.erase(found);
        return std::nullopt;
    }
    return found->second;
}

void SessionTable::Close(const std::string& id) {
    const std::string key = Key(id);
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(key);
}

int64_t LoginThrottle::WaitFor(const Failures& failures, int64_t now) const {
    if (failures.count < kFreeFailures) {
        return 0;
    }
    // The wait starts at the third failure: 1 second, then 2, 4 and so on; the eighth gives 32,
    // the ninth 60. Testing for 6 first keeps a large count from shifting too far.
    const int doublings = failures.count - kFreeFailures;
    const int64_t wait =
        doublings >= 6 ? kLongestWaitSeconds : std::min<int64_t>(int64_t{1} << doublings, kLongestWaitSeconds);
    const int64_t until = failures.last + wait;
    return until > now ? until - now : 0;
}

void LoginThrottle::Forget(std::map<std::string, Failures>& table, int64_t now) {
    // Bounded: old failures go once the table grows.
    if (table.size() < 10000) {
        return;
    }
    for (auto entry = table.begin(); entry != table.end();) {
        entry = now - entry->second.last > 3600 ? table.erase(entry) : std::next(entry);
    }
    // If an hour's grace frees nothing, all counts are dropped, so every wait in this table ends.
    if (table.size() >= 10000) {
        table.clear();
    }
}

bool LoginThrottle::MayTry(const std::string& name, const std::string& peer, int64_t now, int64_t& waitSeconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The longer of the two waits holds; asking records nothing.
    waitSeconds = 0;
    if (const auto found = byName_.find(name); found != byName_.end()) {
        waitSeconds = std::max(waitSeconds, WaitFor(found->second, now));
    }
    if (const auto found = byPeer_.find(peer); found != byPeer_.end()) {
        waitSeconds = std::max(waitSeconds, WaitFor(found->second, now));
    }
    return waitSeconds == 0;
}

void LoginThrottle::Failed(const std::string& name, const std::string& peer, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Trimming comes before the insertions below, so neither table grows past 10000.
    Forget(byName_, now);
    Forget(byPeer_, now);
    for (Failures* failures : {&byName_[name], &byPeer_[peer]}) {
        ++failures->count;
        failures->last = now;
    }
}

void LoginThrottle::Succeeded(const std::string& name, const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    byName_.erase(name);
    byPeer_.erase(peer);
}

}  // namespace pbxhost
