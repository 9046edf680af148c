#pragma once
// A native library the program opens only when a feature first needs it
// (ONNX Runtime, llama.cpp, the Vulkan loader), so that a start without a model maps none of
// it. The handle is kept for the process: nothing is ever unloaded, so the
// functions taken from it stay valid until exit.

#include <tl/expected.hpp>

#include <string>
#include <utility>

namespace brimvale {

class SharedLibrary {
public:
    // Opens `file` (a file name is looked for as the dynamic loader looks for
    // the program's own libraries, the program's run path included) and
    // binds its symbols at once, so a missing one fails here rather than at
    // a later call. Error: "cannot open <file>: <the loader's reason>".
    static tl::expected<SharedLibrary, std::string> open(const std::string& file);

    // The address of the function or variable `name`. Error: "<file> has no
    // symbol <name>".
    tl::expected<void*, std::string> symbol(const char* name) const;

    // The typed form: `fn = lib.function<decltype(&llama_decode)>("llama_decode")`.
    template <typename Fn>
    tl::expected<Fn, std::string> function(const char* name) const {
        return symbol(name).map([](void* address) { return reinterpret_cast<Fn>(address); });
    }

    const std::string& file() const { return file_; }

private:
    SharedLibrary(void* handle, std::string file) : handle_(handle), file_(std::move(file)) {}

    void* handle_ = nullptr;
    std::string file_;
};

}  // namespace brimvale
