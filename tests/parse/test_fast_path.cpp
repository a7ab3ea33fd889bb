// The parse against the reference route (reference indexer, then the
// reference walk with every string check): the same verdict, error code, offset and
// tree, node for node, on the corpus, on mutations of it, on generated texts
// and on every single-byte fault of short texts.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <memory>
#include <fstream>
#include <random>
#include <sstream>

#include "test_support.h"
#include "stage2_reference.h"

namespace {

std::string describe(const std::string &text) {
  std::string shown = text.size() > 200 ? text.substr(0, 200) + "..." : text;
  std::ostringstream out;
  for (unsigned char c : shown) {
    if (c < 0x20 || c >= 0x7F) {
      out << "\\x" << std::hex << (int)c << std::dec;
    } else {
      out << c;
    }
  }
  return out.str();
}

// Node by node: types, lengths, links and values. A string lies in the
// input in both documents or in neither, with the same bytes.
void expect_same_nodes(const tovrel_doc_t &fast, const tovrel_doc_t &ref, const char *input, size_t size,
                       const std::string &where) {
  for (size_t i = 0; i < std::min(fast.node_count, ref.node_count); i++) {
    const tovrel_node_t &a = fast.nodes[i];
    const tovrel_node_t &b = ref.nodes[i];
    ASSERT_EQ(a.type_and_length, b.type_and_length) << where << " node " << i;
    ASSERT_EQ(a.next_sibling, b.next_sibling) << where << " node " << i;
    switch (tovrel_node_type(&a)) {
      case TOVREL_STRING: {
        // In place in both or decoded in both, with the same bytes.
        const bool a_in_input = a.val.str >= input && a.val.str < input + size;
        const bool b_in_input = b.val.str >= input && b.val.str < input + size;
        ASSERT_EQ(a_in_input, b_in_input) << where << " node " << i;
        if (a_in_input) {
          ASSERT_EQ(a.val.str, b.val.str) << where << " node " << i;
        }
        ASSERT_EQ(std::memcmp(a.val.str, b.val.str, tovrel_node_length(&a)), 0) << where << " node " << i;
        break;
      }
      case TOVREL_NUMBER:
        ASSERT_EQ(std::bit_cast<uint64_t>(a.val.f64), std::bit_cast<uint64_t>(b.val.f64)) << where;
        break;
      case TOVREL_BOOL:
        ASSERT_EQ(a.val.b, b.val.b) << where;
        break;
      case TOVREL_ARRAY:
      case TOVREL_OBJECT:
        ASSERT_EQ(a.val.first_child, b.val.first_child) << where;
        break;
      case TOVREL_NULL:
        break;
    }
  }
}

// Parses `text` both ways from the same guarded copy and compares
// everything a caller can observe. Returns whether the text was valid.
bool expect_same_document(const std::string &text) {
  GuardedBuffer buf(text);
  tovrel_doc_t *fast = tovrel_parse(buf.data(), text.size());
  tovrel_doc_t *ref = tovrel_parse_reference(buf.data(), text.size(), nullptr);
  const std::string where = describe(text);
  EXPECT_EQ(fast->is_valid, ref->is_valid) << where;
  EXPECT_EQ(fast->error, ref->error) << where;
  EXPECT_EQ(fast->error_offset, ref->error_offset) << where;
  EXPECT_EQ(fast->root.doc == fast, ref->root.doc == ref) << where;
  const bool valid = ref->is_valid;
  if (valid && fast->is_valid) {
    EXPECT_EQ(fast->node_count, ref->node_count) << where;
    expect_same_nodes(*fast, *ref, buf.data(), text.size(), where);
  }
  // The caller's-block entry point, with room for everything: the record, a
  // tape entry and a node per byte, and the arena.
  const size_t words = (text.size() * 32 + 8192) / 8;
  const std::unique_ptr<uint64_t[]> block(new uint64_t[words]);
  tovrel_doc_t *in_block = tovrel_parse_with_buffer(buf.data(), text.size(), block.get(), words * 8);
  EXPECT_EQ(in_block->error, ref->error) << where;
  EXPECT_EQ(in_block->error_offset, ref->error_offset) << where;
  if (valid && in_block->is_valid) {
    EXPECT_EQ(in_block->node_count, ref->node_count) << where;
    expect_same_nodes(*in_block, *ref, buf.data(), text.size(), where);
  }
  tovrel_doc_free(in_block);
  tovrel_doc_free(fast);
  tovrel_doc_free(ref);
  return valid;
}

std::vector<std::string> corpus_texts() {
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(TOVREL_CORPUS_DIR)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> texts;
  for (const auto &p : files) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    texts.push_back(ss.str());
  }
  return texts;
}

// Random JSON leaning on what the fast path decides differently: escapes
// (runs of backslashes of every length), multi-byte UTF-8, and strings and
// numbers that straddle 64-byte blocks.
class JsonGenerator {
 public:
  explicit JsonGenerator(uint32_t seed) : rng_(seed) {}

