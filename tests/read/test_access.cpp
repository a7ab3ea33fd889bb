// Typed reads, lookups, iteration and JSON Pointer.
#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"

namespace {

// A parsed document that frees itself.
struct Doc {
  // Declared before doc, so it is initialised first and the parse in the constructor reads the
  // moved-in text, not an empty string.
  std::string text;
  tovrel_doc_t *doc;
  // An invalid parse only records a test failure; the Doc still owns the returned document and
  // frees it in the destructor.
  explicit Doc(std::string t) : text(std::move(t)), doc(tovrel_parse(text.data(), text.size())) {
    EXPECT_TRUE(doc->is_valid) << text;
  }
  ~Doc() { tovrel_doc_free(doc); }
  tovrel_val_t root() const { return doc->root; }
};

// Builds the string from pointer and length, so a string value holding NUL bytes keeps all of its
// bytes.
std::string str_of(tovrel_val_t v) { return std::string(tovrel_str(v), tovrel_str_len(v)); }

}  // namespace

// A handle with no document makes every reader give its neutral answer (null pointer, zero, false,
// the null type), and the iterator functions accept both a null handle and a null iterator
// pointer.
TEST(Access, NullHandleGivesNeutralAnswers) {
  tovrel_val_t none = tovrel_make_null_handle();
  EXPECT_EQ(tovrel_get(none, "a").doc, nullptr);
  EXPECT_EQ(tovrel_get_len(none, "a", 1).doc, nullptr);
  EXPECT_EQ(tovrel_get_index(none, 0).doc, nullptr);
  EXPECT_EQ(tovrel_str(none), nullptr);
  EXPECT_EQ(tovrel_str_len(none), 0u);
  EXPECT_EQ(tovrel_num(none), 0.0);
  EXPECT_EQ(tovrel_int(none), 0);
  EXPECT_FALSE(tovrel_bool(none));
  EXPECT_TRUE(tovrel_is_null(none));
  EXPECT_EQ(tovrel_get_type(none), TOVREL_NULL);
  EXPECT_EQ(tovrel_size(none), 0u);
  tovrel_iter_t it = tovrel_iter_init(none);
  EXPECT_EQ(it.doc, nullptr);
  EXPECT_FALSE(tovrel_iter_next(&it));
  EXPECT_FALSE(tovrel_iter_next(nullptr));
  EXPECT_EQ(tovrel_pointer_get(none, "").doc, nullptr);
}

TEST(Access, WrongTypesGiveNeutralAnswers) {
  Doc d("[5,\"s\",true,null]");
  tovrel_val_t num = tovrel_get_index(d.root(), 0), str = tovrel_get_index(d.root(), 1);
  EXPECT_FALSE(tovrel_bool(num));
  EXPECT_EQ(tovrel_num(str), 0.0);
  EXPECT_EQ(tovrel_str(num), nullptr);
  EXPECT_EQ(tovrel_size(str), 0u);
  EXPECT_EQ(tovrel_get(d.root(), "x").doc, nullptr);
  EXPECT_TRUE(tovrel_is_null(tovrel_get_index(d.root(), 3)));
  // tovrel_is_null is true for both a missing value and a found JSON null; only the doc field
  // tells them apart.
  EXPECT_NE(tovrel_get_index(d.root(), 3).doc, nullptr);  // a found null is a real handle
  EXPECT_FALSE(tovrel_is_null(num));
}

TEST(Access, KeysDuplicatesEmptyAndNul) {
  // With a repeated key, lookup returns the first member (1), while the size still counts both
  // members.
  Doc dup("{\"a\":1,\"a\":2}");
  EXPECT_EQ(tovrel_int(tovrel_get(dup.root(), "a")), 1);
  EXPECT_EQ(tovrel_size(dup.root()), 2u);
  Doc empty("{\"\":5}");
  // A null key is looked up as the empty key.
  EXPECT_EQ(tovrel_int(tovrel_get(empty.root(), nullptr)), 5);
  EXPECT_EQ(tovrel_int(tovrel_get(empty.root(), "")), 5);
  Doc nul("{\"a\\u0000b\":7}");
  // Keys are compared by length and bytes, so only a length of 3 finds the key with the NUL in it,
  // and plain "a" does not match.
  EXPECT_EQ(tovrel_int(tovrel_get_len(nul.root(), "a\0b", 3)), 7);
  EXPECT_EQ(tovrel_get(nul.root(), "a").doc, nullptr);
  EXPECT_EQ(tovrel_get_len(nul.root(), "a\0b", size_t{1} << 24).doc, nullptr);
}

TEST(Access, IndexBounds) {
  Doc d("[10,20,30]");
  EXPECT_EQ(tovrel_int(tovrel_get_index(d.root(), 2)), 30);
  EXPECT_EQ(tovrel_get_index(d.root(), 3).doc, nullptr);
  Doc o("{\"a\":1}");
  EXPECT_EQ(tovrel_get_index(o.root(), 0).doc, nullptr);
}

