// The parse entry points: tape sizing, copies, the caller's fixed block,
// files, and every allocation failure.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/document.h"
#include "edit_support.h"
#include "test_support.h"

namespace {

std::string temp_path(const char *name) { return std::string(testing::TempDir()) + name; }

void write_file(const std::string &path, const std::string &content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string numbers_array(size_t bytes) {
  std::string s = "[1";
  while (s.size() + 4 < bytes) s += ", 1";
  while (s.size() + 1 < bytes) s += ' ';
  return s + "]";
}

}  // namespace

TEST(ParseEntry, TapeStartsWithOneEntryPerEightBytes) {
  struct Case {
    size_t length, tape_bytes;
  } cases[] = {{2047, 256 * 4}, {2048, 256 * 4}, {4096, 512 * 4}};
  for (const Case &c : cases) {
    std::string text = numbers_array(c.length);
    ASSERT_EQ(text.size(), c.length);
    CountingAllocator counting;
    tovrel_doc_t *doc = tovrel_parse_ex(text.data(), text.size(), &counting.hooks);
    ASSERT_TRUE(doc->is_valid);
    // The tape comes first: the record waits for stage 1, the arena for a
    // string that needs it.
    EXPECT_EQ(counting.first_sizes.at(0), c.tape_bytes) << c.length;
    tovrel_doc_free(doc);
    EXPECT_EQ(counting.live_blocks(), 0u);
  }
}

// The document, the tape (grown, then trimmed to its entries), the node array
// and the arena's chunks: never one per string.
TEST(ParseEntry, AHandfulOfAllocationsWhateverTheStringCount) {
  std::string text = "[";
  for (int i = 0; i < 5000; i++) text += "\"s\\n" + std::to_string(i) + "\",\"plain\",";
  text += "0]";
  CountingAllocator counting;
  tovrel_doc_t *doc = tovrel_parse_ex(text.data(), text.size(), &counting.hooks);
  ASSERT_TRUE(doc->is_valid);
  EXPECT_LE(counting.mallocs + counting.reallocs, 7u);
  tovrel_doc_free(doc);
  EXPECT_EQ(counting.live_blocks(), 0u);
}

// Each allocation refused in turn, until a parse makes no allocation past the
// refused one. A refusal gives NULL or an out-of-memory document, except where
// the allocation is optional (the tape's trim), and leaks nothing.
TEST(ParseEntry, EveryFailingAllocationIsReportedAndNothingLeaks) {
  std::string text = "{\"a\\u00e9\":[1.5,\"x\\ty\",{\"k\":" + std::string(600, '1') + "e-600}],\"b\":null}";
  size_t k = 1;
  for (;; k++) {
    CountingAllocator counting;
    counting.fail_at = k;
    tovrel_doc_t *doc = tovrel_parse_copy_ex(text.data(), text.size(), &counting.hooks);
    const bool refused = counting.attempts >= k;
    if (doc && !doc->is_valid) {
      EXPECT_EQ(doc->error, TOVREL_ERROR_OOM) << k;
    }
    if (!refused) {
      EXPECT_TRUE(doc && doc->is_valid);
    }
    tovrel_doc_free(doc);
    EXPECT_EQ(counting.live_blocks(), 0u) << k;
    if (!refused) break;
  }
  EXPECT_GE(k, 4u);  // the copy, the record with its nodes and the arena at least
}

TEST(ParseEntry, CopyOutlivesTheCallersText) {
  EXPECT_EQ(tovrel_parse_copy(nullptr, 3), nullptr);
  std::string *text = new std::string("{\"name\":\"tovrel\"}");
  tovrel_doc_t *doc = tovrel_parse_copy(text->data(), text->size());
  std::fill(text->begin(), text->end(), 'x');
  delete text;
  tovrel_val_t name = tovrel_get(doc->root, "name");
  EXPECT_EQ(std::string(tovrel_str(name), tovrel_str_len(name)), "tovrel");
  EXPECT_EQ(doc->owned_json, doc->original_json);
  tovrel_doc_free(doc);
}

TEST(ParseEntry, InputsOf4GiBAreRefusedUnread) {
  // Nothing is read, so a one-byte buffer stands in for the huge text.
  tovrel_doc_t *doc = tovrel_parse("[", size_t{1} << 32);
  EXPECT_FALSE(doc->is_valid);
  EXPECT_EQ(doc->error, TOVREL_ERROR_TOO_LARGE);
  EXPECT_EQ(doc->error_offset, 0u);
  tovrel_doc_free(doc);
  alignas(8) char block[4096];
  doc = tovrel_parse_with_buffer("[", size_t{1} << 32, block, sizeof block);
  EXPECT_EQ(doc->error, TOVREL_ERROR_TOO_LARGE);
}

TEST(ParseEntry, CallersBlock) {
  alignas(8) char block[8192];
  EXPECT_EQ(tovrel_parse_with_buffer("[1]", 3, block, sizeof(tovrel_doc_t) - 1), nullptr);
  tovrel_doc_t *doc = tovrel_parse_with_buffer("[1]", 3, block, sizeof(tovrel_doc_t) + 3);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->error, TOVREL_ERROR_OOM);
  EXPECT_EQ(doc->error_offset, 0u);