  std::string value(int depth) {
    switch (pick(depth > 4 ? 4 : 7)) {
      case 0: return string();
      case 1: return number();
      case 2: return pick(2) ? "true" : "false";
      case 3: return "null";
      case 4: return string();
      case 5: {
        std::string s = "[" + space();
        const int n = pick(6);
        for (int i = 0; i < n; i++) s += (i ? "," + space() : "") + value(depth + 1) + space();
        return s + "]";
      }
      default: {
        std::string s = "{" + space();
        const int n = pick(6);
        for (int i = 0; i < n; i++) s += (i ? "," : "") + space() + string() + space() + ":" + space() + value(depth + 1);
        return s + space() + "}";
      }
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string space() {
    static const char *const spaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    const int k = pick(8);
    return k == 7 ? std::string(static_cast<size_t>(pick(70)), ' ') : spaces[k];
  }

  std::string string() {
    static const char *const pieces[] = {"a",      "key",    "\\\\",   "\\\"",     "\\n",          "\\u00e9",
                                         "\\ud83d\\ude00", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ",
                                         "/",      "\\/"};
    std::string s = "\"";
    const int n = pick(4) == 0 ? pick(80) : pick(8);
    for (int i = 0; i < n; i++) s += pieces[pick(13)];
    return s + "\"";
  }

  std::string number() {
    static const char *const numbers[] = {"0", "-1", "12345678901234567890", "3.25", "-0.5e-3", "1E+22", "6.02e23",
                                          "123456.789012", "1e400", "-2.2250738585072014e-308"};
    return numbers[pick(10)];
  }

  std::mt19937 rng_;
};

}  // namespace

TEST(FastPath, CorpusFilesAgree) {
  for (const std::string &text : corpus_texts()) EXPECT_TRUE(expect_same_document(text));
}

TEST(FastPath, MutatedCorpusFilesAgree) {
  std::mt19937 rng(777);
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ':', ',', ' ', '0', 'x', '\x01', '\x1f',
                               '\x80', '\xc3', '\xed', '\xf4', '\xff', 'e', '-'};
  for (const std::string &original : corpus_texts()) {
    for (int round = 0; round < 12; round++) {
      std::string text = original;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; e++) {
        const size_t at = rng() % text.size();
        switch (rng() % 4) {
          case 0: text[at] = replacements[rng() % sizeof replacements]; break;
          case 1: text.insert(at, 1, replacements[rng() % sizeof replacements]); break;
          case 2: text.erase(at, 1); break;
          default: text.resize(at); break;
        }
        if (text.empty()) text = "x";
      }
      expect_same_document(text);
    }
  }
}

TEST(FastPath, RandomDocumentsAgree) {
  JsonGenerator gen(2024);
  size_t valid = 0, indexed_fast = 0;
  for (int i = 0; i < 3000; i++) {
    const std::string text = gen.value(0);
    valid += expect_same_document(text);
    tovrel_tape_t tape;
    ASSERT_TRUE(tovrel_tape_init(&tape, 16, nullptr));
    bool has_backslash;
    indexed_fast += tovrel_stage1_fast(text.data(), text.size(), &tape, &has_backslash) == TOVREL_FAST_TAPE;
    tovrel_tape_free(&tape);
  }
  // The generator writes valid JSON, which the fast indexer takes whole.
  EXPECT_EQ(valid, 3000u);
  EXPECT_EQ(indexed_fast, 3000u);
}

// Every single-byte fault (replaced, inserted, deleted, cut) at every
// position of short texts, which reaches every error class.
TEST(FastPath, EverySingleByteFaultOfShortTextsAgrees) {
  const std::string texts[] = {
      "{\"a\":[1,2.5,-3e2,true,false,null],\"b\\n\":{\"c\":\"\\u00e9x\"},\"d\":\"\xc3\xa9\xe2\x82\xac\"}",
      "[\"\\\\\\\"\",{},[],\"\xf0\x9f\x98\x80\",0,\"a\\ud83d\\ude00\"]",
      "  [ {\"key\" : \"value\" } , 123456789012345678901234 ]  ",
  };
  const char bytes[] = {'"', '\\', '{', '}', '[', ']', ':', ',', ' ', '\t', '0', '1', '.', 'e', '-', '+', 'x',
                        't', 'n', 'u', '/', '\x00', '\x01', '\x1f', '\x7f', '\x80', '\xbf', '\xc0', '\xc3',
                        '\xe0', '\xed', '\xf0', '\xf4', '\xf5', '\xff'};
  for (const std::string &base : texts) {
    for (size_t at = 0; at <= base.size(); at++) {
      expect_same_document(base.substr(0, at));
      if (at == base.size()) break;
      std::string erased = base;
      erased.erase(at, 1);
      expect_same_document(erased);
      for (char b : bytes) {
        std::string replaced = base;
        replaced[at] = b;
        expect_same_document(replaced);
        std::string inserted = base;
        inserted.insert(at, 1, b);
        expect_same_document(inserted);
      }
    }
  }
}

