/*
 * Starts the web console from the settings and keeps the calling thread until a stop is asked for.
 * Checks that need no socket come first: the users file, then whether the address may be served
 * without users or without TLS, then one trial opening of the store. Only then are the console and
 * the HTTP server built, the server passing requests and answer statuses to the console. Each
 * early return logs its reason and tells the caller through ServeEnd whether the settings or the
 * surroundings stood in the way.
 */
#include "host/serve/serve.h"

#include <arpa/inet.h>
#include <poll.h>
#include <cerrno>

#include "host/log/program_log.h"
#include "host/runtime/stop_signal.h"
#include "host/serve/console.h"
#include "host/serve/http_server.h"
#include "host/text/wiped_text.h"

namespace pbxhost {

// Judges the text alone and resolves no names: apart from the exact word "localhost", a host name
// fails both parses and counts as not loopback.
bool IsLoopbackAddress(const std::string& address) {
    if (address == "localhost") {
        return true;
    }
    in_addr four{};
    if (inet_pton(AF_INET, address.c_str(), &four) == 1) {
        return (ntohl(four.s_addr) >> 24) == 127;
    }
    in6_addr six{};
    return inet_pton(AF_INET6, address.c_str(), &six) == 1 && IN6_IS_ADDR_LOOPBACK(&six);
}

ServeEnd RunServe(const Settings& settings, const std::string& database, const std::string& password,
                  const std::string& usersFile) {
    const ServeSettings& serve = settings.serve;
    ConsoleSetup setup;
    setup.database = database;
    setup.exchange = settings.exchange;
    setup.allowCategory = settings.allowCategory;
    setup.barCategory = settings.barCategory;
    setup.loopback = IsLoopbackAddress(serve.address);
    setup.port = serve.port;
    setup.secure = !serve.tlsCertificate.empty();
    setup.sessionMinutes = serve.sessionMinutes;
    setup.silentAfterSeconds = serve.silentAfterSeconds;
    bool missing = false;
    std::string error;
    // A users file that does not exist is no failure: it reads as an empty one, and the next check
    // decides whether that is enough.
    if (!ReadUsersFile(usersFile, setup.users, missing, error)) {
        LogNote(LogPriority::Error, error);
        return ServeEnd::Failed;
    }
    if (setup.users.Empty() && !setup.loopback) {
        LogNote(LogPriority::Error,
                "no users or tokens in " + usersFile + ": serve answers read-only on a loopback address only, not on " +
                    serve.address + "; add a user with `pbxhost passwd NAME` or give serve.address = \"127.0.0.1\"");
        return ServeEnd::Refused;
    }
    // Independent of the check above: having users does not make up for a missing certificate on
    // an outside address.
    if (!setup.secure && !setup.loopback) {
        LogNote(LogPriority::Error, "plain HTTP is served on a loopback address only, not on " + serve.address +
                                        "; give serve.tls_certificate and serve.tls_key");
        return ServeEnd::Refused;
    }
    // The store is opened again by every worker; a first opening here says
    // at once what is wrong, and serve answers 503 until it is there. The
    // store is named as the store names itself (a URI without a password).
    std::string shownDatabase = IsServerLocation(database) ? "the database server" : database;
    {
        Store store;
        StoreLocation location;
        location.database = database;
        location.password = password;
        location.exchange = settings.exchange;
        const StoreOpened opened = OpenStore(location, StoreOpening::Read, store, error);
        if (opened == StoreOpened::Opened) {
            shownDatabase = store.name;
        }
        CloseStore(store);
        // A store of another pbxhost's schema stays so until someone migrates
        // it: waiting would only hide that. A store not there yet, or a server
        // away, may come: serve waits for those.
        if (opened == StoreOpened::OlderSchema || opened == StoreOpened::NewerSchema ||
            opened == StoreOpened::Refused) {
            LogNote(LogPriority::Error, error);
            return ServeEnd::Refused;
        }
        // What is left here is an outcome that time may mend, so it is only a warning and serving
        // goes on.
        if (opened != StoreOpened::Opened) {
            LogNote(LogPriority::Warning, "note: " + error + "; the console shows the store once it can read it");
        }
    }
    // The password enters setup only now, so the early returns above leave none in it. It is wiped
    // there once the console is built; other fields of setup are still read below.
    setup.password = password;
    Console console(setup);
    WipeText(setup.password);
    HttpServerSetup server;
    server.address = serve.address;
    server.port = serve.port;
    server.tlsCertificate = serve.tlsCertificate;
    server.tlsKey = serve.tlsKey;
    server.limits.workers = serve.workers;
    server.limits.maxConnections = serve.maxConnections;
    server.limits.requestSeconds = serve.requestSeconds;
    server.limits.answerSeconds = serve.answerSeconds;
    server.limits.maxRequestBytes = serve.maxRequestBytes;
    server.headers = SecurityHeaders(setup.secure);
    // This handler and the one given to Start hold the console by reference. The console is
    // declared before the server, so it is also destroyed after it.
    server.onAnswer = [&console](int status) { console.CountAnswer(status); };
    HttpServer http;
    if (!http.Start(
            server, [&console](const WebRequest& request, WebAnswer& answer) { console.Handle(request, answer); },
            error)) {
        LogNote(LogPriority::Error, error);
        return ServeEnd::Failed;
    }
    // The console was built with the configured port; now it gets the one the running server
    // reports, which the log line prints too.
    console.SetPort(http.Port());
    // A colon marks an IPv6 address, which a URL needs in brackets: ::1 on port 8080 is shown as
    // [::1]:8080.
    const bool six = serve.address.find(':') != std::string::npos;
    const std::string access = setup.users.Empty() ? "read-only, no users set up"
                                                   : std::to_string(setup.users.users.size()) + " users, " +
                                                         std::to_string(setup.users.tokens.size()) + " API tokens";
    LogNote(LogPriority::Notice, std::string("serving ") + (setup.secure ? "https" : "http") + "://" +
                                     (six ? "[" : "") + serve.address + (six ? "]" : "") + ":" +
                                     std::to_string(http.Port()) + "/ from " + shownDatabase + "; " + access);
    while (!IsStopAsked()) {
        pollfd stop{StopDescriptor(), POLLIN, 0};
        // Wakes when the stop descriptor turns readable, or after a second to look at the flag
        // again. Without a descriptor the count is 0 and poll merely sleeps. Its result is not
        // needed, as the loop condition decides.
        poll(&stop, StopDescriptor() >= 0 ? 1 : 0, 1000);
    }
    http.Stop();
    return ServeEnd::Stopped;
}

}  // namespace pbxhost
