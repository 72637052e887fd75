// CRC-32C against published check values: the "123456789" check of the
// CRC catalogues and the iSCSI test vectors of RFC 3720, B.4.
#include <gtest/gtest.h>

#include <string>

#include "host/queue/crc32c.h"

namespace {

std::string Bytes(size_t count, int first, int step) {
    std::string bytes;
    for (size_t index = 0; index < count; ++index) {
        bytes += static_cast<char>(first + step * static_cast<int>(index));
    }
    return bytes;
}

TEST(Crc32c, MatchesPublishedCheckValues) {
    struct Case {
        std::string bytes;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xE3069283u},
        {std::string(32, '\0'), 0x8A9136AAu},
        {std::string(32, '\xFF'), 0x62A8AB43u},
        {Bytes(32, 0, 1), 0x46DD794Eu},
        {Bytes(32, 31, -1), 0x113FDB5Cu},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(pbxhost::Crc32c(item.bytes), item.crc) << testing::PrintToString(item.bytes);
    }
}

}  // namespace