TEST(Access, IntegerView) {
  Doc d("[3.9,-3.9,1e19,-1e19,1e300,-9223372036854775808,9007199254740993,9223372036854775807]");
  // Worked values: 3.9 and -3.9 truncate to 3 and -3; 1e19, 1e300 and -1e19 are out of range and
  // give INT64_MIN. 9007199254740993 is parsed as the double 2^53, so it reads as
  // 9007199254740992. 9223372036854775807 becomes 2^63 as a double, one past the range, so it also
  // gives INT64_MIN.
  const int64_t expected[] = {3, -3, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, 9007199254740992, INT64_MIN};
  for (size_t i = 0; i < std::size(expected); i++) {
    EXPECT_EQ(tovrel_int(tovrel_get_index(d.root(), i)), expected[i]) << i;
  }
  // A one-node document built by hand carries infinity and NaN, which JSON text cannot express;
  // both read as INT64_MIN.
  tovrel_node_t special[2];
  tovrel_doc_t doc{};
  doc.nodes = special;
  for (double v : {INFINITY, NAN}) {
    tovrel_node_set_type_len(&special[0], TOVREL_NUMBER, 0);
    special[0].val.f64 = v;
    EXPECT_EQ(tovrel_int(tovrel_val_t{&doc, 0}), INT64_MIN);
  }
}

TEST(Access, Iteration) {
  Doc arr("[1,2]");
  tovrel_iter_t it = tovrel_iter_init(arr.root());
  std::vector<int64_t> seen;
  while (tovrel_iter_next(&it)) {
    EXPECT_EQ(it.key.doc, nullptr);
    seen.push_back(tovrel_int(it.value));
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  // Once the iterator has run out, it stays invalid, and further calls keep returning false.
  EXPECT_FALSE(it.valid);
  EXPECT_FALSE(tovrel_iter_next(&it));

  Doc obj("{\"x\":1,\"y\":[2],\"x\":3}");
  it = tovrel_iter_init(obj.root());
  std::vector<std::string> keys;
  while (tovrel_iter_next(&it)) keys.push_back(str_of(it.key));
  // Object iteration gives every member in text order, duplicate keys included.
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(tovrel_int(it.value), 3);  // the last member stays after the end

  Doc scalar("5");
  it = tovrel_iter_init(scalar.root());
  // A scalar cannot be iterated, so it gives an iterator with no document, like a null handle.
  EXPECT_EQ(it.doc, nullptr);
  EXPECT_FALSE(tovrel_iter_next(&it));
  Doc empty("[]");
  it = tovrel_iter_init(empty.root());
  EXPECT_FALSE(tovrel_iter_next(&it));
}

TEST(Pointer, Resolution) {
  Doc d(
      "{\"\":0,\"a/b\":1,\"m~n\":2,\"~1\":3,\"a~\":4,\"a~2\":5,\"x\":[7],\"arr\":[10,11],\"dup\":1,\"dup\":2,"
      "\"n\":5}");
  struct Case {
    const char *path;
    int64_t value;  // -1: designates nothing
  } cases[] = {{"/", 0},          {"/a~1b", 1},   {"/m~0n", 2},  {"/~01", 3},    {"/a~", 4},    {"/a~2", 5},
               {"/x/0", 7},       {"/x/1", -1},   {"/arr/1", 11}, {"/arr/00", -1}, {"/arr/01", -1}, {"/arr/-", -1},
               {"/arr/+1", -1},   {"/arr/1.0", -1}, {"/arr/ 1", -1}, {"/arr/", -1}, {"/arr/16777216", -1},
               {"/arr/99999999999999999999", -1}, {"/dup", 1}, {"/n/x", -1}, {"a/b", -1}, {"/missing", -1}};
  for (const Case &c : cases) {
    tovrel_val_t v = tovrel_pointer_get(d.root(), c.path);
    if (c.value < 0) {
      EXPECT_EQ(v.doc, nullptr) << c.path;
    } else {
      EXPECT_EQ(tovrel_int(v), c.value) << c.path;
    }
  }
  // The empty pointer names the starting value itself, while a null pointer string names nothing.
  EXPECT_EQ(tovrel_pointer_get(d.root(), "").node_idx, d.root().node_idx);
  EXPECT_EQ(tovrel_pointer_get(d.root(), nullptr).doc, nullptr);
  tovrel_val_t x = tovrel_pointer_get(d.root(), "/x");
  EXPECT_EQ(tovrel_int(tovrel_pointer_get(x, "/0")), 7);  // relative to any value
  Doc arr("[1]");
  // "/" is the empty token, which an object can match as a key but an array cannot take as an
  // index.
  EXPECT_EQ(tovrel_pointer_get(arr.root(), "/").doc, nullptr);
}

TEST(Pointer, LongTokensUseTheDocumentsHooksAndReleaseThem) {
  std::string key(300, 'k');
  key[150] = '~';
  key[151] = '1';
  // The key in the text holds a '/' where the pointer's token has "~1", so resolving it must
  // unescape a 300-byte token.
  std::string text = "{\"" + key.substr(0, 150) + "/" + key.substr(152) + "\":9}";
  CountingAllocator counting;
  tovrel_doc_t *doc = tovrel_parse_ex(text.data(), text.size(), &counting.hooks);
  size_t mallocs = counting.mallocs;
  EXPECT_EQ(tovrel_int(tovrel_pointer_get(doc->root, ("/" + key).c_str())), 9);
  // Resolving the long token takes exactly one allocation from the hooks the document was parsed
  // with.
  EXPECT_EQ(counting.mallocs, mallocs + 1);
  counting.attempts = 0;
  counting.fail_at = 1;
  // When that allocation is refused, the lookup gives a null handle instead of a value.
  EXPECT_EQ(tovrel_pointer_get(doc->root, ("/" + key).c_str()).doc, nullptr);
  tovrel_doc_free(doc);
  EXPECT_EQ(counting.live_blocks(), 0u);
}
