/*
 * Keeps module names in a fixed table of sixteen slots, where null marks a free one; registering
 * takes the first free slot, while withdrawal and lookup compare the text.
 */
#include "platform/module_registry.h"

#include <cstring>

namespace pbxrt {
namespace {

constexpr int kMaximumModules = 16;
const char* g_modules[kMaximumModules];

}  // namespace

int RegisterModule(const char* name) {
    if (!name) return 1;
    for (const char*& slot : g_modules) {
        if (!slot) {
            // Only the pointer is kept, so the name must outlive its registration. A name
            // registered twice takes two slots and needs two withdrawals.
            slot = name;
            return 0;
        }
    }
    return 1;
}

void WithdrawModule(const char* name) {
    for (const char*& slot : g_modules) {
        if (slot && std::strcmp(slot, name) == 0) {
            slot = nullptr;
            return;
        }
    }
}

bool IsModuleRegistered(const char* name) {
    for (const char* slot : g_modules)
        if (slot && std::strcmp(slot, name) == 0) return true;
    return false;
}

}  // namespace pbxrt
