/*
 * Exercises the JSON reader through its public calls and pins down which inputs it refuses, with
 * which sentinel, and what the tree says about those it accepts. Several tests walk a table of
 * inputs and name the failing row in the message; the others read one document and question its
 * nodes. Nodes and texts are views into a Document, so each test keeps the read result in a
 * variable while it looks at them. The tests share no state and can run in any order; limits are
 * set through a ReadOptions local to the test that needs them.
 */
#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zantor::platform::json {
namespace {

using runtime::Error;

// The input is a std::string, not a C string, because some rows hold a NUL byte and must carry
// their length. The expected error is a pointer to one of the reader's sentinels, which are
// compared by Is and not copied.
struct BadCase {
  const char* name;
  std::string input;
  const Error* want;
};

// Every row goes through both Read and ReadValue, so the two entry points cannot drift apart in
// what they refuse or in the sentinel they wrap.
TEST(Read, RefusesMalformedInput) {
  // The choice of sentinel depends on whether a complete document was read first. In "01" the 0 is
  // already a whole number, so the 1 is trailing content; in "1." the number itself is broken, so
  // it is a syntax error. Rows with an embedded NUL pass an explicit byte count, since the literal
  // would otherwise end at the NUL.
  const BadCase cases[] = {
      {"empty", "", &ErrSyntax},
      {"blanks only", " \n\t ", &ErrSyntax},
      {"unterminated object", "{\"a\":1", &ErrSyntax},
      {"trailing comma in list", "[1,]", &ErrSyntax},
      {"trailing comma in object", "{\"a\":1,}", &ErrSyntax},
      {"line comment", "// c\n{}", &ErrSyntax},
      {"block comment", "{/* c */}", &ErrSyntax},
      {"NaN", "NaN", &ErrSyntax},
      {"Infinity", "[Infinity]", &ErrSyntax},
      {"single quotes", "['a']", &ErrSyntax},
      {"bare key", "{a:1}", &ErrSyntax},
      {"plus sign", "+1", &ErrSyntax},
      {"bare fraction", ".5", &ErrSyntax},
      {"dot without digits", "1.", &ErrSyntax},
      {"raw control character in text", "\"a\x01\"", &ErrSyntax},
      {"raw NUL in text", std::string("\"a\0\"", 4), &ErrSyntax},
      {"bad escape", "\"\\x41\"", &ErrSyntax},
      {"invalid byte", "\"\xff\"", &ErrSyntax},
      {"lone continuation byte", "\"\x80\"", &ErrSyntax},
      {"overlong NUL", "\"\xc0\x80\"", &ErrSyntax},
      {"truncated sequence", "\"\xe2\x82\"", &ErrSyntax},
      {"UTF-8 encoded surrogate", "\"\xed\xa0\x80\"", &ErrSyntax},
      {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", &ErrSyntax},
      {"invalid UTF-8 in a key", "{\"\xff\":1}", &ErrSyntax},
      {"lone high surrogate", "\"\\ud800\"", &ErrSyntax},
      {"high surrogate then letter", "\"\\ud800\\u0041\"", &ErrSyntax},
      {"lone low surrogate", "\"\\udc00\"", &ErrSyntax},
      {"number overflow", "1e400", &ErrNumberRange},
      {"negative number overflow", "{\"a\":[-1e400]}", &ErrNumberRange},
      {"second document", "{\"a\":1}{}", &ErrTrailingContent},
      {"garbage after document", "{\"a\":1}  \n x", &ErrTrailingContent},
      {"NUL then garbage", std::string("{\"a\":1}\0garbage{", 16), &ErrTrailingContent},
      {"two numbers", "1 2", &ErrTrailingContent},
      {"leading zero", "01", &ErrTrailingContent},
      {"byte order mark", "\xef\xbb\xbf{}", &ErrSyntax},
  };
  for (const auto& c : cases) {
    auto doc = Read(c.input);
    // ASSERT, not EXPECT: error() is asked for on the next line and makes sense only on a failed
    // result. It also ends the whole test, so later rows are not tried.
    ASSERT_FALSE(doc.ok()) << c.name;
    EXPECT_TRUE(Is(doc.error(), *c.want)) << c.name << ": " << doc.error().Text();
    auto value = ReadValue(c.input);
    ASSERT_FALSE(value.ok()) << c.name;
    EXPECT_TRUE(Is(value.error(), *c.want)) << c.name;
  }
}

TEST(Read, TrailingContentTellsWhereItStarts) {
  // The document takes bytes 0 to 6 and the blank is byte 7, so the NUL at byte 8 is where foreign
  // content starts. The reported offset therefore skips white space, and NUL does not count as
  // white space.
  auto doc = Read(std::string("{\"a\":1} \0garbage", 16));
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Text(), "json: content after the document at offset 8");
  // White space of every JSON kind may follow.
  EXPECT_TRUE(Read("{\"a\":1} \t\r\n ").ok());
}

TEST(ReadFirst, LeavesWhatFollowsTheDocumentToTheCaller) {
  struct Case {
    std::string input;
    std::string rest;
  };
  // The expected rest starts at the first byte that is not white space, so " {}" is handed back as
  // "{}" and trailing blanks alone give an empty rest.
  const Case cases[] = {
      {"{\"a\":1}", ""},
      {"{\"a\":1} \r\n\t", ""},
      {"{\"a\":1} {}", "{}"},
      {"{\"a\":1}\n  x{", "x{"},
      {std::string("{\"a\":1}\0garbage", 15), std::string("\0garbage", 8)},
      // What follows is not read at all, however broken.
      {"[5] \xff\\ud800 {", "\xff\\ud800 {"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty value shows that ReadFirst writes rest itself, also when nothing
    // follows the document.
    std::string_view rest = "unset";
    auto doc = ReadFirst(c.input, rest);
    ASSERT_TRUE(doc.ok()) << c.input << ": " << doc.error().Text();
    EXPECT_EQ(rest, c.rest) << c.input;
    // Compares addresses, not contents: rest must be a view that reaches exactly to the end of the
    // caller's buffer, even when it is empty. A copy with equal text would fail here.
    EXPECT_EQ(rest.data() + rest.size(), c.input.data() + c.input.size());
  }
  // A broken first document is an error whatever follows.
  std::string_view rest = "unset";
  // On failure rest must be emptied too and not left at its old value, although a second document
  // does follow in this input.
  auto doc = ReadFirst("{\"a\":} {}", rest);
  EXPECT_TRUE(Is(doc.error(), ErrSyntax));
  EXPECT_TRUE(rest.empty());
}

// An empty optional means that the accessor must return nothing. The literal flag is a column of
// its own because it does not follow from the kind: 18446744073709551616 is too large for uint64
// and so a Float, yet it was written as an integer.
struct NumberCase {
  const char* input;
  NodeKind kind;
  bool integerLiteral;
  std::optional<int64_t> i64;
  std::optional<uint64_t> u64;
  double d;
};

TEST(Read, KeepsIntegersApartFromFloats) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The rows sit on both sides of each change of kind: INT64_MAX is Int and one more is Uint,
  // UINT64_MAX is Uint and one more is Float, INT64_MIN is Int and one less is Float.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so AsInt64 must give it exactly
  // while AsDouble gives 9007199254740992.
  const NumberCase cases[] = {
      {"5", NodeKind::Int, true, 5, 5, 5},
      {"-5", NodeKind::Int, true, -5, std::nullopt, -5},
      {"0", NodeKind::Int, true, 0, 0, 0},
      {"5.0", NodeKind::Float, false, std::nullopt, std::nullopt, 5},
      {"5e0", NodeKind::Float, false, std::nullopt, std::nullopt, 5},
      {"50E-1", NodeKind::Float, false, std::nullopt, std::nullopt, 5},
      {"9007199254740993", NodeKind::Int, true, 9007199254740993, 9007199254740993, 9007199254740992.0},
      {"-9007199254740993", NodeKind::Int, true, -9007199254740993, std::nullopt, -9007199254740992.0},
      {"9223372036854775807", NodeKind::Int, true, kMax, uint64_t(kMax), 9223372036854775807.0},
      {"-9223372036854775808", NodeKind::Int, true, kMin, std::nullopt, -9223372036854775808.0},
      {"9223372036854775808", NodeKind::Uint, true, std::nullopt, 9223372036854775808ull,
       9223372036854775808.0},
      {"18446744073709551615", NodeKind::Uint, true, std::nullopt, 18446744073709551615ull,
       18446744073709551615.0},
      {"18446744073709551616", NodeKind::Float, true, std::nullopt, std::nullopt, 18446744073709551616.0},
      {"-9223372036854775809", NodeKind::Float, true, std::nullopt, std::nullopt, -9223372036854775809.0},
      {"100000000000000000000000000000", NodeKind::Float, true, std::nullopt, std::nullopt, 1e29},
      // Correct rounding, where a fast conversion is one unit off.
      {"2.2250738585072011e-308", NodeKind::Float, false, std::nullopt, std::nullopt,
       2.2250738585072011e-308},
      {"0.1", NodeKind::Float, false, std::nullopt, std::nullopt, 0.1},
      {"1.7976931348623157e308", NodeKind::Float, false, std::nullopt, std::nullopt, 1.7976931348623157e308},
      {"4.9406564584124654e-324", NodeKind::Float, false, std::nullopt, std::nullopt,
       4.9406564584124654e-324},
      // Below the smallest double reads as zero, as the number means.
      {"1e-400", NodeKind::Float, false, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto doc = Read(c.input);
    ASSERT_TRUE(doc.ok()) << c.input << ": " << doc.error().Text();
    Node n = doc->Root();
    EXPECT_EQ(n.kind(), c.kind) << c.input;
    EXPECT_TRUE(n.IsNumber()) << c.input;
    EXPECT_EQ(n.IsIntegerLiteral(), c.integerLiteral) << c.input;
    EXPECT_EQ(n.AsInt64(), c.i64) << c.input;
    EXPECT_EQ(n.AsUint64(), c.u64) << c.input;
    // Exact equality on purpose: a tolerance would hide a conversion that is off by one unit in
    // the last place.
    EXPECT_EQ(n.AsDouble(), c.d) << c.input;
    EXPECT_EQ(n.ToValue(), Value(c.d)) << c.input;
    EXPECT_FALSE(n.AsText()) << c.input;
  }
}

TEST(Read, NegativeZeroStaysNegative) {
  for (const char* in : {"-0", "-0.0", "-0e5"}) {
    auto v = ReadValue(in);
    ASSERT_TRUE(v.ok()) << in;
    // -0.0 == 0.0 is true, so comparing values would not notice a lost sign; only signbit tells
    // the two apart.
    EXPECT_TRUE(std::signbit(*v->AsNumber())) << in;
  }
  auto doc = Read("-0");
  ASSERT_TRUE(doc.ok());
  // An int64 has no negative zero, so the integer view of "-0" is plain 0 even though its dynamic
  // form keeps the sign.
  EXPECT_EQ(doc->Root().AsInt64(), 0);
}

TEST(Read, TellsNullAbsentTextAndNumberApart) {
  auto doc = Read(R"({"a":5,"b":"5","c":null,"d":true,"e":5.0})");
  ASSERT_TRUE(doc.ok());
  Node root = doc->Root();
  EXPECT_EQ(root.Find("a")->AsInt64(), 5);
  // EXPECT_FALSE on an optional asks whether it is empty. That is why the member "d" is compared
  // with true further down: a check for presence alone would also pass for a stored false.
  EXPECT_FALSE(root.Find("b")->AsInt64());
  EXPECT_EQ(root.Find("b")->AsText(), "5");
  EXPECT_TRUE(root.Find("c")->IsNull());
  EXPECT_FALSE(root.Find("c")->AsBool());
  EXPECT_EQ(root.Find("d")->AsBool(), true);
  EXPECT_FALSE(root.Find("e")->AsInt64());
  EXPECT_FALSE(root.Find("f"));
  EXPECT_FALSE(root.Find("A"));  // exact keys only
  // Lookups on other kinds find nothing and never crash.
  EXPECT_FALSE(root.Find("a")->Find("x"));
  EXPECT_EQ(root.Find("b")->size(), 0u);
  EXPECT_EQ(root.Find("b")->elements().begin(), root.Find("b")->elements().end());
  EXPECT_EQ(root.Find("b")->members().begin(), root.Find("b")->members().end());
}

// Collects the keys in iteration order, copied into strings so that they can be compared with a
// list of expected keys.
std::vector<std::string> keysOf(Node n) {
  std::vector<std::string> keys;
  for (const Member& m : n.members()) keys.emplace_back(m.key);
  return keys;
}

TEST(Read, DuplicateKeysLastWins) {
  // The first "a" is dropped together with its whole map, and the list given later takes over at
  // its own place. Five members are written and four remain: url, a, URL, b. The nested map with
  // two "y" keys shows that the rule also holds below the root.
  auto doc = Read(R"({"a":{"x":1,"x":2},"url":"u","a":[1,{"y":2,"y":[3]}],"URL":"U","b":null})");
  ASSERT_TRUE(doc.ok());
  Node root = doc->Root();
  EXPECT_EQ(root.size(), 4u);
  // The survivor keeps the place of its last occurrence; keys differing in case stay apart.
  EXPECT_EQ(keysOf(root), (std::vector<std::string>{"url", "a", "URL", "b"}));
  EXPECT_TRUE(root.Find("a")->IsList());
  EXPECT_EQ(root.ToValue(), MakeMap({{"a", MakeList({1, MakeMap({{"y", MakeList({3})}})})},
                                     {"b", nullptr},
                                     {"url", "u"},
                                     {"URL", "U"}}));

  // Large maps take another path to find duplicates.
  std::string big = "{";
  // Writes k0 to k39, each followed by a comma, which is valid only because two more members are
  // appended next. Those repeat k5 and k39, so 42 members are written and 40 must be left.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k5\":\"last\",\"k39\":{\"z\":[]}}";
  doc = Read(big);
  ASSERT_TRUE(doc.ok());
  // Taken anew because the assignment to doc replaced the document that the old root pointed into.
  root = doc->Root();
  EXPECT_EQ(root.size(), 40u);
  EXPECT_EQ(root.Find("k5")->AsText(), "last");
  EXPECT_TRUE(root.Find("k39")->IsMap());
  EXPECT_EQ(keysOf(root).size(), 40u);
  EXPECT_EQ(keysOf(root).back(), "k39");
}

TEST(Read, TextsAreUnescaped) {
  // A raw string, so the backslashes reach the reader as JSON escapes and are not resolved by the
  // C++ compiler. Both the key and the value hold escapes, since both must be unescaped.
  auto doc = Read(R"({"k\"\u00e9":"a\u0000b\"\\\/\n\t\u00e9\ud83d\ude00<&>"})");
  ASSERT_TRUE(doc.ok());
  const Member m = *doc->Root().members().begin();
  EXPECT_EQ(m.key, "k\"\xc3\xa9");
  // The length is explicit because the text holds a NUL. It counts unescaped bytes: 8 up to the
  // tab, 2 for the accented letter, 4 for the surrogate pair joined into one character, and 3 for
  // the plain tail, 17 in all.
  EXPECT_EQ(m.value.AsText(), std::string_view("a\0b\"\\/\n\t\xc3\xa9\xf0\x9f\x98\x80<&>", 17));
}

TEST(Read, ListsKeepOrderAndLength) {
  auto doc = Read(R"([[],{},[null,[true]],"x",{"a":[]},-1])");
  ASSERT_TRUE(doc.ok());
  Node root = doc->Root();
  EXPECT_EQ(root.size(), 6u);
  std::vector<NodeKind> kinds;
  // A list's records are followed by those of its contents, so stepping to the next element must
  // jump over a whole subtree. [null,[true]] takes four records but must show up here as one List.
  for (Node e : root.elements()) kinds.push_back(e.kind());
  EXPECT_EQ(kinds, (std::vector<NodeKind>{NodeKind::List, NodeKind::Map, NodeKind::List, NodeKind::Text,
                                          NodeKind::Map, NodeKind::Int}));
  EXPECT_EQ(root.ToValue(), MakeList({MakeList({}), MakeMap({}), MakeList({nullptr, MakeList({true})}), "x",
                                      MakeMap({{"a", MakeList({})}}), -1}));
}

// Builds lists nested to exactly the given depth: 3 gives "[[[]]]". A depth of 0 gives an empty
// string, which is not a document.
std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Read, BoundsNestingDepth) {
  ReadOptions three;
  three.maxDepth = 3;
  EXPECT_TRUE(Read("[[[1]]]", three).ok());
  EXPECT_TRUE(Read(R"({"a":{"b":{"c":1}}})", three).ok());
  EXPECT_TRUE(Is(Read("[[[[1]]]]", three).error(), ErrTooDeep));
  // The branch under "a" reaches level 3 and is fine; the one under "b" opens a map at level 4,
  // counting the root as 1. Depth is that of the current path, and an empty map counts as a level
  // like any other.
  EXPECT_TRUE(Is(Read(R"({"a":[{"c":1}],"b":{"c":{"d":{}}}})", three).error(), ErrTooDeep));

  EXPECT_TRUE(Read(nested(kDefaultMaxDepth)).ok());
  EXPECT_TRUE(Is(Read(nested(kDefaultMaxDepth + 1)).error(), ErrTooDeep));
  // A deep attack stops early, and a caller's depth is capped.
  ReadOptions huge;
  huge.maxDepth = 1u << 20;
  EXPECT_TRUE(Read(nested(kMaxDepthLimit), huge).ok());
  // No bracket is ever closed, so a reader that looked at depth only after reaching the end would
  // report a syntax error. The input is 1 MiB, below the default maxBytes, so the size limit
  // cannot answer first.
  EXPECT_TRUE(Is(Read(std::string(1u << 20, '['), huge).error(), ErrTooDeep));
}