// Backslash runs and multi-byte characters at every offset around the
// 64-byte block edge, with the closing quote right after them.
TEST(FastPath, EscapesAndUtf8AcrossBlockEdgesAgree) {
  const std::string tails[] = {"\\", "\\\\", "\\\\\\", "\\\\\\\\", "\\\"", "\xc3\xa9", "\xe2\x82\xac",
                               "\xf0\x9f\x98\x80", "\xe2\x82", "\xed\xa0\x80", "\x01", "\\u00e9"};
  for (size_t pad = 50; pad < 140; pad++) {
    for (const std::string &tail : tails) {
      expect_same_document("[\"" + std::string(pad, 'a') + tail + "\", 1]");
      expect_same_document("{\"" + std::string(pad, 'k') + "\":\"" + tail + "\"}");
      expect_same_document(std::string(pad, ' ') + "[1," + tail + "]");
      // Room after the string, so that it is read in whole 64-byte blocks.
      expect_same_document("[\"" + std::string(pad, 'a') + tail + "\"" + std::string(150, ' ') + "]");
    }
  }
}

// Nesting around the depth limit, open or closed, with every kind of token
// where the limit bites; unclosed openers also outgrow the node array.
TEST(FastPath, NestingAroundTheDepthLimitAgrees) {
  const std::string inner[] = {"", "1", "\"a\"", "{", "[", "]", "}", ",", ":", "{\"k\":", "nul"};
  for (int depth : {998, 999, 1000, 1001}) {
    for (const std::string &middle : inner) {
      expect_same_document(std::string(static_cast<size_t>(depth), '[') + middle);
      expect_same_document(std::string(static_cast<size_t>(depth), '[') + middle +
                           std::string(static_cast<size_t>(depth), ']'));
    }
  }
}

// Failed allocations give the reference route's result, with nothing leaked.
TEST(FastPath, FailedAllocationsAgree) {
  const std::string text = "[\"a\\n\"," + std::string(3000, ' ') + "\"b\\t\",{\"x\\u00e9\":[1,2,3]}]";
  for (size_t k = 1; k < 12; k++) {
    CountingAllocator a, b;
    a.fail_at = b.fail_at = k;
    tovrel_doc_t *fast = tovrel_parse_ex(text.data(), text.size(), &a.hooks);
    tovrel_doc_t *ref = tovrel_parse_reference(text.data(), text.size(), &b.hooks);
    ASSERT_EQ(fast == nullptr, ref == nullptr) << k;
    if (fast) {
      EXPECT_EQ(fast->is_valid, ref->is_valid) << k;
      EXPECT_EQ(fast->error, ref->error) << k;
      EXPECT_EQ(fast->error_offset, ref->error_offset) << k;
    }
    tovrel_doc_free(fast);
    tovrel_doc_free(ref);
    EXPECT_EQ(a.live_blocks(), 0u) << k;
    EXPECT_EQ(b.live_blocks(), 0u) << k;
  }
}

// Deep unclosed nesting makes the node array grow during the walk, so a
// failed allocation can meet each refusal (a token that starts a value
// reserves its place before it is refused) and each unterminated string at
// different depths: both routes give the same result, with nothing leaked.
TEST(FastPath, RefusalsInGrowingNodeArraysAgreeUnderFailedAllocations) {
  const char *const tails[] = {
      "1 2",        "1}",         "{1",     "{\"a\":1,}", "{\"a\" 1", "{\"a\":1 2", "{\"a\":1]",
      "{\"a\" ]",   "[1,]",       "1,\"x",  "{\"x",     "\"x",      "tru",        "1 \"s\"",
  };
  for (const size_t depth : {1, 2, 5, 6, 13, 14, 40}) {
    for (const char *tail : tails) {
      for (const std::string &open : {std::string("["), std::string("{\"k\":")}) {
        std::string text;
        for (size_t i = 0; i < depth; i++) text += open;
        text += tail;
        for (size_t k = 0; k < 8; k++) {
          CountingAllocator a, b;
          a.fail_at = b.fail_at = k;
          tovrel_doc_t *fast = tovrel_parse_ex(text.data(), text.size(), &a.hooks);
          tovrel_doc_t *ref = tovrel_parse_reference(text.data(), text.size(), &b.hooks);
          const std::string where = describe(text) + " fail_at " + std::to_string(k);
          ASSERT_EQ(fast == nullptr, ref == nullptr) << where;
          if (fast) {
            EXPECT_EQ(fast->is_valid, ref->is_valid) << where;
            EXPECT_EQ(fast->error, ref->error) << where;
            EXPECT_EQ(fast->error_offset, ref->error_offset) << where;
          }
          tovrel_doc_free(fast);
          tovrel_doc_free(ref);
          EXPECT_EQ(a.live_blocks(), 0u) << where;
          EXPECT_EQ(b.live_blocks(), 0u) << where;
        }
      }
    }
  }
}
