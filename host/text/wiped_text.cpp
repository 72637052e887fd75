#include "host/text/wiped_text.h"

namespace pbxhost {

void WipeText(std::string& text) {
    // Through a volatile pointer: the stores are not dropped as dead.
    volatile char* bytes = text.data();
    for (size_t index = 0; index < text.size(); ++index) {
        bytes[index] = 0;
    }
    text.clear();
}

}  // namespace pbxhost
