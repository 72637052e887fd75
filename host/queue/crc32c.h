// CRC-32C (Castagnoli), the checksum that guards each line of the spool: it
// finds every change of up to 32 bits in a row, so every changed byte.
#pragma once

#include <cstdint>
#include <string_view>

namespace pbxhost {

// The CRC-32C of `bytes`: polynomial 0x1EDC6F41 (reflected 0x82F63B78),
// starting from and ending with all bits inverted, as iSCSI and ext4 use it.
uint32_t Crc32c(std::string_view bytes);

}  // namespace pbxhost
