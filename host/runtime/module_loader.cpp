/*
 * Finds and loads the driver module and hands back its entry point. A given path goes straight to
 * the loader; without one, the candidate places are tested for existence and the first hit is
 * loaded. A candidate that exists but fails to load ends the search with its own error, and later
 * candidates are not tried. The handle in DriverModule keeps the library mapped, so its run
 * pointer must not be called after CloseDriverModule.
 */
#include "host/runtime/module_loader.h"

#include "platform/pbxrt.h"

#include <dlfcn.h>
#include <unistd.h>

namespace pbxhost {

namespace {

constexpr const char* kDriverModuleFileName = "libpbxdrv.so";

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool LoadFrom(const std::string& path, DriverModule& module, std::string& error) {
    // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of at a first call
    // while the driver runs.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Reading dlerror clears it, so the text is fetched once and kept.
        const char* reason = dlerror();
        error = "cannot load driver module " + path + ": " + (reason != nullptr ? reason : "unknown error");
        return false;
    }
    void* entry = dlsym(handle, "Run");
    if (entry == nullptr) {
        error = "driver module " + path + " has no entry point Run";
        dlclose(handle);
        return false;
    }
    module.handle = handle;
    module.run = reinterpret_cast<RunFunction>(entry);
    module.path = path;
    return true;
}

}  // namespace

std::string ProgramDirectory() {
    std::string path;
    if (!pbxrt::ExecutablePath(path) || path.empty()) {
        return ".";
    }
    const size_t slash = path.rfind('/');
    // "/opt/bin/pbxhost" gives "/opt/bin"; "/pbxhost" gives "/", where cutting at the slash would
    // leave an empty text.
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::vector<std::string> ModuleCandidates(const std::string& programDirectory) {
    return {programDirectory + "/" + kDriverModuleFileName, programDirectory + "/../lib/" + kDriverModuleFileName,
            programDirectory + "/" + PBX_INSTALLED_MODULE_DIRECTORY + "/" + kDriverModuleFileName};
}

bool OpenDriverModule(const std::string& path, DriverModule& module, std::string& error) {
    if (!path.empty()) {
        return LoadFrom(path, module, error);
    }
    const std::vector<std::string> candidates = ModuleCandidates(ProgramDirectory());
    for (const std::string& candidate : candidates) {
        if (Exists(candidate)) {
            return LoadFrom(candidate, module, error);
        }
    }
    std::string places;
    for (const std::string& candidate : candidates) {
        places += (places.empty() ? "" : ", ") + candidate;
    }
    error = "cannot find the driver module " + std::string(kDriverModuleFileName) + " (looked for " + places +
            "); give its path with --module";
    return false;
}

void CloseDriverModule(DriverModule& module) {
    if (module.handle != nullptr) {
        dlclose(module.handle);
    }
    module = DriverModule{};
}

}  // namespace pbxhost
