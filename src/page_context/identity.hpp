#pragma once
// The application's identity, as the application context and the package
// details carry it.

namespace brimvale::page_context {

inline constexpr const char* kProductName = "Brimvale";
inline constexpr const char* kAppVersion = "0.1.0";
inline constexpr const char* kAppIdentifier = "com.brimvale.app";
inline constexpr const char* kPackageName = "brimvale";
inline constexpr const char* kPackageDescription = "Brimvale - Voice Recognition App";
inline constexpr const char* kPackageAuthors = "The Brimvale team";

}  // namespace brimvale::page_context
