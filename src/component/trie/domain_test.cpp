#include "component/trie/domain.h"

#include <gtest/gtest.h>

namespace zantor::component::trie {
namespace {

// value found for a domain, or -1 when nothing matches
int find(const DomainTrie<int>& t, std::string_view d) {
  const Node<int>* n = t.Search(d);
  return n ? n->Data() : -1;
}

struct Case {
  const char* domain;
  int want;
};

void check(const DomainTrie<int>& t, std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(find(t, c.domain), c.want) << c.domain;
}

TEST(DomainTrie, WildcardTable) {
  auto t = New<int>();
  ASSERT_FALSE(t.Insert("a.b.c", 1));
  ASSERT_FALSE(t.Insert("*.b.c", 2));
  ASSERT_FALSE(t.Insert(".y.c", 3));
  ASSERT_FALSE(t.Insert("*.y.c", 4));
  ASSERT_FALSE(t.Insert("+.p.q", 5));
  ASSERT_FALSE(t.Insert(".r", 6));
  ASSERT_FALSE(t.Insert("*.m.n", 7));
  check(t, {
               {"a.b.c", 1},     // exact beats "*"
               {"A.B.C", 1},     // case-blind
               {"x.b.c", 2},     // "*" is one label
               {"b.c", -1},      // ... not zero labels
               {"x.a.b.c", -1},  // ... nor two
               {"x.y.c", 4},     // "*" beats the leading dot
               {"z.x.y.c", 3},   // leading dot: any depth below
               {"y.c", -1},      // ... but not the domain itself
               {"p.q", 5},       // "+": the domain itself
               {"x.p.q", 5},     // ... and every subdomain
               {"y.x.p.q", 5},
               {"x.b.r", 6},  // no value on the path c,b,x: the dot wildcard above answers
               {"x.m.n", 7},
               {"y.x.m.n", -1},  // "*" does not match two labels
               {".b.c", -1},     // a key with a leading dot finds nothing
               {"a.b.c.", -1},   // trailing dot is invalid
               {" a.b.c", -1},   // leading blank is invalid
               {"", -1},
           });
}

TEST(DomainTrie, InvalidPatternsAndEmptiness) {
  auto t = New<int>();
  EXPECT_TRUE(t.IsEmpty());
  for (const char* bad : {"a..b", "", "a.b.", " a.b", "a.b\t", "a.b\u3000"}) {
    EXPECT_TRUE(Is(t.Insert(bad, 1), ErrInvalidDomain)) << bad;
  }
  EXPECT_TRUE(t.IsEmpty());
  ASSERT_FALSE(t.Insert("a.b", 1));
  EXPECT_FALSE(t.IsEmpty());
  ASSERT_FALSE(t.Insert("a.b", 9));  // a second insert replaces
  EXPECT_EQ(find(t, "a.b"), 9);
}

TEST(DomainTrie, UnicodeLowerCase) {
  auto t = New<int>();
  ASSERT_FALSE(t.Insert("\u00c9COLE.fr", 1));  // "ÉCOLE.fr"
  EXPECT_EQ(find(t, "\u00e9cole.FR"), 1);      // "école.FR"
}

TEST(DomainTrie, OptimizeKeepsAnswers) {
  auto t = New<int>();
  // Grow maps of several children, then leave only what the searches need.
  for (const char* p : {"a.b.c", "*.b.c", ".c", "x.y.z", "+.w.c"}) ASSERT_FALSE(t.Insert(p, 1));
  ASSERT_FALSE(t.Insert("k.c", 2));
  t.Optimize();
  check(t, {{"a.b.c", 1}, {"q.b.c", 1}, {"q.r.c", 1}, {"x.y.z", 1}, {"w.c", 1}, {"k.c", 2}, {"y.z", -1}});
}

}  // namespace
}  // namespace zantor::component::trie
