// Node constructors and container mutation: links, lengths, limits, static
// documents, and a randomised run against a model of every container.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "edit_support.h"
#include "test_support.h"

namespace {

// Indexes the document's node array directly, so the reference shows the node as it is when the
// call is made.
const tovrel_node_t &node_of(tovrel_val_t v) { return v.doc->nodes[v.node_idx]; }

// Builds the string from pointer and length rather than up to a NUL, so keys with embedded zero
// bytes come back whole.
std::string key_of(tovrel_val_t key) { return std::string(tovrel_str(key), tovrel_str_len(key)); }

// Passes data and size explicitly so a key like "a\0b" reaches the library at its full three
// bytes, while a literal such as "a" arrives with length 1.
bool set(tovrel_val_t obj, const std::string &key, tovrel_val_t value) {
  return tovrel_object_set_len(obj, key.data(), key.size(), value);
}

// Each constructor takes the next free node index. With node 0 held by the root, the five calls
// get indices 1 to 5, and the node count ends at 6.
TEST(NodeBuilder, ConstructorsFillNodesAndPresetNextSibling) {
  DocPtr doc(tovrel_doc_new());
  tovrel_val_t made[] = {tovrel_create_null(doc.get()), tovrel_create_bool(doc.get(), true),
                         tovrel_create_number(doc.get(), -0.0), tovrel_create_object(doc.get()),
                         tovrel_create_array(doc.get())};
  const tovrel_type_t types[] = {TOVREL_NULL, TOVREL_BOOL, TOVREL_NUMBER, TOVREL_OBJECT, TOVREL_ARRAY};
  for (size_t i = 0; i < 5; i++) {
    ASSERT_EQ(made[i].doc, doc.get());
    EXPECT_EQ(made[i].node_idx, i + 1);  // node 0 is the empty document's root
    EXPECT_EQ(tovrel_node_type(&node_of(made[i])), types[i]);
    EXPECT_EQ(tovrel_node_length(&node_of(made[i])), 0u);
    // A fresh node's next_sibling already names the slot right after it, which is the index the
    // next allocation will hand out.
    EXPECT_EQ(node_of(made[i]).next_sibling, made[i].node_idx + 1);
  }
  EXPECT_TRUE(node_of(made[1]).val.b);
  // Negative zero compares equal to zero, so only the sign bit shows that the number was stored
  // unchanged.
  EXPECT_TRUE(std::signbit(node_of(made[2]).val.f64));
  for (tovrel_val_t c : {made[3], made[4]}) {
    EXPECT_EQ(node_of(c).val.first_child, 0u);
    EXPECT_EQ(node_of(c).val.last_child, 0u);
  }
  EXPECT_EQ(doc->node_count, 6u);
}

// A new document has room for 16 nodes: the root plus fifteen allocations fill it, and the
// sixteenth returns index 16 and doubles capacity to 32.
TEST(NodeBuilder, AllocationDoublesFrom128AndFromTheDocumentsCapacity) {
  DocPtr doc(tovrel_doc_new());
  for (int i = 0; i < 15; i++) tovrel_builder_alloc_node(doc.get());
  EXPECT_EQ(doc->node_capacity, 16u);
  EXPECT_EQ(tovrel_builder_alloc_node(doc.get()), 16u);
  EXPECT_EQ(doc->node_capacity, 32u);

  // Frees the array through the document's own allocator and zeroes the fields, so the next
  // allocation sees a document with no array and starts at 128 instead of doubling zero.
  tovrel_free_bytes(&doc->alloc, doc->nodes);
  doc->nodes = nullptr;
  doc->node_capacity = doc->node_count = 0;
  EXPECT_EQ(tovrel_builder_alloc_node(doc.get()), 0u);
  EXPECT_EQ(doc->node_capacity, 128u);
  for (int i = 1; i < 128; i++) tovrel_builder_alloc_node(doc.get());
  EXPECT_EQ(doc->node_capacity, 128u);
  EXPECT_EQ(tovrel_builder_alloc_node(doc.get()), 128u);
  EXPECT_EQ(doc->node_capacity, 256u);
}

// Setting fail_at one past the attempts so far makes the very next allocation fail.
TEST(NodeBuilder, RefusedAllocationsLeaveTheDocumentAsItWas) {
  CountingAllocator hooks;
  DocPtr doc(tovrel_doc_new_ex(&hooks.hooks));
  // The root plus fifteen nulls fill all 16 slots, so the array constructor below has to grow the
  // node array, and that growth is what gets refused.
  for (int i = 0; i < 15; i++) tovrel_create_null(doc.get());
  tovrel_node_t *before = doc->nodes;
  hooks.fail_at = hooks.attempts + 1;
  EXPECT_FALSE(tovrel_create_array(doc.get()).doc);
  EXPECT_EQ(doc->node_count, 16u);
  EXPECT_EQ(doc->node_capacity, 16u);
  EXPECT_EQ(doc->nodes, before);

  // The node limit: nothing is touched when the count is already at it.
  size_t count = doc->node_count;
  // The count is forced to the limit and then restored, so the later steps work on the real node
  // count.
  doc->node_count = TOVREL_MAX_NODES;
  EXPECT_EQ(tovrel_builder_alloc_node(doc.get()), TOVREL_NO_NODE);
  EXPECT_EQ(doc->node_count, TOVREL_MAX_NODES);
  doc->node_count = count;

  // A key whose bytes the arena refuses gives its node back.
  tovrel_val_t obj = tovrel_create_object(doc.get());
  tovrel_val_t value = tovrel_create_number(doc.get(), 1);
  count = doc->node_count;
  hooks.fail_at = hooks.attempts + 1;
  // The refused attempt is the one for the key bytes. An unchanged node count and size 0 show that
  // nothing was linked and no node was kept.
  EXPECT_FALSE(set(obj, std::string(70000, 'k'), value));
  EXPECT_EQ(doc->node_count, count);
  EXPECT_EQ(tovrel_size(obj), 0u);
}

TEST(NodeBuilder, SetReplacesInPlaceAndAppendsNewKeysLast) {
  DocPtr doc(tovrel_doc_new());
  tovrel_doc_t *d = doc.get();
  tovrel_val_t obj = tovrel_create_object(d);
  ASSERT_TRUE(set(obj, "a", tovrel_create_number(d, 1)));
  // After one member, first_child is the key node, and the node after it is the value node, which
  // last_child names. For objects, last_child points at a value, not at a key.
  EXPECT_EQ(d->nodes[node_of(obj).val.first_child].next_sibling, node_of(obj).val.last_child);
  ASSERT_TRUE(set(obj, "b", tovrel_create_number(d, 2)));
  ASSERT_TRUE(set(obj, "c", tovrel_create_number(d, 3)));
  tovrel_val_t old_b = tovrel_get(obj, "b");
  tovrel_val_t new_b = tovrel_create_array(d);
  // Replacing "b" keeps its slot between "a" and "c" and links the new value node; the old node
  // index is not reused.
  ASSERT_TRUE(set(obj, "b", new_b));
  EXPECT_EQ(canonical(obj), R"({"a":1,"b":[],"c":3})");
  EXPECT_EQ(tovrel_get(obj, "b").node_idx, new_b.node_idx);
  EXPECT_NE(tovrel_get(obj, "b").node_idx, old_b.node_idx);

  // Replacing the last member moves last_child, so the next append links after it.
  tovrel_val_t new_c = tovrel_create_bool(d, false);
  ASSERT_TRUE(set(obj, "c", new_c));
  EXPECT_EQ(node_of(obj).val.last_child, new_c.node_idx);
  ASSERT_TRUE(set(obj, "d", tovrel_create_null(d)));
  EXPECT_EQ(canonical(obj), R"({"a":1,"b":[],"c":false,"d":null})");
}

TEST(NodeBuilder, KeysAreCopiedAndMatchedOnTheirFullBytes) {
  DocPtr doc(tovrel_doc_new());
  tovrel_doc_t *d = doc.get();
  tovrel_val_t obj = tovrel_create_object(d);
  std::string key("a\0b", 3);
  ASSERT_TRUE(set(obj, key, tovrel_create_number(d, 1)));
  // The second key differs from the first only in its last byte. It is still stored as a separate
  // member, so the library kept its own copy of "a\0b".
  key[2] = 'c';  // the caller's buffer need not outlive the call
  ASSERT_TRUE(set(obj, std::string("a\0c", 3), tovrel_create_number(d, 2)));
  // "a" is a prefix of "a\0b" but has a different length, so it is a new key, not a match.
  ASSERT_TRUE(set(obj, "a", tovrel_create_number(d, 3)));
  ASSERT_TRUE(set(obj, "b", tovrel_create_number(d, 4)));  // same length as "a", other first byte
  EXPECT_EQ(canonical(obj), R"({"a\u0000b":1,"a\u0000c":2,"a":3,"b":4})");
  // handle_of on first_child gives the key node of the first member.
  tovrel_val_t first_key = handle_of(d, node_of(obj).val.first_child);
  EXPECT_EQ(tovrel_str(first_key)[3], '\0');  // NUL after the copied bytes

  // A null key pointer is the empty key, whatever length comes with it.
  ASSERT_TRUE(tovrel_object_set_len(obj, nullptr, 5, tovrel_create_number(d, 5)));
  ASSERT_TRUE(tovrel_object_set_len(obj, "", 0, tovrel_create_number(d, 6)));
  EXPECT_EQ(tovrel_size(obj), 5u);
  EXPECT_EQ(tovrel_num(tovrel_get(obj, "")), 6);
  // A null pointer with length 9 also names the empty key, so this removes it and the size drops
  // back to 4.
  EXPECT_TRUE(tovrel_object_remove_len(obj, nullptr, 9));
  EXPECT_EQ(tovrel_size(obj), 4u);
}

TEST(NodeBuilder, KeyLengthLimitIs24Bits) {
  DocPtr doc(tovrel_doc_new());
  tovrel_doc_t *d = doc.get();
  tovrel_val_t obj = tovrel_create_object(d);
  std::string key(TOVREL_MAX_LENGTH + 1, 'k');
  size_t count = d->node_count;
  EXPECT_FALSE(tovrel_object_set_len(obj, key.data(), key.size(), tovrel_create_null(d)));
  EXPECT_EQ(d->node_count, count + 1);  // only the value made for the call
  EXPECT_EQ(tovrel_size(obj), 0u);
  // A key of exactly TOVREL_MAX_LENGTH bytes is accepted and stored at that full length.
  ASSERT_TRUE(tovrel_object_set_len(obj, key.data(), TOVREL_MAX_LENGTH, tovrel_create_null(d)));
  EXPECT_EQ(tovrel_str_len(handle_of(d, node_of(obj).val.first_child)), TOVREL_MAX_LENGTH);
  // Removal also rejects a length over the limit, even though a key with those same leading bytes
  // is present.
  EXPECT_FALSE(tovrel_object_remove_len(obj, key.data(), key.size()));
  EXPECT_TRUE(tovrel_object_remove_len(obj, key.data(), TOVREL_MAX_LENGTH));
}

// Values from another document, set on an array, push on an object or scalar, and null handles on
// either side are all refused, and neither container changes.
TEST(NodeBuilder, RefusesForeignValuesWrongTypesAndNullHandles) {
  DocPtr doc(tovrel_doc_new()), other(tovrel_doc_new());
  tovrel_val_t obj = tovrel_create_object(doc.get());
  tovrel_val_t arr = tovrel_create_array(doc.get());
  tovrel_val_t foreign = tovrel_create_null(other.get());
  tovrel_val_t mine = tovrel_create_null(doc.get());
  const tovrel_val_t none = tovrel_make_null_handle();
  EXPECT_FALSE(set(obj, "k", foreign));
  EXPECT_FALSE(tovrel_array_push(arr, foreign));
  EXPECT_FALSE(set(arr, "k", mine));
  EXPECT_FALSE(tovrel_array_push(obj, mine));
  EXPECT_FALSE(tovrel_array_push(mine, mine));
  EXPECT_FALSE(tovrel_object_remove_len(arr, "k", 1));
  EXPECT_FALSE(set(none, "k", mine));
  EXPECT_FALSE(set(obj, "k", none));
  EXPECT_FALSE(tovrel_array_push(none, mine));
  EXPECT_FALSE(tovrel_array_push(arr, none));
  EXPECT_FALSE(tovrel_object_remove_len(none, "k", 1));
  EXPECT_EQ(canonical(obj), "{}");
  EXPECT_EQ(canonical(arr), "[]");
}

TEST(NodeBuilder, RemoveTakesTheFirstOccurrenceAndKeepsTheChain) {
  // The parsed object holds "a" twice, so lookups and removals must pick the first occurrence.
  DocPtr doc = parse_json(R"({"a":1,"b":2,"a":3,"c":4})");
  ASSERT_TRUE(doc);
  tovrel_doc_t *d = doc.get();
  tovrel_val_t obj = d->root;
  EXPECT_FALSE(tovrel_object_remove_len(obj, "x", 1));
  // Removes "a":1 only; the later "a":3 stays in its own position.
  EXPECT_TRUE(tovrel_object_remove_len(obj, "a", 1));
  EXPECT_EQ(canonical(obj), R"({"b":2,"a":3,"c":4})");
  // Parsed containers do not keep last_child, so appending "d" after the tail is removed checks
  // that the new member links after "a":3.
  EXPECT_TRUE(tovrel_object_remove_len(obj, "c", 1));  // the last member of a parsed object
  ASSERT_TRUE(set(obj, "d", tovrel_create_number(d, 5)));
  EXPECT_EQ(canonical(obj), R"({"b":2,"a":3,"d":5})");
  EXPECT_TRUE(tovrel_object_remove_len(obj, "a", 1));
  EXPECT_EQ(canonical(obj), R"({"b":2,"d":5})");

  // Emptied, then filled again.
  tovrel_val_t built = tovrel_create_object(d);
  ASSERT_TRUE(set(built, "only", tovrel_create_null(d)));
  EXPECT_TRUE(tovrel_object_remove_len(built, "only", 4));
  EXPECT_EQ(canonical(built), "{}");
  ASSERT_TRUE(set(built, "x", tovrel_create_number(d, 1)));
  ASSERT_TRUE(set(built, "y", tovrel_create_number(d, 2)));
  EXPECT_EQ(canonical(built), R"({"x":1,"y":2})");
  EXPECT_EQ(node_of(built).val.last_child, tovrel_get(built, "y").node_idx);
}

// A container whose chain loops over one member can claim any length
// without the memory of a real one.
TEST(NodeBuilder, ContainersAtTheLengthLimitRefuseNewEntries) {
  DocPtr doc(tovrel_doc_new());
  tovrel_doc_t *d = doc.get();
  tovrel_val_t obj = tovrel_create_object(d);
  ASSERT_TRUE(set(obj, "a", tovrel_create_number(d, 1)));
  tovrel_node_t &o = d->nodes[obj.node_idx];
  // Points the value's next_sibling back at its key node, so walking the chain loops over the
  // single member.
  d->nodes[tovrel_get(obj, "a").node_idx].next_sibling = o.val.first_child;
  // The object now claims the maximum length while holding one real member.
  tovrel_node_set_type_len(&o, TOVREL_OBJECT, TOVREL_MAX_LENGTH);
  EXPECT_FALSE(set(obj, "b", tovrel_create_number(d, 2)));
  tovrel_val_t two = tovrel_create_number(d, 2);
  // Replacing an existing key does not add a member, so it is allowed at the limit. The lookup
  // finds "a" at the first step, before the loop matters.
  EXPECT_TRUE(set(obj, "a", two));
  EXPECT_EQ(tovrel_get(obj, "a").node_idx, two.node_idx);
  EXPECT_EQ(tovrel_size(obj), TOVREL_MAX_LENGTH);

  tovrel_val_t arr = tovrel_create_array(d);
  ASSERT_TRUE(tovrel_array_push(arr, tovrel_create_null(d)));
  // The array gets the same forced length; one real element is enough because push is refused
  // before any walk.
  tovrel_node_set_type_len(&d->nodes[arr.node_idx], TOVREL_ARRAY, TOVREL_MAX_LENGTH);
  EXPECT_FALSE(tovrel_array_push(arr, tovrel_create_null(d)));
  EXPECT_EQ(tovrel_size(arr), TOVREL_MAX_LENGTH);
}

TEST(NodeBuilder, StaticDocumentCanOnlyLoseMembers) {
  std::string text = R"({"a":1,"b":{"c":2}})";
  std::vector<unsigned char> buffer(1 << 16);
  // Parsing into a caller's buffer yields a document flagged static, which has no way to grow its
  // nodes.
  tovrel_doc_t *d = tovrel_parse_with_buffer(text.data(), text.size(), buffer.data(), buffer.size());
  ASSERT_TRUE(d && d->is_valid && d->is_static);
  size_t count = d->node_count;
  EXPECT_FALSE(tovrel_create_null(d).doc);
  EXPECT_FALSE(tovrel_create_bool(d, true).doc);
  EXPECT_FALSE(tovrel_create_number(d, 1).doc);
  EXPECT_FALSE(tovrel_create_object(d).doc);
  EXPECT_FALSE(tovrel_create_array(d).doc);
  EXPECT_EQ(tovrel_builder_alloc_node(d), TOVREL_NO_NODE);
  tovrel_val_t c_value = tovrel_get(tovrel_get(d->root, "b"), "c");
  EXPECT_FALSE(set(d->root, "z", c_value));  // appending needs a key node
  EXPECT_EQ(d->node_count, count);
  // Removal only unlinks existing nodes, so it still works on a static document.
  EXPECT_TRUE(tovrel_object_remove_len(d->root, "a", 1));
  EXPECT_EQ(canonical(d->root), R"({"b":{"c":2}})");
  tovrel_doc_free(d);
}

// Random edits of objects (parsed and built) and arrays, each checked
// against a list of pairs after every step by walking the chain by length.
class ContainerModel {
 public:
  // For arrays the key is empty. The value is the node index expected at that position in the
  // chain.
  struct Entry {
    std::string key;
    uint32_t value;
  };
  struct Container {
    tovrel_val_t handle;
    bool is_object;
    bool built;  // last_child is kept only in containers made by the builder
    std::vector<Entry> entries;
  };

