// Wide objects and deep trees in deep copy and merge patch: the key index
// against the chain walk it stands in for (the walk is what runs when the
// index is refused), refused allocations of the walk stack, and trees a
// million levels deep under an 8 MiB native stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>

#include "edit/key_index.h"
#include "edit/wide_keys.h"
#include "edit_support.h"
#include "test_support.h"

namespace {

// Every size a key index can have for objects of up to `positions` members.
std::function<bool(size_t)> index_sizes(size_t positions) {
  auto sizes = std::make_shared<std::set<size_t>>();
  for (size_t p = 0; p <= positions; p++) {
    sizes->insert(tovrel_copy_keys_bytes(p));
    sizes->insert(tovrel_member_index_bytes(p, 0));
    if (p > tovrel_wide_keys_min_members) sizes->insert(tovrel_wide_keys_bytes(p));
  }
  return [sizes](size_t n) { return sizes->count(n) != 0; };
}

// A random object of `members` members whose keys come from `distinct`
// names, so that they repeat; values are numbers, strings, arrays, nulls
// when `nulls`, and objects over the same names while `depth` lasts.
std::string random_object(std::mt19937 &rng, int members, int distinct, bool nulls, int depth) {
  std::string text = "{";
  for (int i = 0; i < members; i++) {
    if (i) text += ',';
    text += "\"k" + std::to_string(rng() % distinct) + "\":";
    switch (rng() % (depth > 0 ? 6 : 4)) {
      case 0:
        text += nulls ? "null" : "0";
        break;
      case 1:
        text += "\"s" + std::to_string(i) + "\"";
        break;
      case 2:
        text += "[" + std::to_string(i) + "]";
        break;
      case 3:
        text += std::to_string(i);
        break;
      default:
        text += random_object(rng, static_cast<int>(rng() % 20), distinct, nulls, depth - 1);
        break;
    }
  }
  return text + "}";
}

// The whole document after merging its element 1 into its element 0 (or
// element 0 into itself), with the index allowed or refused.
struct MergeRun {
  std::string document;
  size_t refused = 0;
  size_t leaked = 0;
};

MergeRun merge_in_one_document(const std::string &text, bool into_itself, bool refuse_index) {
  CountingAllocator hooks;
  tovrel_doc_t *doc = tovrel_parse_copy_ex(text.data(), text.size(), &hooks.hooks);
  if (refuse_index) hooks.refuse_size = index_sizes(4096);
  MergeRun run;
  tovrel_val_t target = tovrel_get_index(doc->root, 0);
  tovrel_merge_patch(target, into_itself ? target : tovrel_get_index(doc->root, 1));
  run.document = canonical(doc->root);
  run.refused = hooks.refused_by_size;
  tovrel_doc_free(doc);
  run.leaked = hooks.live_blocks();
  return run;
}

TEST(WideObjects, MergeThroughTheIndexEqualsTheChainWalk) {
  std::mt19937 rng(1001);
  size_t refused = 0;
  for (int round = 0; round < 300; round++) {
    const int distinct = 1 + static_cast<int>(rng() % 400);
    // Every fifth target is empty: a merge into {} keeps its keys in a plain table.
    const int target_members = round % 5 == 1 ? 0 : static_cast<int>(rng() % 300);
    const std::string target = random_object(rng, target_members, distinct, false, 2);
    const std::string patch = random_object(rng, static_cast<int>(rng() % 300), distinct, true, 2);
    const std::string text = "[" + target + "," + patch + "]";
    const bool into_itself = round % 4 == 0;
    const MergeRun indexed = merge_in_one_document(text, into_itself, false);
    const MergeRun walked = merge_in_one_document(text, into_itself, true);
    ASSERT_EQ(indexed.document, walked.document) << round;
    ASSERT_EQ(indexed.refused, 0u);
    ASSERT_EQ(indexed.leaked + walked.leaked, 0u);
    ASSERT_EQ(indexed.document.find("<broken>"), std::string::npos);
    refused += walked.refused;
  }
  EXPECT_GT(refused, 300u);  // the walk did stand in for the index
}

TEST(WideObjects, CopyThroughTheIndexEqualsTheChainWalk) {
  std::mt19937 rng(1002);
  size_t refused = 0;
  for (int round = 0; round < 200; round++) {
    const int distinct = 1 + static_cast<int>(rng() % 300);
    const std::string text = random_object(rng, static_cast<int>(rng() % 400), distinct, true, 2);
    DocPtr src = parse_json(text);
    ASSERT_TRUE(src);
    std::string copies[2];
    for (int walk = 0; walk < 2; walk++) {
      CountingAllocator hooks;
      tovrel_doc_t *dest = tovrel_doc_new_ex(&hooks.hooks);
      if (walk) hooks.refuse_size = index_sizes(4096);
      copies[walk] = canonical(tovrel_clone_val(dest, src->root));
      tovrel_doc_free(dest);
      ASSERT_EQ(hooks.live_blocks(), 0u);
      refused += hooks.refused_by_size;
    }
    ASSERT_EQ(copies[0], copies[1]) << round;
  }
  EXPECT_GT(refused, 200u);
}

// Members as (key, value text) pairs in chain order, written as an object.
using Members = std::vector<std::pair<std::string, std::string>>;

std::string object_text(const Members &members) {
  std::string text = "{";
  for (const auto &[key, value] : members) text += (text.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
  return text + "}";
}

// Removals and replacements reach the first member with a key, so a later
// duplicate moves up to be the first; new keys go to the end.
TEST(WideObjects, DuplicateKeysKeepFirstPositionAndLastValue) {
  Members target, patch;
  for (int i = 0; i < 2000; i++) {
    target.emplace_back("t" + std::to_string(i), std::to_string(i));
    if (i % 500 == 0) target.emplace_back("dup", std::to_string(i));
  }
  for (int i = 0; i < 2000; i += 2) patch.emplace_back("t" + std::to_string(i), "null");
  for (const char *op : {"dup:null", "new:1", "t1:\"x\"", "new:2", "dup:\"d\"", "dup:null", "dup:3"}) {
    const std::string text = op;
    patch.emplace_back(text.substr(0, text.find(':')), text.substr(text.find(':') + 1));
  }
  Members expected = target;
  for (const auto &[key, value] : patch) {
    auto first = std::find_if(expected.begin(), expected.end(), [&](const auto &m) { return m.first == key; });
    if (value == "null") {
      if (first != expected.end()) expected.erase(first);
    } else if (first != expected.end()) {
      first->second = value;
    } else {
      expected.emplace_back(key, value);
    }
  }
  DocPtr t = parse_json(object_text(target)), p = parse_json(object_text(patch));
  ASSERT_TRUE(t && p);
  EXPECT_EQ(canonical(tovrel_merge_patch(t->root, p->root)), canonical_json(object_text(expected)));
}

// The record of a wide object's hashes: a repeat anywhere among them is found,
// distinct hashes pass, and hashes crowded into one bucket decline.
TEST(WideObjects, HashRecordFindsRepeatsWhereverTheyAre) {
  std::mt19937_64 rng(1003);
  DocPtr doc(tovrel_doc_new());
  for (size_t members : {257u, 1000u, 1025u, 5000u, 70000u}) {
    std::vector<uint64_t> hashes(members);
    for (uint64_t &h : hashes) h = rng();
    for (int repeat = 0; repeat < 4; repeat++) {
      std::vector<uint64_t> filed = hashes;
      // Round 0 holds no repeat; then the last repeats the first, then two
      // neighbours in the middle, then two random places.
      const size_t pairs[4][2] = {{0, 0}, {0, members - 1}, {members / 2, members / 2 + 1}, {rng() % (members / 2), members / 2 + rng() % (members / 2)}};
      if (repeat) filed[pairs[repeat][1]] = filed[pairs[repeat][0]];
      tovrel_wide_keys_t *keys = tovrel_wide_keys_new(doc.get(), members);
      ASSERT_NE(keys, nullptr);
      for (uint64_t h : filed) tovrel_wide_keys_add(keys, h);
      EXPECT_EQ(tovrel_wide_keys_distinct(keys), repeat == 0) << members << " " << repeat;
      tovrel_wide_keys_free(doc.get(), keys);
    }
    // Distinct hashes whose top 16 bits agree all go to one bucket, which
    // overflows when there are several.
    if (tovrel_wide_keys_bucket_bits(members) == 0) continue;
    tovrel_wide_keys_t *keys = tovrel_wide_keys_new(doc.get(), members);
    ASSERT_NE(keys, nullptr);
    for (size_t i = 0; i < members; i++) tovrel_wide_keys_add(keys, uint64_t{0xABCD} << 48 | i << 24);
    EXPECT_FALSE(tovrel_wide_keys_distinct(keys)) << members;
    tovrel_wide_keys_free(doc.get(), keys);
  }
}

// The record stands in for a key table and takes no more bytes than it.
TEST(WideObjects, HashRecordIsNoLargerThanTheKeyTable) {
  std::vector<size_t> widths;
  for (size_t n = tovrel_wide_keys_min_members + 1; n <= (1u << 18); n++) widths.push_back(n);
  for (size_t n = 1u << 18; n <= TOVREL_MAX_LENGTH; n = n * 5 / 4) widths.push_back(n);
  widths.push_back(TOVREL_MAX_LENGTH);
  for (size_t n : widths) ASSERT_LE(tovrel_wide_keys_bytes(n), tovrel_copy_keys_bytes(n)) << n;
}

// Hooks that give every wide key record the same block, so that a test
// knows the seed the copy's first check of a wide object uses.
struct FixedRecordAllocator {
  size_t record_bytes;
  std::vector<size_t> sizes;
  alignas(64) unsigned char block[1 << 12];
  tovrel_allocator_t hooks{};

  explicit FixedRecordAllocator(size_t bytes) : record_bytes(bytes) {
    hooks.malloc_fn = [](size_t size, void *self) -> void * {
      auto *a = static_cast<FixedRecordAllocator *>(self);
      a->sizes.push_back(size);
      return size == a->record_bytes ? a->block : std::malloc(size);
    };
    hooks.realloc_fn = [](void *ptr, size_t size, void *) { return std::realloc(ptr, size); };
    hooks.free_fn = [](void *ptr, void *self) {
      if (ptr != static_cast<FixedRecordAllocator *>(self)->block) std::free(ptr);
    };
    hooks.user_data = this;
  }
  uint64_t first_seed() const { return tovrel_hash_mix(reinterpret_cast<uintptr_t>(block) | 1); }
};

// Two distinct keys whose hashes agree under the first seed of a wide
// object's check: the second check, under a fresh seed, keeps the copy on
// the run of nodes (no key index for the walk), and the result is the
// source's members.
TEST(WideObjects, KeysThatAgreeUnderOneSeedAreCheckedAgainUnderAnother) {
  constexpr int members = 300;  // one bucket: the top 32 bits of a hash are kept
  auto hooks = std::make_unique<FixedRecordAllocator>(tovrel_wide_keys_bytes(members));
  ASSERT_LE(hooks->record_bytes, sizeof(hooks->block));
  const uint64_t seed = hooks->first_seed();
  std::unordered_map<uint32_t, std::string> seen;
  std::string a, b;
  for (int i = 0; a.empty(); i++) {
    const std::string key = "c" + std::to_string(i);
    const uint32_t top = static_cast<uint32_t>(tovrel_key_hash64(key.data(), key.size(), seed) >> 32);
    const auto [at, fresh] = seen.emplace(top, key);
    if (!fresh) {
      a = at->second;
      b = key;
    }
  }
  Members source;
  source.emplace_back(a, "1");
  for (int i = 2; i < members; i++) source.emplace_back("f" + std::to_string(i), std::to_string(i));
  source.emplace_back(b, "2");
  DocPtr src = parse_json(object_text(source));
  ASSERT_TRUE(src);
  tovrel_doc_t *copy = tovrel_doc_new_ex(&hooks->hooks);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(canonical(tovrel_clone_val(copy, src->root)), canonical_json(object_text(source)));
  tovrel_doc_free(copy);
  const auto index = index_sizes(members);
  EXPECT_EQ(std::count(hooks->sizes.begin(), hooks->sizes.end(), hooks->record_bytes), 1);
  EXPECT_EQ(std::count_if(hooks->sizes.begin(), hooks->sizes.end(), index), 1) << "the walk's key index was made";
}

// Wide objects with one key repeated, near or far apart, copied and merged
// into {} against the list-of-pairs model; without the repeat the copy is the
// run of nodes, sized once.
TEST(WideObjects, RepeatsInWideObjectsCollapseInCopyAndMerge) {
  for (int members : {256, 257, 3000, 40000}) {
    const std::vector<std::pair<int, int>> repeats = {{-1, -1}, {0, members - 1}, {members - 2, members - 1}, {7, members / 2}};
    for (const auto &[first, again] : repeats) {
      Members source, expected;
      for (int i = 0; i < members; i++) {
        const std::string key = i == again ? "key" + std::to_string(first) : "key" + std::to_string(i);
        source.emplace_back(key, std::to_string(i));
        if (i != again) expected.emplace_back(key, std::to_string(i));
      }
      if (again >= 0) expected[first].second = std::to_string(again);
      DocPtr src = parse_json(object_text(source));
      ASSERT_TRUE(src);
      const std::string model = canonical_json(object_text(expected));
      DocPtr copy(tovrel_doc_new());
      EXPECT_EQ(canonical(tovrel_clone_val(copy.get(), src->root)), model) << members << " " << again;
      if (again < 0) {
        EXPECT_EQ(copy->node_capacity, copy->node_count) << members;
      }
      DocPtr merged = parse_json("{}");
      ASSERT_TRUE(merged);
      EXPECT_EQ(canonical(tovrel_merge_patch(merged->root, src->root)), model) << members << " " << again;
    }
  }
}

// A chain of `levels` objects, each holding the next under "k" and a number
// under "n"; the innermost holds [1].
tovrel_val_t build_deep(tovrel_doc_t *doc, size_t levels) {
  tovrel_val_t root = tovrel_create_object(doc);
  tovrel_val_t parent = root;
  for (size_t level = 1; level < levels; level++) {
    tovrel_val_t child = tovrel_create_object(doc);
    if (!tovrel_object_set_len(parent, "n", 1, tovrel_create_number(doc, static_cast<double>(level))) ||
        !tovrel_object_set_len(parent, "k", 1, child)) {
      return tovrel_make_null_handle();
    }
    parent = child;
  }
  tovrel_val_t array = tovrel_create_array(doc);
  if (!tovrel_array_push(array, tovrel_create_number(doc, 1)) || !tovrel_object_set_len(parent, "k", 1, array)) {
    return tovrel_make_null_handle();
  }
  return root;
}

// Nesting depth of a walkable canonical text.
size_t depth_of(const std::string &text) {
  size_t depth = 0, deepest = 0;
  for (char c : text) {
    if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
    if (c == '}' || c == ']') depth--;
  }
  return deepest;
}

// Refusing each allocation in turn: the copy and the merge stop short where
// the stack or a node could not be had, stay walkable and leak nothing.
TEST(DeepTrees, EveryRefusedAllocationLeavesAWalkableTreeAndNoLeak) {
  DocPtr src(tovrel_doc_new());
  tovrel_val_t deep = build_deep(src.get(), 3000);
  ASSERT_TRUE(deep.doc);
  const std::string full = canonical(deep);
  for (int merge = 0; merge < 2; merge++) {
    size_t shallower = 0;
    for (size_t k = 1;; k++) {
      CountingAllocator hooks;
      tovrel_doc_t *dest = tovrel_doc_new_ex(&hooks.hooks);
      tovrel_val_t target = tovrel_create_object(dest);
      hooks.attempts = 0;
      hooks.fail_at = k;
      tovrel_val_t result = merge ? tovrel_merge_patch(target, deep) : tovrel_clone_val(dest, deep);
      const bool refused = hooks.attempts >= k;
      hooks.fail_at = 0;
      const std::string text = canonical(result);
      if (result.doc) {
        ASSERT_EQ(text.find("<broken>"), std::string::npos) << k;
        if (depth_of(text) < 3001) shallower++;
      }
      if (!refused) {
        EXPECT_EQ(text, full);
      }
      tovrel_doc_free(dest);
      ASSERT_EQ(hooks.live_blocks(), 0u) << k;
      if (!refused) break;
    }
    EXPECT_GT(shallower, 3u) << merge;
  }
}

using Body = void (*)();

// Runs `body` on a thread with an 8 MiB stack, the usual default, whatever
// the limit of the test process.
void on_default_stack(Body body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void *arg) -> void * {
                  (*static_cast<Body *>(arg))();
                  return nullptr;
                },
                &body),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

void million_levels() {
  constexpr size_t levels = 1000000;
  tovrel_doc_t *doc = tovrel_doc_new();
  tovrel_val_t deep = build_deep(doc, levels);
  ASSERT_TRUE(deep.doc);
  doc->root = deep;
  const std::string text = canonical(deep);
  ASSERT_EQ(depth_of(text), levels + 1);

  tovrel_doc_t *copy_doc = tovrel_doc_new();
  tovrel_val_t copy = tovrel_clone_val(copy_doc, deep);
  EXPECT_EQ(canonical(copy), text);

  tovrel_doc_t *merge_doc = tovrel_doc_new();
  tovrel_val_t merged = tovrel_merge_patch(tovrel_create_object(merge_doc), deep);
  EXPECT_EQ(canonical(merged), text);

  // Writing is refused, not attempted.
  for (tovrel_val_t v : {deep, copy, merged}) EXPECT_EQ(tovrel_stringify_val_format(v, 2), nullptr);
  EXPECT_EQ(tovrel_stringify(doc), nullptr);

  // Merging a tree into its own innermost object doubles its depth.
  tovrel_val_t innermost = deep;
  for (size_t level = 1; level < levels; level++) innermost = tovrel_get(innermost, "k");
  tovrel_merge_patch(innermost, deep);
  const std::string doubled = canonical(deep);
  EXPECT_EQ(depth_of(doubled), 2 * levels);
  EXPECT_EQ(tovrel_stringify_val(deep), nullptr);

  tovrel_doc_free(merge_doc);
  tovrel_doc_free(copy_doc);
  tovrel_doc_free(doc);
}

TEST(DeepTrees, AMillionLevelsCopyMergeAndAreRefusedByTheWriter) { on_default_stack(million_levels); }

}  // namespace
