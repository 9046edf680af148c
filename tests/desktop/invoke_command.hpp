#pragma once
// Calls one shell command the way a page does, through the invoke handler,
// and waits up to 10 s for its answer ("no answer" after that).

#include "commands/invoke_handler.hpp"
#include "support/router_fakes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace brimvale::testing {

inline shell::InvokeResult invoke(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
                                  const engine::router::RouterServices& router = shared_neutral_router_services()) {
    auto promise = std::make_shared<std::promise<shell::InvokeResult>>();
    auto future = promise->get_future();
    shell::Invocation inv{cmd, std::move(args), "", [promise](shell::InvokeResult r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(commands::handle_invoke(router, inv));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return tl::unexpected(std::string("no answer"));
    }
    return future.get();
}

}  // namespace brimvale::testing