  explicit ContainerModel(tovrel_doc_t *doc) : doc_(doc) {}

  void add(tovrel_val_t handle, bool is_object, bool built, std::vector<Entry> entries = {}) {
    containers_.push_back({handle, is_object, built, std::move(entries)});
  }

  // Expects success exactly when the container is an object. The first entry with an equal key
  // takes the new value, mirroring replace-in-place; otherwise the entry is appended.
  void set(size_t c, const std::string &key, tovrel_val_t value) {
    Container &con = containers_[c];
    bool ok = tovrel_object_set_len(con.handle, key.data(), key.size(), value);
    ASSERT_EQ(ok, con.is_object);
    if (!ok) return;
    for (Entry &e : con.entries) {
      if (e.key == key) {
        e.value = value.node_idx;
        return;
      }
    }
    con.entries.push_back({key, value.node_idx});
  }

  // Success is expected only when an object holds the key; the first matching entry is erased. For
  // arrays the loop never runs, so the call must fail.
  void remove(size_t c, const std::string &key) {
    Container &con = containers_[c];
    bool ok = tovrel_object_remove_len(con.handle, key.data(), key.size());
    for (size_t i = 0; con.is_object && i < con.entries.size(); i++) {
      if (con.entries[i].key == key) {
        ASSERT_TRUE(ok);
        con.entries.erase(con.entries.begin() + static_cast<long>(i));
        return;
      }
    }
    ASSERT_FALSE(ok);
  }

