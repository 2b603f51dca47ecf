// A value built on first use, once, however many threads ask for it at the same time.
#pragma once

#include <memory>
#include <mutex>

namespace qrl::prober {

// A copy starts empty: it builds its own value from its owner's settings rather than sharing the
// original's.
template <class T>
class OnceCell {
 public:
  OnceCell() : state_(std::make_unique<State>()) {}
  OnceCell(const OnceCell&) : OnceCell() {}
  OnceCell& operator=(const OnceCell& other) {
    if (this != &other) state_ = std::make_unique<State>();
    return *this;
  }
  ~OnceCell() = default;

  // The value, made by `make` on the first call; `make` must not throw.
  template <class Make>
  std::shared_ptr<T> get(Make&& make) const {
    std::call_once(state_->once, [&] { state_->value = make(); });
    return state_->value;
  }

 private:
  struct State {
    std::once_flag once;
    std::shared_ptr<T> value;
  };
  std::unique_ptr<State> state_;
};

}  // namespace qrl::prober
