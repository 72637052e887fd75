// pbxsim: one simulated exchange on loopback TCP, a pseudo-terminal, or
// standard input and output.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/serve.h"
#include "sim/simulator.h"

namespace {

// Runs inside a signal handler, so it only passes the request on and leaves the ending to the
// serving code.
void OnStopSignal(int) { pbxsim::RequestStop(); }

void InstallSignalHandlers() {
    // The zeroed flags leave out SA_RESTART, so many blocking calls return with EINTR when a stop
    // signal arrives instead of resuming.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

// The status 2 stands for switches or settings that cannot be used; failures of the capture file
// and exceptions that reach main give 1.
int Fail(const std::string& message) {
    std::fprintf(stderr, "pbxsim: %s\n", message.c_str());
    std::fprintf(stderr, "Run with --help for the list of switches.\n");
    return 2;
}

}  // namespace

// Settles the options from the weakest source to the strongest, each overwriting the one before:
// the compact text, the login texts of the environment, then the separate switches. Only then is
// the clock placed and the simulator created, served over one link and destroyed.
int RunProgram(int argc, char** argv) {
    CLI::App app{
        "pbxsim: a simulated telephone exchange that prints call records or\n"
        "answers category change commands, for trying a host without a real exchange."};
    app.get_formatter()->column_width(34);
    app.set_version_flag("--version", "pbxsim " PBX_VERSION, "print pbxsim's version and end");

    std::string listen;
    bool usePty = false;
    bool useStdio = false;
    std::string compact;
    pbxsim::ServeSettings settings;
    auto* listenOption = app.add_option("--listen", listen,
                                        "serve on TCP at ADDRESS:PORT (default 127.0.0.1:0; port 0 picks a free port "
                                        "and prints it as 'listening ADDRESS:PORT')")
                             ->type_name("ADDRESS:PORT");
    auto* ptyOption =
        app.add_flag("--pty", usePty, "serve on a new pseudo-terminal and print its device as 'pty PATH'");
    auto* stdioOption = app.add_flag("--stdio", useStdio, "serve on standard input and output");
    // The parser refuses two of the three links together, so the choice made further down meets at
    // most one; with none given, TCP is served.
    listenOption->excludes(ptyOption)->excludes(stdioOption);
    ptyOption->excludes(stdioOption);
    app.add_option("--options", compact,
                   "switches in the compact form key=value,key,... as a host's sim: link takes them; "
                   "the separate switches below are applied after it")
        ->type_name("TEXT");
    app.add_flag("--verbose", settings.verbose, "report connections and exchange events on standard error");
    app.add_flag("--once", settings.once, "TCP: end after the first connection closes");
    app.add_flag("--exit-when-done", settings.exitWhenDone,
                 "end once a counted run has been sent (always so with --stdio)");
    app.add_flag("--print-table", settings.printTable, "print the category table when ending");
    std::string capturePath;
    app.add_option("--capture", capturePath,
                   "write every byte sent to the host to FILE as well, in order, for checking what a host "
                   "kept against what it was sent")
        ->type_name("FILE");

    // The parser keeps references to these texts and fills them while parsing, so they must not
    // move. A map's entries stay in place as others are added, which a growing vector's would not.
    std::map<std::string, std::string> values;
    std::map<std::string, CLI::Option*> switches;
    for (const pbxsim::OptionInfo& info : pbxsim::OptionTable()) {
        const std::string name = "--" + info.key;
        // An option without a value name becomes a flag; SetOption later gets an empty text for
        // it.
        if (info.valueName.empty()) {
            switches[info.key] = app.add_flag(name, info.helpText)->group("Exchange");
        } else {
            switches[info.key] =
                app.add_option(name, values[info.key], info.helpText)->type_name(info.valueName)->group("Exchange");
        }
    }

    // Help and version requests are thrown as well. Their type derives from ParseError, so it has
    // to be caught first, or they would be reported as mistakes.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& helpOrVersion) {
        return app.exit(helpOrVersion);
    } catch (const CLI::ParseError& error) {
        return Fail(error.what());
    }

    pbxsim::SimulatorOptions options;
    std::string error;
    if (!pbxsim::ParseOptions(compact, options, error)) {
        return Fail("--options: " + error);
    }
    // Login texts in the environment stay out of the process list; a switch
    // on the command line still wins.
    if (const char* text = std::getenv("PBXSIM_LOGIN_TEXT_1"); text != nullptr && *text != 0) {
        // An empty variable counts as unset and leaves a login from the compact text standing.
        options.login1 = text;
    }
    if (const char* text = std::getenv("PBXSIM_LOGIN_TEXT_2"); text != nullptr && *text != 0) {
        options.login2 = text;
    }
    for (const pbxsim::OptionInfo& info : pbxsim::OptionTable()) {
        // Switches that were not given are skipped: applying them would overwrite settings from
        // the compact text or the environment with empty values.
        if (switches[info.key]->count() == 0) {
            continue;
        }
        const std::string value = info.valueName.empty() ? "" : values[info.key];
        if (!pbxsim::SetOption(options, info.key, value, error)) {
            return Fail("--" + error);
        }
    }

    std::string address = "127.0.0.1";
    uint16_t port = 0;
    if (!listen.empty() && !pbxsim::ParseListenAddress(listen, address, port, error)) {
        return Fail("--listen: " + error);
    }

    // Without --start the calls end in the last minutes before now, as an
    // exchange's would.
    pbxsim::PlaceClockInRecentPast(options, pbxsim::LocalClockNow());
    pbxsim::Simulator* simulator = pbxsim::CreateSimulator(options, error);
    if (simulator == nullptr) {
        return Fail(error);
    }
    if (settings.verbose) {
        std::fprintf(stderr, "pbxsim: %s\n", pbxsim::DescribeOptions(options).c_str());
    }
    std::FILE* capture = nullptr;
    if (!capturePath.empty()) {
        // The 'e' asks for close-on-exec, so a program started from this process would not inherit
        // the file.
        capture = std::fopen(capturePath.c_str(), "wbe");
        if (capture == nullptr) {
            // Saved at once, since destroying the simulator may change errno before the message is
            // printed.
            const int failure = errno;
            pbxsim::DestroySimulator(simulator);
            std::fprintf(stderr, "pbxsim: cannot write %s: %s\n", capturePath.c_str(), std::strerror(failure));
            return 1;
        }
        // The settings only borrow the file; it is closed here after serving has ended.
        settings.capture = capture;
    }
    // Installed once the setup has succeeded, so until here an interrupt ends the program in the
    // default way.
    InstallSignalHandlers();
    int result = 0;
    if (usePty) {
        result = pbxsim::ServePty(*simulator, settings);
    } else if (useStdio) {
        result = pbxsim::ServeStdio(*simulator, settings);
    } else {
        result = pbxsim::ServeTcp(*simulator, address, port, settings);
    }
    pbxsim::DestroySimulator(simulator);
    if (capture != nullptr && (std::ferror(capture) != 0) + (std::fclose(capture) != 0) > 0) {
        std::fprintf(stderr, "pbxsim: cannot write %s\n", capturePath.c_str());
        // An incomplete capture makes the run fail even when serving went well, as the file could
        // not be relied on for comparison.
        result = 1;
    }
    return result;
}

int main(int argc, char** argv) {
    // Nothing should throw this far; if something does, say so instead of
    // ending with an uncaught exception.
    try {
        return RunProgram(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "pbxsim: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "pbxsim: unexpected failure\n");
    }
    return 1;
}
