#pragma once
// The application context: the compiled-in description of the application
// that the desktop shell is started with. Built once at start-up on a thread
// of its own and never changed. So far it holds the identity and the one
// window that exists from the start; the security policy, the updater
// configuration and the command grants join it with the interface's issues.

#include "shell/shell.hpp"

#include <string>
#include <vector>

namespace brimvale {

inline constexpr const char* kProductName = "Brimvale";
inline constexpr const char* kAppVersion = "0.1.0";
inline constexpr const char* kAppIdentifier = "com.brimvale.app";

struct ApplicationContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    // Exactly one window, "main": the floating bar, created hidden at the
    // splash size; the pages show and restyle it.
    std::vector<shell::WindowConfig> windows;
};

// Builds the context from constants. Cannot fail.
ApplicationContext build_application_context();

}  // namespace brimvale
