#pragma once
// `RequiredCall<R(A...)>`: a call that a collaborator record cannot be built
// without. It has no default constructor and cannot be made from nullptr, so
// an aggregate that leaves such a member out, or fills it with nothing, does
// not compile: a service a build needs is wired where the record is made, or
// the build fails.

#include <concepts>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace brimvale {

template <typename Signature>
class RequiredCall;

template <typename R, typename... Args>
class RequiredCall<R(Args...)> {
public:
    RequiredCall() = delete;
    RequiredCall(std::nullptr_t) = delete;
    // Any callable of the signature other than a function pointer, which
    // could be null.
    template <typename F>
        requires(!std::same_as<std::remove_cvref_t<F>, RequiredCall> && !std::is_pointer_v<std::remove_cvref_t<F>> &&
                 std::is_invocable_r_v<R, F&, Args...>)
    RequiredCall(F call) : call_(std::move(call)) {}
    // A function, named as itself.
    RequiredCall(R (&function)(Args...)) : call_(function) {}

    R operator()(Args... args) const { return call_(std::forward<Args>(args)...); }

private:
    std::function<R(Args...)> call_;
};

}  // namespace brimvale
