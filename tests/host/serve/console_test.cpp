// The console's handlers over a real store, without a socket: who may see
// and do what, the login and its throttle, CSRF on every form, the pages'
// escaping, the downloads matching the command line's CSV, the API's
// answers and errors, the status's silence and the metrics.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/cli/tables.h"
#include "host/serve/console.h"
#include "host/store/store.h"
#include "host_test_support.h"

namespace {

using namespace pbxhost;

// Logins in the tests below post this password, either through LogIn or written out as
// alice-password in the form body, so a change here has to be made in those bodies as well.
constexpr char kClerkPassword[] = "alice-password";
constexpr char kViewerPassword[] = "vera-password";

// The hashes are made once: argon2id takes its time on purpose.
const UsersFile& TestUsers(std::string& clerkToken, std::string& viewerToken) {
    // Both statics stand before `users` because its initialiser fills them. It runs once per
    // process, so every later call hands out the same two tokens, and these match the hashes kept
    // in `users`.
    static std::string clerk;
    static std::string viewer;
    static const UsersFile users = [] {
        UsersFile file;
        // One buffer serves all four entries. Each push_back has to come before the next
        // HashPassword or MakeToken, which overwrites it.
        std::string hash;
        HashPassword(kClerkPassword, hash);
        file.users.push_back({"alice", Role::Clerk, hash});
        HashPassword(kViewerPassword, hash);
        file.users.push_back({"vera", Role::Viewer, hash});
        // The plain token goes to the static for the tests to send, while the users file gets only
        // its hash. Both tokens are made with the key of this same file.
        MakeToken(file.tokenKey, clerk, hash);
        file.tokens.push_back({"pms", Role::Clerk, hash});
        MakeToken(file.tokenKey, viewer, hash);
        file.tokens.push_back({"reader", Role::Viewer, hash});
        return file;
    }();
    clerkToken = clerk;
    viewerToken = viewer;
    return users;
}

// The value of the first hidden field `name` in a page.
std::string HiddenValue(const std::string& page, const std::string& name) {
    // The match is on the literal text, so it relies on the page writing name directly before
    // value, in double quotes. The value comes back as it stands in the page, with no entities
    // decoded, which suits plain tokens.
    const std::string marker = "name=\"" + name + "\" value=\"";
    const size_t at = page.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + marker.size();
    return page.substr(start, page.find('"', start) - start);
}

// The comparison of names is exact, upper and lower case included. `which` counts down only on a
// header whose name matches, because && stops before the decrement otherwise, so which = 1 gives
// the second header of that name. An absent header gives an empty string, which no check can tell
// from an empty value.
std::string HeaderOf(const WebAnswer& answer, const std::string& name, size_t which = 0) {
    for (const auto& [key, value] : answer.headers) {
        if (key == name && which-- == 0) {
            return value;
        }
    }
    return {};
}

// "name=value" of a Set-Cookie header, for the next request's Cookie.
std::string CookieOf(const WebAnswer& answer, const std::string& name) {
    // An answer may carry several Set-Cookie headers, so the name is compared together with its
    // "=" at the very start of the value. Everything from the first ';' on is cut off:
    // "pbx_login=abc; Path=/" becomes "pbx_login=abc". With no ';' the whole value is returned.
    for (const auto& [key, value] : answer.headers) {
        if (key == "Set-Cookie" && value.rfind(name + "=", 0) == 0) {
            return value.substr(0, value.find(';'));
        }
    }
    return {};
}

// The full text of an answer, whichever way it is delivered: the body first, then whatever the
// stream callback produces. Pages and downloads can thus be compared without knowing which of them
// are streamed.
std::string Streamed(const WebAnswer& answer) {
    std::string text = answer.body;
    if (answer.stream) {
        answer.stream([&text](const char* bytes, size_t size) {
            text.append(bytes, size);
            return true;
        });
    }
    return text;
}

// Gives each test its own temporary directory with a database of twelve calls and two link status
// rows. A test then picks its setup with MakeConsole and talks to the console through Ask, Get,
// PostForm and Api, which call Console::Handle directly. Time stands still unless a test changes
// `now` or `wallTime`, so expiry, throttling and silence are checked without waiting. The expected
// counts and ids in the tests follow from the rows stored in SetUp.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-console");
        ASSERT_FALSE(directory.empty());
        path = directory + "/pbxhost.db";
        Store store;
        std::string error;
        ASSERT_TRUE(OpenStore(path, store, error)) << error;
        // Besides a plain number, the called numbers include a spreadsheet formula, markup, a
        // leading plus and leading zeros, for the CSV and escaping tests.
        const char* called[] = {"0911234567", "=1+2", "<script>alert(1)</script>", "+385123", "0038599"};
        // Call `index` gets id index + 1. Indexes 0, 3, 6 and 9 belong to extension 201, the other
        // eight to 202; tests count on the 4, the 8 and the total of 12.
        for (int index = 0; index < 12; ++index) {
            CallRow call;
            // The dates run from the 1st to the 5th and start over, so the order of ids is not the
            // order of starts: index 4 is on 2026-03-05, index 5 on 2026-03-01 again. The seconds
            // equal the index, which keeps every start different.
            call.start = "2026-03-0" + std::to_string(1 + index % 5) + " 10:00:" + (index < 10 ? "0" : "") +
                         std::to_string(index);
            call.durationS = 60 + index;
            call.calling = index % 3 == 0 ? "201" : "202";
            call.called = called[index % 5];
            call.pulses = index;
            call.receivedAt = call.start;
            // Indexes 3, 7 and 11 stay without a price, so listings and reports meet both priced
            // and unpriced calls. Index 4, for example, costs 140 with two decimals, which is 1.40
            // EUR.
            if (index % 4 != 3) {
                call.cost = 100 + index * 10;
                call.costDecimals = 2;
                call.currency = "EUR";
            }
            ASSERT_TRUE(InsertCall(store, call, error)) << error;
        }
        // The fields are filled by position, so their order must follow LinkStatusRow. Measured
        // against wallTime, 12:00:00, this row was updated five seconds ago and its last record
        // came 60 seconds ago; the status and metrics test expects just these figures.
        LinkStatusRow status{"default",
                             "record",
                             "tcp:192.0.2.1:4001",
                             "pbx1",
                             100,
                             "2026-03-10 11:00:00",
                             "2026-03-10 11:59:55",
                             true,
                             "2026-03-10 11:59:00",
                             12,
                             3,
                             1,
                             ""};
        ASSERT_TRUE(WriteLinkStatus(store, status, error)) << error;
        // The same row written under another mode is kept beside the first rather than replacing
        // it, and the status test finds both. Its update lies 600 seconds back, far beyond the 30
        // allowed, and its error text holds quotes for the escaping test.
        status.mode = "command";
        status.updatedAt = "2026-03-10 11:50:00";
        status.lastError = "link lost \"badly\"";
        ASSERT_TRUE(WriteLinkStatus(store, status, error)) << error;
        CloseStore(store);
    }
    // The console goes first, because it was set up with a database inside the directory that is
    // deleted next.
    void TearDown() override {
        console.reset();
        std::filesystem::remove_all(directory);
    }

    // Builds the console under test; a second call replaces it. Without users the two token
    // members stay empty, and Api then sends no Authorization header for them. `secure` is passed
    // on to the setup, and the login test uses it to see the Secure cookie attribute and
    // Strict-Transport-Security.
    void MakeConsole(bool withUsers, bool secure = false) {
        ConsoleSetup setup;
        setup.database = path;
        setup.port = 8080;
        setup.secure = secure;
        // Lies between the ages of the two status rows, 5 and 600 seconds, so one host counts as
        // reporting and the other as silent.
        setup.silentAfterSeconds = 30;
        // Ten minutes appear again as Max-Age=600 in the session cookie and as the 599 + 1 seconds
        // of the expiry check.
        setup.sessionMinutes = 10;
        if (withUsers) {
            setup.users = TestUsers(clerkToken, viewerToken);
        }
        // Both clocks read the fixture's members at the moment of the call, so a test moves time
        // by assigning to them after the console was made. They capture `this`, so the console
        // must not be used once the fixture is gone.
        setup.monotonicSeconds = [this] { return now; };
        setup.localTime = [this] { return wallTime; };
        console = std::make_unique<Console>(setup);
    }

    // Every request helper ends here. It hands the console a request as the server would after
    // parsing it, with header names in lower case. The peer address and the Host header are fixed
    // to ones the loopback check accepts, so a test of other hosts has to build its own
    // WebRequest.
    WebAnswer Ask(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
        WebRequest request;
        request.method = method;
        // Splits at the first '?', which belongs to neither part: "/calls?limit=100" gives path
        // "/calls" and query "limit=100". Without one, substr takes the whole target as the path.
        // Percent escapes are left for the console to decode.
        const size_t question = target.find('?');
        request.path = target.substr(0, question);
        request.query = question == std::string::npos ? "" : target.substr(question + 1);
        request.body = body;
        request.peerAddress = "127.0.0.1";
        headers.emplace_back("host", "127.0.0.1:8080");
        request.headers = headers;
        WebAnswer answer;
        console->Handle(request, answer);
        return answer;
    }
    // An empty cookie means that no Cookie header is sent at all, as from a browser that never
    // logged in.
    WebAnswer Get(const std::string& target, const std::string& cookie = "") {
        return Ask("GET", target, "",
                   cookie.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                  : std::vector<std::pair<std::string, std::string>>{{"cookie", cookie}});
    }
    // Sends the body with the content type of an HTML form. The caller writes the body already
    // percent-encoded. Unlike Get, it sends the Cookie header even when `cookie` is empty.
    WebAnswer PostForm(const std::string& target, const std::string& body, const std::string& cookie) {
        return Ask("POST", target, body, {{"cookie", cookie}, {"content-type", "application/x-www-form-urlencoded"}});
    }
    // Leaves out the Authorization header when the token is empty and the Content-Type when the
    // body is empty, so a GET goes out bare and a missing token can be tested by passing "".
    WebAnswer Api(const std::string& method, const std::string& target, const std::string& token,
                  const std::string& body = "", const std::string& type = "application/json") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
        if (!body.empty()) headers.emplace_back("content-type", type);
        return Ask(method, target, body, headers);
    }

    // Stores alerts as the dispatcher does: `rule`, `at` and `text` of
    // each, the rest made up from them.
    struct TestAlert {
        // These are plain pointers, not copies: text built at run time has to stay alive and in
        // place until StoreAlerts has returned.
        const char* rule;
        const char* at;
        const char* subject;
        const char* text;
    };
    // Opens the store for itself, so it works before or after MakeConsole. An ASSERT that fails in
    // here ends only this helper, not the calling test, though the test is still marked as failed.
    void StoreAlerts(const std::vector<TestAlert>& alerts, const std::string& exchange = "default") {
        Store store;
        std::string error;
        ASSERT_TRUE(OpenStore(path, store, error)) << error;
        store.exchange = exchange;
        std::vector<AlertRow> rows;
        for (const TestAlert& alert : alerts) {
            AlertRow row;
            // The counter runs on over several calls and exchanges, so in a fresh database it
            // equals the row's id: two alerts for "default" and then one for "branch" give
            // default-1, default-2 and branch-3.
            row.alertId = exchange + "-" + std::to_string(++alertsStored);
            row.at = alert.at;
            row.rule = alert.rule;
            row.kind = "number";
            row.severity = "critical";
            row.state = "fired";
            row.subject = alert.subject;
            row.text = alert.text;
            row.body = "{}";
            rows.push_back(row);
        }
        ASSERT_TRUE(WriteAlerts(store, rows, error)) << error;
        CloseStore(store);
    }

    // Logs in; the session's cookie, its CSRF token in `csrf`.
    std::string LogIn(const std::string& user, const std::string& password, std::string& csrf) {
        // A login takes two requests. The form sets a cookie and carries a hidden token, and the
        // post has to send back both from the same form.
        const WebAnswer form = Get("/login");
        const std::string loginCookie = CookieOf(form, "pbx_login");
        const std::string token = HiddenValue(form.body, "csrf");
        const WebAnswer answer =
            PostForm("/login", "csrf=" + token + "&user=" + user + "&password=" + password, loginCookie);
        // EXPECT, since ASSERT cannot be used in a function that returns a value. When the login
        // fails the test goes on with an empty cookie, and its later checks fail too.
        EXPECT_EQ(answer.status, 303) << answer.body;
        const std::string cookie = CookieOf(answer, "pbx_session");
        // The session has a CSRF token of its own, not the one from the login form, so it is read
        // from a page fetched with the new cookie.
        csrf = HiddenValue(Get("/calls", cookie).body, "csrf");
        return cookie;
    }

    std::string directory;
    std::string path;
    std::unique_ptr<Console> console;
    std::string clerkToken;
    std::string viewerToken;
    // The console's monotonic clock in seconds. The start value is arbitrary; only the steps a
    // test adds to it matter.
    int64_t now = 1000;
    int alertsStored = 0;
    // The local time the console sees. The ages of the status rows and of the last record are
    // measured from it, so changing it changes the expected silence and metrics.
    std::string wallTime = "2026-03-10 12:00:00";
};

