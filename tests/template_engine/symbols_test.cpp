/*
 * Sets, reads, pushes, unsets and copies values in a symbol table by dotted and subscripted names.
 * get, set, push and unset return true on failure, so EXPECT_FALSE marks a call that worked,
 * whereas exists, empty and the is... queries answer plainly. Tests start from Symbols(false),
 * which has no built-in names, unless they check those names or how copies treat them. Where the
 * public calls don't reach far enough, impl() gives the root object or a stored object itself.
 */
#include "template_engine/symbols.h"

#include <gtest/gtest.h>

#include "template_engine/symbols_impl.h"

namespace TPT {
namespace {

TEST(SymbolsTest, DottedNamesWalkHashes) {
  Symbols s(false);
  ASSERT_FALSE(s.set("a", "scalar"));
  // The refused set leaves a a scalar. The next one goes a level deeper, so a and a.b both become
  // hashes on the way to c.
  EXPECT_TRUE(s.set("a.b", "x"));  // the last step needs a hash, it converts nothing
  EXPECT_FALSE(s.set("a.b.c", "x"));  // a middle step converts
  EXPECT_TRUE(s.ishash("a.b"));
  Symbols t(false);
  ASSERT_FALSE(t.set("a.b.c", "1"));
  EXPECT_TRUE(t.ishash("a"));
  EXPECT_TRUE(t.ishash("a.b"));
  EXPECT_TRUE(t.isscalar("a.b.c"));
  ASSERT_FALSE(t.set("a.b.d", "2"));
  std::string out;
  EXPECT_FALSE(t.get("a.b.d", out));
  EXPECT_EQ(out, "2");

  Symbols u(false);
  Object h(Object::type_hash);
  h["b"] = "x";
  ASSERT_FALSE(u.set("a", h));
  EXPECT_FALSE(u.get("a.b", out));
  EXPECT_EQ(out, "x");
  ASSERT_FALSE(u.set("a", "scalar"));
  // The old text shows that a failed get clears its output instead of leaving it alone.
  out = "stale";
  EXPECT_TRUE(u.get("a.b", out));
  EXPECT_EQ(out, "");
}

TEST(SymbolsTest, SubscriptsIndexArrays) {
  Symbols s(false);
  // Setting index 2 of a missing list creates three members. Members 0 and 1 exist without a
  // value, so reading them succeeds with the text "[ERROR]", while index 3 is past the end and
  // fails.
  ASSERT_FALSE(s.set("list[2]", "z"));
  EXPECT_EQ(s.size("list"), 3u);
  std::string out;
  EXPECT_FALSE(s.get("list[2]", out));
  EXPECT_EQ(out, "z");
  EXPECT_FALSE(s.get("list[0]", out));
  EXPECT_EQ(out, "[ERROR]");
  EXPECT_TRUE(s.get("list[3]", out));
  EXPECT_FALSE(s.get("list[]", out));  // an empty subscript is 0
  EXPECT_EQ(out, "[ERROR]");

  // The highest index set accepts is 65535, which gives 65536 members. A refused index must not
  // grow the list, so its size stays 3.
  EXPECT_TRUE(s.set("list[70000]", "z"));
  EXPECT_TRUE(s.set("list[65536]", "z"));
  EXPECT_EQ(s.size("list"), 3u);
  EXPECT_FALSE(s.set("big[65535]", "z"));
  EXPECT_EQ(s.size("big"), 65536u);

  ASSERT_FALSE(s.set("row[0].x", "1"));
  // The second set must add to the hash already in row[0]; replacing it would lose x.
  ASSERT_FALSE(s.set("row[0].y", "2"));
  EXPECT_TRUE(s.ishash("row[0]"));
  EXPECT_FALSE(s.get("row[0].x", out));
  EXPECT_EQ(out, "1");
  EXPECT_FALSE(s.get("row[0].y", out));
  EXPECT_EQ(out, "2");

  ASSERT_FALSE(s.set("grid[1][2]", "g"));
  EXPECT_EQ(s.size("grid[1]"), 3u);
  EXPECT_FALSE(s.get("grid[1][2]", out));
  EXPECT_EQ(out, "g");
}

TEST(SymbolsTest, NamesThatDoNotResolve) {
  Symbols s(false);
  ASSERT_FALSE(s.set("h.k", "v"));
  ASSERT_FALSE(s.set("list[0]", "a"));
  ASSERT_FALSE(s.set("x", "1"));
  // No renderer is set here, so names with a "$" inside can't be resolved. Others fail on an empty
  // step, an unclosed bracket, a step into the wrong kind, or a subscript that is past the end or
  // too large for 64 bits.
  const char* const names[] = {
      "missing", "", "x.", "x..y", ".x", "list[0", "list[0]x", "list[1]", "x[0]", "list.a",
      "list[-1]",  // negative
      "a$b", "${}", "$x", "list[99999999999999999999999]",
  };
  for (const char* name : names) {
    std::string out = "stale";
    EXPECT_TRUE(s.get(name, out)) << name;
    EXPECT_EQ(out, "") << name;
    EXPECT_FALSE(s.exists(name)) << name;
    // empty is false for a name that doesn't resolve, so a false answer alone doesn't prove that a
    // value is there.
    EXPECT_FALSE(s.empty(name)) << name;
  }
  EXPECT_TRUE(s.set("x[0]y", "1"));
  EXPECT_TRUE(s.set(".a", "1"));
  EXPECT_TRUE(s.set("[0]", "1"));  // the root is no array
}

TEST(SymbolsTest, DollarBracesAndTheDotName) {
  Symbols s(false);
  ASSERT_FALSE(s.set("a", "1"));
  // Braces around a whole name are stripped without a renderer, in set as in get, so this stores
  // plain b. Nested ones peel off too: ${${a}} ends at a.
  ASSERT_FALSE(s.set("${b}", "2"));
  std::string out;
  EXPECT_FALSE(s.get("${a}", out));
  EXPECT_EQ(out, "1");
  EXPECT_FALSE(s.get("b", out));
  EXPECT_EQ(out, "2");
  EXPECT_FALSE(s.get("${${a}}", out));
  EXPECT_EQ(out, "1");
  // A lone dot is a name of its own, although a leading dot before another name is refused.
  ASSERT_FALSE(s.set(".", "item"));
  EXPECT_FALSE(s.get(".", out));
  EXPECT_EQ(out, "item");
}

// Counts renders and answers with a fixed text, or fails.
class FakeRenderer : public Renderer {
 public:
  // Returns true for failure, as the table's calls do, and fills out even then, so a caller that
  // ignored the result would still find a usable answer.
  bool render(const std::string& text, Symbols&, std::string& out) override {
    seen.push_back(text);
    out = answer;
    return fail;
  }
  std::vector<std::string> seen;
  std::string answer;
  bool fail = false;
};

TEST(SymbolsTest, RendererResolvesDollarNamesAndExpressionSubscripts) {
  Symbols s(false);
  ASSERT_FALSE(s.set("list[1]", "one"));
  ASSERT_FALSE(s.set("target", "t"));
  FakeRenderer r;
  // The table is given an address, so r must be alive for every lookup that may render.
  s.setrenderer(&r);
  std::string out;
  r.answer = "1";
  // The subscript i is no number, so it is rendered as "@eval(i)". The answer "1" then selects
  // list[1].
  EXPECT_FALSE(s.get("list[i]", out));
  EXPECT_EQ(out, "one");
  EXPECT_EQ(r.seen.back(), "@eval(i)");
  r.answer = "target";
  // A name with a "$" inside is rendered whole, and the answer is looked up as a name: "a$b" gives
  // "target", whose value is "t".
  EXPECT_FALSE(s.get("a$b", out));
  EXPECT_EQ(out, "t");
  EXPECT_EQ(r.seen.back(), "a$b");
  r.answer = "-1";
  EXPECT_TRUE(s.get("list[i]", out));
  EXPECT_TRUE(s.set("list[i]", "x"));
  r.fail = true;
  // With this answer list[1] would resolve, so only the renderer's failure can make get fail.
  r.answer = "1";
  EXPECT_TRUE(s.get("list[i]", out));
  // A name that renders to a name with "$" again is not rendered forever.
  r.fail = false;
  r.answer = "again$";
  // Cleared so that the count below covers this one lookup, which has to stop at the limit.
  r.seen.clear();
  EXPECT_FALSE(s.exists("x$"));
  EXPECT_EQ(r.seen.size(), Symbols_Impl::kMaxNameRenders);
  // A copied table starts without a renderer, even though s still has one.
  Symbols copy(s);
  EXPECT_EQ(copy.getrenderer(), nullptr);
}

TEST(SymbolsTest, ExistsEmptyAndUnset) {
  Symbols s(false);
  EXPECT_FALSE(s.exists("a"));
  EXPECT_FALSE(s.empty("a"));
  ASSERT_FALSE(s.set("a", "x"));
  EXPECT_FALSE(s.empty("a"));
  // unset empties the value but keeps the name, leaving an empty scalar that still exists.
  ASSERT_FALSE(s.unset("a"));
  EXPECT_TRUE(s.exists("a"));
  EXPECT_TRUE(s.empty("a"));
  EXPECT_TRUE(s.isscalar("a"));

  ASSERT_FALSE(s.set("list[1]", "x"));
  EXPECT_TRUE(s.empty("list[0]"));  // kind none
  EXPECT_FALSE(s.empty("list"));
  // A token object can be stored, but it counts as empty and can't be read as text.
  Object token(Object::type_token);
  ASSERT_FALSE(s.set("t", token));
  EXPECT_TRUE(s.empty("t"));
  std::string out = "stale";
  EXPECT_TRUE(s.get("t", out));
  EXPECT_EQ(out, "");
  ASSERT_FALSE(s.set("h", std::map<std::string, std::string>{}));
  EXPECT_TRUE(s.empty("h"));
  EXPECT_TRUE(s.ishash("h"));
  EXPECT_FALSE(s.isarray("h"));
  EXPECT_EQ(s.size("h"), 0u);
}

TEST(SymbolsTest, PushAppends) {
  Symbols s(false);
  ASSERT_FALSE(s.set("a", "old"));
  // Pushing onto a scalar turns it into an array and drops the old value, so "old" isn't in the
  // list.
  ASSERT_FALSE(s.push("a", "x"));
  std::vector<std::string> list;
  EXPECT_FALSE(s.get("a", list));
  EXPECT_EQ(list, std::vector<std::string>{"x"});
  // A pushed vector or map becomes one member and isn't spliced in: "x", the array, the hash and
  // "obj" make 4.
  ASSERT_FALSE(s.push("a", std::vector<std::string>{"1", "2"}));
  ASSERT_FALSE(s.push("a", std::map<std::string, std::string>{{"k", "v"}}));
  Object o("obj");
  ASSERT_FALSE(s.push("a", o));
  EXPECT_EQ(s.size("a"), 4u);
  EXPECT_TRUE(s.isarray("a[1]"));
  EXPECT_TRUE(s.ishash("a[2]"));
  EXPECT_FALSE(s.get("a", list));
  EXPECT_EQ(list, (std::vector<std::string>{"x", "obj"}));  // scalar members only
  ASSERT_FALSE(s.push("new", "n"));
  EXPECT_EQ(s.size("new"), 1u);
}

TEST(SymbolsTest, GetIntoAVectorPerKind) {
  Symbols s(false);
  ASSERT_FALSE(s.set("s", "text"));
  ASSERT_FALSE(s.set("h", std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_FALSE(s.set("list[1]", "b"));
  Object token(Object::type_token);
  ASSERT_FALSE(s.set("t", token));
  // failed is what get should return. A scalar gives one entry and a hash a placeholder, while
  // list yields only "b" because list[0] has no value. Failed reads must also remove the stale
  // entry.
  struct Case {
    const char* name;
    bool failed;
    std::vector<std::string> out;
  } cases[] = {
      {"s", false, {"text"}},   {"h", false, {"[HASH]"}}, {"list", false, {"b"}},
      {"list[0]", true, {}},    {"t", true, {}},          {"missing", true, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out = {"stale"};
    EXPECT_EQ(s.get(c.name, out), c.failed) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
  std::string one;
  EXPECT_FALSE(s.get("list", one));
  EXPECT_EQ(one, "[ARRAY]");
  ASSERT_FALSE(s.set("n", -42));
  EXPECT_FALSE(s.get("n", one));
  EXPECT_EQ(one, "-42");
}

TEST(SymbolsTest, BuiltinsInEveryDefaultTable) {
  Symbols s(true);
  const char* const fixed[][2] = {
      {"template_version", "1.31"},
      {"template_library", "LibTPT"},
      {"template_fullname", "LibTPT Template Processor Version 1.31"},
      {"VERSION", "1.31"},
      {"PML", "LibTPT Template Processor Version 1.31"},
  };
  std::string out;
  for (const auto& f : fixed) {
    EXPECT_FALSE(s.get(f[0], out)) << f[0];
    EXPECT_EQ(out, f[1]);
  }
  for (const char* name : {"template_author", "template_copyright", "template_license"}) {
    EXPECT_FALSE(s.get(name, out)) << name;
    EXPECT_FALSE(out.empty());
  }
  // Five names with fixed text plus three checked only for being non-empty make 8, so a built-in
  // added to the table fails here until it is counted.
  EXPECT_EQ(s.impl().root().hash().size(), 8u);
  EXPECT_FALSE(Symbols(false).exists("VERSION"));
}

TEST(SymbolsTest, CopiesShareValues) {
  Symbols caller(false);
  ASSERT_FALSE(caller.set("h", std::map<std::string, std::string>{{"k", "1"}}));
  ASSERT_FALSE(caller.set("top", "t"));

  Symbols own(true);
  // The copy gets its own top-level names but points at the same objects, so changing an existing
  // value shows in both tables, while a name added later stays in one.
  own.copy(caller);
  ASSERT_FALSE(own.set("h.k", "changed"));
  ASSERT_FALSE(own.set("top", "mine"));
  std::string out;
  EXPECT_FALSE(caller.get("h.k", out));
  EXPECT_EQ(out, "changed");  // a member changed through the copy
  EXPECT_FALSE(caller.get("top", out));
  EXPECT_EQ(out, "mine");  // the same scalar object, changed in place
  Object fresh("new");
  ASSERT_FALSE(own.set("top2", fresh));
  EXPECT_FALSE(caller.exists("top2"));

  Symbols constructed(caller);
  EXPECT_FALSE(constructed.exists("VERSION"));
  EXPECT_TRUE(constructed.exists("h.k"));
  Symbols assigned(true);
  // Assignment replaces the whole table, including the built-in names that assigned started with.
  assigned = caller;
  EXPECT_FALSE(assigned.exists("VERSION"));
  EXPECT_TRUE(assigned.exists("top"));
}

TEST(SymbolsTest, CopyOfANonHashTableThrows) {
  Symbols broken(false);
  // Overwrites the root itself with a scalar, leaving no hash of names to copy.
  broken.impl().root() = "not a hash";
  Symbols s(false);
  // Caught by hand because the message is checked too; the copy constructor below must throw the
  // same type.
  try {
    s.copy(broken);
    FAIL() << "no exception";
  } catch (const tptexception& e) {
    EXPECT_STREQ(e.what(), "Tried to copy non-hash symbols table");
  }
  EXPECT_THROW(Symbols{broken}, tptexception);
}

TEST(SymbolsTest, WritesThatWouldMakeACycleAreRefused) {
  Symbols s(false);
  ASSERT_FALSE(s.set("a", std::vector<std::string>{"x", "y"}));
  Object a = *s.impl().getobjectforget("a");  // a copy sharing a's members
  // Members are shared and changed in place, so storing this array in a[0] would make a[0] contain
  // itself.
  EXPECT_TRUE(s.set("a[0]", a));
  std::string out;
  EXPECT_FALSE(s.get("a[0]", out));
  EXPECT_EQ(out, "x");  // unchanged
  EXPECT_TRUE(s.push("a[1]", a));
  // The push must be refused before a[1] is turned into an array, so it is still a scalar.
  EXPECT_TRUE(s.isscalar("a[1]"));

  Object holder(Object::type_hash);
  // Stores the pointer to a itself, not a copy, so the cycle check has to look inside the hash to
  // find it.
  holder.hash()["inner"] = s.impl().getobjectforget("a");
  EXPECT_TRUE(s.set("a[1]", holder));   // a[1] would reach a, which holds a[1]
  EXPECT_FALSE(s.set("b", holder));     // no cycle
  EXPECT_FALSE(s.push("a", a));         // a gets a new member sharing a's old members
  EXPECT_EQ(s.size("a"), 3u);
}

}  // namespace
}  // namespace TPT