  // Push must succeed only on arrays, which record the value with an empty key.
  void push(size_t c, tovrel_val_t value) {
    Container &con = containers_[c];
    ASSERT_EQ(tovrel_array_push(con.handle, value), !con.is_object);
    if (!con.is_object) con.entries.push_back({"", value.node_idx});
  }

  // Walks exactly as many links as the node claims. Each object member is a key node followed by
  // its value node. The bound check comes before every dereference.
  void check(size_t c) const {
    const Container &con = containers_[c];
    const tovrel_node_t &n = doc_->nodes[con.handle.node_idx];
    ASSERT_EQ(tovrel_node_length(&n), con.entries.size());
    uint32_t child = n.val.first_child;
    for (const Entry &e : con.entries) {
      ASSERT_LT(child, doc_->node_count);
      if (con.is_object) {
        ASSERT_EQ(key_of(handle_of(doc_, child)), e.key);
        child = doc_->nodes[child].next_sibling;
      }
      ASSERT_EQ(child, e.value);
      child = doc_->nodes[child].next_sibling;
    }
    // last_child is compared only for built containers, since parsed ones do not maintain it.
    if (!con.entries.empty() && con.built) {
      ASSERT_EQ(n.val.last_child, con.entries.back().value);
    }
  }

  size_t size() const { return containers_.size(); }
  const Container &at(size_t c) const { return containers_[c]; }

