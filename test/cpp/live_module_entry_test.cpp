// The module's entry symbols, read from the built module itself.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

std::string builtModulePath() {
    char exe[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length <= 0) return {};
    std::string path(exe, static_cast<size_t>(length));
    path.erase(path.rfind('/'));      // .../bin
    path.erase(path.rfind('/') + 1);  // .../
    return path + "lib/brevoxa_native.node";
}

TEST(ModuleEntry, ReportsNodeApiVersion8AndExportsTheRegistrationEntry) {
    const std::string path = builtModulePath();
    // Lazy binding: the Node-API functions the module calls are never
    // reached here; only the two entry symbols are looked up.
    void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using VersionEntry = int32_t (*)();
    auto version = reinterpret_cast<VersionEntry>(dlsym(module, "node_api_module_get_api_version_v1"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 8);
    EXPECT_NE(dlsym(module, "napi_register_module_v1"), nullptr);
}

}  // namespace
