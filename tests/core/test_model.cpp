// Error texts, allocator hooks, documents, the arena and node growth.
#include <gtest/gtest.h>

#include "test_support.h"
#include "core/document.h"

// Codes outside the known set, negative ones included, are expected to map to the "unknown error"
// fallback rather than index past a table.
TEST(Errors, MessagesAndUnknownCodes) {
  EXPECT_STREQ(tovrel_error_string(TOVREL_SUCCESS), "success");
  EXPECT_STREQ(tovrel_error_string(TOVREL_ERROR_OOM), "out of memory");
  EXPECT_STREQ(tovrel_error_string(TOVREL_ERROR_UNEXPECTED_TOKEN), "unexpected token");
  EXPECT_STREQ(tovrel_error_string(TOVREL_ERROR_TOO_LARGE),
               "string or container size exceeds 24-bit maximum (16MB/16M elements)");
  for (int code : {17, 255, 1000, -1}) {
    EXPECT_STREQ(tovrel_error_string(static_cast<tovrel_error_t>(code)), "unknown error") << code;
  }
}

namespace {
// Each hook finds this log through its user-data pointer; last_freed keeps the pointer most
// recently passed to the free hook, so a test can check which block was released.
struct HookLog {
  int mallocs = 0, frees = 0, reallocs = 0;
  void *last_freed = nullptr;
};
void *log_malloc(size_t n, void *ud) {
  static_cast<HookLog *>(ud)->mallocs++;
  return std::malloc(n);
}
void log_free(void *p, void *ud) {
  auto *log = static_cast<HookLog *>(ud);
  log->frees++;
  log->last_freed = p;
  std::free(p);
}
void *log_realloc(void *p, size_t n, void *ud) {
  static_cast<HookLog *>(ud)->reallocs++;
  return std::realloc(p, n);
}
}  // namespace

// With only a malloc hook, tovrel_realloc takes a new block and copies the smaller of the old and
// new sizes (8 shrinking to 4 copies 4 bytes). With no free hook the old block stays valid, so the
// test releases both blocks with std::free.
TEST(Realloc, MallocOnlyCopiesAndKeepsOldBlock) {
  HookLog log;
  tovrel_allocator_t a{log_malloc, nullptr, nullptr, &log};
  char *old = static_cast<char *>(std::malloc(8));
  std::memcpy(old, "abcdefgh", 8);
  char *grown = static_cast<char *>(tovrel_realloc(&a, old, 8, 4));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, "abcd", 4), 0);  // the smaller size is copied
  EXPECT_EQ(log.mallocs, 1);
  EXPECT_EQ(std::memcmp(old, "abcdefgh", 8), 0);  // not released: no free_fn
  std::free(old);
  std::free(grown);
}

// Once a free hook is present, the old block goes through it exactly once, with the allocator's
// user data.
TEST(Realloc, MallocAndFreeReleaseOldBlockWithUserData) {
  HookLog log;
  tovrel_allocator_t a{log_malloc, nullptr, log_free, &log};
  void *old = std::calloc(1, 16);
  void *grown = tovrel_realloc(&a, old, 16, 32);
  EXPECT_EQ(log.frees, 1);
  EXPECT_EQ(log.last_freed, old);
  std::free(grown);
}

// A realloc hook alone serves tovrel_realloc, while tovrel_alloc_bytes without a malloc hook uses
// the system allocator. An all-empty allocator and a null allocator pointer both fall back to the
// system, which is why std::free may release r.
TEST(Realloc, ReallocHookOnlyAndSystemFallback) {
  HookLog log;
  tovrel_allocator_t a{nullptr, log_realloc, nullptr, &log};
  void *p = tovrel_realloc(&a, nullptr, 0, 10);
  EXPECT_EQ(log.reallocs, 1);
  void *first = tovrel_alloc_bytes(&a, 5);  // falls back to malloc
  EXPECT_EQ(log.mallocs, 0);
  tovrel_free_bytes(&a, first);
  tovrel_free_bytes(&a, p);
  tovrel_allocator_t empty{};
  void *q = tovrel_realloc(&empty, nullptr, 0, 7);
  void *r = tovrel_realloc(nullptr, q, 7, 70);
  ASSERT_NE(r, nullptr);
  std::free(r);
}