 private:
  tovrel_doc_t *doc_;
  std::vector<Container> containers_;
};

TEST(NodeBuilder, RandomEditsMatchAListModel) {
  // A fixed seed makes every run take the same edits.
  std::mt19937 rng(20240611);
  const std::string keys[] = {"", "a", "b", "ab", "ba", std::string("a\0", 2), "long key with spaces"};
  for (int round = 0; round < 20; round++) {
    // Duplicate "a" and the empty key make first-occurrence matching and the null-length key part
    // of the random run.
    DocPtr doc = parse_json(R"({"a":0,"b":1,"a":2,"":3})");
    ASSERT_TRUE(doc);
    tovrel_doc_t *d = doc.get();
    ContainerModel model(d);
    std::vector<ContainerModel::Entry> parsed;
    for (tovrel_iter_t it = tovrel_iter_init(d->root); tovrel_iter_next(&it);) {
      parsed.push_back({key_of(it.key), it.value.node_idx});
    }
    // The parsed root is container 0, and it is never offered as a child.
    model.add(d->root, true, false, parsed);
    std::vector<size_t> parent{SIZE_MAX};  // SIZE_MAX: not linked anywhere
    // Climbs parent links to the outermost container that holds c.
    auto root_of = [&](size_t c) {
      while (parent[c] != SIZE_MAX) c = parent[c];
      return c;
    };
    for (int step = 0; step < 400; step++) {
      size_t c = rng() % model.size();
      const std::string &key = keys[rng() % std::size(keys)];
      // The value to link: a new number, or a built container that is linked
      // nowhere and does not hold `c`.
      size_t child = rng() % model.size();
      // Linking the container that holds c, directly or through others, would make a cycle. For
      // example, if c sits inside child, putting child into c would loop.
      bool link_container = child != 0 && parent[child] == SIZE_MAX && root_of(c) != child;
      tovrel_val_t value = link_container ? model.at(child).handle : tovrel_create_number(d, step);
      const bool is_object = model.at(c).is_object;
      bool linked = false;
      // Of six outcomes, one makes a container, one removes, one pushes, and three set, so half of
      // the steps are sets.
      switch (rng() % 6) {
        case 0: {
          bool make_object = rng() % 2;
          model.add(make_object ? tovrel_create_object(d) : tovrel_create_array(d), make_object, true);
          parent.push_back(SIZE_MAX);
          // The new container becomes c so that its empty state is checked.
          c = model.size() - 1;
          break;
        }
        case 1:
          model.remove(c, key);
          break;
        case 2:
          model.push(c, value);
          // Push links only into arrays, and set links only into objects; otherwise the call was
          // refused and nothing moved.
          linked = !is_object;
          break;
        default:
          model.set(c, key, value);
          linked = is_object;
          break;
      }
      // The parent is recorded only when the link happened, so a container that was refused stays
      // free for a later step.
      if (link_container && linked) parent[child] = c;
      model.check(c);
      // ASSERT inside a model method only returns from that method, so the test stops here on a
      // fatal failure.
      if (HasFatalFailure()) return;
    }
    for (size_t c = 0; c < model.size(); c++) model.check(c);
    // Writes the whole tree reachable from the root through the writer, which includes every built
    // container linked under it.
    EXPECT_EQ(canonical(d->root).find("<broken>"), std::string::npos);
  }
}

}  // namespace