// With no users set up there is nobody to log in and nobody who could be a clerk: reading is open,
// and queueing a job is refused on the form as well as in the API.
TEST_F(ConsoleTest, WithoutUsersEveryPageReadsAndNothingChanges) {
    MakeConsole(false);
    for (const char* target :
         {"/calls", "/report", "/report?period=day", "/alerts", "/jobs", "/status", "/api/v1/calls",
          "/api/v1/report?period=month", "/api/v1/alerts", "/api/v1/jobs", "/api/v1/status", "/metrics"}) {
        const WebAnswer answer = Get(target);
        EXPECT_EQ(answer.status, 200) << target << "\n" << answer.body;
        // These headers are checked on the API and the metrics as well as on the pages, so an
        // answer built on a separate path has to carry them too.
        EXPECT_FALSE(HeaderOf(answer, "Content-Security-Policy").empty()) << target;
        EXPECT_EQ(HeaderOf(answer, "X-Frame-Options"), "DENY") << target;
    }
    EXPECT_EQ(Get("/").status, 303);
    // Without users the login page has no purpose and sends the browser on to the calls.
    EXPECT_EQ(HeaderOf(Get("/login"), "Location"), "/calls");
    // The form is complete, confirmation included, so the 403 comes from the missing right and not
    // from a missing field.
    EXPECT_EQ(PostForm("/jobs", "job=bar&extension=201&confirm=yes", "").status, 403);
    EXPECT_EQ(Api("POST", "/api/v1/jobs", "", "{\"job\":\"bar\",\"extension\":\"201\"}").status, 403);
    EXPECT_EQ(Get("/jobs").body.find("job-form"), std::string::npos);
}

