#pragma once
// The one door through which a state machine changes state. The machine gives its transition
// table as a function; every change is a compare-and-swap that the table allows from the state
// the door actually found, so a completion that runs after a close cannot reopen the object:
// its move fails and the caller acts on that result. A state the table lets nothing leave is
// final.
#include <atomic>
#include <type_traits>

namespace trelk {

template <typename State>
class StateDoor {
  static_assert(std::is_enum<State>::value || std::is_integral<State>::value, "a state is an enum or an integer");

 public:
  // The machine's transitions: true when `to` may follow `from`.
  using Table = bool (*)(State from, State to);

  // One attempt, as the door saw it.
  struct Change {
    State from;
    State to;
    // False when nothing changed: the table does not allow `to` after the state found.
    bool moved;
    explicit operator bool() const { return moved; }
  };

  StateDoor(State initial, Table table) : state_(initial), table_(table) {}
  StateDoor(const StateDoor&) = delete;
  StateDoor& operator=(const StateDoor&) = delete;

  State get() const { return state_.load(); }
  bool is(State state) const { return state_.load() == state; }

  // To `to`, when the table allows it after the current state.
  [[nodiscard]] Change enter(State to) {
    State current = state_.load();
    for (;;) {
      if (!table_(current, to)) return Change{current, current, false};
      if (state_.compare_exchange_weak(current, to)) return Change{current, to, true};
    }
  }

  // To `to` only from `from` (a step the caller has just checked for).
  [[nodiscard]] Change move(State from, State to) {
    State current = from;
    if (!table_(from, to)) {
      const State found = state_.load();
      return Change{found, found, false};
    }
    const bool moved = state_.compare_exchange_strong(current, to);
    return Change{current, moved ? to : current, moved};
  }

 private:
  std::atomic<State> state_;
  const Table table_;
};

}  // namespace trelk
