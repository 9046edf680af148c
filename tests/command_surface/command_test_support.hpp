#pragma once
// Shared helpers of the command-surface tests: running an engine command to
// its answer, and a handler table of the test's own with reports captured.

#include "commands/engine_command.hpp"
#include "reporting/error_report.hpp"
#include "engine/router/router.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"
#include "support/router_fakes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brimvale::testing {

using Json = nlohmann::json;

// The answer of engine_command as the interface receives it: the value, or
// the display text of the error.
inline tl::expected<Json, std::string> run_engine_command(
    const std::string& name, Json params,
    const engine::router::RouterServices& router = shared_neutral_router_services()) {
    auto answer = std::make_shared<std::promise<tl::expected<Json, std::string>>>();
    auto future = answer->get_future();
    commands::engine_command(router, name, std::move(params), [answer](AppResult<Json> result) {
        if (result) answer->set_value(std::move(*result));
        else answer->set_value(tl::unexpected(result.error().display()));
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "engine command " << name << " never answered";
        return tl::unexpected(std::string("no answer"));
    }
    return future.get();
}

// Clean settings and a handler table of the test's own (`handlers_`, which
// `router_` routes to, with the cancel command on `llm_cancel_`); error reporting switched on, outside an automated
// run, with every filed report captured.
class EngineCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_cache::reset_for_testing();
        settings_cache::set_e2e_mode(false);
        settings_cache::apply_setting_overrides({{"error_reporting_enabled", true}});
        reporting::install_error_report_sink([this](const reporting::ErrorReport& report) {
            std::lock_guard hold(lock_);
            reports_.push_back(report);
        });
    }
    void TearDown() override {
        reporting::install_error_report_sink(nullptr);
        settings_cache::reset_for_testing();
        settings_cache::set_e2e_mode(false);
    }

    std::vector<reporting::ErrorReport> reports() {
        std::lock_guard hold(lock_);
        return reports_;
    }

    // testing::run_engine_command, through `router_` unless told otherwise.
    tl::expected<Json, std::string> run_engine_command(const std::string& name, Json params) {
        return testing::run_engine_command(name, std::move(params), router_);
    }
    tl::expected<Json, std::string> run_engine_command(const std::string& name, Json params,
                                                       const engine::router::RouterServices& router) {
        return testing::run_engine_command(name, std::move(params), router);
    }

    engine::router::EngineHandlers handlers_;
    engine::llm_step::LlmCancel llm_cancel_;
    const engine::router::RouterServices router_ = neutral_router_services(handlers_, llm_cancel_);

private:
    std::mutex lock_;
    std::vector<reporting::ErrorReport> reports_;
};

}  // namespace brimvale::testing
