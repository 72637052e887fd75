// The web console and its API over the store: the pages (calls, report,
// alerts, jobs, status, login), the JSON API under /api/v1/, the metrics, and who
// may see and do what. A request is handled apart from any socket
// (web_request.h), by as many threads at once as the server has workers;
// each takes a store connection of its own from a pool for as long as it
// needs it.
//
// Access: with users or tokens in the users file, a page needs a login (a
// session cookie), the API and the metrics a bearer token, and only a
// clerk may queue a job; without any, the console is read-only for anyone
// who reaches it, which serve allows on a loopback address only, and a
// request whose Host is not this machine's loopback name is refused (so
// that a web page elsewhere cannot reach it through a rebound DNS name).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/serve/form.h"
#include "host/serve/sessions.h"
#include "host/serve/users.h"
#include "host/serve/web_request.h"
#include "host/store/report.h"
#include "host/store/store.h"

namespace pbxhost {

struct ConsoleSetup {
    std::string database;              // as OpenStore takes it
    std::string password;              // a server's (secret): for every connection opened; wiped by ~Console
    std::string exchange = "default";  // the exchange of the settings: the jobs' default
    std::string allowCategory = "1";
    std::string barCategory = "5";
    UsersFile users;       // empty: read-only, loopback only
    bool loopback = true;  // listening on a loopback address: Host is checked
    int port = 8080;
    bool secure = false;  // TLS: cookies are Secure, HSTS is sent
    int sessionMinutes = 480;
    int silentAfterSeconds = 30;
    // Seconds of a clock that only goes forward (sessions, throttle), and
    // the local time as the store writes it, for a host's silence. The
    // tests give their own.
    std::function<int64_t()> monotonicSeconds;
    std::function<std::string()> localTime;
};

// The headers every answer carries, the HTTP library's own answers too.
std::vector<std::pair<std::string, std::string>> SecurityHeaders(bool secure);

class Console {
public:
    explicit Console(ConsoleSetup setup);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void Handle(const WebRequest& request, WebAnswer& answer);
    // The port the server listens on, once known (setup.port 0 asks for any).
    void SetPort(int port) { port_ = port; }
    // Counts an answer's status for the metrics (the server calls it for
    // every answer, its own refusals too).
    void CountAnswer(int status);

    // Who asks: a logged-in user, a token's system, or anyone (read-only console).
    struct Caller {
        bool known = false;
        std::string name;
        Role role = Role::Viewer;
        std::string csrf;  // a session's
    };

private:
    // A store connection lent to one request.
    class StoreLease;

    bool HostAllowed(const WebRequest& request) const;
    bool OpenAccess() const { return setup_.users.Empty(); }
    std::optional<Caller> SessionCaller(const WebRequest& request);
    std::optional<Caller> TokenCaller(const WebRequest& request);
    std::vector<std::string> KnownExchanges(Store& store);

    void Route(const WebRequest& request, WebAnswer& answer);
    void RoutePage(const WebRequest& request, WebAnswer& answer);
    void RouteApi(const WebRequest& request, WebAnswer& answer);

    // Pages (pages.cpp).
    void LoginPage(const WebRequest& request, WebAnswer& answer, const std::string& message, int status);
    void Login(const WebRequest& request, WebAnswer& answer);
    void Logout(const WebRequest& request, WebAnswer& answer, const Caller& caller);
    void CallsPage(const WebRequest& request, WebAnswer& answer, const Caller& caller);
    void CallsDownload(const WebRequest& request, WebAnswer& answer, bool csv);
    void ReportPage(const WebRequest& request, WebAnswer& answer, const Caller& caller);
    void AlertsPage(const WebRequest& request, WebAnswer& answer, const Caller& caller);
    void JobsPage(const WebRequest& request, WebAnswer& answer, const Caller& caller, const std::string& message,
                  int status);
    void JobPage(const WebRequest& request, WebAnswer& answer, const Caller& caller, int64_t id);
    void ConfirmJob(const WebRequest& request, WebAnswer& answer, const Caller& caller);
    void QueueJobFromForm(const WebRequest& request, WebAnswer& answer, const Caller& caller);
    void StatusPage(const WebRequest& request, WebAnswer& answer, const Caller& caller);
    void ErrorPage(WebAnswer& answer, const Caller& caller, int status, const std::string& title,
                   const std::string& message);

    // The API (api.cpp).
    void ApiCalls(const WebRequest& request, WebAnswer& answer);
    void ApiReport(const WebRequest& request, WebAnswer& answer);
    void ApiAlerts(const WebRequest& request, WebAnswer& answer);
    void ApiJobs(const WebRequest& request, WebAnswer& answer);
    void ApiQueueJob(const WebRequest& request, WebAnswer& answer, const Caller& caller);
    void ApiJob(WebAnswer& answer, int64_t id);
    void ApiStatus(WebAnswer& answer);
    void Metrics(WebAnswer& answer);

    // The report of `period` and `filter`: kept aside while the store does
    // not change, so that the same report asked again and again (a month's,
    // by every front desk) is summed once. Null with `error` when it fails.
    std::shared_ptr<const Report> KeptReport(Store& store, ReportPeriod period, const CallFilter& filter,
                                             std::string& error);

    // A job checked and queued: its id, or a message and the status that fits.
    bool QueueCheckedJob(const std::string& job, const std::string& extension, const std::string& category,
                         const std::string& exchange, int64_t& id, int& status, std::string& error);

    ConsoleSetup setup_;
    std::atomic<int> port_;
    SessionTable sessions_;
    LoginThrottle throttle_;
    std::mutex storesLock_;
    std::vector<std::unique_ptr<Store>> idleStores_;
    std::mutex writeLock_;
    Store writeStore_;
    std::mutex answersLock_;
    std::map<int, int64_t> answers_;  // by status
    // The store's generation: moved on whenever the console's own
    // connection for it finds that the store changed since it last looked
    // (ReadStoreChanged), and at every look while that connection cannot
    // be had. One connection looks for all, so that a worker's connection
    // new to the store does not count as a change. A report summed after
    // reading a generation holds every change made before it was read.
    uint64_t StoreGeneration();
    std::mutex watchLock_;
    Store watchStore_;
    uint64_t storeGeneration_ = 0;
    struct ReportKept {
        uint64_t generation = 0;  // StoreGeneration() before it was summed
        uint64_t used = 0;
        std::shared_ptr<const Report> report;
    };
    std::mutex reportsLock_;
    std::map<std::string, ReportKept> reports_;
    // Reports being summed now: another request for one waits for it
    // rather than summing it too (a month's report asked by every desk at
    // once is summed once, and held once).
    std::set<std::string> summing_;
    std::condition_variable summed_;
    size_t reportRowsKept_ = 0;
    uint64_t reportUses_ = 0;
    // The metrics' counts of the store, read at most every few seconds.
    std::mutex countsLock_;
    int64_t countsReadAt_ = -1;
    std::string countsText_;
};

}  // namespace pbxhost