TEST_F(ConsoleTest, OnLoopbackOnlyTheMachinesOwnNamesAreAnswered) {
    MakeConsole(false);
    const std::pair<const char*, int> hosts[] = {{"127.0.0.1:8080", 200},
                                                 {"localhost:8080", 200},
                                                 {"[::1]:8080", 200},
                                                 {"evil.example:8080", 421},
                                                 {"127.0.0.1.evil.example", 421},
                                                 {"localhost", 421},
                                                 {"", 421}};
    for (const auto& [host, status] : hosts) {
        // Built by hand, because Ask would add its own accepted Host header to the request.
        WebRequest request;
        request.method = "GET";
        request.path = "/calls";
        request.headers = {{"host", host}};
        WebAnswer answer;
        console->Handle(request, answer);
        EXPECT_EQ(answer.status, status) << host;
    }
}

// Follows one login from the refused page to the end of the session. `secure` is on, because the
// Secure cookie attribute and Strict-Transport-Security are checked as well.
TEST_F(ConsoleTest, PagesNeedALoginWhichSetsAStrictCookieAndEnds) {
    MakeConsole(true, true);
    // Without a login, a page redirects to the form, while the API and the metrics answer 401,
    // which a program can act on. The API description stays open to everyone.
    EXPECT_EQ(HeaderOf(Get("/calls"), "Location"), "/login");
    EXPECT_EQ(Get("/api/v1/calls").status, 401);
    EXPECT_EQ(Get("/metrics").status, 401);
    EXPECT_EQ(Get("/api/v1/openapi.json").status, 200);

    const WebAnswer form = Get("/login");
    EXPECT_EQ(form.status, 200);
    EXPECT_NE(HeaderOf(form, "Set-Cookie").find("SameSite=Strict"), std::string::npos);
    const std::string loginCookie = CookieOf(form, "pbx_login");
    const std::string token = HiddenValue(form.body, "csrf");
    ASSERT_EQ(token.size(), 64u);
    // Without the form's own token, a login is refused before the password is checked.
    EXPECT_EQ(PostForm("/login", "user=alice&password=alice-password", loginCookie).status, 403);
    // The cookie and token of the form remain usable after a failed attempt; the successful login
    // below sends the same pair. It also comes in the same second, so a single failure does not
    // yet slow the next try.
    const WebAnswer wrong = PostForm("/login", "csrf=" + token + "&user=alice&password=nope", loginCookie);
    EXPECT_EQ(wrong.status, 401);
    EXPECT_TRUE(CookieOf(wrong, "pbx_session").empty());
    // The typed password must not come back in the page, not even a wrong one.
    EXPECT_EQ(wrong.body.find("nope"), std::string::npos);

    const WebAnswer right = PostForm("/login", "csrf=" + token + "&user=alice&password=alice-password", loginCookie);
    ASSERT_EQ(right.status, 303);
    // CookieOf would cut off the attributes, and those are what is checked here, so the whole
    // header is looked up.
    std::string setCookie;
    for (const auto& [key, value] : right.headers) {
        if (key == "Set-Cookie" && value.rfind("pbx_session=", 0) == 0) setCookie = value;
    }
    for (const char* part : {"HttpOnly", "SameSite=Strict", "Secure", "Max-Age=600", "Path=/"}) {
        EXPECT_NE(setCookie.find(part), std::string::npos) << part << " in " << setCookie;
    }
    const std::string cookie = CookieOf(right, "pbx_session");
    const WebAnswer calls = Get("/calls", cookie);
    EXPECT_EQ(calls.status, 200);
    EXPECT_NE(calls.body.find("alice (clerk)"), std::string::npos);
    EXPECT_EQ(HeaderOf(calls, "Strict-Transport-Security"), "max-age=31536000");

    // The session began at 1000. At 1599 it still works and at 1600 it has ended, although a page
    // was fetched a second before: use does not prolong a session.
    now += 599;
    EXPECT_EQ(Get("/calls", cookie).status, 200);
    now += 1;
    EXPECT_EQ(Get("/calls", cookie).status, 303) << "expired after session_minutes";

    // The first session has expired, so logging out needs a new one.
    std::string csrf;
    const std::string again = LogIn("alice", kClerkPassword, csrf);
    // The refused log-out leaves the session in place, otherwise the next post with the right
    // token could not answer 303.
    EXPECT_EQ(PostForm("/logout", "", again).status, 403) << "log-out is a form with its token too";
    EXPECT_EQ(PostForm("/logout", "csrf=" + csrf, again).status, 303);
    // The same cookie is sent once more. The redirect shows that the session ended in the console
    // itself, not just in the browser's cookie.
    EXPECT_EQ(Get("/calls", again).status, 303);
}

// An unknown user and a wrong password must look the same from outside, in status as well as in
// text. The injected clock stands still, so the failures all fall in the same second and the wait
// can be ended by hand.
TEST_F(ConsoleTest, FailedLoginsAreSlowedAndSayNothingOfWhichPartWasWrong) {
    MakeConsole(true);
    const WebAnswer form = Get("/login");
    const std::string loginCookie = CookieOf(form, "pbx_login");
    const std::string token = HiddenValue(form.body, "csrf");
    const WebAnswer unknown = PostForm("/login", "csrf=" + token + "&user=mallory&password=x", loginCookie);
    const WebAnswer wrong = PostForm("/login", "csrf=" + token + "&user=alice&password=x", loginCookie);
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(wrong.status, 401);
    EXPECT_NE(wrong.body.find("The user or the password is wrong."), std::string::npos);
    EXPECT_NE(unknown.body.find("The user or the password is wrong."), std::string::npos);
    // One more failure for alice. Her first was still answered 401, and after this one even the
    // right password gets 429.
    PostForm("/login", "csrf=" + token + "&user=alice&password=y", loginCookie);
    const WebAnswer slowed = PostForm("/login", "csrf=" + token + "&user=alice&password=alice-password", loginCookie);
    EXPECT_EQ(slowed.status, 429) << "even the right password waits its turn";
    EXPECT_EQ(HeaderOf(slowed, "Retry-After"), "1");
    // Just the second that Retry-After asked for; the same login then succeeds.
    now += 1;
    EXPECT_EQ(PostForm("/login", "csrf=" + token + "&user=alice&password=alice-password", loginCookie).status, 303);
}

