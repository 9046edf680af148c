/*
 * Passes text unchanged to platform::write_file_durably, by path alone or through a folder already
 * held open, and reduces a failure to its std::error_code, so callers need not know the platform
 * layer's own error type.
 */
#include "engine/file_ops/text_file_write.hpp"

#include "platform/durable_write.hpp"

namespace brimvale::engine::file_ops {
namespace fs = std::filesystem;

tl::expected<void, std::error_code> write_text_file_replacing(const fs::path& path, std::string_view text) {
    auto written = platform::write_file_durably(path, text);
    if (!written) return tl::unexpected(written.error().error);
    return {};
}

tl::expected<void, std::error_code> write_text_file_replacing(platform::OpenFolder& folder, const fs::path& path,
                                                              std::string_view text) {
    auto written = platform::write_file_durably(path, text, {.folder = &folder});
    if (!written) return tl::unexpected(written.error().error);
    return {};
}

}  // namespace brimvale::engine::file_ops