// Resetting attempts makes fail_at count from the next request, so only the resize is refused; it
// returns null and the 8 bytes stay in place.
TEST(Realloc, FailedResizeKeepsOldBlock) {
  CountingAllocator counting;
  void *block = tovrel_alloc_bytes(&counting.hooks, 8);
  std::memcpy(block, "12345678", 8);
  counting.attempts = 0;
  counting.fail_at = 1;  // the resize below
  EXPECT_EQ(tovrel_realloc(&counting.hooks, block, 8, 64), nullptr);
  EXPECT_EQ(std::memcmp(block, "12345678", 8), 0);
  tovrel_free_bytes(&counting.hooks, block);
  EXPECT_EQ(counting.live_blocks(), 0u);
}

// The type sits in the low 8 bits and the length in the upper 24: ARRAY (4) with length 5 packs to
// 0x504. A length of 2^24 is clamped to 16777215, and the type survives the clamp.
TEST(Nodes, PackingOfTypeAndLength) {
  tovrel_node_t n{};
  tovrel_node_set_type_len(&n, TOVREL_ARRAY, 5);
  EXPECT_EQ(n.type_and_length, 0x504u);
  tovrel_node_set_type_len(&n, TOVREL_STRING, 16777216);
  EXPECT_EQ(tovrel_node_length(&n), 16777215u);
  EXPECT_EQ(tovrel_node_type(&n), TOVREL_STRING);
  static_assert(sizeof(tovrel_node_t) == 16);
}

// A fresh document has one null root node at index 0 out of 16, with a first chunk offering 65536
// free bytes; freeing null is accepted.
TEST(Document, NewDocumentShape) {
  tovrel_doc_t *doc = tovrel_doc_new();
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->node_count, 1u);
  EXPECT_EQ(doc->node_capacity, 16u);
  EXPECT_TRUE(doc->is_valid);
  EXPECT_EQ(doc->error, TOVREL_SUCCESS);
  EXPECT_EQ(doc->root.doc, doc);
  EXPECT_EQ(doc->root.node_idx, 0u);
  EXPECT_EQ(tovrel_node_type(&doc->nodes[0]), TOVREL_NULL);
  EXPECT_EQ(doc->chunk_size - doc->chunk_used, 65536u);
  tovrel_doc_free(doc);
  tovrel_doc_free(nullptr);
}

// Arena and node growth beyond the first chunk and the 16 nodes must all be released by
// tovrel_doc_free.
TEST(Document, HooksSeeEveryAllocationBalanced) {
  CountingAllocator counting;
  tovrel_doc_t *doc = tovrel_doc_new_ex(&counting.hooks);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(counting.mallocs, 2u);  // the record with its node array, the first chunk
  ASSERT_NE(tovrel_arena_alloc(doc, 200000), nullptr);
  ASSERT_TRUE(tovrel_grow_nodes(doc, 1000));
  tovrel_doc_free(doc);
  EXPECT_EQ(counting.live_blocks(), 0u);
}

// A refused record-and-nodes block is met by the record and the array apart;
// a refused first chunk gives null. Nothing is left either way.
TEST(Document, EveryFailingAllocationLeavesNothing) {
  // Attempt 1 refuses the combined block, so three separate blocks remain. Attempt 2 refuses the
  // first chunk, giving null. Attempt 3 is never reached, giving the normal two blocks.
  struct Case {
    size_t fail_at;
    bool made;
    size_t blocks;
  } cases[] = {{1, true, 3}, {2, false, 0}, {3, true, 2}};
  for (const Case &c : cases) {
    CountingAllocator counting;
    counting.fail_at = c.fail_at;
    tovrel_doc_t *doc = tovrel_doc_new_ex(&counting.hooks);
    EXPECT_EQ(doc != nullptr, c.made) << c.fail_at;
    EXPECT_EQ(counting.live_blocks(), c.blocks) << c.fail_at;
    if (doc) {
      EXPECT_EQ(doc->node_capacity, 16u);
    }
    tovrel_doc_free(doc);
    EXPECT_EQ(counting.live_blocks(), 0u) << c.fail_at;
  }
  // The refusal of the combined size is paired with refusal of either separate size, so the
  // fallback fails too and must undo whatever it already took.
  for (size_t refused : {sizeof(tovrel_doc_t) + sizeof(tovrel_node_t), 16 * sizeof(tovrel_node_t)}) {
    CountingAllocator counting;
    counting.refuse_size = [&](size_t n) {
      return n == refused || n == sizeof(tovrel_doc_t) + 16 * sizeof(tovrel_node_t);
    };
    EXPECT_EQ(tovrel_doc_new_ex(&counting.hooks), nullptr) << refused;
    EXPECT_EQ(counting.live_blocks(), 0u) << refused;
  }
}