// Covers the conditions for queueing from the pages: the clerk role, the session's own token, the
// form content type, valid fields and the confirming step. The store is read directly to see what
// was really queued.
TEST_F(ConsoleTest, JobsAreQueuedByAClerkAfterConfirmingWithTheSessionsToken) {
    MakeConsole(true);
    std::string viewerCsrf;
    const std::string viewer = LogIn("vera", kViewerPassword, viewerCsrf);
    const WebAnswer viewerJobs = Get("/jobs", viewer);
    EXPECT_EQ(viewerJobs.status, 200);
    EXPECT_EQ(viewerJobs.body.find("job-form"), std::string::npos) << "a viewer is shown no form";
    // The token is the viewer's own and valid, so the 403 is about the role. The confirming page
    // is refused as well as the queueing itself.
    EXPECT_EQ(PostForm("/jobs/confirm", "csrf=" + viewerCsrf + "&job=bar&extension=201", viewer).status, 403);
    EXPECT_EQ(PostForm("/jobs", "csrf=" + viewerCsrf + "&job=bar&extension=201&confirm=yes", viewer).status, 403);

    std::string csrf;
    const std::string clerk = LogIn("alice", kClerkPassword, csrf);
    EXPECT_NE(Get("/jobs", clerk).body.find("job-form"), std::string::npos);
    // A form from elsewhere has no token, or another session's.
    EXPECT_EQ(PostForm("/jobs", "job=bar&extension=201&confirm=yes", clerk).status, 403);
    // Both sessions are live at this point: a token is accepted only with the session it was made
    // for.
    EXPECT_EQ(PostForm("/jobs", "csrf=" + viewerCsrf + "&job=bar&extension=201&confirm=yes", clerk).status, 403);
    // Cookie, token and fields are all right here; only the content type differs, and that alone
    // leads to 415.
    EXPECT_EQ(Ask("POST", "/jobs", "csrf=" + csrf + "&job=bar&extension=201&confirm=yes",
                  {{"cookie", clerk}, {"content-type", "text/plain"}})
                  .status,
              415);

    // The confirming page spells out what will happen and passes the fields on in a new form with
    // confirm=yes. Posting to it must leave the store as it was, which the listing below checks.
    const WebAnswer confirm = PostForm("/jobs/confirm", "csrf=" + csrf + "&job=bar&extension=201", clerk);
    ASSERT_EQ(confirm.status, 200) << confirm.body;
    EXPECT_NE(confirm.body.find("Bar the external line of extension <b>201</b> (category 5"), std::string::npos);
    EXPECT_EQ(HiddenValue(confirm.body, "confirm"), "yes");
    std::vector<JobRow> jobs;
    Store store;
    std::string error;
    ASSERT_TRUE(OpenStoreForReading(path, store, error)) << error;
    ASSERT_TRUE(ListJobs(store, jobs, error));
    EXPECT_TRUE(jobs.empty()) << "nothing is queued before the confirmation";

    // The empty category and exchange are what a browser sends for inputs left blank. They count
    // as not given: the stored job has category 5, the one the confirming page named for "bar".
    const WebAnswer queued =
        PostForm("/jobs", "csrf=" + csrf + "&job=bar&extension=201&category=&exchange=&confirm=yes", clerk);
    ASSERT_EQ(queued.status, 303) << queued.body;
    ASSERT_TRUE(ListJobs(store, jobs, error));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].command, "67");
    EXPECT_EQ(jobs[0].directory, "201");
    EXPECT_EQ(jobs[0].category, "5");
    EXPECT_EQ(HeaderOf(queued, "Location"), "/jobs/" + std::to_string(jobs[0].id));
    const WebAnswer job = Get("/jobs/" + std::to_string(jobs[0].id), clerk);
    EXPECT_EQ(job.status, 200);
    EXPECT_EQ(HeaderOf(job, "Refresh"), "3") << "shown again until the command host has done it";

    // The driver's rule for the fields, at once.
    for (const char* body :
         {"job=bar&extension=20%3B1&confirm=yes", "job=bar&extension=&confirm=yes",
          "job=drop&extension=201&confirm=yes", "job=bar&extension=201&exchange=elsewhere&confirm=yes",
          "job=bar&extension=201&category=%C5%A1&confirm=yes"}) {
        // The token is valid each time, so the 400 is about the fields: "20;1" as the extension,
        // no extension, an unknown job, an unknown exchange and a category outside ASCII.
        const WebAnswer refused = PostForm("/jobs", "csrf=" + csrf + "&" + body, clerk);
        EXPECT_EQ(refused.status, 400) << body << "\n" << refused.body;
    }
    // Emptied first, so that the count is that of this listing alone. One job means the five
    // refused posts stored nothing.
    jobs.clear();
    ASSERT_TRUE(ListJobs(store, jobs, error));
    EXPECT_EQ(jobs.size(), 1u);
    CloseStore(store);
}

TEST_F(ConsoleTest, EveryValueIsEscapedOnThePages) {
    MakeConsole(false);
    // The limit is above the twelve stored calls, so the one with markup in its called number is
    // sure to be on the page.
    const WebAnswer calls = Get("/calls?limit=100");
    EXPECT_EQ(calls.body.find("<script>"), std::string::npos);
    EXPECT_NE(calls.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // The query decodes to "><b>x, which would close the value attribute of the filter field it is
    // shown in and open a tag if it were written out unescaped.
    const WebAnswer echoed = Get("/calls?extension=%22%3E%3Cb%3Ex");
    EXPECT_EQ(echoed.body.find("\"><b>x"), std::string::npos);
    EXPECT_NE(echoed.body.find("value=\"&quot;&gt;&lt;b&gt;x\""), std::string::npos);
    const WebAnswer status = Get("/status");
    EXPECT_NE(status.body.find("link lost &quot;badly&quot;"), std::string::npos);
}

// Prints the same filtered calls once with the command line's PrintCalls and once through the web
// download, and compares the two.
TEST_F(ConsoleTest, TheCsvDownloadIsTheCommandLinesCsvOfTheFilteredCalls) {
    MakeConsole(false);
    CallFilter filter;
    filter.extension = "202";
    // Of the eight calls of 202, indexes 5 and 10 fall on 2026-03-01 and drop out, which leaves
    // six.
    filter.fromDate = "2026-03-02";
    Store store;
    std::string error;
    ASSERT_TRUE(OpenStoreForReading(path, store, error)) << error;
    char* text = nullptr;
    size_t size = 0;
    // open_memstream sets `text` and `size` for good only at fclose, so the file is closed before
    // they are read. The buffer belongs to the caller and is released with free.
    std::FILE* file = open_memstream(&text, &size);
    ASSERT_TRUE(PrintCalls(store, filter, ListingForm::Csv, file, error)) << error;
    std::fclose(file);
    const std::string expected(text, size);
    std::free(text);
    CloseStore(store);
    // The command line lists the oldest first, by id; the calls were stored in order of their start.
    const WebAnswer download = Get("/calls.csv?extension=202&from=2026-03-02&sort=start&order=asc&after=3");
    // The request carries after=3, a paging key, yet the expected text comes from a filter without
    // one: a download holds all matching calls, not one page of them.
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.contentType, "text/csv; charset=utf-8");
    EXPECT_NE(HeaderOf(download, "Content-Disposition").find("calls.csv"), std::string::npos);
    const std::string csv = Streamed(download);
    EXPECT_NE(csv.find(",'=1+2,"), std::string::npos) << "a formula stays text";
    std::vector<std::string> expectedLines = testtext::SplitLines(expected);
    std::vector<std::string> lines = testtext::SplitLines(csv);
    // Only the rows are sorted; the header stays first. The comparison is thus about which rows
    // there are and how they are written, not about their order.
    std::sort(expectedLines.begin() + 1, expectedLines.end());
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ(lines, expectedLines);
    EXPECT_GT(lines.size(), 3u);

    const std::string json = Streamed(Get("/calls.json?extension=202&from=2026-03-02"));
    EXPECT_EQ(json.front(), '[');
    // The header line is taken off, so the JSON download must hold as many calls as the CSV has
    // rows, here six.
    EXPECT_EQ(hosttest::Occurrences(json, "\"id\":"), lines.size() - 1);
    EXPECT_EQ(Streamed(Get("/calls.json?extension=999")), "[]\n");
}

