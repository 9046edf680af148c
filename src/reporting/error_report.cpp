/*
 * Keeps one process-wide sink behind a mutex and calls it on the reporting thread.
 */
#include "reporting/error_report.hpp"

#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"

#include <mutex>
#include <utility>

namespace brimvale::reporting {
namespace {

std::mutex g_lock;
ErrorReportSink g_sink;

}  // namespace

void install_error_report_sink(ErrorReportSink sink) {
    std::lock_guard hold(g_lock);
    g_sink = std::move(sink);
}

void report_error(const ErrorReport& report) {
    if (settings_cache::e2e_mode()) return;
    if (!settings_cache::get_bool("error_reporting_enabled", false)) return;
    ErrorReportSink sink;
    {
        std::lock_guard hold(g_lock);
        // Copied so that the call runs outside the lock: a sink that reports or installs another
        // sink would otherwise deadlock.
        sink = g_sink;
    }
    if (sink) sink(report);
}

}  // namespace brimvale::reporting
