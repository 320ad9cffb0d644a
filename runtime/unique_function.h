/*
 * Hides a callable of any movable type behind one virtual call on a heap object, which the wrapper
 * solely owns.
 */
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace runtime {

// A move-only nullary callable, for jobs that own completion handlers.
class UniqueFunction {
 public:
  UniqueFunction() = default;
  // The constraint keeps a UniqueFunction argument out of this template, so moving one transfers
  // impl_ instead of wrapping it again.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // Needs a callable: impl_ is null after default construction or a move.
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace runtime
