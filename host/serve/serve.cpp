#include "host/serve/serve.h"

#include <arpa/inet.h>
#include <poll.h>
#include <cerrno>
#include <cstdio>

#include "host/runtime/stop_signal.h"
#include "host/serve/console.h"
#include "host/serve/http_server.h"

namespace pbxhost {

namespace {

void Say(const std::string& message) { std::fprintf(stderr, "pbxhost: %s\n", message.c_str()); }

}  // namespace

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

ServeEnd RunServe(const Settings& settings, const std::string& database, const std::string& usersFile) {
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
    if (!ReadUsersFile(usersFile, setup.users, missing, error)) {
        Say(error);
        return ServeEnd::Failed;
    }
    if (setup.users.Empty() && !setup.loopback) {
        Say("no users or tokens in " + usersFile + ": serve answers read-only on a loopback address only, not on " +
            serve.address + "; add a user with `pbxhost passwd NAME` or give serve.address = \"127.0.0.1\"");
        return ServeEnd::Refused;
    }
    if (!setup.secure && !setup.loopback) {
        Say("plain HTTP is served on a loopback address only, not on " + serve.address +
            "; give serve.tls_certificate and serve.tls_key");
        return ServeEnd::Refused;
    }
    // The store is opened again by every worker; a first opening here says
    // at once what is wrong, and serve answers 503 until it is there.
    {
        Store store;
        StoreLocation location;
        location.database = database;
        location.exchange = settings.exchange;
        const StoreOpened opened = OpenStore(location, StoreOpening::Read, store, error);
        CloseStore(store);
        // A store of another pbxhost's schema stays so until someone migrates
        // it: waiting would only hide that. A store not there yet, or a server
        // away, may come: serve waits for those.
        if (opened == StoreOpened::OlderSchema || opened == StoreOpened::NewerSchema ||
            opened == StoreOpened::Refused) {
            Say(error);
            return ServeEnd::Refused;
        }
        if (opened != StoreOpened::Opened) {
            Say("note: " + error + "; the console shows the store once it can read it");
        }
    }
    Console console(setup);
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
    server.onAnswer = [&console](int status) { console.CountAnswer(status); };
    HttpServer http;
    if (!http.Start(
            server, [&console](const WebRequest& request, WebAnswer& answer) { console.Handle(request, answer); },
            error)) {
        Say(error);
        return ServeEnd::Failed;
    }
    console.SetPort(http.Port());
    const bool six = serve.address.find(':') != std::string::npos;
    std::fprintf(stderr, "pbxhost: serving %s://%s%s%s:%d/ from %s; %s\n", setup.secure ? "https" : "http",
                 six ? "[" : "", serve.address.c_str(), six ? "]" : "", http.Port(), database.c_str(),
                 setup.users.Empty() ? "read-only, no users set up"
                                     : (std::to_string(setup.users.users.size()) + " users, " +
                                        std::to_string(setup.users.tokens.size()) + " API tokens")
                                           .c_str());
    while (!IsStopAsked()) {
        pollfd stop{StopDescriptor(), POLLIN, 0};
        poll(&stop, StopDescriptor() >= 0 ? 1 : 0, 1000);
    }
    http.Stop();
    return ServeEnd::Stopped;
}

}  // namespace pbxhost
