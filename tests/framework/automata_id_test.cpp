/*
 * Checks AutomataId as a plain value: emptiness, the text form through both toString() and the
 * stream operator, and the ordering, equality and hashing that containers rely on.
 */
#include "framework/automata_id.h"

#include <sstream>
#include <unordered_set>

#include <gtest/gtest.h>

namespace {

TEST(AutomataId, DefaultIsEmptyAndAnyPartMakesItNonEmpty) {
  EXPECT_TRUE(AutomataId().isEmpty());
  EXPECT_EQ(AutomataId(), AutomataId(0, 0, 0));
  for (const AutomataId& id : {AutomataId('C', 0, 0), AutomataId(0, 1, 0), AutomataId(0, 0, 1)}) {
    EXPECT_FALSE(id.isEmpty());
    EXPECT_NE(id, AutomataId());
  }
}

// A space (32) and 0x100 + 'C' (256 + 67 = 323) must print as numbers; cutting the type down to a
// char would turn 323 into 'C'.
TEST(AutomataId, PrintsTheLetterOrTheNumber) {
  struct Case {
    AutomataId id;
    const char* text;
  } cases[] = {
      {AutomataId('C', 0, 0), "('C', 0, 0)"},
      {AutomataId('n', 4294967295u, 7), "('n', 4294967295, 7)"},
      {AutomataId(), "(0, 0, 0)"},
      {AutomataId(' ', 1, 2), "(32, 1, 2)"},
      {AutomataId(0x100 + 'C', 1, 2), "(323, 1, 2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.id.toString(), c.text);
    std::ostringstream os;
    os << c.id;
    EXPECT_EQ(os.str(), c.text);
  }
}

TEST(AutomataId, OrdersByTypeThenId1ThenId2AndHashesApart) {
  // Earlier fields outweigh later ones: (1, 9, 9) precedes (2, 0, 9) despite its larger id1.
  const AutomataId ordered[] = {AutomataId(1, 9, 9), AutomataId(2, 0, 9), AutomataId(2, 1, 0), AutomataId(2, 1, 1)};
  std::unordered_set<AutomataId, AutomataId::Hash> set;
  for (size_t i = 0; i < 4; ++i) {
    set.insert(ordered[i]);
    // Covers i == j too, so no id may be less than itself.
    for (size_t j = 0; j < 4; ++j) EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
  }
  EXPECT_EQ(set.size(), 4u);
  // A separately built equal id is found only if it hashes like the stored one.
  EXPECT_EQ(set.count(AutomataId(2, 1, 0)), 1u);
}

}  // namespace