// Programs identify themselves with a bearer token, with no cookie and no CSRF field. Every
// refusal must be JSON of one shape, so the cases at the end check the body as well as the status.
TEST_F(ConsoleTest, TheApiAnswersJsonAndQueuesWithAClerksToken) {
    MakeConsole(true);
    const WebAnswer missing = Api("GET", "/api/v1/calls", "");
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(HeaderOf(missing, "WWW-Authenticate"), "Bearer");
    EXPECT_EQ(missing.body.rfind("{\"error\":{\"status\":401,", 0), 0u) << missing.body;
    EXPECT_EQ(Api("GET", "/api/v1/calls", "pbx_wrong").status, 401);

    // Pages by key: every call once.
    std::string next = "/api/v1/calls?limit=5";
    // Twelve calls at five a page come as 5, 5 and 2. The bound of ten pages keeps the loop from
    // running on if `next` never became null.
    size_t seen = 0;
    for (int pages = 0; pages < 10 && !next.empty(); ++pages) {
        const WebAnswer page = Api("GET", next, viewerToken);
        ASSERT_EQ(page.status, 200) << page.body;
        // The field name occurs once for each call in the answer, so counting it counts calls.
        seen += hosttest::Occurrences(page.body, "\"negative_duration\"");
        const size_t at = page.body.find("\"next\":\"");
        // The 8 is the length of the text searched for, "next":" with its quotes. On the last page
        // next is null without quotes, the search finds nothing and the loop ends.
        next = at == std::string::npos ? "" : page.body.substr(at + 8, page.body.find('"', at + 8) - at - 8);
    }
    EXPECT_EQ(seen, 12u);

    // The viewer's token is valid, so this is a 403 and not the 401 of a missing or wrong token.
    EXPECT_EQ(Api("POST", "/api/v1/jobs", viewerToken, "{\"job\":\"bar\",\"extension\":\"201\"}").status, 403);
    const WebAnswer queued = Api("POST", "/api/v1/jobs", clerkToken, "{\"job\":\"allow\",\"extension\":\"203\"}");
    ASSERT_EQ(queued.status, 201) << queued.body;
    // No category was sent; 1 is the one that "allow" implies, as 5 is for "bar".
    EXPECT_NE(queued.body.find("\"category\":\"1\""), std::string::npos);
    const std::string location = HeaderOf(queued, "Location");
    ASSERT_EQ(location.rfind("/api/v1/jobs/", 0), 0u);
    const WebAnswer job = Api("GET", location, viewerToken);
    EXPECT_EQ(job.status, 200);
    EXPECT_NE(job.body.find("\"state\":\"waiting\""), std::string::npos);
    EXPECT_NE(job.body.find("\"outcome\":null"), std::string::npos);
    // The id is well formed but no such job is stored.
    EXPECT_EQ(Api("GET", "/api/v1/jobs/999", viewerToken).status, 404);

    struct Case {
        const char* method;
        const char* target;
        const char* body;
        const char* type;
        int status;
    };
    // All are sent with the clerk's token, so none is refused for want of rights. The job bodies
    // have in turn a missing field, a ';' in the extension, an unknown key, a number and an object
    // where a string belongs, an array at the top and JSON that breaks off.
    const Case cases[] = {
        {"POST", "/api/v1/jobs", "{\"job\":\"bar\"}", "application/json", 400},
        {"POST", "/api/v1/jobs", "{\"job\":\"bar\",\"extension\":\"2;0\"}", "application/json", 400},
        {"POST", "/api/v1/jobs", "{\"job\":\"bar\",\"extension\":\"201\",\"priority\":\"1\"}", "application/json", 400},
        {"POST", "/api/v1/jobs", "{\"job\":\"bar\",\"extension\":201}", "application/json", 400},
        {"POST", "/api/v1/jobs", "{\"job\":\"bar\",\"extension\":{\"a\":1}}", "application/json", 400},
        {"POST", "/api/v1/jobs", "[1,2]", "application/json", 400},
        {"POST", "/api/v1/jobs", "{\"job\":", "application/json", 400},
        {"POST", "/api/v1/jobs", "job=bar&extension=201", "application/x-www-form-urlencoded", 415},
        {"POST", "/api/v1/calls", "{}", "application/json", 405},
        {"GET", "/api/v1/status?x=1", "", "", 400},
        {"GET", "/api/v1/jobs?limit=0", "", "", 400},
        {"GET", "/api/v1/jobs?before=x", "", "", 400},
        {"GET", "/api/v1/calls?from=2026-02-31", "", "", 400},
        {"GET", "/api/v1/report?period=year", "", "", 400},
        {"GET", "/api/v2/calls", "", "", 404},
    };
    for (const Case& test : cases) {
        const WebAnswer answer = Api(test.method, test.target, clerkToken, test.body, test.type);
        EXPECT_EQ(answer.status, test.status) << test.target << " " << test.body << "\n" << answer.body;
        EXPECT_EQ(answer.contentType, "application/json") << test.target;
        EXPECT_EQ(answer.body.rfind("{\"error\":{\"status\":" + std::to_string(test.status), 0), 0u) << answer.body;
    }
    // Deep nesting must end in an ordinary 400 and not exhaust the parser's stack.
    std::string deep(200, '[');
    EXPECT_EQ(Api("POST", "/api/v1/jobs", clerkToken, deep).status, 400);
}