  // Misaligned start: the record is placed at the next multiple of 8.
  doc = tovrel_parse_with_buffer("[1,2,3]", 7, block + 1, sizeof block - 1);
  ASSERT_TRUE(doc->is_valid);
  EXPECT_EQ(reinterpret_cast<char *>(doc), block + 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(doc->nodes) % 8, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(doc->current_chunk) % 8, 0u);
  EXPECT_EQ(doc->node_count, 4u);
  EXPECT_TRUE(reinterpret_cast<char *>(doc->nodes) > block &&
              reinterpret_cast<char *>(doc->nodes + doc->node_capacity) <= block + sizeof block);
  EXPECT_EQ(tovrel_int(tovrel_get_index(doc->root, 2)), 3);
  std::vector<char> before(block, block + sizeof block);
  tovrel_doc_free(doc);
  EXPECT_EQ(std::vector<char>(block, block + sizeof block), before);

  // A full tape is out of memory, at the input's end.
  doc = tovrel_parse_with_buffer("[1,2,3]", 7, block, sizeof(tovrel_doc_t) + 12);
  EXPECT_EQ(doc->error, TOVREL_ERROR_OOM);
  EXPECT_EQ(doc->error_offset, 7u);
  doc = tovrel_parse_with_buffer("  ", 2, block, sizeof block);
  EXPECT_EQ(doc->error, TOVREL_ERROR_EMPTY_INPUT);
}

namespace {

// Hooks whose blocks come filled with a stale byte pattern, as reused heap
// memory can be.
void *dirty_malloc(size_t n, void *) {
  void *p = std::malloc(n ? n : 1);
  std::memset(p, 0xA5, n);
  return p;
}
void *dirty_realloc(void *p, size_t n, void *) { return std::realloc(p, n ? n : 1); }
void dirty_free(void *p, void *) { std::free(p); }

// Every field of a record the parse entry points left as they cleared it.
void expect_cleared_except_input_and_error(const tovrel_doc_t *doc) {
  EXPECT_EQ(doc->root.doc, nullptr);
  EXPECT_EQ(doc->root.node_idx, 0u);
  EXPECT_EQ(doc->nodes, nullptr);
  EXPECT_EQ(doc->node_count, 0u);
  EXPECT_EQ(doc->node_capacity, 0u);
  EXPECT_FALSE(doc->is_valid);
  EXPECT_EQ(doc->error_offset, 0u);
  EXPECT_EQ(doc->head, nullptr);
  EXPECT_EQ(doc->chunk_size, 0u);
  EXPECT_EQ(doc->chunk_used, 0u);
  EXPECT_EQ(doc->current_chunk, nullptr);
  EXPECT_EQ(doc->owned_json, nullptr);
}

}  // namespace

// A refused input touches nothing in the record but its own fields, so every
// other byte shows whether the record was cleared from end to end.
TEST(ParseEntry, RecordsStartClearedOverStaleMemory) {
  tovrel_allocator_t dirty{};
  dirty.malloc_fn = dirty_malloc;
  dirty.realloc_fn = dirty_realloc;
  dirty.free_fn = dirty_free;
  tovrel_doc_t *doc = tovrel_parse_ex("[", size_t{1} << 32, &dirty);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->error, TOVREL_ERROR_TOO_LARGE);
  EXPECT_FALSE(doc->is_static);
  expect_cleared_except_input_and_error(doc);
  tovrel_doc_free(doc);

  alignas(8) char block[1024];
  std::memset(block, 0xA5, sizeof block);
  doc = tovrel_parse_with_buffer("[", size_t{1} << 32, block, sizeof block);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->error, TOVREL_ERROR_TOO_LARGE);
  EXPECT_TRUE(doc->is_static);
  EXPECT_EQ(doc->alloc.malloc_fn, nullptr);
  EXPECT_EQ(doc->alloc.user_data, nullptr);
  expect_cleared_except_input_and_error(doc);

  doc = tovrel_doc_new_ex(&dirty);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->error, TOVREL_SUCCESS);
  EXPECT_EQ(doc->error_offset, 0u);
  EXPECT_EQ(doc->owned_json, nullptr);
  EXPECT_EQ(doc->original_json, nullptr);
  EXPECT_FALSE(doc->is_static);
  tovrel_doc_free(doc);
}

