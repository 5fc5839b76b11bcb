/*
 * Checks how template values change kind, share their members and are freed. An Object holds
 * nothing, a text, a list, a hash or a token, and the tests move it between these by constructor,
 * assignment and accessor, then look at gettype() and the contents. Containers hold members
 * through shared pointers, so several checks turn on which container sees a change and which
 * references remain. scalar(), array() and hash() convert an object of another kind in place, so
 * the order of calls within a test matters.
 */
#include "template_engine/object.h"

#include <gtest/gtest.h>

#include "small_stack.h"

namespace TPT {
namespace {

typedef Object::PtrType PtrType;

TEST(ObjectTest, ConstructorsGiveTheirKinds) {
  const std::vector<std::string> texts = {"a", "b"};
  const std::map<std::string, std::string> pairs = {{"k", "v"}};
  Object::TokenType token;
  token.type = token_id;
  token.value = "${x}";
  struct Case {
    Object object;
    Object::obj_types kind;
  } cases[] = {
      {Object(), Object::type_notype},
      {Object(Object::type_scalar), Object::type_scalar},
      {Object(Object::type_array), Object::type_array},
      {Object(Object::type_hash), Object::type_hash},
      {Object(Object::type_token), Object::type_token},
      {Object(std::string("s")), Object::type_scalar},
      {Object("s"), Object::type_scalar},
      {Object(static_cast<const char*>(nullptr)), Object::type_scalar},
      {Object(texts), Object::type_array},
      {Object(pairs), Object::type_hash},
      {Object(token), Object::type_token},
  };
  for (auto& c : cases) EXPECT_EQ(c.object.gettype(), c.kind);
  EXPECT_EQ(Object(texts).array().size(), 2u);
  EXPECT_EQ(Object(pairs)["k"].scalar(), "v");
  EXPECT_EQ(Object(token).token().value, "${x}");
}

TEST(ObjectTest, InvalidKindThrowsAndLeavesNone) {
  EXPECT_THROW(Object(static_cast<Object::obj_types>(5)), tptexception);
  // Starts as a text to show that the old value is already gone when the exception leaves
  // settype(): the object ends as type_notype, not as the text.
  Object o("text");
  try {
    o.settype(static_cast<Object::obj_types>(5));
    FAIL() << "no exception";
  } catch (const tptexception& e) {
    EXPECT_STREQ(e.what(), "Invalid object type");
  }
  EXPECT_EQ(o.gettype(), Object::type_notype);
  Object p("text");
  EXPECT_THROW(p = static_cast<Object::obj_types>(7), tptexception);
  EXPECT_EQ(p.gettype(), Object::type_notype);
}

TEST(ObjectTest, TokenOfNonTokenThrows) {
  Object o("x");
  try {
    (void)o.token();
    FAIL() << "no exception";
  } catch (const tptexception& e) {
    EXPECT_STREQ(e.what(), "Object is not a token");
  }
  EXPECT_EQ(o.scalar(), "x");
}

TEST(ObjectTest, CopySharesMembersButNotTheList) {
  Object source(std::vector<std::string>{"a", "b"});
  Object copy(source);
  // Both lists point to the same member, so a write through one shows in the other. The push_back
  // below grows one list alone: 2 members stay in source, 3 are in copy.
  copy[0u].scalar() = "changed";
  EXPECT_EQ(source[0u].scalar(), "changed");
  copy.array().push_back(std::make_shared<Object>("c"));
  EXPECT_EQ(source.array().size(), 2u);
  EXPECT_EQ(copy.array().size(), 3u);

  Object assigned;
  assigned = source;
  EXPECT_EQ(assigned.array()[1].get(), source.array()[1].get());
}

TEST(ObjectTest, AccessorsConvert) {
  Object scalar("x");
  // A number subscript turns the text into a list and fills it up to that index: [3] leaves 4
  // members, 0 to 3, all without a kind.
  EXPECT_EQ(scalar[3].gettype(), Object::type_notype);
  ASSERT_EQ(scalar.gettype(), Object::type_array);
  EXPECT_EQ(scalar.array().size(), 4u);
  for (const auto& m : scalar.array()) EXPECT_EQ(m->gettype(), Object::type_notype);

  Object array(Object::type_array);
  EXPECT_EQ(array["k"].gettype(), Object::type_notype);
  ASSERT_EQ(array.gettype(), Object::type_hash);
  EXPECT_EQ(array.hash().size(), 1u);

  Object hash(std::map<std::string, std::string>{{"a", "1"}});
  // Reading a hash as text is not harmless: the object becomes an empty scalar and its entries are
  // dropped.
  EXPECT_EQ(hash.scalar(), "");
  EXPECT_EQ(hash.gettype(), Object::type_scalar);
  EXPECT_EQ(hash.hash().size(), 0u);  // back to a hash, entries gone
}

TEST(ObjectTest, ExistsOnlyForHashEntries) {
  Object array(std::vector<std::string>{"k"});
  EXPECT_FALSE(array.exists("k"));
  // A list has no keys, so neither a member's text nor its index counts as existing.
  EXPECT_FALSE(array.exists("0"));
  Object hash(std::map<std::string, std::string>{{"k", ""}});
  EXPECT_TRUE(hash.exists("k"));
  EXPECT_FALSE(hash.exists("j"));
  EXPECT_FALSE(Object("k").exists("k"));
}

TEST(ObjectTest, AssigningTextsMakesNewScalarsAndKeepsOldMembersAlive) {
  Object array(Object::type_array);
  Object::ArrayType shared;
  for (int i = 0; i < 5; ++i) shared.push_back(std::make_shared<Object>(std::to_string(i)));
  array = shared;
  Object other(shared);  // another container of the same members

  // The assignment must make new scalars instead of writing into the old members, since other
  // still points to those and would then read "x" and "y" for its first two.
  array = std::vector<std::string>{"x", "y"};
  ASSERT_EQ(array.array().size(), 2u);
  EXPECT_EQ(array[0u].scalar(), "x");
  EXPECT_EQ(array[1u].scalar(), "y");
  for (const auto& m : array.array()) {
    for (const auto& s : shared) EXPECT_NE(m.get(), s.get());
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(other[i].scalar(), std::to_string(i));
    EXPECT_EQ(shared[i].use_count(), 2);  // this list and the other container
  }
}

TEST(ObjectTest, AssignmentInPlaceAndByKind) {
  Object o("a");
  // The reference stays valid only if assigning text to a scalar reuses the string it already
  // holds.
  std::string& text = o.scalar();
  o = "b";
  EXPECT_EQ(&text, &o.scalar());  // replaced in place
  EXPECT_EQ(text, "b");

  Object list(std::vector<std::string>{"1"});
  list = list.array();  // its own list: nothing happens
  EXPECT_EQ(list.array().size(), 1u);

  Object h(Object::type_hash);
  h["old"] = "x";
  h = std::map<std::string, std::string>{{"new", "y"}};
  EXPECT_FALSE(h.exists("old"));
  EXPECT_EQ(h["new"].scalar(), "y");

  o = Object::type_hash;
  EXPECT_EQ(o.gettype(), Object::type_hash);
  o.deallocate();
  EXPECT_EQ(o.gettype(), Object::type_notype);
}

TEST(ObjectTest, AssigningAMemberToItsContainer) {
  Object outer(Object::type_array);
  outer[0u] = std::vector<std::string>{"inner"};
  // Releasing the old list first would destroy the right-hand side before it is read.
  outer = outer[0u];  // the member lives inside the old value
  ASSERT_EQ(outer.gettype(), Object::type_array);
  EXPECT_EQ(outer[0u].scalar(), "inner");
}

TEST(ObjectTest, WouldCycleFindsTargetsReachableFromMembers) {
  auto a = std::make_shared<Object>(Object::type_array);
  (*a)[0u] = "x";
  Object& member = (*a)[0u];
  // The first argument is the place assigned to, the second the value. The answer is true when the
  // place can be reached from the value's members, at whatever depth: holder leads to a, and a to
  // member.
  EXPECT_TRUE(Object::wouldcycle(member, *a));   // a[0] := a
  EXPECT_FALSE(Object::wouldcycle(*a, *a));      // a := a
  Object holder(Object::type_hash);
  holder.hash()["a"] = a;
  EXPECT_TRUE(Object::wouldcycle(member, holder));
  EXPECT_FALSE(Object::wouldcycle(member, Object("x")));
}

TEST(ObjectTest, DeepChainIsFreedWithoutRecursion) {
  // Freeing one link inside the destructor of the one before would take a stack frame or more per
  // link, and 100000 of them would overflow this stack.
  test::runOnSmallStack([] {
    auto root = std::make_shared<Object>(Object::type_array);
    Object* at = root.get();
    for (int i = 0; i < 100000; ++i) {
      auto child = std::make_shared<Object>(i % 2 ? Object::type_array : Object::type_hash);
      if (at->gettype() == Object::type_array) {
        at->array().push_back(child);
      } else {
        at->hash()["k"] = child;
      }
      // A plain pointer adds no owner, so each child is held by its parent alone and root.reset()
      // sets off the release of the whole chain.
      at = child.get();
    }
    root.reset();
  });
}

}  // namespace
}  // namespace TPT