TEST_F(ConsoleTest, TheAlertsPageShowsTheStoredAlertsNewestFirstEscapedAndFiltered) {
    // Stored oldest first, so the newest-first order checked below has to come from the page. The
    // second text holds markup, an ampersand and quotes.
    StoreAlerts({{"premium", "2026-03-01 08:00:00", "201", "call to 0900 from extension 201"},
                 {"night", "2026-03-02 23:10:00", "202", "<script>alert(2)</script> & \"more\""},
                 {"premium", "2026-03-03 09:30:00", "203", "call to 0901 from extension 203"},
                 {"link-down", "2026-03-04 00:00:01", "link", "the link is down"}});
    MakeConsole(true);
    std::string csrf;
    const std::string cookie = LogIn("vera", kViewerPassword, csrf);
    EXPECT_EQ(HeaderOf(Get("/alerts"), "Location"), "/login") << "a login first";
    const WebAnswer page = Get("/alerts", cookie);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<a href=\"/alerts\" aria-current=\"page\">Alerts</a>"), std::string::npos);
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    EXPECT_NE(page.body.find("&lt;script&gt;alert(2)&lt;/script&gt; &amp; &quot;more&quot;"), std::string::npos);
    const size_t newest = page.body.find("the link is down");
    const size_t older = page.body.find("call to 0901");
    const size_t oldest = page.body.find("call to 0900");
    // Only the last position is checked for presence. As npos is the largest size_t, the two
    // comparisons after it can hold only if the other texts were found too.
    ASSERT_NE(oldest, std::string::npos);
    EXPECT_LT(newest, older);
    EXPECT_LT(older, oldest);
    EXPECT_NE(page.body.find("<td>2026-03-04 00:00:01</td><td>link-down</td><td>number</td><td>critical</td>"
                             "<td>fired</td><td>link</td>"),
              std::string::npos);
    EXPECT_EQ(page.body.find("older alerts"), std::string::npos) << "all on one page";

    struct Case {
        const char* query;
        std::vector<const char*> shown;
        std::vector<const char*> hidden;
    };
    // Both ends of a date range include their whole day: from=2026-03-04 shows the alert at
    // 00:00:01, and to=2026-03-03 the one at 09:30:00. An empty rule means no filter, and a rule
    // has to match in case, so "Premium" finds nothing and still answers 200.
    const Case cases[] = {
        {"rule=premium", {"call to 0900", "call to 0901"}, {"the link is down", "alert(2)"}},
        {"from=2026-03-02&to=2026-03-03", {"alert(2)", "call to 0901"}, {"call to 0900", "the link is down"}},
        {"from=2026-03-04", {"the link is down"}, {"call to 0901"}},
        {"to=2026-03-01&rule=", {"call to 0900"}, {"alert(2)"}},
        {"rule=premium&from=2026-03-02", {"call to 0901"}, {"call to 0900"}},
        {"rule=Premium", {"No alerts match."}, {"call to 0900"}},
    };
    for (const Case& test : cases) {
        const WebAnswer answer = Get(std::string("/alerts?") + test.query, cookie);
        EXPECT_EQ(answer.status, 200) << test.query;
        for (const char* text : test.shown) {
            EXPECT_NE(answer.body.find(text), std::string::npos) << test.query << " shows " << text;
        }
        for (const char* text : test.hidden) {
            EXPECT_EQ(answer.body.find(text), std::string::npos) << test.query << " hides " << text;
        }
    }
    // Refused are a day that does not exist, another way of writing dates, a range that ends
    // before it begins, keys and limits out of range, an unknown parameter and a repeated one.
    for (const char* bad : {"from=2026-02-30", "to=03/04/2026", "from=2026-03-04&to=2026-03-01", "before=0", "before=x",
                            "limit=0", "limit=501", "colour=red", "rule=a&rule=b"}) {
        const WebAnswer answer = Get(std::string("/alerts?") + bad, cookie);
        EXPECT_EQ(answer.status, 400) << bad;
        EXPECT_NE(answer.body.find("<p class=\"error\">"), std::string::npos) << bad;
        // A refused filter must not fall back to showing the unfiltered list.
        EXPECT_EQ(answer.body.find("call to 0900"), std::string::npos) << bad;
    }
    const WebAnswer echoed = Get("/alerts?rule=%22%3E%3Cb%3Ex", cookie);
    EXPECT_EQ(echoed.body.find("\"><b>x"), std::string::npos);
    EXPECT_NE(echoed.body.find("value=\"&quot;&gt;&lt;b&gt;x\""), std::string::npos);
}

TEST_F(ConsoleTest, TheAlertsPagePagesByKeyFromTheNewest) {
    // Three more than the 100 alerts a page holds by default, so there is a second page, and a
    // short one.
    constexpr int kStored = 103;
    std::vector<std::string> texts;
    texts.reserve(kStored);
    for (int index = 0; index < kStored; ++index) {
        // The full stop ends the number, so a search for "alert number 2." does not find 20.
        texts.push_back("alert number " + std::to_string(index) + ".");
    }
    std::vector<TestAlert> alerts;
    alerts.reserve(texts.size());
    for (size_t index = 0; index < texts.size(); ++index) {
        // The alerts point into `texts`, so that vector is filled completely beforehand and left
        // alone from here on. All alerts have the same time, which leaves the id to decide their
        // order.
        alerts.push_back({index % 2 == 0 ? "even" : "odd", "2026-03-05 10:00:00", "201", texts[index].c_str()});
    }
    StoreAlerts(alerts);
    MakeConsole(false);
    const WebAnswer first = Get("/alerts");
    ASSERT_EQ(first.status, 200);
    // Alert number n has id n + 1. The first page holds ids 103 down to 4, which are numbers 102
    // to 3, and its link continues with before=4: the key is the last id shown and is itself
    // excluded.
    EXPECT_EQ(hosttest::Occurrences(first.body, "alert number "), 100u);
    EXPECT_NE(first.body.find("alert number 102."), std::string::npos);
    EXPECT_NE(first.body.find("alert number 3."), std::string::npos);
    EXPECT_EQ(first.body.find("alert number 2."), std::string::npos);
    EXPECT_NE(first.body.find("<a href=\"/alerts?before=4\" rel=\"next\">older alerts »</a>"), std::string::npos)
        << first.body.substr(first.body.find("<nav class=\"pages\">"));
    const WebAnswer second = Get("/alerts?before=4");
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(hosttest::Occurrences(second.body, "alert number "), 3u);
    EXPECT_LT(second.body.find("alert number 2."), second.body.find("alert number 0."));
    EXPECT_EQ(second.body.find("older alerts"), std::string::npos);
    EXPECT_NE(second.body.find("« newest alerts"), std::string::npos);
    // The filters stay on the next page's link.
    const WebAnswer odd = Get("/alerts?rule=odd&limit=50");
    // Of the 51 odd numbers the page shows 101 down to 3 and leaves only 1. Number 3 has id 4,
    // hence before=4 again. In the page the & of the link is written as &amp;.
    EXPECT_EQ(hosttest::Occurrences(odd.body, "alert number "), 50u);
    EXPECT_NE(odd.body.find("href=\"/alerts?rule=odd&amp;limit=50&amp;before=4\""), std::string::npos);
}