TEST(ParseEntry, CallersBlockWithoutRoomForADecodedString) {
  const char text[] = "[\"a\\nb\"]";
  const size_t len = sizeof text - 1;
  alignas(8) char block[1024];
  // Record, 4 tape entries, 5 nodes, and nothing after them.
  size_t exact = sizeof(tovrel_doc_t) + 16 + 5 * sizeof(tovrel_node_t);
  tovrel_doc_t *doc = tovrel_parse_with_buffer(text, len, block, exact);
  EXPECT_EQ(doc->error, TOVREL_ERROR_OOM);
  EXPECT_EQ(doc->error_offset, 1u);
  doc = tovrel_parse_with_buffer(text, len, block, exact + 8 + 8);
  ASSERT_TRUE(doc->is_valid);
  EXPECT_EQ(std::string(tovrel_str(tovrel_get_index(doc->root, 0))), "a\nb");
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(ParseEntry, CallersBlockUsesNoHeap) {
  alignas(8) static char block[1 << 20];
  std::string text = "{\"a\":[1,2.5,\"x\\u00e9\",true,null],\"b\":{\"c\":\"d\"}}";
  size_t before = mallinfo2().uordblks;
  tovrel_doc_t *doc = tovrel_parse_with_buffer(text.data(), text.size(), block, sizeof block);
  size_t after = mallinfo2().uordblks;
  EXPECT_TRUE(doc->is_valid);
  EXPECT_EQ(after, before);
}
#endif

TEST(ParseEntry, ReadFile) {
  EXPECT_EQ(tovrel_read_file(nullptr), nullptr);
  EXPECT_EQ(tovrel_read_file(temp_path("tovrel_missing.json").c_str()), nullptr);
  std::string empty = temp_path("tovrel_empty.json");
  write_file(empty, "");
  tovrel_doc_t *doc = tovrel_read_file(empty.c_str());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->error, TOVREL_ERROR_EMPTY_INPUT);
  tovrel_doc_free(doc);
  std::string one = temp_path("tovrel_one.json");
  write_file(one, "[1]");
  CountingAllocator counting;
  doc = tovrel_read_file_ex(one.c_str(), &counting.hooks);
  ASSERT_TRUE(doc->is_valid);
  EXPECT_EQ(tovrel_get_type(doc->root), TOVREL_ARRAY);
  EXPECT_EQ(tovrel_size(doc->root), 1u);
  EXPECT_EQ(doc->owned_json[3], '\0');
  tovrel_doc_free(doc);
  EXPECT_EQ(counting.live_blocks(), 0u);
  EXPECT_EQ(tovrel_read_file(testing::TempDir().c_str()), nullptr);  // a directory
  std::remove(empty.c_str());
  std::remove(one.c_str());
}

namespace {

// Short texts, the shortest and the longest, whose parse takes the record
// and the node array in one block.
const std::string record_block_texts[] = {
    "{\"a\":[1,2.5,\"x\"],\"b\":true}",
    "[" + std::string(tovrel_short_text_limit - 3, ' ') + "1]",
};

}  // namespace

