// pbxhost's settings file and link texts, whatever they hold. Beyond a
// crash or an exception that escapes, the target checks what the parsers
// promise:
//
// - a login text never shows in a message about the file that holds it,
//   and what an accepted file says a login text is, is what is kept;
// - a link text that is accepted reads back the same, and names a link
//   that can be set up: a device or file path, a host and a port in range,
//   a rate and frame format the serial port knows, simulator options that
//   parse and say whether they frame; a refused one changes nothing;
// - the simulator's options never show a login text, not in their summary
//   and not in a message, and a refused text leaves the options as they were.
//
// Input: a settings file's text, then a zero byte, then a link text.
#include "host/link/link_target.h"
#include "host/settings/settings.h"
#include "sim/simulator.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Secrets that cannot be mistaken for anything else in a message.
constexpr char kFileSecret[] = "Qz7SettingsSecretKv3";
constexpr char kSimSecret[] = "Qz7SimulatorSecretKv3";

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "settings fuzz: %s\n", what);
    std::abort();
}

bool Shows(const std::string& text, const char* secret) { return text.find(secret) != std::string::npos; }

void CheckSettingsFile(const std::string& content) {
    // An input that holds the secret itself may see it quoted back.
    if (Shows(content, kFileSecret)) return;
    // The secret ahead of whatever follows: a file that is accepted keeps it
    // as written (a second login_text_2 or a table header makes it refused).
    pbxhost::Settings settings;
    std::string error;
    const std::string withSecretFirst = "login_text_2 = \"" + std::string(kFileSecret) + "\"\n" + content;
    if (pbxhost::ParseSettingsText(withSecretFirst, "fuzz.toml", nullptr, settings, error) ==
        pbxhost::SettingsFailure::None) {
        if (settings.loginText2 != kFileSecret) Finding("an accepted file's login text is not the one it holds");
    } else if (Shows(error, kFileSecret)) {
        Finding("a message about the settings file shows a login text");
    }
    // The secret after it, where a broken text around it may swallow it.
    pbxhost::Settings after;
    error.clear();
    const std::string withSecretLast = content + "\nlogin_text_1 = \"" + std::string(kFileSecret) + "\"\n";
    if (pbxhost::ParseSettingsText(withSecretLast, "fuzz.toml", nullptr, after, error) !=
            pbxhost::SettingsFailure::None &&
        Shows(error, kFileSecret))
        Finding("a message about the settings file shows a login text");
    pbxhost::ForgetSecrets(settings);
    pbxhost::ForgetSecrets(after);
}

bool SameTarget(const pbxhost::LinkTarget& one, const pbxhost::LinkTarget& other) {
    return one.kind == other.kind && one.text == other.text && one.path == other.path && one.baud == other.baud &&
           one.dataBits == other.dataBits && one.parity == other.parity && one.stopBits == other.stopBits &&
           one.flow == other.flow && one.host == other.host && one.port == other.port &&
           one.simOptions == other.simOptions && one.simFramed == other.simFramed;
}

void CheckAcceptedLink(const pbxhost::LinkTarget& target) {
    using pbxhost::LinkKind;
    switch (target.kind) {
    case LinkKind::Serial:
        if (target.path.empty()) Finding("a serial link without a device");
        if (!pbxhost::IsSupportedBaudRate(target.baud)) Finding("a serial link at a rate the port does not know");
        if (target.dataBits < 5 || target.dataBits > 8 || (target.stopBits != 1 && target.stopBits != 2))
            Finding("a serial link with a frame format the port does not know");
        break;
    case LinkKind::Tcp:
        if (target.host.empty() || target.port < 1 || target.port > 65535) Finding("a tcp link without host or port");
        break;
    case LinkKind::Listen:
        if (target.host.empty() || target.port < 0 || target.port > 65535)
            Finding("a listening link without address or port");
        break;
    case LinkKind::File:
        if (target.path.empty()) Finding("a file link without a path");
        break;
    case LinkKind::Sim: {
        bool framed = false;
        std::string error;
        if (!pbxhost::CheckSimOptions(target.simOptions, framed, error) || framed != target.simFramed)
            Finding("a simulator link whose options do not parse the same again");
        break;
    }
    }
}

void CheckLinkText(const std::string& text) {
    pbxhost::LinkTarget target;
    target.text = "unchanged";
    std::string error;
    if (!pbxhost::ParseLinkTarget(text, target, error)) {
        if (target.text != "unchanged") Finding("a refused link text changed the target");
        if (error.empty()) Finding("a refused link text without a message");
        return;
    }
    if (target.text != text) Finding("an accepted link does not keep its text");
    CheckAcceptedLink(target);
    pbxhost::LinkTarget again;
    if (!pbxhost::ParseLinkTarget(target.text, again, error) || !SameTarget(target, again))
        Finding("an accepted link text reads differently the second time");
}

void CheckSimulatorOptions(const std::string& text) {
    pbxsim::SimulatorOptions options;
    const std::string before = pbxsim::DescribeOptions(options);
    std::string error;
    if (!pbxsim::ParseOptions(text, options, error) && pbxsim::DescribeOptions(options) != before)
        Finding("refused simulator options changed the options");

    if (Shows(text, kSimSecret)) return;
    pbxsim::SimulatorOptions withSecret;
    error.clear();
    // Command mode, whose summary tells about the login texts.
    const std::string secretFirst = "mode=commands,login1=" + std::string(kSimSecret) + "," + text;
    if (pbxsim::ParseOptions(secretFirst, withSecret, error)) {
        if (Shows(pbxsim::DescribeOptions(withSecret), kSimSecret)) Finding("the options' summary shows a login text");
    } else if (Shows(error, kSimSecret)) {
        Finding("a message about the simulator options shows a login text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string file = input.substr(0, split);
    const std::string link = split == std::string::npos ? std::string() : input.substr(split + 1);
    CheckSettingsFile(file);
    CheckLinkText(link);
    CheckSimulatorOptions(link.rfind("sim:", 0) == 0 ? link.substr(4) : link);
    return 0;
}
