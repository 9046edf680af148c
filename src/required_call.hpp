#pragma once
// `RequiredCall<R(A...)>`: a call that a collaborator record cannot be built
// without. It has no default constructor and cannot be made from nullptr, so
// an aggregate that leaves such a member out, or fills it with nothing, does
// not compile: a service a build needs is wired where the record is made, or
// the build fails. `RequiredShared<T>` is the same for a shared object.

#include <concepts>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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

template <typename T>
class RequiredShared {
public:
    RequiredShared() = delete;
    RequiredShared(std::nullptr_t) = delete;
    // A pointer that turns out null at run time is a wiring fault the
    // compiler could not see: the program stops there rather than run
    // without the collaborator.
    template <typename U>
        requires std::convertible_to<std::shared_ptr<U>, std::shared_ptr<T>>
    RequiredShared(std::shared_ptr<U> object) : object_(std::move(object)) {
        if (!object_) {
            std::fputs("A required collaborator was given as a null pointer\n", stderr);
            std::abort();
        }
    }

    T& operator*() const { return *object_; }
    T* operator->() const { return object_.get(); }

private:
    std::shared_ptr<T> object_;
};

}  // namespace brimvale
