// Deep copy: independence from the source, exact scalars, collapsing of
// duplicate keys, the real-world corpus, and allocation failure at every step.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "edit_support.h"
#include "test_support.h"

namespace {

TEST(Clone, SurvivesTheSourceDocumentAndItsText) {
  std::string text = R"({"plain":"abc","escaped":"x\ty","list":[1,"two",{"three":[]}],"t":true})";
  const std::string expected = canonical_json(text);
  DocPtr dest(tovrel_doc_new());
  tovrel_doc_t *src = tovrel_parse(text.data(), text.size());
  ASSERT_TRUE(src && src->is_valid);
  tovrel_val_t copy = tovrel_clone_val(dest.get(), src->root);
  tovrel_doc_free(src);
  text.assign(text.size(), '#');
  ASSERT_EQ(copy.doc, dest.get());
  EXPECT_EQ(canonical(copy), expected);
  tovrel_val_t plain = tovrel_get(copy, "plain");
  EXPECT_EQ(tovrel_str(plain)[3], '\0');  // a view into the text became a terminated copy
}

TEST(Clone, ScalarsAndEmptyContainersComeBackExactly) {
  DocPtr src = parse_json(R"([null,true,false,-0.0,0,1.5e300,-2.5e-308,"",{},[],"a\u0000b"])");
  ASSERT_TRUE(src);
  DocPtr dest(tovrel_doc_new());
  tovrel_iter_t it = tovrel_iter_init(src->root);
  while (tovrel_iter_next(&it)) {
    tovrel_val_t copy = tovrel_clone_val(dest.get(), it.value);
    ASSERT_EQ(copy.doc, dest.get());
    ASSERT_EQ(tovrel_get_type(copy), tovrel_get_type(it.value));
    const tovrel_node_t &a = src->nodes[it.value.node_idx];
    const tovrel_node_t &b = dest->nodes[copy.node_idx];
    EXPECT_EQ(a.type_and_length, b.type_and_length);
    switch (tovrel_get_type(copy)) {
      case TOVREL_BOOL:
        EXPECT_EQ(a.val.b, b.val.b);
        break;
      case TOVREL_NUMBER:
        EXPECT_EQ(std::memcmp(&a.val.f64, &b.val.f64, sizeof(double)), 0);  // -0.0 keeps its sign
        break;
      case TOVREL_STRING:
        EXPECT_EQ(std::string(a.val.str, tovrel_str_len(it.value)), std::string(b.val.str, tovrel_str_len(copy)));
        EXPECT_NE(a.val.str, b.val.str);
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(tovrel_str_len(tovrel_get_index(src->root, 10)), 3u);
}

// Short strings are copied word by word, with overlapping words at the ends,
// longer ones whole: every length around the word sizes and well past them,
// as value and as key, with a different byte at each position.
TEST(Clone, StringsAndKeysOfEveryShortLengthComeBackByteForByte) {
  constexpr size_t longest = 80;
  std::vector<std::string> strings;
  std::string text = "[";
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (size_t len = 0; len <= longest; len++) {
    std::string s;
    for (size_t i = 0; i < len; i++) s += alphabet[(i + 3 * len) % alphabet.size()];
    strings.push_back(s);
    text += (len ? ",\"" : "\"") + s + "\"";
  }
  text += ",{";
  for (size_t len = 0; len <= longest; len++) text += (len ? ",\"" : "\"") + strings[len] + "\":" + std::to_string(len);
  text += "}]";
  DocPtr src = parse_json(text);
  ASSERT_TRUE(src);
  DocPtr dest(tovrel_doc_new());
  tovrel_val_t copy = tovrel_clone_val(dest.get(), src->root);
  ASSERT_EQ(copy.doc, dest.get());
  for (size_t len = 0; len <= longest; len++) {
    tovrel_val_t s = tovrel_get_index(copy, len);
    ASSERT_EQ(tovrel_str_len(s), len);
    EXPECT_EQ(std::string(tovrel_str(s), len), strings[len]) << len;
    EXPECT_EQ(tovrel_str(s)[len], '\0') << len;
  }
  tovrel_iter_t it = tovrel_iter_init(tovrel_get_index(copy, longest + 1));
  for (size_t len = 0; len <= longest; len++) {
    ASSERT_TRUE(tovrel_iter_next(&it));
    ASSERT_EQ(tovrel_str_len(it.key), len);
    EXPECT_EQ(std::string(tovrel_str(it.key), len), strings[len]) << len;
    EXPECT_EQ(tovrel_str(it.key)[len], '\0') << len;
  }
}

// Repeats before and after a nested object, whose keys are looked up while
// its parent's are still open.
TEST(Clone, DuplicateKeysCollapseToFirstPositionAndLastValue) {
  const std::pair<const char *, const char *> cases[] = {
      {R"({"a":1,"b":2,"a":3,"c":{"x":1,"x":[2]}})", R"({"a":3,"b":2,"c":{"x":[2]}})"},
      {R"({"a":1,"c":{"x":1,"a":2,"x":[2]},"b":2,"a":3,"d":{}})", R"({"a":3,"c":{"x":[2],"a":2},"b":2,"d":{}})"},
      {R"({"a":{"b":{"c":1,"c":2},"b":3},"a":4})", R"({"a":4})"},
  };
  for (const auto &[text, expected] : cases) {
    DocPtr src = parse_json(text);
    ASSERT_TRUE(src);
    DocPtr dest(tovrel_doc_new());
    EXPECT_EQ(canonical(tovrel_clone_val(dest.get(), src->root)), expected) << text;
  }
}

// Objects nested deeper than the key prints keep filters for, under a
// one-member parent; each holds a complete sibling object, then its child,
// then a repeat: every level collapses its own repeat, whether its row has a
// filter or not, and no child's keys reach its parent's.
TEST(Clone, RepeatsAtEveryLevelOfNestedObjectsCollapse) {
  constexpr int depth = 12;
  std::string sibling = "{";
  for (int k = 0; k < 9; k++) sibling += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":" + std::to_string(k);
  sibling += "}";
  std::string text = "{\"top\":", expected = "{\"top\":";
  for (int d = 0; d < depth; d++) {
    const std::string level = "_" + std::to_string(d) + "\":";
    text += "{";
    expected += "{\"k0" + level + std::to_string(-d);
    for (int k = 0; k < 9; k++) text += "\"k" + std::to_string(k) + level + std::to_string(k == 0 ? d : k) + ",";
    for (int k = 1; k < 9; k++) expected += ",\"k" + std::to_string(k) + level + std::to_string(k);
    text += "\"s\":" + sibling + ",\"n\":";
    expected += ",\"s\":" + sibling + ",\"n\":";
  }
  text += "0";
  expected += "0";
  for (int d = depth - 1; d >= 0; d--) {
    text += ",\"k0_" + std::to_string(d) + "\":" + std::to_string(-d) + "}";
    expected += "}";
  }
  text += "}";
  expected += "}";
  DocPtr src = parse_json(text);
  ASSERT_TRUE(src);
  DocPtr dest(tovrel_doc_new());
  EXPECT_EQ(canonical(tovrel_clone_val(dest.get(), src->root)), canonical_json(expected));
}

// Wide objects, with keys that share length and first byte and repeats both
// among the first members and far past them, against a list-of-pairs model.
TEST(Clone, WideObjectsCollapseDuplicatesLikeTheModel) {
  std::mt19937 rng(77);
  for (int round = 0; round < 300; round++) {
    const int members = 1 + static_cast<int>(rng() % 200);
    const int distinct = 1 + static_cast<int>(rng() % 150);
    std::string text = "{";
    std::vector<std::pair<std::string, int>> model;
    for (int i = 0; i < members; i++) {
      std::string key = "k" + std::to_string(rng() % distinct);
      text += (i ? "," : "") + ("\"" + key) + "\":" + std::to_string(i);
      auto found = std::find_if(model.begin(), model.end(), [&](const auto &m) { return m.first == key; });
      if (found != model.end()) {
        found->second = i;
      } else {
        model.emplace_back(key, i);
      }
    }
    text += "}";
    std::string expected = "{";
    for (size_t i = 0; i < model.size(); i++) {
      expected += (i ? "," : "") + ("\"" + model[i].first) + "\":" + std::to_string(model[i].second);
    }
    expected += "}";
    DocPtr src = parse_json(text);
    ASSERT_TRUE(src);
    DocPtr dest(tovrel_doc_new());
    ASSERT_EQ(canonical(tovrel_clone_val(dest.get(), src->root)), canonical_json(expected)) << round;
  }
}

TEST(Clone, CopyInTheSameDocumentIsIndependent) {
  DocPtr doc = parse_json(R"({"a":{"x":[1,2],"y":"s"},"b":0})");
  ASSERT_TRUE(doc);
  tovrel_val_t a = tovrel_get(doc->root, "a");
  const std::string before = canonical(doc->root);
  tovrel_val_t copy = tovrel_clone_val(doc.get(), a);
  ASSERT_EQ(copy.doc, doc.get());
  EXPECT_EQ(canonical(copy), canonical(a));
  DocPtr patch = parse_json(R"({"x":null,"z":true})");
  tovrel_merge_patch(copy, patch->root);
  EXPECT_EQ(canonical(copy), R"({"y":"s","z":true})");
  EXPECT_EQ(canonical(doc->root), before);

  // A copy of the root that holds an earlier copy: growth mid-copy moves the
  // node array under the source walk.
  const std::string members = R"("a":{"y":"s"},"b":0)";
  std::string expected = "{" + members + "}";
  ASSERT_TRUE(tovrel_object_remove_len(a, "x", 1));
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(tovrel_object_set_len(doc->root, "c", 1, tovrel_clone_val(doc.get(), doc->root)));
    expected = "{" + members + ",\"c\":" + expected + "}";
  }
  EXPECT_GT(doc->node_capacity, 128u);
  EXPECT_EQ(canonical(doc->root), expected);
}

TEST(Clone, RefusedArgumentsGiveTheNullHandle) {
  DocPtr src = parse_json(R"({"a":[1]})");
  DocPtr dest(tovrel_doc_new());
  EXPECT_FALSE(tovrel_clone_val(nullptr, src->root).doc);
  EXPECT_FALSE(tovrel_clone_val(dest.get(), tovrel_make_null_handle()).doc);
  tovrel_val_t bogus = tovrel_create_null(dest.get());
  dest->nodes[bogus.node_idx].type_and_length = 7;
  size_t count = dest->node_count;
  EXPECT_FALSE(tovrel_clone_val(dest.get(), bogus).doc);
  EXPECT_EQ(dest->node_count, count);

  std::string text = "[1]";
  std::vector<unsigned char> buffer(1 << 14);
  tovrel_doc_t *fixed = tovrel_parse_with_buffer(text.data(), text.size(), buffer.data(), buffer.size());
  ASSERT_TRUE(fixed && fixed->is_valid);
  count = fixed->node_count;
  EXPECT_FALSE(tovrel_clone_val(fixed, src->root).doc);
  EXPECT_FALSE(tovrel_clone_val(fixed, tovrel_get(src->root, "a")).doc);
  EXPECT_EQ(fixed->node_count, count);
  tovrel_doc_free(fixed);
}

// Every file of the corpus copies to a tree that walks like its source.
TEST(Clone, CorpusCopiesWalkLikeTheirSource) {
  DIR *dir = opendir(TOVREL_CORPUS_DIR);
  ASSERT_NE(dir, nullptr);
  int files = 0;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    std::string path = std::string(TOVREL_CORPUS_DIR) + "/" + name;
    DocPtr src(tovrel_read_file(path.c_str()));
    ASSERT_TRUE(src && src->is_valid) << name;
    DocPtr dest(tovrel_doc_new());
    const std::string expected = canonical(src->root);
    EXPECT_EQ(canonical(tovrel_clone_val(dest.get(), src->root)), expected) << name;
    EXPECT_EQ(canonical(tovrel_clone_val(src.get(), src->root)), expected) << name;
    files++;
  }
  closedir(dir);
  EXPECT_GT(files, 10);
}

// The copy as a plain recursion over the builder makes it: each value copied
// before its key, each member set as tovrel_object_set_len sets it. A source
// in that layout is copied by the tree walk, whose shortcuts (leaf containers
// without a frame of their own, nodes and bytes written straight into room it
// checked for) must lay out the same nodes.
uint32_t plain_copy(tovrel_doc_t *dest, const tovrel_doc_t *src, uint32_t idx) {
  const tovrel_node_t n = src->nodes[idx];
  const tovrel_type_t type = tovrel_node_type(&n);
  if (type == TOVREL_STRING) return tovrel_builder_copy_string(dest, n.val.str, tovrel_node_length(&n));
  if (type == TOVREL_NUMBER) return tovrel_create_number(dest, n.val.f64).node_idx;
  if (type == TOVREL_BOOL) return tovrel_create_bool(dest, n.val.b).node_idx;
  if (type == TOVREL_NULL) return tovrel_create_null(dest).node_idx;
  const tovrel_val_t copy = tovrel_builder_create_container(dest, type);
  uint32_t next = n.val.first_child;
  for (uint32_t i = tovrel_node_length(&n); i > 0; i--) {
    const uint32_t key = next;
    const uint32_t value = type == TOVREL_OBJECT ? src->nodes[key].next_sibling : key;
    next = src->nodes[value].next_sibling;
    const tovrel_val_t child = handle_of(dest, plain_copy(dest, src, value));
    if (type == TOVREL_ARRAY) {
      tovrel_array_push(copy, child);
    } else {
      const tovrel_node_t &k = src->nodes[key];
      tovrel_object_set_len(copy, k.val.str, tovrel_node_length(&k), child);
    }
  }
  return copy.node_idx;
}

// Everything a node holds that its kind defines, from node `from` on, with
// every index counted from `from`: last_child only where `with_last_child`,
// as the parser leaves it unset.
std::string node_layout(const tovrel_doc_t *doc, size_t from, bool with_last_child = true) {
  std::string out;
  const auto relative = [from](uint32_t idx) { return std::to_string(static_cast<int64_t>(idx) - static_cast<int64_t>(from)); };
  for (size_t i = from; i < doc->node_count; i++) {
    const tovrel_node_t &n = doc->nodes[i];
    const tovrel_type_t type = tovrel_node_type(&n);
    out += std::to_string(type) + ":" + std::to_string(tovrel_node_length(&n)) + ">" + relative(n.next_sibling);
    if (type == TOVREL_STRING) out += "'" + std::string(n.val.str, tovrel_node_length(&n)) + "'";
    if (type == TOVREL_NUMBER) out += "=" + CanonicalText::number(n.val.f64);
    if (type == TOVREL_BOOL) out += n.val.b ? "=t" : "=f";
    if ((type == TOVREL_ARRAY || type == TOVREL_OBJECT) && tovrel_node_length(&n)) {
      out += "[" + relative(n.val.first_child);
      if (with_last_child) out += "," + relative(n.val.last_child);
      out += "]";
    }
    out += ' ';
  }
  return out;
}

// The last entry of every non-empty container from node `from` on is the
// one its last_child names, as the builder keeps it.
::testing::AssertionResult last_children_are_current(const tovrel_doc_t *doc, size_t from) {
  for (size_t i = from; i < doc->node_count; i++) {
    const tovrel_node_t &n = doc->nodes[i];
    const tovrel_type_t type = tovrel_node_type(&n);
    if ((type != TOVREL_ARRAY && type != TOVREL_OBJECT) || tovrel_node_length(&n) == 0) continue;
    uint32_t last = n.val.first_child;
    for (uint32_t links = tovrel_node_length(&n) * (type == TOVREL_OBJECT ? 2 : 1); links > 1; links--) {
      last = doc->nodes[last].next_sibling;
    }
    if (last != n.val.last_child) return ::testing::AssertionFailure() << "container " << i;
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> layout_texts() {
  std::vector<std::string> texts = {R"({"a":[1,[2,3],{"b":null,"b":true}],"c":{},"a":"x","d":[[[]]]})",
                                    R"([{"k":1,"k":2,"k":{"x":[]}},[true,false,null,"s"],{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"a":0}])",
                                    R"({"plain":[1,2.5,null,true],"mixed":[1,"s"],"nested":[[1,2],[3,[4]]],"wide":{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17,"r":18,"s":19,"t":20,"u":21,"v":22,"w":23,"x":24,"y":25,"z":26,"A":27,"B":28,"C":29,"D":30,"E":31,"F":32,"G":33,"F":34}})"};
  DIR *dir = opendir(TOVREL_CORPUS_DIR);
  EXPECT_NE(dir, nullptr);
  if (!dir) return texts;
  while (dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    DocPtr file(tovrel_read_file((std::string(TOVREL_CORPUS_DIR) + "/" + name).c_str()));
    EXPECT_TRUE(file && file->is_valid) << name;
    if (file && file->is_valid) texts.push_back(canonical(file->root));
  }
  closedir(dir);
  return texts;
}

// A source laid out by the builder goes through the tree walk.
TEST(Clone, LaysOutTheNodesOfAPlainRecursiveCopy) {
  for (const std::string &text : layout_texts()) {
    DocPtr parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text.substr(0, 80);
    DocPtr src(tovrel_doc_new());
    src->root = handle_of(src.get(), plain_copy(src.get(), parsed.get(), parsed->root.node_idx));
    DocPtr expected(tovrel_doc_new()), actual(tovrel_doc_new());
    const uint32_t plain = plain_copy(expected.get(), src.get(), src->root.node_idx);
    const tovrel_val_t copy = tovrel_clone_val(actual.get(), src->root);
    ASSERT_EQ(copy.node_idx, plain);
    ASSERT_EQ(node_layout(actual.get(), 0), node_layout(expected.get(), 0)) << text.substr(0, 80);
    // Into the source's own document, after its nodes.
    const size_t built = src->node_count;
    DocPtr twin(tovrel_doc_new());
    twin->root = handle_of(twin.get(), plain_copy(twin.get(), parsed.get(), parsed->root.node_idx));
    plain_copy(twin.get(), twin.get(), twin->root.node_idx);
    tovrel_clone_val(src.get(), src->root);
    ASSERT_EQ(node_layout(src.get(), built), node_layout(twin.get(), built)) << text.substr(0, 80);
  }
}

// Whether some object at or below `v` holds a key twice.
bool holds_a_duplicate_key(tovrel_val_t v) {
  std::set<std::string> keys;
  tovrel_iter_t it = tovrel_iter_init(v);
  while (tovrel_iter_next(&it)) {
    if (tovrel_get_type(v) == TOVREL_OBJECT &&
        !keys.insert(std::string(tovrel_str(it.key), tovrel_str_len(it.key))).second) {
      return true;
    }
    if (holds_a_duplicate_key(it.value)) return true;
  }
  return false;
}

// A parsed source without duplicate keys is copied as the run of nodes it
// is: the same layout one offset further on, with last_child set as the
// builder sets it. With a duplicate key it goes through the tree walk.
TEST(Clone, CopiesAParsedSubtreeAsItsRunOfNodes) {
  for (const std::string &text : layout_texts()) {
    DocPtr src = parse_json(text);
    ASSERT_TRUE(src) << text.substr(0, 80);
    const bool walked = holds_a_duplicate_key(src->root);
    DocPtr plain(tovrel_doc_new());
    plain_copy(plain.get(), src.get(), src->root.node_idx);
    DocPtr run = parse_json(text);
    for (tovrel_doc_t *dest : {tovrel_doc_new(), src.get()}) {
      const size_t start = dest->node_count;
      const tovrel_val_t copy = tovrel_clone_val(dest, src->root);
      ASSERT_TRUE(copy.doc);
      EXPECT_TRUE(last_children_are_current(dest, start)) << text.substr(0, 80);
      if (walked) {
        EXPECT_EQ(node_layout(dest, start), node_layout(plain.get(), 1)) << text.substr(0, 80);
      } else {
        EXPECT_EQ(canonical(copy), canonical(src->root));
        EXPECT_EQ(node_layout(dest, start, false), node_layout(run.get(), 0, false)) << text.substr(0, 80);
      }
      if (dest != src.get()) tovrel_doc_free(dest);
    }
  }
}

// A source large enough that the copy grows the node array several times and
// needs more arena chunks.
std::string large_source() {
  std::string text = "{\"items\":[";
  for (int i = 0; i < 600; i++) {
    if (i) text += ',';
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"" + std::string(400 + i, 'a' + i % 26) +
            "\",\"tags\":[true,null,\"t" + std::to_string(i) + "\"]}";
  }
  return text + "],\"tail\":{\"k\":\"v\"}}";
}

// Each element, member and string of a partial copy is a partial copy of
// its source counterpart, in order.
::testing::AssertionResult partial_copy_of(tovrel_val_t copy, tovrel_val_t src) {
  if (tovrel_get_type(copy) != tovrel_get_type(src)) return ::testing::AssertionFailure() << "type differs";
  if (tovrel_get_type(src) != TOVREL_ARRAY && tovrel_get_type(src) != TOVREL_OBJECT) {
    if (canonical(copy) == canonical(src)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << canonical(copy) << " vs " << canonical(src);
  }
  tovrel_iter_t s = tovrel_iter_init(src);
  tovrel_iter_t c = tovrel_iter_init(copy);
  while (tovrel_iter_next(&c)) {
    bool found = false;
    while (!found && tovrel_iter_next(&s)) {
      found = tovrel_get_type(s.value) == tovrel_get_type(c.value) &&
              canonical(s.key) == canonical(c.key) && partial_copy_of(c.value, s.value);
    }
    if (!found) return ::testing::AssertionFailure() << "extra entry " << canonical(c.value);
  }
  return ::testing::AssertionSuccess();
}

// The copy of a parsed subtree gets a node array of its exact size at once;
// a subtree edited after the parse, at its top or deeper, still copies whole.
TEST(Clone, SizesTheNodeArrayOfAParsedSubtreeOnce) {
  const std::string text = large_source();
  DocPtr src = parse_json(text);
  ASSERT_TRUE(src);
  DocPtr dest(tovrel_doc_new());
  ASSERT_TRUE(tovrel_clone_val(dest.get(), src->root).doc);
  EXPECT_EQ(dest->node_capacity, dest->node_count);

  const tovrel_val_t items = tovrel_get(src->root, "items");
  ASSERT_TRUE(tovrel_object_set_len(src->root, "late", 4, tovrel_create_bool(src.get(), true)));
  ASSERT_TRUE(tovrel_object_set_len(tovrel_get_index(items, 0), "late", 4, tovrel_create_null(src.get())));
  // An entry added to the last container of a parsed document lies past
  // the end of the run the parse laid out.
  DocPtr tail = parse_json(R"({"a":1,"b":{"c":[2,3]}})");
  ASSERT_TRUE(tail);
  const tovrel_val_t b = tovrel_get(tail->root, "b");
  ASSERT_TRUE(tovrel_object_set_len(b, "d", 1, tovrel_create_number(tail.get(), 4)));
  ASSERT_TRUE(tovrel_object_set_len(b, "e", 1, tovrel_create_number(tail.get(), 5)));
  for (const tovrel_val_t source : {src->root, items, tail->root, b}) {
    DocPtr again(tovrel_doc_new());
    const tovrel_val_t copy = tovrel_clone_val(again.get(), source);
    ASSERT_TRUE(copy.doc);
    EXPECT_EQ(canonical(copy), canonical(source));
  }
}

// Refuses each allocation of one copy in turn, from the first until a copy
// needs no more than it was given; returns how many were refused.
size_t refuse_each_allocation_of_a_copy(tovrel_val_t source) {
  const std::string full = canonical(source);
  size_t failures_seen = 0;
  for (size_t k = 1;; k++) {
    CountingAllocator hooks;
    tovrel_doc_t *dest = tovrel_doc_new_ex(&hooks.hooks);
    EXPECT_NE(dest, nullptr);
    if (!dest) return failures_seen;
    hooks.attempts = 0;
    hooks.fail_at = k;
    size_t count = dest->node_count;
    tovrel_val_t copy = tovrel_clone_val(dest, source);
    const bool refused = hooks.attempts >= k;
    hooks.fail_at = 0;
    if (!copy.doc) {
      EXPECT_EQ(dest->node_count, count) << k;
    } else {
      EXPECT_TRUE(partial_copy_of(copy, source)) << k;
      if (!refused) {
        EXPECT_EQ(canonical(copy), full);
      }
      EXPECT_EQ(written(copy), canonical(copy)) << k;
      // Still a working document: it takes further edits.
      EXPECT_TRUE(tovrel_object_set_len(copy, "after", 5, tovrel_create_bool(dest, true))) << k;
    }
    tovrel_doc_free(dest);
    EXPECT_EQ(hooks.live_blocks(), 0u) << k;
    if (!refused) return failures_seen;
    failures_seen++;
  }
}

TEST(Clone, EveryRefusedAllocationLeavesAValidPartialCopyAndNoLeak) {
  const std::string text = large_source();
  DocPtr src = parse_json(text);
  ASSERT_TRUE(src);
  // A parsed source is copied as one run of nodes, and by the tree walk once
  // an allocation of that run is refused; a source the builder laid out (a
  // plain recursive copy) only by the walk, one allocation per step.
  EXPECT_GE(refuse_each_allocation_of_a_copy(src->root), 3u);
  DocPtr built(tovrel_doc_new());
  const tovrel_val_t built_root = handle_of(built.get(), plain_copy(built.get(), src.get(), src->root.node_idx));
  EXPECT_GE(refuse_each_allocation_of_a_copy(built_root), 8u);
  // A wide object's run copy takes a record of its keys' hashes.
  std::string wide = "{";
  for (int i = 0; i < 1000; i++) wide += (i ? ",\"w" : "\"w") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  DocPtr wide_src = parse_json(wide + "}");
  ASSERT_TRUE(wide_src);
  EXPECT_GE(refuse_each_allocation_of_a_copy(wide_src->root), 2u);
}

// With a key held twice far apart, the walk follows the run copy of a wide
// object: refusing each allocation in turn leaves the whole copy or none of
// it (the destination takes no nodes), and leaks nothing.
TEST(Clone, EveryRefusedAllocationOfAWideCopyWithARepeatLeavesNoTrace) {
  std::string text = "{";
  for (int i = 0; i < 1000; i++) text += (i ? ",\"w" : "\"w") + std::to_string(i) + "\":" + std::to_string(i);
  const std::string expected = canonical_json(text.substr(0, 1) + "\"w0\":\"again\"" + text.substr(7) + "}");
  DocPtr src = parse_json(text + ",\"w0\":\"again\"}");
  ASSERT_TRUE(src);
  for (size_t k = 1;; k++) {
    CountingAllocator hooks;
    tovrel_doc_t *dest = tovrel_doc_new_ex(&hooks.hooks);
    ASSERT_NE(dest, nullptr);
    hooks.attempts = 0;
    hooks.fail_at = k;
    const tovrel_val_t copy = tovrel_clone_val(dest, src->root);
    const bool refused = hooks.attempts >= k;
    hooks.fail_at = 0;
    if (copy.doc) {
      EXPECT_TRUE(refused || canonical(copy) == expected) << k;
      EXPECT_EQ(written(copy), canonical(copy)) << k;
    }
    tovrel_doc_free(dest);
    EXPECT_EQ(hooks.live_blocks(), 0u) << k;
    if (!refused) {
      EXPECT_TRUE(copy.doc);
      EXPECT_GE(k, 3u);
      break;
    }
  }
}

}  // namespace