TEST_F(ConsoleTest, TheAlertsApiAnswersTheSameAlertsAsJsonAPageAtATime) {
    StoreAlerts({{"premium", "2026-03-01 08:00:00", "201", "call to 0900 \"quoted\""},
                 {"night", "2026-03-02 23:10:00", "202", "night call"}});
    // A second exchange in the same database. Its alert gets id 3 and alert_id branch-3, and a
    // listing without a filter includes it.
    StoreAlerts({{"premium", "2026-03-03 09:30:00", "301", "branch call"}}, "branch");
    MakeConsole(true);
    EXPECT_EQ(Api("GET", "/api/v1/alerts", "").status, 401);
    EXPECT_EQ(Api("POST", "/api/v1/alerts", clerkToken, "{}").status, 405);
    const WebAnswer all = Api("GET", "/api/v1/alerts", viewerToken);
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(all.contentType, "application/json");
    // The whole body is compared, so the order of the keys, the final line break and next as null
    // on the last page are all fixed here. Renaming or adding a field needs a change to this text.
    EXPECT_EQ(all.body,
              "{\"alerts\":[{\"alert_id\":\"branch-3\",\"at\":\"2026-03-03 09:30:00\",\"exchange\":\"branch\","
              "\"id\":3,\"kind\":\"number\",\"rule\":\"premium\",\"severity\":\"critical\",\"state\":\"fired\","
              "\"subject\":\"301\",\"text\":\"branch call\"},"
              "{\"alert_id\":\"default-2\",\"at\":\"2026-03-02 23:10:00\",\"exchange\":\"default\",\"id\":2,"
              "\"kind\":\"number\",\"rule\":\"night\",\"severity\":\"critical\",\"state\":\"fired\",\"subject\":"
              "\"202\",\"text\":\"night call\"},"
              "{\"alert_id\":\"default-1\",\"at\":\"2026-03-01 08:00:00\",\"exchange\":\"default\",\"id\":1,"
              "\"kind\":\"number\",\"rule\":\"premium\",\"severity\":\"critical\",\"state\":\"fired\",\"subject\":"
              "\"201\",\"text\":\"call to 0900 \\\"quoted\\\"\"}],\"next\":null}\n");

    // Pages by key: each alert once, newest first, the filter kept.
    std::string next = "/api/v1/alerts?rule=premium&limit=1";
    // The rule matches ids 3 and 1. The night alert, id 2, lies between them and must be passed
    // over without an empty page.
    std::vector<std::string> subjects;
    for (int pages = 0; pages < 5 && !next.empty(); ++pages) {
        const WebAnswer page = Api("GET", next, viewerToken);
        ASSERT_EQ(page.status, 200) << next << "\n" << page.body;
        const size_t subject = page.body.find("\"subject\":\"");
        ASSERT_NE(subject, std::string::npos) << page.body;
        // 11 is the length of "subject":" with its quotes, and the subjects stored here are three
        // characters long.
        subjects.push_back(page.body.substr(subject + 11, 3));
        const size_t at = page.body.find("\"next\":\"");
        next = at == std::string::npos ? "" : page.body.substr(at + 8, page.body.find('"', at + 8) - at - 8);
    }
    EXPECT_EQ(subjects, (std::vector<std::string>{"301", "201"}));
    // The link to the next page repeats the filter and the limit, so a client can follow it as it
    // is.
    EXPECT_NE(Api("GET", "/api/v1/alerts?rule=premium&limit=1", viewerToken)
                  .body.find("\"next\":\"/api/v1/alerts?rule=premium&limit=1&before=3\""),
              std::string::npos);

    for (const char* bad : {"from=2026-02-30", "to=2026-3-1", "from=2026-03-04&to=2026-03-01", "before=0", "limit=9999",
                            "extension=201"}) {
        const WebAnswer answer = Api("GET", std::string("/api/v1/alerts?") + bad, viewerToken);
        EXPECT_EQ(answer.status, 400) << bad;
        EXPECT_EQ(answer.body.rfind("{\"error\":{\"status\":400,", 0), 0u) << bad << "\n" << answer.body;
    }
}

TEST_F(ConsoleTest, AHostThatStoppedReportingIsSilentAndTheMetricsSayWhatTheStoreHolds) {
    MakeConsole(true);
    const WebAnswer status = Api("GET", "/api/v1/status", viewerToken);
    ASSERT_EQ(status.status, 200);
    // The command host's row is ten minutes old, the recording host's five seconds.
    EXPECT_NE(status.body.find("\"mode\":\"command\""), std::string::npos);
    // Exactly one of each: the command row is 600 seconds old against a limit of 30, the record
    // row five.
    EXPECT_EQ(hosttest::Occurrences(status.body, "\"state\":\"silent\""), 1u) << status.body;
    EXPECT_EQ(hosttest::Occurrences(status.body, "\"state\":\"up\""), 1u) << status.body;

    const WebAnswer metrics = Api("GET", "/metrics", viewerToken);
    ASSERT_EQ(metrics.status, 200);
    for (const char* line :
         {"pbxhost_calls_stored{exchange=\"default\"} 12",
          "pbxhost_link_up{exchange=\"default\",mode=\"record\",link=\"tcp:192.0.2.1:4001\"} 1",
          "pbxhost_link_up{exchange=\"default\",mode=\"command\",link=\"tcp:192.0.2.1:4001\"} 0",
          "pbxhost_link_silent{exchange=\"default\",mode=\"command\",link=\"tcp:192.0.2.1:4001\"} 1",
          "pbxhost_link_seconds_since_last_record{exchange=\"default\",mode=\"record\",link=\"tcp:192.0.2.1:4001\"} 60",
          "pbxhost_write_queue_depth{exchange=\"default\",mode=\"record\",link=\"tcp:192.0.2.1:4001\"} 3",
          "pbxhost_spool_depth{exchange=\"default\",mode=\"record\",link=\"tcp:192.0.2.1:4001\"} 1",
          "# TYPE pbxhost_http_requests_total counter"}) {
        // The line break belongs to the search, so the value has to end there; without it an
        // expected 1 would also be found in 12.
        EXPECT_NE(metrics.body.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << metrics.body;
    }
    // The console does not count what Handle answers. This test has already had several answers of
    // 200, and yet the total below is just the two reported here, so whoever sends the answers has
    // to call CountAnswer.
    console->CountAnswer(200);
    console->CountAnswer(404);
    console->CountAnswer(200);
    const WebAnswer counted = Api("GET", "/metrics", viewerToken);
    EXPECT_NE(counted.body.find("pbxhost_http_requests_total{status=\"200\"} 2\n"), std::string::npos);
    EXPECT_NE(counted.body.find("pbxhost_http_requests_total{status=\"404\"} 1\n"), std::string::npos);
}

TEST_F(ConsoleTest, AReportKeptAsideIsSummedAgainOnceACallIsStored) {
    MakeConsole(false);
    const std::string before = Streamed(Get("/api/v1/report?extension=201"));
    // Asked twice with nothing changed in between, so the second answer may come from the kept
    // report and must be the same.
    EXPECT_EQ(Streamed(Get("/api/v1/report?extension=201")), before);
    EXPECT_NE(before.find("\"total\":{\"calling\":\"total\",\"calls\":4,"), std::string::npos) << before;
    Store store;
    std::string error;
    // The call is written through a separate store while the console is running, as the recording
    // host would do; nothing tells the console about it directly.
    ASSERT_TRUE(OpenStore(path, store, error)) << error;
    CallRow call;
    call.start = call.receivedAt = "2026-03-09 10:00:00";
    call.calling = "201";
    call.called = "0911";
    ASSERT_TRUE(InsertCall(store, call, error)) << error;
    CloseStore(store);
    const std::string after = Streamed(Get("/api/v1/report?extension=201"));
    // Extension 201 had the four calls of indexes 0, 3, 6 and 9, and the new one makes five. The
    // page is asked next, so it must not show an older sum than the API.
    EXPECT_NE(after.find("\"total\":{\"calling\":\"total\",\"calls\":5,"), std::string::npos) << after;
    EXPECT_NE(Streamed(Get("/report?extension=201")).find("<td class=\"number\">5</td>"), std::string::npos);
}

// A call removed or corrected by another program (a retention clean-up, a
// price put right) is in the next report as in a console that never kept
// one, also when the newest call goes and the next stored takes its id.
TEST_F(ConsoleTest, AReportKeptAsideIsSummedAgainAfterACallIsRemovedOrCorrected) {
    // The changes are made in SQL, past the store's own functions, while this console holds its
    // reports. A newly made console then serves as the measure of what is right.
    MakeConsole(false);
    struct Change {
        const char* what;
        std::vector<std::string> sql;
    };
    // The changes build on one another in one database. After the first, 201 has ids 4, 7 and 10,
    // and the price changed is that of id 10. The last one leaves both the number of calls and the
    // highest id as they were, so neither would be enough to notice a change.
    const std::vector<Change> changes = {
        {"a call of 201 removed", {"DELETE FROM calls WHERE id = (SELECT MIN(id) FROM calls WHERE calling = '201')"}},
        {"a price corrected",
         {"UPDATE calls SET cost = cost + 1000 WHERE id = (SELECT MAX(id) FROM calls WHERE "
          "calling = '201' AND cost IS NOT NULL)"}},
        {"a call moved to another extension",
         {"UPDATE calls SET calling = '201' WHERE id = (SELECT MIN(id) FROM "
          "calls WHERE calling = '202')"}},
        {"the newest call removed and its id given to the next",
         {"DELETE FROM calls WHERE id = (SELECT MAX(id) FROM calls)",
          "INSERT INTO calls (exchange, start, duration_s, calling, called, pulses, received_at) VALUES "
          "('default', '2026-03-09 10:00:00', 30, '201', '0911', 1, '2026-03-09 10:00:00')"}},
    };
    const std::vector<std::string> targets = {"/api/v1/report?extension=201", "/api/v1/report?period=month",
                                              "/report?extension=201"};
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        std::vector<std::string> before;
        for (const std::string& target : targets) {
            before.push_back(Streamed(Get(target)));
            // The second request makes sure that a kept report has been used before the change;
            // otherwise the check after it would prove little.
            EXPECT_EQ(Streamed(Get(target)), before.back()) << "kept aside: " << target;
        }
        for (const std::string& sql : change.sql) {
            ASSERT_TRUE(hosttest::Execute(path, sql)) << sql;
        }
        // Made anew after each change, so it cannot have kept anything from before.
        ConsoleSetup freshSetup;
        freshSetup.database = path;
        Console fresh(freshSetup);
        for (size_t index = 0; index < targets.size(); ++index) {
            SCOPED_TRACE(targets[index]);
            // Built by hand, because Ask speaks to the fixture's console and not to the fresh one.
            WebRequest request;
            request.method = "GET";
            const size_t question = targets[index].find('?');
            request.path = targets[index].substr(0, question);
            request.query = targets[index].substr(question + 1);
            request.peerAddress = "127.0.0.1";
            request.headers = {{"host", "127.0.0.1:8080"}};
            WebAnswer answer;
            fresh.Handle(request, answer);
            const std::string after = Streamed(Get(targets[index]));
            EXPECT_EQ(after, Streamed(answer));
            EXPECT_EQ(answer.status, 200);
            // Equal answers alone would also pass if a change touched nothing. All four changes
            // alter the sums of extension 201, so its report must differ from the one before.
            if (index == 0) {
                EXPECT_NE(after, before[index]) << "the change shows in the report of 201";
            }
        }
    }
}

