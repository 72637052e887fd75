#include "host/queue/crc32c.h"

#include <array>

namespace pbxhost {

namespace {

constexpr uint32_t kReflectedPolynomial = 0x82F63B78u;

// The checksum's step for each value of a byte, worked out once by the compiler.
constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t value = byte;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1u) != 0 ? (value >> 1) ^ kReflectedPolynomial : value >> 1;
        }
        table[byte] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Crc32c(std::string_view bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char character : bytes) {
        crc = kTable[(crc ^ static_cast<unsigned char>(character)) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace pbxhost