// Every request from 1 to 8 bytes consumes 8 and returns an 8-aligned pointer.
TEST(Arena, RoundingAndChunkSizes) {
  CountingAllocator counting;
  tovrel_doc_t *doc = tovrel_doc_new_ex(&counting.hooks);
  for (size_t n = 1; n <= 8; n++) {
    size_t before = doc->chunk_used;
    char *p = static_cast<char *>(tovrel_arena_alloc(doc, n));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(doc->chunk_used - before, 8u);
  }
  tovrel_doc_free(doc);

  struct Case {
    size_t request, chunk_allocation;
  } cases[] = {{100000, 131072}, {300000, 365544}};
  for (const Case &c : cases) {
    CountingAllocator hooks;
    tovrel_doc_t *fresh = tovrel_doc_new_ex(&hooks.hooks);
    ASSERT_NE(tovrel_arena_alloc(fresh, c.request), nullptr);
    EXPECT_EQ(hooks.live.back().second, c.chunk_allocation) << c.request;
    tovrel_doc_free(fresh);
  }
}

// Each request overshoots the free space by 8, forcing a new chunk. The size doubles the previous
// usable size, the allocation less 8: (131072−8)×2 = 262128, then (262128−8)×2 = 524240.
TEST(Arena, ChunksDoubleFromUsableSize) {
  CountingAllocator counting;
  tovrel_doc_t *doc = tovrel_doc_new_ex(&counting.hooks);
  std::vector<size_t> sizes;
  for (int i = 0; i < 3; i++) {
    tovrel_arena_alloc(doc, doc->chunk_size - doc->chunk_used + 8);
    sizes.push_back(counting.live.back().second);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{131072, 262128, 524240}));
  tovrel_doc_free(doc);
}

// 70000 bytes exceed the 65536 free, so a new chunk is needed; refusing it must leave the current
// chunk and its use untouched.
TEST(Arena, FailedChunkLeavesArenaAsItWas) {
  CountingAllocator counting;
  tovrel_doc_t *doc = tovrel_doc_new_ex(&counting.hooks);
  char *before = doc->current_chunk;
  counting.attempts = 0;
  counting.fail_at = 1;
  EXPECT_EQ(tovrel_arena_alloc(doc, 70000), nullptr);
  EXPECT_EQ(doc->current_chunk, before);
  EXPECT_EQ(doc->chunk_used, 0u);
  tovrel_doc_free(doc);
  EXPECT_EQ(counting.live_blocks(), 0u);
}

// An empty array grows to 128. Otherwise capacity doubles unless the requirement is larger: 16
// needing 100 gives 100, 1000 gives 2000. The arrays use the default hooks, hence std::malloc and
// std::free.
TEST(Nodes, GrowthFigures) {
  struct Case {
    size_t capacity, required, expected;
  } cases[] = {{0, 1, 128}, {16, 100, 100}, {1000, 1001, 2000}, {16, 17, 32}};
  for (const Case &c : cases) {
    tovrel_doc_t doc{};
    if (c.capacity) {
      doc.nodes = static_cast<tovrel_node_t *>(std::malloc(c.capacity * sizeof(tovrel_node_t)));
      doc.node_capacity = c.capacity;
    }
    ASSERT_TRUE(tovrel_grow_nodes(&doc, c.required));
    EXPECT_EQ(doc.node_capacity, c.expected) << c.capacity << " " << c.required;
    std::free(doc.nodes);
  }
  // A static document and a request over TOVREL_MAX_NODES are both refused.
  tovrel_doc_t static_doc{};
  static_doc.is_static = true;
  EXPECT_FALSE(tovrel_grow_nodes(&static_doc, 1));
  tovrel_doc_t huge{};
  EXPECT_FALSE(tovrel_grow_nodes(&huge, size_t{TOVREL_MAX_NODES} + 1));
}