// A short text's parse holds its record and node array in one block; the
// array moves into a block of its own when an edit outgrows it, and a refused
// move leaves it. A longer text's array has a block of its own from the start,
// so an edit that outgrows it leaves no unused room of its size behind.
TEST(ParseEntry, RecordAndNodesShareOneBlockUntilTheNodesGrow) {
  {
    const std::string text = "[" + std::string(tovrel_short_text_limit - 2, ' ') + "1]";
    CountingAllocator counting;
    tovrel_doc_t *doc = tovrel_parse_ex(text.data(), text.size(), &counting.hooks);
    ASSERT_TRUE(doc && doc->is_valid);
    EXPECT_FALSE(tovrel_nodes_in_record(doc));
    EXPECT_EQ(counting.live_blocks(), 2u);
    tovrel_doc_free(doc);
    EXPECT_EQ(counting.live_blocks(), 0u);
  }
  for (const std::string &text : record_block_texts) {
    CountingAllocator counting;
    tovrel_doc_t *doc = tovrel_parse_ex(text.data(), text.size(), &counting.hooks);
    ASSERT_TRUE(doc && doc->is_valid) << text.size();
    EXPECT_TRUE(tovrel_nodes_in_record(doc));
    EXPECT_EQ(counting.live_blocks(), 1u) << text.size();
    const std::vector<tovrel_node_t> tree(doc->nodes, doc->nodes + doc->node_count);
    const tovrel_node_t *in_record = doc->nodes;

    counting.attempts = 0;
    counting.fail_at = 1;
    EXPECT_FALSE(tovrel_grow_nodes(doc, doc->node_capacity + 1));
    EXPECT_EQ(doc->nodes, in_record);

    const size_t capacity = doc->node_capacity;
    while (doc->node_count <= capacity) ASSERT_TRUE(tovrel_create_null(doc).doc);
    EXPECT_FALSE(tovrel_nodes_in_record(doc));
    EXPECT_EQ(doc->node_capacity, 2 * capacity);
    EXPECT_EQ(std::memcmp(doc->nodes, tree.data(), tree.size() * sizeof(tovrel_node_t)), 0);
    EXPECT_EQ(counting.live_blocks(), 2u);
    const size_t reallocs = counting.reallocs;
    ASSERT_TRUE(tovrel_grow_nodes(doc, 4 * capacity + 1));  // a block of its own resizes as before
    EXPECT_EQ(counting.reallocs, reallocs + 1);
    tovrel_doc_free(doc);
    EXPECT_EQ(counting.live_blocks(), 0u);
  }
}

// A refused shared block is tried again as the record and the array apart,
// so a document comes back whenever its record alone fits: null only when
// the record is refused, out of memory when only the array is.
TEST(ParseEntry, ARefusedSharedBlockIsTriedAgainAsTwo) {
  enum class Refused { shared, shared_and_nodes, shared_and_record };
  for (const std::string &text : record_block_texts) {
    tovrel_doc_t *plain = tovrel_parse(text.data(), text.size());
    const std::string tree = canonical(plain->root);
    const size_t nodes_bytes = plain->node_capacity * sizeof(tovrel_node_t);
    tovrel_doc_free(plain);
    for (Refused refused : {Refused::shared, Refused::shared_and_nodes, Refused::shared_and_record}) {
      CountingAllocator counting;
      counting.refuse_size = [&](size_t n) {
        if (n == sizeof(tovrel_doc_t) + nodes_bytes) return true;
        if (refused == Refused::shared_and_nodes) return n == nodes_bytes;
        return refused == Refused::shared_and_record && n == sizeof(tovrel_doc_t) + sizeof(tovrel_node_t);
      };
      tovrel_doc_t *doc = tovrel_parse_ex(text.data(), text.size(), &counting.hooks);
      const std::string where = std::to_string(text.size()) + " case " + std::to_string(static_cast<int>(refused));
      switch (refused) {
        case Refused::shared:
          ASSERT_TRUE(doc && doc->is_valid) << where;
          EXPECT_FALSE(tovrel_nodes_in_record(doc));
          EXPECT_EQ(canonical(doc->root), tree) << where;
          EXPECT_EQ(counting.live_blocks(), 2u) << where;
          break;
        case Refused::shared_and_nodes:
          ASSERT_NE(doc, nullptr) << where;
          EXPECT_FALSE(doc->is_valid);
          EXPECT_EQ(doc->error, TOVREL_ERROR_OOM);
          EXPECT_EQ(doc->error_offset, 0u);
          EXPECT_EQ(doc->nodes, nullptr);
          EXPECT_EQ(doc->node_capacity, 0u);
          break;
        case Refused::shared_and_record:
          EXPECT_EQ(doc, nullptr) << where;
          break;
      }
      tovrel_doc_free(doc);
      EXPECT_EQ(counting.live_blocks(), 0u) << where;
    }
  }
}

namespace {

// Hooks that hand out blocks back to back from one buffer, with nothing
// between them, and check that each is released once.
struct PackingAllocator {
  struct Block {
    char *start;
    size_t size;
    bool released;
  };
  alignas(16) static inline char buffer[1 << 18];
  size_t used = 0;
  std::vector<Block> blocks;
  std::function<bool(size_t)> refuse_size;
  tovrel_allocator_t hooks{&PackingAllocator::do_malloc, &PackingAllocator::do_realloc, &PackingAllocator::do_free,
                           this};