TEST(Read, BoundsInputSize) {
  ReadOptions four;
  four.maxBytes = 4;
  // The limit is inclusive: 4 bytes pass with maxBytes 4, and 5 are refused.
  EXPECT_TRUE(Read("1234", four).ok());
  auto r = Read("12345", four);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTooLarge));
  EXPECT_EQ(r.error().Text(), "json: input of 5 bytes exceeds the limit of 4 bytes");
}

// Each member of the root is judged on its own: one past the bounds keeps
// its kind and entry count only, the members around it are whole, and the
// document's syntax is still checked to its end.
TEST(Read, PrunesMembersPastTheirBounds) {
  ReadOptions o;
  o.memberMaxValues = 4;
  o.memberMaxDepth = 2;
  o.memberMaxTextBytes = 16;
  // The bounded value does not count itself among its values but is the first level of its depth:
  // [[1]] holds two values on two levels and is kept, [[[]]] has three levels and is cut. A
  // repeated key counts each time in a pruned map, hence size 5 for the row with three "a" keys.
  // In the last row "m" holds 20 bytes of text, over the bound of 16, while the longer text of "z"
  // belongs to the root and is not bounded.
  struct Case {
    std::string doc;
    bool pruned;
    size_t size;
    bool allText;
  } cases[] = {
      {R"({"m":{"a":"1","b":"2","c":"3","d":null},"z":1})", false, 4, false},
      {R"({"m":{"a":"1","b":"2","c":"3","d":"4","e":"5"},"z":1})", true, 5, true},
      {R"({"m":{"a":"1","b":"2","a":"3","a":"4","e":5},"z":1})", true, 5, false},
      {R"({"m":[[],[],[],[],[]],"z":1})", true, 5, false},
      {R"({"m":[[1]],"z":1})", false, 1, false},
      {R"({"m":[[[]]],"z":1})", true, 1, false},
      {R"({"m":{"x":[{"y":"deep text"}]},"z":1})", true, 1, false},
      // Keys and texts: 1 + 15 bytes are kept, 1 + 16 are not.
      {R"({"m":{"a":"0123456789abcde"},"z":1})", false, 1, false},
      {R"({"m":{"a":"0123456789abcdef"},"z":1})", true, 1, true},
      {R"({"m":["0123456789","0123456789"],"z":"a text of the root's own"})", true, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = Read(c.doc, o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    Node m = *r->Root().Find("m");
    EXPECT_EQ(m.IsPruned(), c.pruned);
    EXPECT_EQ(m.size(), c.size);
    // For a value that was kept the answer must be false whatever its entries are, as in the first
    // row, whose entries are all texts or null.
    EXPECT_EQ(m.PrunedEntriesAllText(), c.pruned && c.allText);
    if (c.pruned) {
      EXPECT_EQ(m.members().begin(), m.members().end());
    }
    EXPECT_TRUE(r->Root().Find("z").has_value());
    // Cutting "m" must neither drop it from the root nor swallow the member after it.
    EXPECT_EQ(r->Root().size(), 2u);
  }
  // A pruned member costs one record, however large it was.
  std::string big = R"({"a":"x","m":[)";
  for (int i = 0; i < 10000; ++i) big += "[\"t\",{}],";
  big += R"(""],"z":true})";
  auto r = Read(big, o);
  ASSERT_TRUE(r.ok());
  // The seven records are the root map, three keys, the text of "a", the pruned list and the true
  // of "z". The 10001 entries counted below are the 10000 pairs from the loop and one closing
  // text.
  EXPECT_EQ(r->NodeCount(), 7u);
  EXPECT_EQ(r->Root().Find("a")->AsText(), "x");
  EXPECT_EQ(r->Root().Find("m")->size(), 10001u);
  // Syntax inside a pruned member is still an error.
  EXPECT_TRUE(Is(Read(R"({"m":[1,2,3,4,5,[}]})", o).error(), ErrSyntax));
  // The broken escape is in the fifth value, the one that exceeds the bound of 4, so texts must
  // still be checked when they are no longer stored.
  EXPECT_TRUE(Is(Read(R"({"m":["a","b","c","d","\ud800"]})", o).error(), ErrSyntax));
}

TEST(Read, BoundsNodeCount) {
  ReadOptions o;
  // Keys count as records: {"a":1,"b":[2]} takes the map, two keys, the 1, the list and the 2,
  // exactly 6. One more list element makes 7 and is refused.
  o.maxNodes = 6;
  EXPECT_TRUE(Read(R"({"a":1,"b":[2]})", o).ok());
  EXPECT_TRUE(Is(Read(R"({"a":1,"b":[2,3]})", o).error(), ErrTooLarge));
}

TEST(Read, NodesSurviveMovingTheDocument) {
  auto r = Read(R"({"proxy":{"type":"ss","port":8388}})");
  ASSERT_TRUE(r.ok());
  // Taken before the moves on purpose. A Node points into the record and text arrays, and moving a
  // vector hands over its buffer without relocating it, so this view must still work once the
  // document has changed owner twice.
  Node proxy = *r->Root().Find("proxy");
  Document moved = std::move(*r);
  Document again = std::move(moved);
  EXPECT_EQ(proxy.Find("type")->AsText(), "ss");
  EXPECT_EQ(again.Root().Find("proxy")->Find("port")->AsInt64(), 8388);
}

}  // namespace
}  // namespace zantor::platform::json
