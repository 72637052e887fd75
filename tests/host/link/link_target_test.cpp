// Reading a link's text: every form the program takes, and the typos it
// must refuse before anything is opened.
#include <gtest/gtest.h>

#include "host/link/link_target.h"

namespace {

using pbxhost::FlowControl;
using pbxhost::LinkKind;
using pbxhost::LinkTarget;
using pbxhost::Parity;
using pbxhost::ParseLinkTarget;

// Runs ParseLinkTarget over tables of link texts, with a fresh target and error for each row, so
// no row depends on the one before it. Accepted texts are compared field by field, and the framing
// flag derived from simulator options has a table of its own. Refused texts must return false,
// give a message that points at the bad piece, and leave the target's path as it was. A row of the
// accepted table spells out even the fields its kind of link has no use for, so a tcp row also
// pins the defaults 9600, 8N1 and no flow control.
struct GoodCase {
    const char* text;
    LinkKind kind;
    const char* path;
    int baud;
    int dataBits;
    Parity parity;
    int stopBits;
    FlowControl flow;
    const char* host;
    int port;
    const char* simOptions;
};

TEST(LinkTarget, ReadsEveryKindOfLink) {
    // Parts of a serial text may be left out: in "9600,xonxoff" the flow control follows the baud
    // directly and the framing stays 8N1. "7E2" reads as 7 data bits, even parity and 2 stop bits,
    // and the parity letter may be lower case, as in "8o1". The brackets of "[::1]" are not part
    // of the host, "file:a:b" keeps its second colon in the path, and port 0 is accepted for
    // listen though tcp refuses it.
    const GoodCase cases[] = {
        {"serial:/dev/ttyS0", LinkKind::Serial, "/dev/ttyS0", 9600, 8, Parity::None, 1, FlowControl::None, "", 0, ""},
        {"serial:/dev/ttyUSB0,300", LinkKind::Serial, "/dev/ttyUSB0", 300, 8, Parity::None, 1, FlowControl::None, "", 0,
         ""},
        {"serial:/dev/ttyUSB0,115200", LinkKind::Serial, "/dev/ttyUSB0", 115200, 8, Parity::None, 1, FlowControl::None,
         "", 0, ""},
        {"serial:/dev/ttyS1,2400,7E2", LinkKind::Serial, "/dev/ttyS1", 2400, 7, Parity::Even, 2, FlowControl::None, "",
         0, ""},
        {"serial:/dev/ttyS1,19200,8o1,rtscts", LinkKind::Serial, "/dev/ttyS1", 19200, 8, Parity::Odd, 1,
         FlowControl::RtsCts, "", 0, ""},
        {"serial:/dev/ttyS1,9600,xonxoff", LinkKind::Serial, "/dev/ttyS1", 9600, 8, Parity::None, 1,
         FlowControl::XonXoff, "", 0, ""},
        {"tcp:pbx.example.org:4001", LinkKind::Tcp, "", 9600, 8, Parity::None, 1, FlowControl::None, "pbx.example.org",
         4001, ""},
        {"tcp:[::1]:23", LinkKind::Tcp, "", 9600, 8, Parity::None, 1, FlowControl::None, "::1", 23, ""},
        {"listen:0.0.0.0:65535", LinkKind::Listen, "", 9600, 8, Parity::None, 1, FlowControl::None, "0.0.0.0", 65535,
         ""},
        {"listen:127.0.0.1:0", LinkKind::Listen, "", 9600, 8, Parity::None, 1, FlowControl::None, "127.0.0.1", 0, ""},
        {"file:captures/monday.txt", LinkKind::File, "captures/monday.txt", 9600, 8, Parity::None, 1, FlowControl::None,
         "", 0, ""},
        {"file:a:b", LinkKind::File, "a:b", 9600, 8, Parity::None, 1, FlowControl::None, "", 0, ""},
        {"sim", LinkKind::Sim, "", 9600, 8, Parity::None, 1, FlowControl::None, "", 0, ""},
        {"sim:rate=5,count=20,framed", LinkKind::Sim, "", 9600, 8, Parity::None, 1, FlowControl::None, "", 0,
         "rate=5,count=20,framed"},
    };
    for (const GoodCase& item : cases) {
        SCOPED_TRACE(item.text);
        LinkTarget target;
        std::string error;
        // A refusal here ends the whole test, since the comparisons below would only report fields
        // that were never filled in.
        ASSERT_TRUE(ParseLinkTarget(item.text, target, error)) << error;
        EXPECT_EQ(target.kind, item.kind);
        // The target keeps the full text, prefix included, while path, host and simOptions hold
        // only their own pieces.
        EXPECT_EQ(target.text, item.text);
        EXPECT_EQ(target.path, item.path);
        EXPECT_EQ(target.baud, item.baud);
        EXPECT_EQ(target.dataBits, item.dataBits);
        EXPECT_EQ(target.parity, item.parity);
        EXPECT_EQ(target.stopBits, item.stopBits);
        EXPECT_EQ(target.flow, item.flow);
        EXPECT_EQ(target.host, item.host);
        EXPECT_EQ(target.port, item.port);
        EXPECT_EQ(target.simOptions, item.simOptions);
    }
}

TEST(LinkTarget, TellsWhetherTheSimulatorSendsFrames) {
    // pbxhost warns when this and --framed disagree.
    const std::pair<const char*, bool> cases[] = {
        {"sim", false}, {"sim:rate=0,framed", true}, {"sim:frame=split", true}, {"sim:framed,plain", false}};
    for (const auto& [text, framed] : cases) {
        LinkTarget target;
        std::string error;
        ASSERT_TRUE(ParseLinkTarget(text, target, error)) << text << ": " << error;
        EXPECT_EQ(target.simFramed, framed) << text;
    }
}

TEST(LinkTarget, RefusesBadTextsNamingWhatIsWrong) {
    struct BadCase {
        const char* text;
        const char* named;  // a part of the message that points at the fault
    };
    // 299 and 115201 lie just outside the accepted 300 and 115200, but 14400 lies between them and
    // is refused too, so a range check alone would not do. Prefixes are case-sensitive, unlike the
    // parity letter. A quoted fragment includes its quotes, so '' stands for an empty piece, such
    // as the one after a trailing comma.
    const BadCase cases[] = {
        {"", "is not a link"},
        {"udp:10.0.0.1:4001", "is not a link"},
        {"Serial:/dev/ttyS0", "is not a link"},
        {"/dev/ttyS0", "is not a link"},
        {"serial:", "without a device"},
        {"serial:,9600", "without a device"},
        {"serial:/dev/ttyS0,299", "'299'"},
        {"serial:/dev/ttyS0,115201", "'115201'"},
        {"serial:/dev/ttyS0,14400", "'14400'"},
        {"serial:/dev/ttyS0,+9600", "'+9600'"},
        {"serial:/dev/ttyS0,fast", "'fast'"},
        {"serial:/dev/ttyS0,", "''"},
        {"serial:/dev/ttyS0,9600,9N1", "'9N1'"},
        {"serial:/dev/ttyS0,9600,8X1", "'8X1'"},
        {"serial:/dev/ttyS0,9600,8N3", "'8N3'"},
        {"serial:/dev/ttyS0,9600,8N1,dtrdsr", "'dtrdsr'"},
        {"serial:/dev/ttyS0,9600,rtscts,8N1", "follow"},
        {"serial:/dev/ttyS0,9600,8N1,rtscts,x", "too many"},
        {"tcp:", "HOST:PORT"},
        {"tcp:pbx.example.org", "HOST:PORT"},
        {"tcp::4001", "HOST:PORT"},
        {"tcp:[]:4001", "no host"},
        {"tcp:pbx:0", "'0'"},
        {"tcp:pbx:65536", "'65536'"},
        {"tcp:pbx:-1", "'-1'"},
        {"tcp:pbx:40x1", "'40x1'"},
        {"listen:127.0.0.1:", "''"},
        {"listen:127.0.0.1:70000", "'70000'"},
        {"file:", "without a path"},
        {"sim:rate=fast", "simulator options"},
        {"sim:count=5,bogus", "'bogus'"},
    };
    for (const BadCase& item : cases) {
        SCOPED_TRACE(item.text);
        LinkTarget target;
        // Set beforehand so that a parser which writes the path before it has accepted the whole
        // text is caught below.
        target.path = "untouched";
        std::string error;
        EXPECT_FALSE(ParseLinkTarget(item.text, target, error));
        // Only a fragment is looked for, so the wording around it may change as long as the faulty
        // piece is still named.
        EXPECT_NE(error.find(item.named), std::string::npos) << error;
        EXPECT_EQ(target.path, "untouched") << "a refused text leaves the target alone";
    }
}

}  // namespace
