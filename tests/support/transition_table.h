#pragma once
// Checks a state machine's whole transition table: each (state, event) row names the state the
// event leads to, and every pair of states not in a row must be refused, so a completion that
// runs late can never move the machine anywhere else (a closed object stays closed).
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace trelk {
namespace test {

template <typename State>
struct TransitionRow {
  State from;
  const char* event;
  State to;
};

template <typename State>
void expectTransitionTable(bool (*allowed)(State, State), const std::vector<std::pair<State, const char*>>& states,
                           const std::vector<TransitionRow<State>>& rows) {
  auto nameOf = [&](State s) {
    for (const auto& entry : states)
      if (entry.first == s) return std::string(entry.second);
    return std::string("?");
  };
  for (const TransitionRow<State>& row : rows) {
    EXPECT_TRUE(allowed(row.from, row.to)) << nameOf(row.from) << " --" << row.event << "--> " << nameOf(row.to);
  }
  for (const auto& from : states) {
    for (const auto& to : states) {
      bool listed = false;
      for (const TransitionRow<State>& row : rows) listed = listed || (row.from == from.first && row.to == to.first);
      if (!listed) {
        EXPECT_FALSE(allowed(from.first, to.first)) << from.second << " ==> " << to.second << " is refused";
      }
    }
  }
}

}  // namespace test
}  // namespace trelk
