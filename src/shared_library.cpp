#include "shared_library.hpp"

#include <dlfcn.h>

namespace brimvale {

tl::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& file) {
    // RTLD_GLOBAL: the library's own plug-ins (ONNX Runtime's provider
    // bridge, ggml's backends) resolve their symbols against it.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        return tl::unexpected("cannot open " + file + ": " + (reason != nullptr ? reason : "unknown error"));
    }
    return SharedLibrary(handle, file);
}

tl::expected<void*, std::string> SharedLibrary::symbol(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) return tl::unexpected(file_ + " has no symbol " + name);
    return address;
}

}  // namespace brimvale
