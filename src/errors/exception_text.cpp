#include "errors/exception_text.hpp"

#include "json_limits.hpp"
#include "log/log.hpp"

#include <new>
#include <stdexcept>
#include <typeinfo>

namespace brimvale {

std::string exception_text(const std::exception& e, std::string_view log_target) {
    if (const auto* json = dynamic_cast<const nlohmann::json::exception*>(&e)) return json_fault_text(*json, {}, log_target);
    log::error(log_target, "caught exception: {}", e.what());
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
    // The program's own code throws plain runtime_errors with its own words;
    // the standard library throws its subclasses, or names its own function
    // ("locale::facet::_S_create_c_locale ...").
    const std::string_view own = e.what();
    if (typeid(e) == typeid(std::runtime_error) && own.find("::") == std::string_view::npos) return std::string(own);
    return "an unexpected internal error";
}

}  // namespace brimvale