TEST_F(ConsoleTest, CallsOfSeveralExchangesShowTheirExchangeAsTheCommandLineDoes) {
    Store store;
    std::string error;
    ASSERT_TRUE(OpenStore(path, store, error)) << error;
    // InsertCall takes the exchange from the store, so this call belongs to "branch" while the
    // twelve from SetUp keep the default.
    store.exchange = "branch";
    CallRow call;
    call.start = call.receivedAt = "2026-03-09 10:00:00";
    call.calling = "201";
    call.called = "0911";
    ASSERT_TRUE(InsertCall(store, call, error)) << error;
    CloseStore(store);
    MakeConsole(false);
    const std::string csv = Streamed(Get("/calls.csv"));
    // The exchange becomes the first column once the listing covers more than one. Filtering for a
    // single exchange takes it away again, even though the store still holds two.
    EXPECT_EQ(csv.rfind("exchange,id,start,", 0), 0u) << csv.substr(0, 80);
    EXPECT_NE(csv.find("\r\nbranch,"), std::string::npos);
    EXPECT_EQ(Streamed(Get("/calls.csv?exchange=branch")).rfind("id,start,", 0), 0u) << "one exchange chosen";
    const std::string report = Streamed(Get("/report"));
    EXPECT_NE(report.find("<thead><tr><th>exchange</th>"), std::string::npos);
    EXPECT_NE(Streamed(Get("/api/v1/report")).find("\"exchange\":\"branch\""), std::string::npos);
}

TEST_F(ConsoleTest, BadInputAtEveryParameterIsA4xxNeverACrash) {
    MakeConsole(false);
    const std::string huge(5000, '9');
    // The list mixes an overlong number, impossible dates, broken percent escapes, a NUL, a
    // negative number, an exponent, a byte that is not UTF-8 and a value that brings in a second,
    // unknown parameter.
    const std::vector<std::string> values = {huge, "2026-13-45", "%",    "%zz",        "%00",
                                             "-1", "1e9",        "\xFF", "9999-99-99", "x&y=z"};
    // Only parameters for which all of these values are wrong are named here. Free text such as
    // the extension would accept some of them and is checked separately at the end.
    const std::vector<std::pair<std::string, std::vector<std::string>>> targets = {
        {"/calls", {"from", "to", "min_cost", "max_cost", "sort", "order", "after", "before", "limit"}},
        {"/calls.csv", {"from", "to", "min_cost", "sort", "after", "limit"}},
        {"/api/v1/calls", {"from", "to", "min_cost", "max_cost", "sort", "order", "after", "before", "limit"}},
        {"/report", {"from", "to", "period"}},
        {"/api/v1/report", {"from", "to", "period"}},
        {"/alerts", {"from", "to", "before", "limit"}},
        {"/api/v1/alerts", {"from", "to", "before", "limit"}},
        {"/jobs", {"before"}},
        {"/api/v1/jobs", {"before", "limit"}},
    };
    for (const auto& [target, names] : targets) {
        for (const std::string& name : names) {
            for (const std::string& value : values) {
                // The value goes into the query unescaped, so the console's own decoding is tested
                // along with its checks.
                const WebAnswer answer = Get(target + "?" + name + "=" + value);
                EXPECT_GE(answer.status, 400) << target << "?" << name << "=" << value.substr(0, 20);
                EXPECT_LT(answer.status, 500) << target << "?" << name << "=" << value.substr(0, 20);
            }
        }
        EXPECT_EQ(Get(target + "?unknown=1").status, 400) << target;
        // Refused everywhere, though not for one reason: where `from` is known the repetition is
        // at fault, and on the jobs targets `from` is not a parameter at all.
        EXPECT_EQ(Get(target + "?from=2026-01-01&from=2026-01-02").status, 400) << target;
        EXPECT_EQ(Ask("POST", target, "x=1").status / 100, 4) << target;
    }
    // Text fields take anything printable; an extension of markup finds nothing and shows it escaped.
    EXPECT_EQ(Get("/calls?extension=" + std::string(256, 'x')).status, 200);
    // One character beyond the longest accepted text, 256.
    EXPECT_EQ(Get("/calls?extension=" + std::string(257, 'x')).status, 400);
    // Twenty nines do not fit in 64 bits. As part of the path, such a number is simply a page that
    // does not exist, hence 404 and not 400, and the same goes for an id with a letter in it.
    EXPECT_EQ(Get("/jobs/99999999999999999999").status, 404);
    EXPECT_EQ(Get("/jobs/1x").status, 404);
    EXPECT_EQ(Ask("DELETE", "/calls").status, 405);
}

}  // namespace