  size_t unreleased() const {
    size_t n = 0;
    for (const Block &block : blocks) n += !block.released;
    return n;
  }
  Block *find(void *p) {
    for (Block &block : blocks) {
      if (block.start == p) return &block;
    }
    ADD_FAILURE() << "a block these hooks never gave out";
    return nullptr;
  }
  static void *do_malloc(size_t n, void *ud) {
    auto *self = static_cast<PackingAllocator *>(ud);
    if (self->refuse_size && self->refuse_size(n)) return nullptr;
    if (n > sizeof buffer - self->used) return nullptr;
    char *p = buffer + self->used;
    self->used += (n + 7) & ~size_t{7};
    self->blocks.push_back({p, n, false});
    return p;
  }
  static void *do_realloc(void *p, size_t n, void *ud) {
    void *moved = do_malloc(n, ud);
    if (!moved || !p) return moved;
    auto *self = static_cast<PackingAllocator *>(ud);
    Block *old = self->find(p);
    std::memcpy(moved, p, std::min(old->size, n));
    do_free(p, ud);
    return moved;
  }
  static void do_free(void *p, void *ud) {
    Block *block = static_cast<PackingAllocator *>(ud)->find(p);
    if (!block) return;
    EXPECT_FALSE(block->released) << "released twice";
    block->released = true;
  }
};

}  // namespace

// With blocks packed back to back, a node array of its own starts right
// behind a record alone: after one refused shared block, after a parse that
// stage 1 refused, after a longer text's record, or after a new document's.
// Each is still released once.
TEST(ParseEntry, NodeArraysPackedBehindARecordAreReleased) {
  {
    tovrel_doc_t *plain = tovrel_parse("[]", 2);
    const size_t shared = sizeof(tovrel_doc_t) + plain->node_capacity * sizeof(tovrel_node_t);
    tovrel_doc_free(plain);
    PackingAllocator packing;
    packing.refuse_size = [&](size_t n) { return n == shared; };
    tovrel_doc_t *doc = tovrel_parse_ex("[]", 2, &packing.hooks);
    ASSERT_TRUE(doc && doc->is_valid);
    EXPECT_EQ(packing.blocks.size(), 2u);
    tovrel_doc_free(doc);
    EXPECT_EQ(packing.unreleased(), 0u);
  }
  {
    PackingAllocator packing;
    tovrel_doc_t *doc = tovrel_parse_ex("  ", 2, &packing.hooks);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->error, TOVREL_ERROR_EMPTY_INPUT);
    EXPECT_EQ(doc->nodes, nullptr);
    ASSERT_TRUE(tovrel_grow_nodes(doc, 1));
    tovrel_doc_free(doc);
    EXPECT_EQ(packing.blocks.size(), 2u);
    EXPECT_EQ(packing.unreleased(), 0u);
  }
  {
    const std::string text = numbers_array(1000);
    ASSERT_GT(text.size(), tovrel_short_text_limit);
    PackingAllocator packing;
    tovrel_doc_t *doc = tovrel_parse_ex(text.data(), text.size(), &packing.hooks);
    ASSERT_TRUE(doc && doc->is_valid);
    EXPECT_EQ(doc->nodes, reinterpret_cast<tovrel_node_t *>(doc + 1));
    EXPECT_FALSE(tovrel_nodes_in_record(doc));
    const size_t capacity = doc->node_capacity;
    ASSERT_TRUE(tovrel_grow_nodes(doc, capacity + 1));
    ASSERT_TRUE(tovrel_grow_nodes(doc, 2 * capacity + 1));
    tovrel_doc_free(doc);
    EXPECT_EQ(packing.unreleased(), 0u);
  }
  {
    PackingAllocator packing;
    packing.refuse_size = [](size_t n) { return n == sizeof(tovrel_doc_t) + 16 * sizeof(tovrel_node_t); };
    tovrel_doc_t *doc = tovrel_doc_new_ex(&packing.hooks);
    ASSERT_NE(doc, nullptr);
    EXPECT_FALSE(tovrel_nodes_in_record(doc));
    tovrel_val_t array = tovrel_create_array(doc);
    for (int i = 0; i < 40; i++) ASSERT_TRUE(tovrel_array_push(array, tovrel_create_null(doc)));
    tovrel_doc_free(doc);
    EXPECT_EQ(packing.unreleased(), 0u);
  }
}
