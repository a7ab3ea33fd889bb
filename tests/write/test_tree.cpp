// The tree writer and file output: layout, edge values, the depth limit,
// files, allocation failure, and round trips of every corpus document
// (checked by the parser and by an independent one).
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "core/document.h"
#include "edit/node_builder.h"
#include "write/number_writer.h"

namespace {

// Deleter for WriterDoc, so each document a test builds or parses is released through
// tovrel_doc_free even when an ASSERT returns early.
struct WriterDocFree {
  void operator()(tovrel_doc_t *doc) const { tovrel_doc_free(doc); }
};
using WriterDoc = std::unique_ptr<tovrel_doc_t, WriterDocFree>;

// Parses a copy of `text` on the given hooks. A null or invalid result is only a non-fatal
// failure, showing at most the first 200 characters. The document is still returned, so callers
// that go on to use it check it with ASSERT_TRUE first.
WriterDoc parse(const std::string &text, tovrel_allocator_t *hooks = nullptr) {
  WriterDoc doc(tovrel_parse_copy_ex(text.data(), text.size(), hooks));
  EXPECT_TRUE(doc && doc->is_valid) << text.substr(0, 200);
  return doc;
}

// Takes ownership of a text result; "<NULL>" for a null one.
std::string take(char *text) {
  // The "<NULL>" marker keeps a null result apart from any real text when EXPECT_EQ prints both
  // sides.
  if (!text) return "<NULL>";
  std::string s(text);
  // The text is released with std::free once copied, so the returned std::string is all the caller
  // keeps.
  std::free(text);
  return s;
}

std::string compact(tovrel_doc_t *doc) { return take(tovrel_stringify(doc)); }
std::string indented(tovrel_doc_t *doc, int indent) { return take(tovrel_stringify_format(doc, indent)); }

// Relies on testing::TempDir() ending in a path separator. The prefix keeps these files apart from
// those of other tests in the same directory.
std::string temp_path(const std::string &name) { return std::string(testing::TempDir()) + "tovrel_writer_" + name; }

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

std::string read_whole(const std::string &path) {
  // Binary mode, so the bytes compared are exactly those written, with no line-ending translation.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A document whose root is `depth` nested arrays, built by hand with the
// chain running from high indexes down, against document order. The
// innermost array holds the number 1 when `innermost_one`, else nothing.
WriterDoc nested_arrays(uint32_t depth, bool innermost_one, tovrel_allocator_t *hooks = nullptr) {
  // Example for depth 5: levels 0..4 sit at indexes 0, 4, 3, 2, 1, and the number sits at index 5.
  // The root at 0 points to 4, which points to 3, and so on down to index 1, which points to 5.
  // Each first_child therefore points to a lower index, except the root's.
  WriterDoc doc(tovrel_doc_new_ex(hooks));
  EXPECT_TRUE(tovrel_grow_nodes(doc.get(), depth + 1));
  tovrel_node_t *n = doc->nodes;
  // Level L > 0 sits at index depth - L; the number after all of them.
  auto index_of = [&](uint32_t level) { return level == 0 ? 0 : depth - level; };
  for (uint32_t level = 0; level < depth; level++) {
    tovrel_node_t *node = &n[index_of(level)];
    bool innermost = level == depth - 1;
    // With `innermost_one` false, the innermost array has length 0. Its first_child still names
    // the number node, which stays in the node table but is never reached.
    tovrel_node_set_type_len(node, TOVREL_ARRAY, innermost && !innermost_one ? 0 : 1);
    node->val.first_child = innermost ? depth : index_of(level + 1);
    node->next_sibling = TOVREL_NO_NODE;
  }
  tovrel_node_set_type_len(&n[depth], TOVREL_NUMBER, 0);
  n[depth].val.f64 = 1;
  n[depth].next_sibling = TOVREL_NO_NODE;
  // node_count is set by hand because the nodes were filled directly rather than through the
  // builder.
  doc->node_count = depth + 1;
  return doc;
}

std::string repeat(const std::string &s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Both trees hold the same values: types, lengths, string bytes, numbers
// bit for bit, members in the same order.
void expect_same_tree(const tovrel_doc_t *a, uint32_t ia, const tovrel_doc_t *b, uint32_t ib) {
  // Recursive walk that checks type and length before any value, so a mismatch fails at the first
  // differing node.
  const tovrel_node_t *na = &a->nodes[ia], *nb = &b->nodes[ib];
  ASSERT_EQ(tovrel_node_type(na), tovrel_node_type(nb)) << ia;
  ASSERT_EQ(tovrel_node_length(na), tovrel_node_length(nb)) << ia;
  uint32_t len = tovrel_node_length(na);
  switch (tovrel_node_type(na)) {
    case TOVREL_BOOL:
      ASSERT_EQ(na->val.b, nb->val.b);
      break;
    case TOVREL_NUMBER:
      // Comparing bits rather than values tells -0 from 0, which `==` would treat as equal.
      ASSERT_EQ(tovrel_get_dbits(na->val.f64), tovrel_get_dbits(nb->val.f64)) << na->val.f64;
      break;
    case TOVREL_STRING:
      ASSERT_EQ(std::string(na->val.str, len), std::string(nb->val.str, len));
      break;
    case TOVREL_ARRAY:
    case TOVREL_OBJECT: {
      // An object of length N has 2N children, because keys and values alternate on one sibling
      // chain.
      uint32_t children = tovrel_node_type(na) == TOVREL_OBJECT ? 2 * len : len;
      uint32_t ca = na->val.first_child, cb = nb->val.first_child;
      for (uint32_t i = 0; i < children; i++) {
        expect_same_tree(a, ca, b, cb);
        // An ASSERT inside a nested call only returns from that call, so each level checks for a
        // fatal failure and stops the walk itself.
        if (testing::Test::HasFatalFailure()) return;
        // Steps along the sibling chain only while another child remains, so nothing is read past
        // the last child.
        if (i + 1 < children) {
          ca = a->nodes[ca].next_sibling;
          cb = b->nodes[cb].next_sibling;
        }
      }
      break;
    }
    // Null nodes, and any other type, are fully checked by the type and length comparisons above.
    default:
      break;
  }
}

// The same comparison against a tree read by RapidJSON.
void expect_same_as_peer(const tovrel_doc_t *doc, uint32_t idx, const rapidjson::Value &peer) {
  // Unlike expect_same_tree, each case first checks the peer's type, because the peer's accessors
  // are only valid for the matching type.
  const tovrel_node_t *n = &doc->nodes[idx];
  uint32_t len = tovrel_node_length(n);
  switch (tovrel_node_type(n)) {
    case TOVREL_NULL:
      ASSERT_TRUE(peer.IsNull());
      break;
    case TOVREL_BOOL:
      ASSERT_TRUE(peer.IsBool());
      ASSERT_EQ(peer.GetBool(), n->val.b);
      break;
    case TOVREL_NUMBER:
      ASSERT_TRUE(peer.IsNumber());
      if (n->val.f64 == 0) {
        ASSERT_EQ(peer.GetDouble(), 0.0);  // the peer may read -0 as the integer 0
      } else {
        ASSERT_EQ(tovrel_get_dbits(peer.GetDouble()), tovrel_get_dbits(n->val.f64)) << n->val.f64;
      }
      break;
    case TOVREL_STRING:
      ASSERT_TRUE(peer.IsString());
      ASSERT_EQ(std::string(peer.GetString(), peer.GetStringLength()), std::string(n->val.str, len));
      break;
    case TOVREL_ARRAY: {
      ASSERT_TRUE(peer.IsArray());
      ASSERT_EQ(peer.Size(), len);
      uint32_t c = n->val.first_child;
      for (uint32_t i = 0; i < len; i++) {
        expect_same_as_peer(doc, c, peer[i]);
        if (testing::Test::HasFatalFailure()) return;
        c = doc->nodes[c].next_sibling;
      }
      break;
    }
    case TOVREL_OBJECT: {
      ASSERT_TRUE(peer.IsObject());
      ASSERT_EQ(peer.MemberCount(), len);
      // Keys are compared in chain order against the peer's member order. A reordered or
      // deduplicated object therefore fails here.
      uint32_t key = n->val.first_child;
      auto member = peer.MemberBegin();
      for (uint32_t i = 0; i < len; i++, ++member) {
        const tovrel_node_t *k = &doc->nodes[key];
        ASSERT_EQ(std::string(member->name.GetString(), member->name.GetStringLength()),
                  std::string(k->val.str, tovrel_node_length(k)));
        expect_same_as_peer(doc, k->next_sibling, member->value);
        if (testing::Test::HasFatalFailure()) return;
        // A key's next sibling is its value, and the value's next sibling is the following key.
        key = doc->nodes[k->next_sibling].next_sibling;
      }
      break;
    }
    default:
      FAIL() << "unknown node type";
  }
}

std::vector<std::filesystem::path> json_documents() {
  // Directories that do not exist are skipped. Sorting gives the same file order on every run, so
  // SCOPED_TRACE output can be compared between runs.
  std::vector<std::filesystem::path> files;
  for (const char *dir : {TOVREL_CORPUS_DIR, TOVREL_SOURCE_DIR "/samples", TOVREL_SOURCE_DIR "/tests"}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TEST(TreeWriter, LayoutCompactAndIndented) {
  WriterDoc doc = parse(R"({"a": [1, 2], "b": {}, "c": "x"})");
  EXPECT_EQ(compact(doc.get()), R"({"a":[1,2],"b":{},"c":"x"})");
  EXPECT_EQ(indented(doc.get(), 2), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": \"x\"\n}");
  // Both a negative and a zero width fall back to the compact layout.
  EXPECT_EQ(indented(doc.get(), -3), compact(doc.get()));
  EXPECT_EQ(indented(doc.get(), 0), compact(doc.get()));
}

TEST(TreeWriter, EdgeValues) {
  struct Case {
    std::string in;
    int indent;
    std::string out;
  } cases[] = {
      {"null", 2, "null"},
      {"true", 0, "true"},
      {" false ", 4, "false"},
      {"-0.0", 0, "-0"},
      {"\"s\"", 2, "\"s\""},
      {"[]", 0, "[]"},
      {"[]", 2, "[]"},
      {"{}", 2, "{}"},
      {"[[]]", 2, "[\n  []\n]"},
      {"[{}, []]", 1, "[\n {},\n []\n]"},
      {"[1]", 100, "[\n" + std::string(100, ' ') + "1\n]"},
      {"[[1]]", 40, "[\n" + std::string(40, ' ') + "[\n" + std::string(80, ' ') + "1\n" + std::string(40, ' ') + "]\n]"},
      {R"({"q\"\n\u0001": 1})", 0, R"({"q\"\n\u0001":1})"},
      {R"({"a": 1, "a": 2})", 0, R"({"a":1,"a":2})"},
      {R"(["a\u0000b", "\/"])", 0, R"(["a\u0000b","/"])"},
      {R"("\u00e9\ud83d\ude00")", 0, "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const Case &c : cases) {
    WriterDoc doc = parse(c.in);
    EXPECT_EQ(indented(doc.get(), c.indent), c.out) << c.in;
  }
}

TEST(TreeWriter, NulInStringsKeepsTheTextLengthHonest) {
  WriterDoc doc = parse(R"(["\u0000\u0000", "x\u0000"])");
  char *text = tovrel_stringify(doc.get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::strlen(text), std::string(R"(["\u0000\u0000","x\u0000"])").size());
  std::free(text);
}

TEST(TreeWriter, SubtreeStartsUnindentedAtLevelZero) {
  WriterDoc doc = parse(R"({"a": {"b": [1, {"c": 2}]}, "z": 0})");
  tovrel_val_t a = tovrel_get(doc->root, "a");
  EXPECT_EQ(take(tovrel_stringify_val(a)), R"({"b":[1,{"c":2}]})");
  EXPECT_EQ(take(tovrel_stringify_val_format(a, 2)),
            "{\n  \"b\": [\n    1,\n    {\n      \"c\": 2\n    }\n  ]\n}");
  // A value below the root is written as if it were the root: no leading indentation, and nesting
  // starts at level zero.
  EXPECT_EQ(take(tovrel_stringify_val(tovrel_get(doc->root, "z"))), "0");
}

TEST(TreeWriter, NoTextWithoutAValue) {
  EXPECT_EQ(tovrel_stringify(nullptr), nullptr);
  EXPECT_EQ(tovrel_stringify_format(nullptr, 2), nullptr);
  EXPECT_EQ(tovrel_stringify_val(tovrel_make_null_handle()), nullptr);
  EXPECT_EQ(tovrel_stringify_val_format(tovrel_make_null_handle(), 2), nullptr);
  WriterDoc doc(tovrel_doc_new());
  // A new document with no parsed content is written as "null".
  EXPECT_EQ(compact(doc.get()), "null");
  // Index 1 is named `outside`: a handle past the nodes this new document holds, for which no text
  // is produced.
  tovrel_val_t outside{doc.get(), 1};
  EXPECT_EQ(tovrel_stringify_val(outside), nullptr);

  std::string bad = "[1, 2";
  WriterDoc failed(tovrel_parse(bad.data(), bad.size()));
  ASSERT_FALSE(failed->is_valid);
  EXPECT_EQ(tovrel_stringify(failed.get()), nullptr);
  EXPECT_EQ(tovrel_stringify_format(failed.get(), 2), nullptr);
  std::string path = temp_path("failed.json");
  // The file is removed first, so the file_exists check shows the failed write created nothing.
  std::remove(path.c_str());
  EXPECT_FALSE(tovrel_write_file(path.c_str(), failed.get()));
  EXPECT_FALSE(file_exists(path));
  EXPECT_FALSE(tovrel_write_file(nullptr, doc.get()));
  EXPECT_FALSE(tovrel_write_file(path.c_str(), nullptr));
}

TEST(TreeWriter, ChainsAreFollowedNotAssumedInDocumentOrder) {
  WriterDoc doc = nested_arrays(5, true);
  EXPECT_EQ(compact(doc.get()), "[[[[[1]]]]]");
  // Index 2 holds level 3 (5 - 3), so only levels 3 and 4 plus the number are written.
  EXPECT_EQ(take(tovrel_stringify_val(tovrel_val_t{doc.get(), 2})), "[[1]]");  // level 3 of 5
}

TEST(TreeWriter, DeepestParsedDocumentIsWrittenExactly) {
  for (const std::string &inner : {std::string("1"), std::string("{}"), std::string(R"({"k":"v"})")}) {
    // For "1", 1,000 arrays hold it. The two object inners add their own level to 999 arrays, so
    // every case nests 1,000 containers.
    size_t depth = inner == "1" ? 1000 : 999;
    std::string text = std::string(depth, '[') + inner + std::string(depth, ']');
    WriterDoc doc = parse(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(compact(doc.get()), text);
    std::string pretty = indented(doc.get(), 1);
    WriterDoc again = parse(pretty);
    ASSERT_TRUE(again);
    // The indented text is parsed again and compared node by node, because its bytes differ from
    // the compact form.
    expect_same_tree(doc.get(), 0, again.get(), 0);
  }
}

TEST(TreeWriter, BuiltTreeDeeperThanTheParserAcceptsIsRefused) {
  // 1,001 arrays with an empty innermost one: that array sits at level 1,000.
  WriterDoc fits = nested_arrays(1001, false);
  EXPECT_EQ(compact(fits.get()), std::string(1001, '[') + std::string(1001, ']'));

  // With 1,001 arrays, the number inside reaches level 1,001. With 1,002 arrays, the innermost
  // array is already past level 1,000. Both are refused by every output function, and no file is
  // created.
  for (uint32_t depth : {1001u, 1002u}) {
    WriterDoc doc = nested_arrays(depth, depth == 1001);
    EXPECT_EQ(tovrel_stringify(doc.get()), nullptr);
    EXPECT_EQ(tovrel_stringify_format(doc.get(), 2), nullptr);
    std::string path = temp_path("too_deep.json");
    std::remove(path.c_str());
    EXPECT_FALSE(tovrel_write_file(path.c_str(), doc.get()));
    EXPECT_FALSE(tovrel_write_file_format(path.c_str(), doc.get(), 2));
    EXPECT_FALSE(file_exists(path));
  }
}

// A million levels made with the node builder: refused after the first
// thousand levels, with the native stack of any other document (this runs
// under AddressSanitizer too, whose frames are larger).
TEST(TreeWriter, MillionLevelsAreRefusedWithBoundedStack) {
  WriterDoc doc(tovrel_doc_new_ex(nullptr));
  tovrel_val_t outer = tovrel_create_array(doc.get());
  doc->root = outer;
  tovrel_val_t near_bottom{};
  // Each push links one new array under the previous one, giving a single chain of a million
  // arrays.
  for (int level = 1; level < 1000000; level++) {
    tovrel_val_t inner = tovrel_create_array(doc.get());
    ASSERT_TRUE(tovrel_array_push(outer, inner));
    outer = inner;
    // Level 999,000 is recorded: from it down to level 999,999 there are exactly 1,000 arrays,
    // matching `expected`.
    if (level == 1000000 - 1000) near_bottom = inner;
  }
  ASSERT_TRUE(tovrel_array_push(outer, tovrel_create_number(doc.get(), 1)));
  EXPECT_EQ(tovrel_stringify(doc.get()), nullptr);
  EXPECT_EQ(tovrel_stringify_format(doc.get(), 4), nullptr);
  EXPECT_FALSE(tovrel_write_file(temp_path("million.json").c_str(), doc.get()));
  // The thousandth level from the bottom is still written.
  std::string expected = std::string(1000, '[') + "1" + std::string(1000, ']');
  // Depth counts from the value being written, so this subtree of 1,000 arrays and a number fits
  // the limit that the whole document exceeds.
  EXPECT_EQ(take(tovrel_stringify_val(near_bottom)), expected);
}

TEST(TreeWriter, InitialCapacityFollowsTheSourceOrTheNodes) {
  std::string text = "[";
  text += repeat("123456789, ", 900);  // about 10 KB
  text += "0]";
  CountingAllocator counting;
  WriterDoc doc = parse(text, &counting.hooks);
  // Looks up the block's size among the allocator's live blocks, then frees it through the
  // document's allocator so it no longer counts as live.
  auto block_size = [&](char *block) {
    size_t size = 0;
    for (auto &[p, n] : counting.live) {
      if (p == block) size = n;
    }
    tovrel_free_bytes(&doc->alloc, block);
    return size;
  };
  // With source text, the compact block starts at exactly the source length. For this array the
  // output needs no more than that, so no growth occurs.
  EXPECT_EQ(block_size(tovrel_stringify(doc.get())), text.size());
  // The formatted start adds half the source length. A 10,000-byte source starts at 15,000 bytes.
  EXPECT_EQ(block_size(tovrel_stringify_format(doc.get(), 1)), text.size() + text.size() / 2);
  tovrel_val_t small = tovrel_get_index(doc->root, 0);
  EXPECT_EQ(block_size(tovrel_stringify_val(small)), text.size());  // the document's length, not the value's

  WriterDoc deep = nested_arrays(300, true, &counting.hooks);
  // A tree with no source text is sized from its nodes: 301 nodes times 16 bytes gives 4,816.
  EXPECT_EQ(block_size(tovrel_stringify(deep.get())), 301u * 16);

  // A text that would start in the smallest block takes one of its own size,
  // or, once it outgrows that block, the blocks a heap start would have.
  WriterDoc built(tovrel_doc_new_ex(&counting.hooks));
  char *text_of_built = tovrel_stringify(built.get());
  size_t built_length = std::strlen(text_of_built);
  // The text "null" takes a block of exactly 5 bytes: its length plus the terminator.
  EXPECT_EQ(block_size(text_of_built), built_length + 1);
  WriterDoc widening = parse("[" + repeat("1e15,", 300) + "0]", &counting.hooks);  // 16 digits from 4 bytes
  // The 1,503-byte source becomes 5,103 bytes of output (1 + 300 × 17 + 2). Growth from the 2,048
  // start goes 4,096 then 8,192.
  EXPECT_EQ(block_size(tovrel_stringify(widening.get())), 8192u);
}

TEST(TreeWriter, WriteFileHoldsExactlyTheText) {
  WriterDoc doc = parse(R"({"a": [1, 2], "b": "\u0000"})");
  std::string path = temp_path("out.json");
  ASSERT_TRUE(tovrel_write_file(path.c_str(), doc.get()));
  EXPECT_EQ(read_whole(path), compact(doc.get()));
  ASSERT_TRUE(tovrel_write_file_format(path.c_str(), doc.get(), 3));
  // The compact file is overwritten by the formatted one, so the formatted write truncates rather
  // than appends.
  EXPECT_EQ(read_whole(path), indented(doc.get(), 3));  // truncated, no line feed at the end
  std::remove(path.c_str());
  // A write into a missing directory reports failure.
  EXPECT_FALSE(tovrel_write_file((testing::TempDir() + "no/such/dir/out.json").c_str(), doc.get()));
}

TEST(TreeWriter, WriteFileReportsAFullDevice) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Small text fails only when the close flushes it; large text in the write.
  WriterDoc small = parse("[1]");
  EXPECT_FALSE(tovrel_write_file("/dev/full", small.get()));
  std::string text = "[";
  text += repeat("\"abcdefghijklmnopqrstuvwxyz\",", 20000);
  text += "0]";
  WriterDoc large = parse(text);
  // About half a megabyte of indented text makes the write itself fail, not just the close.
  EXPECT_FALSE(tovrel_write_file_format("/dev/full", large.get(), 2));
}

TEST(TreeWriter, EveryAllocationFailureGivesNullAndLeaksNothing) {
  // Compact source, deep indentation: the text outgrows its first block several times.
  std::string text;
  for (int i = 0; i < 40; i++) text += "[\"x\\n\",1.5,{\"k\":[true,null]},";
  text += '0';
  text += std::string(40, ']');
  // Compact, the text fits its first block and only the final one is taken.
  for (auto [indent, with_realloc] : {std::pair{8, true}, {8, false}, {0, true}, {0, false}}) {
    SCOPED_TRACE(indent);
    CountingAllocator counting;
    // Without realloc_fn, growth has to take a new block and copy into it. Both paths are run
    // under every failure point.
    if (!with_realloc) counting.hooks.realloc_fn = nullptr;
    WriterDoc doc = parse(text, &counting.hooks);
    ASSERT_TRUE(doc);
    std::string expected = indent ? indented(doc.get(), indent) : compact(doc.get());
    size_t doc_blocks = counting.live_blocks();
    bool succeeded = false;
    size_t k = 1;
    // fail_at = k makes the k-th allocation attempt fail. Raising k until the output succeeds
    // covers every allocation the writer makes. After the loop, k is one past the first fail_at
    // that let the writer succeed.
    for (; !succeeded && k < 100; k++) {
      counting.attempts = 0;
      counting.fail_at = k;
      char *out = tovrel_stringify_format(doc.get(), indent);
      counting.fail_at = 0;
      if (out) {
        EXPECT_EQ(out, expected);
        tovrel_free_bytes(&doc->alloc, out);
        succeeded = true;
      }
      // Whether or not the call succeeded, only the document's own blocks may remain live.
      EXPECT_EQ(counting.live_blocks(), doc_blocks) << "k " << k;
    }
    EXPECT_TRUE(succeeded);
    if (indent) {
      // Success only once fail_at reached at least 3 means the writer made two or more allocation
      // attempts for this text.
      EXPECT_GT(k, 3u) << "the text should need several growths";
    }

    std::string path = temp_path("oom.json");
    for (size_t j = 1; j < k; j++) {
      std::remove(path.c_str());
      counting.attempts = 0;
      counting.fail_at = j;
      bool ok = tovrel_write_file_format(path.c_str(), doc.get(), indent);
      counting.fail_at = 0;
      // The file write makes the same allocations as the in-memory one. Only j = k - 1, the first
      // fail_at at which the writer succeeded, avoids every failure; all smaller j must fail and
      // leave no file.
      EXPECT_EQ(ok, j + 1 == k) << j;
      EXPECT_EQ(file_exists(path), ok) << j;
      EXPECT_EQ(counting.live_blocks(), doc_blocks);
    }
    std::remove(path.c_str());
  }
}

TEST(TreeWriter, EveryDocumentRoundTrips) {
  auto files = json_documents();
  ASSERT_GE(files.size(), 10u);
  for (const auto &path : files) {
    SCOPED_TRACE(path.string());
    tovrel_doc_t *raw = tovrel_read_file(path.c_str());
    ASSERT_NE(raw, nullptr);
    WriterDoc doc(raw);
    // Invalid documents in the corpus are skipped, since they have no tree to write.
    if (!doc->is_valid) continue;  // documents that test parse errors
    std::string once = compact(doc.get());
    WriterDoc again = parse(once);
    ASSERT_TRUE(again);
    expect_same_tree(doc.get(), 0, again.get(), 0);
    // Writing the reparsed tree gives the same text again, so the compact form is a fixed point.
    EXPECT_EQ(compact(again.get()), once);

    rapidjson::Document peer;
    // Full-precision parsing lets the peer's numbers be compared bit for bit with the writer's.
    peer.Parse<rapidjson::kParseFullPrecisionFlag>(once.data(), once.size());
    ASSERT_FALSE(peer.HasParseError()) << peer.GetErrorOffset();
    expect_same_as_peer(doc.get(), 0, peer);

    for (int indent : {1, 4}) {
      WriterDoc pretty = parse(indented(doc.get(), indent));
      ASSERT_TRUE(pretty);
      expect_same_tree(doc.get(), 0, pretty.get(), 0);
    }
  }
}
