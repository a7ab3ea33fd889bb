// Merge patch: the RFC 7396 examples, the behaviour beyond the RFC
// (duplicates, order, static targets, patches in the target's own document),
// allocation failure at every step, and random patches against a model.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "edit_support.h"
#include "test_support.h"
#include "stage2/stage2.h"

namespace {

struct MergeCase {
  const char *target;
  const char *patch;
  const char *expected;
};

// RFC 7396 section 3 and appendix A, followed by the cases beyond it.
const MergeCase kCases[] = {
    {R"({"title":"Goodbye!","author":{"givenName":"John","familyName":"Doe"},)"
     R"("tags":["example","sample"],"content":"This will be unchanged"})",
     R"({"title":"Hello!","phoneNumber":"+01-555-555-5555","author":{"familyName":null},"tags":["example"]})",
     R"({"title":"Hello!","author":{"givenName":"John"},"tags":["example"],)"
     R"("content":"This will be unchanged","phoneNumber":"+01-555-555-5555"})"},
    {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
    {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
    {R"({"a":"b"})", R"({"a":null})", R"({})"},
    {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
    {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
    {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
    {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
    {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
    {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
    {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
    {R"({"a":"foo"})", R"(null)", R"(null)"},
    {R"({"a":"foo"})", R"("bar")", R"("bar")"},
    {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
    {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
    {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
    // Beyond the RFC.
    {R"({"a":1,"b":2})", R"({"b":null,"c":3})", R"({"a":1,"c":3})"},
    {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":null,"z":3}})", R"({"a":{"x":1,"z":3}})"},
    {R"({"a":[1,2]})", R"({"a":[null]})", R"({"a":[null]})"},
    {R"({})", R"({"a":{"b":null,"c":{"d":null}}})", R"({"a":{"c":{}}})"},
    {R"({"a":1})", R"(5)", R"(5)"},
    {R"({"a":1,"a":2})", R"({"a":null})", R"({"a":2})"},
    {R"({"a":1,"a":2})", R"({"a":3})", R"({"a":3,"a":2})"},
    {R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"z":3}})", R"({"a":{"x":1,"z":3},"a":{"y":2}})"},
    {R"({})", R"({"k":1,"k":null})", R"({})"},
    {R"({"k":0})", R"({"k":null,"k":1})", R"({"k":1})"},
    {R"({"z":0,"y":0})", R"({"b":1,"y":2,"a":3})", R"({"z":0,"y":2,"b":1,"a":3})"},
    {R"({"a":5})", R"({"a":{"b":1,"c":null}})", R"({"a":{"b":1}})"},
    {R"({"a":{"b":1}})", R"({"a":[{"c":null}]})", R"({"a":[{"c":null}]})"},
    {R"({"a\u0000b":1,"a":2})", R"({"a\u0000b":null,"a\u0000":3})", R"({"a":2,"a\u0000":3})"},
    {R"({"":1})", R"({"":{"":null}})", R"({"":{}})"},
    {R"("text")", R"({"x":[1,{"y":-0.0}]})", R"({"x":[1,{"y":-0}]})"},
    {R"({"a":1})", R"({"b":{"c":{"d":"deep"}},"a":[]})", R"({"a":[],"b":{"c":{"d":"deep"}}})"},
    {R"({"o":{"d":1,"d":2}})", R"({"o":{"e":{"f":1,"f":2}},"n":[{"g":1,"g":2}]})",
     R"({"o":{"d":1,"d":2,"e":{"f":2}},"n":[{"g":2}]})"},
};

// The patch lives in another document, which goes before the result is read.
TEST(MergePatch, CasesWithThePatchInAnotherDocument) {
  for (const MergeCase &c : kCases) {
    DocPtr target = parse_json(c.target);
    DocPtr patch = parse_json(c.patch);
    ASSERT_TRUE(target && patch) << c.target << " " << c.patch;
    const std::string root_before = canonical(target->root);
    tovrel_val_t result = tovrel_merge_patch(target->root, patch->root);
    patch.reset();
    ASSERT_EQ(result.doc, target.get()) << c.patch;
    EXPECT_EQ(canonical(result), canonical_json(c.expected)) << c.target << " + " << c.patch;
    // An object target changes in place; any other result is a new node.
    if (tovrel_get_type(target->root) == TOVREL_OBJECT && c.patch[0] == '{') {
      EXPECT_EQ(result.node_idx, target->root.node_idx);
    } else {
      EXPECT_NE(result.node_idx, target->root.node_idx);
      EXPECT_EQ(canonical(target->root), root_before) << c.target << " + " << c.patch;
    }
  }
}

// Target and patch are members of one document; the patch must come out
// unchanged and the whole document walkable.
TEST(MergePatch, CasesWithThePatchInTheTargetsDocument) {
  for (const MergeCase &c : kCases) {
    const std::string text = std::string(R"({"t":)") + c.target + R"(,"p":)" + c.patch + R"(,"after":[0]})";
    DocPtr doc = parse_json(text);
    ASSERT_TRUE(doc) << text;
    tovrel_val_t t = tovrel_get(doc->root, "t");
    tovrel_val_t p = tovrel_get(doc->root, "p");
    const std::string patch_before = canonical(p);
    tovrel_val_t result = tovrel_merge_patch(t, p);
    EXPECT_EQ(canonical(result), canonical_json(c.expected)) << text;
    EXPECT_EQ(canonical(p), patch_before) << text;
    EXPECT_EQ(canonical(tovrel_get(doc->root, "after")), "[0]") << text;
    // Edits after the merge touch the target alone.
    if (tovrel_get_type(result) == TOVREL_OBJECT) {
      ASSERT_TRUE(tovrel_object_set_len(result, "extra", 5, tovrel_create_number(doc.get(), 9)));
      EXPECT_EQ(canonical(p), patch_before) << text;
    }
    EXPECT_EQ(canonical(doc->root).find("<broken>"), std::string::npos) << text;
    EXPECT_EQ(written(doc->root), canonical(doc->root)) << text;
  }
}

TEST(MergePatch, PatchOverlappingTheTargetStaysWalkable) {
  struct Overlap {
    const char *doc;
    const char *target;  // pointers into the document
    const char *patch;
    const char *expected;
  };
  const Overlap cases[] = {
      {R"({"a":{"b":1,"c":null,"d":{"e":null,"f":2}},"g":null})", "", "", R"({"a":{"b":1,"d":{"f":2}}})"},
      {R"({"a":{"a":{}}})", "/a", "", R"({"a":{"a":{}}})"},
      {R"({"x":{"x":null,"y":1}})", "", "/x", R"({"y":1})"},
      {R"({"p":{"q":{"r":1}},"q":{"s":2}})", "", "/p", R"({"p":{"q":{"r":1}},"q":{"s":2,"r":1}})"},
      // An empty target inside the patch sees the members merged before it.
      {R"({"p":{"a":1,"t":{}}})", "/p/t", "/p", R"({"a":1,"t":{"a":1}})"},
  };
  for (const Overlap &c : cases) {
    DocPtr doc = parse_json(c.doc);
    ASSERT_TRUE(doc);
    tovrel_val_t result = tovrel_merge_patch(tovrel_pointer_get(doc->root, c.target),
                                             tovrel_pointer_get(doc->root, c.patch));
    EXPECT_EQ(canonical(result), canonical_json(c.expected)) << c.doc;
    EXPECT_EQ(canonical(doc->root).find("<broken>"), std::string::npos) << c.doc;
  }
}

TEST(MergePatch, NestedObjectsMergeInPlaceAndRootArraysStay) {
  DocPtr target = parse_json(R"({"a":{"x":1,"y":2}})");
  DocPtr patch = parse_json(R"({"a":{"y":null,"z":3}})");
  tovrel_val_t a = tovrel_get(target->root, "a");
  tovrel_merge_patch(target->root, patch->root);
  EXPECT_EQ(tovrel_get(target->root, "a").node_idx, a.node_idx);
  EXPECT_EQ(canonical(a), R"({"x":1,"z":3})");

  DocPtr array = parse_json("[1,2]");
  DocPtr obj_patch = parse_json(R"({"a":1})");
  tovrel_val_t made = tovrel_merge_patch(array->root, obj_patch->root);
  EXPECT_EQ(canonical(made), R"({"a":1})");
  EXPECT_EQ(canonical(array->root), "[1,2]");
  EXPECT_EQ(array->root.node_idx, 0u);

  // A scalar patch from the same document comes back as itself.
  DocPtr same = parse_json(R"({"t":{"a":1},"p":5})");
  tovrel_val_t p = tovrel_get(same->root, "p");
  tovrel_val_t r = tovrel_merge_patch(tovrel_get(same->root, "t"), p);
  EXPECT_EQ(r.doc, same.get());
  EXPECT_EQ(r.node_idx, p.node_idx);

  // The null patch: a null value in the target's document.
  DocPtr null_patch = parse_json("null");
  tovrel_val_t n = tovrel_merge_patch(target->root, null_patch->root);
  EXPECT_EQ(n.doc, target.get());
  EXPECT_EQ(tovrel_get_type(n), TOVREL_NULL);
}

TEST(MergePatch, NullHandlesPassTheTargetThrough) {
  DocPtr doc = parse_json(R"({"a":1})");
  const tovrel_val_t none = tovrel_make_null_handle();
  tovrel_val_t r = tovrel_merge_patch(doc->root, none);
  EXPECT_EQ(r.doc, doc.get());
  EXPECT_EQ(r.node_idx, doc->root.node_idx);
  EXPECT_FALSE(tovrel_merge_patch(none, doc->root).doc);
  EXPECT_EQ(canonical(doc->root), R"({"a":1})");
}

TEST(MergePatch, StaticTargetOnlyLosesMembers) {
  const std::string text = R"({"keep":1,"drop":2,"nested":{"x":1,"gone":true},"swap":[1]})";
  std::vector<unsigned char> buffer(1 << 16);
  tovrel_doc_t *target = tovrel_parse_with_buffer(text.data(), text.size(), buffer.data(), buffer.size());
  ASSERT_TRUE(target && target->is_valid);
  DocPtr patch = parse_json(R"({"drop":null,"new":1,"swap":"s","nested":{"gone":null,"y":2},"obj":{"a":1}})");
  const size_t count = target->node_count;
  tovrel_val_t result = tovrel_merge_patch(target->root, patch->root);
  EXPECT_EQ(result.node_idx, target->root.node_idx);
  EXPECT_EQ(canonical(result), R"({"keep":1,"nested":{"x":1},"swap":[1]})");
  EXPECT_EQ(target->node_count, count);
  DocPtr array_patch = parse_json("[1]");
  EXPECT_FALSE(tovrel_merge_patch(target->root, array_patch->root).doc);
  tovrel_doc_free(target);

  // A target that is not an object needs a new object, which a static
  // document cannot give.
  const std::string scalar = "7";
  target = tovrel_parse_with_buffer(scalar.data(), scalar.size(), buffer.data(), buffer.size());
  ASSERT_TRUE(target && target->is_valid);
  EXPECT_FALSE(tovrel_merge_patch(target->root, patch->root).doc);
  tovrel_doc_free(target);
}

// Members whose patch value is null are gone whatever else failed; members
// the patch does not mention are untouched; the document takes edits after.
// A text of numbers needs every node its tape allows for, yet a small patch
// right after the parse adds its nodes without moving the node array: a
// reallocation there can copy an array the size of the document.
TEST(MergePatch, ASmallPatchAfterAParseKeepsTheNodeArray) {
  std::string text = "{\"v\":[";
  for (int i = 0; i < 1000; i++) text += (i ? "," : "") + std::to_string(i);
  text += "]}";
  CountingAllocator counting;
  tovrel_doc_t *doc = tovrel_parse_ex(text.data(), text.size(), &counting.hooks);
  DocPtr patch = parse_json(R"({"v":[1,2],"note":{"author":"a","tags":["x","y"]},"n":null})");
  ASSERT_TRUE(doc->is_valid && patch);
  const size_t reallocs = counting.reallocs;
  tovrel_merge_patch(doc->root, patch->root);
  EXPECT_EQ(counting.reallocs, reallocs);
  EXPECT_EQ(canonical(doc->root), R"({"v":[1,2],"note":{"author":"a","tags":["x","y"]}})");
  tovrel_doc_free(doc);
}

TEST(MergePatch, EveryRefusedAllocationLeavesAValidTargetAndNoLeak) {
  std::string target_text = R"({"keep":{"deep":[1,2,3]},"drop":1,"nested":{"x":1,"gone":2},"list":[1])";
  std::string patch_text = R"({"drop":null,"nested":{"gone":null,"y":"yy"},"list":{"a":null,"b":[)";
  for (int i = 0; i < 3000; i++) {
    target_text += ",\"t" + std::to_string(i) + "\":" + std::to_string(i);
    patch_text += std::string(i ? "," : "") + "\"" + std::string(100 + i % 50, 'p') + "\"";
  }
  target_text += "}";
  patch_text += R"(]},"t7":null,"fresh":{"q":[{"r":"s"}]},"t9":{"n":null}})";
  DocPtr patch = parse_json(patch_text);
  ASSERT_TRUE(patch);
  DocPtr reference = parse_json(target_text);
  const std::string full = canonical(tovrel_merge_patch(reference->root, patch->root));
  size_t failures_seen = 0;
  for (size_t k = 1;; k++) {
    CountingAllocator hooks;
    tovrel_doc_t *target = tovrel_parse_copy_ex(target_text.data(), target_text.size(), &hooks.hooks);
    ASSERT_TRUE(target && target->is_valid);
    hooks.attempts = 0;
    hooks.fail_at = k;
    tovrel_val_t result = tovrel_merge_patch(target->root, patch->root);
    const bool refused = hooks.attempts >= k;
    hooks.fail_at = 0;
    ASSERT_EQ(result.node_idx, target->root.node_idx);
    const std::string text = canonical(result);
    ASSERT_EQ(text.find("<broken>"), std::string::npos) << k;
    for (const char *gone : {"drop", "t7"}) EXPECT_FALSE(tovrel_get(result, gone).doc) << k << gone;
    EXPECT_FALSE(tovrel_get(tovrel_get(result, "nested"), "gone").doc) << k;
    EXPECT_EQ(canonical(tovrel_get(result, "keep")), R"({"deep":[1,2,3]})") << k;
    EXPECT_EQ(tovrel_size(result), 3000u + 4u - 2u + (tovrel_get(result, "fresh").doc ? 1 : 0)) << k;
    if (!refused) {
      EXPECT_EQ(text, full);
    }
    EXPECT_EQ(written(result), text) << k;
    EXPECT_TRUE(tovrel_object_set_len(result, "after", 5, tovrel_create_null(target))) << k;
    tovrel_doc_free(target);
    EXPECT_EQ(hooks.live_blocks(), 0u) << k;
    if (!refused) break;
    failures_seen++;
  }
  EXPECT_GE(failures_seen, 3u);
}

// A merge into an empty object may copy the patch as one run; nulls and
// duplicate keys anywhere in its objects must still be merged member by
// member, and a refused allocation anywhere must leave a valid object.
TEST(MergePatch, IntoAnEmptyObjectEveryRefusedAllocationLeavesAValidObjectAndNoLeak) {
  std::string patch_text = R"({"nested":{"x":[1,null,{"y":"z"}],"e":{}},"list":[)";
  for (int i = 0; i < 3000; i++) patch_text += std::string(i ? "," : "") + "\"" + std::string(i % 50, 'p') + "\"";
  patch_text += "]";
  for (int i = 0; i < 100; i++) patch_text += ",\"k" + std::to_string(i) + "\":{\"v\":" + std::to_string(i) + "}";
  patch_text += "}";
  DocPtr patch = parse_json(patch_text);
  ASSERT_TRUE(patch);
  const std::string full = canonical(patch->root);
  size_t failures_seen = 0;
  for (size_t k = 1;; k++) {
    CountingAllocator hooks;
    tovrel_doc_t *target = tovrel_parse_copy_ex("{}", 2, &hooks.hooks);
    ASSERT_TRUE(target && target->is_valid);
    hooks.attempts = 0;
    hooks.fail_at = k;
    tovrel_val_t result = tovrel_merge_patch(target->root, patch->root);
    const bool refused = hooks.attempts >= k;
    hooks.fail_at = 0;
    const std::string text = canonical(result);
    ASSERT_EQ(text.find("<broken>"), std::string::npos) << k;
    if (!refused) {
      EXPECT_EQ(text, full);
    }
    EXPECT_EQ(written(result), text) << k;
    EXPECT_TRUE(tovrel_object_set_len(result, "after", 5, tovrel_create_null(target))) << k;
    tovrel_doc_free(target);
    EXPECT_EQ(hooks.live_blocks(), 0u) << k;
    if (!refused) break;
    failures_seen++;
  }
  EXPECT_GE(failures_seen, 2u);
}

// The deepest documents the parser gives: recursion goes one level per
// nesting level, in the copy and in the merge alike.
TEST(MergePatch, DeepestParsedPatchAppliesWhole) {
  // Objects at every level the parser allows, each holding "k" but the last.
  const int depth = TOVREL_MAX_DEPTH;
  std::string patch_text, want = R"({"k":{"k":{"x":1,"k":)";
  for (int level = 1; level < depth; level++) patch_text += R"({"k":)";
  for (int level = 4; level < depth; level++) want += R"({"k":)";
  patch_text += R"({"gone":null})" + std::string(depth - 1, '}');
  want += "{}" + std::string(depth - 1, '}');
  DocPtr patch = parse_json(patch_text);
  ASSERT_TRUE(patch);
  DocPtr target = parse_json(R"({"k":{"k":{"x":1}}})");
  tovrel_val_t result = tovrel_merge_patch(target->root, patch->root);
  EXPECT_EQ(canonical(result), canonical_json(want));
  DocPtr copy_doc(tovrel_doc_new());
  EXPECT_EQ(canonical(tovrel_clone_val(copy_doc.get(), patch->root)), canonical(patch->root));
}

// A model of values with ordered, possibly repeated keys, and merge patch and
// deep copy written over it.
struct Json {
  enum Kind { Null, Bool, Num, Str, Arr, Obj } kind = Null;
  long number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  std::string dump() const {
    switch (kind) {
      case Null:
        return "null";
      case Bool:
        return number ? "true" : "false";
      case Num:
        return std::to_string(number);
      case Str:
        return CanonicalText::quoted(text.data(), text.size());
      case Arr: {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); i++) {
          if (i) out += ',';
          out += items[i].dump();
        }
        return out + "]";
      }
      case Obj: {
        std::string out = "{";
        for (size_t i = 0; i < members.size(); i++) {
          if (i) out += ',';
          out += CanonicalText::quoted(members[i].first.data(), members[i].first.size());
          out += ':';
          out += members[i].second.dump();
        }
        return out + "}";
      }
    }
    return "";
  }

  Json *find(const std::string &key) {
    for (auto &m : members) {
      if (m.first == key) return &m.second;
    }
    return nullptr;
  }

  void set(const std::string &key, Json value) {
    if (Json *slot = find(key)) {
      *slot = std::move(value);
    } else {
      members.emplace_back(key, std::move(value));
    }
  }

  void remove(const std::string &key) {
    for (size_t i = 0; i < members.size(); i++) {
      if (members[i].first == key) {
        members.erase(members.begin() + static_cast<long>(i));
        return;
      }
    }
  }
};

Json empty_object() {
  Json v;
  v.kind = Json::Obj;
  return v;
}

Json model_clone(const Json &v) {
  Json out = v;
  if (v.kind == Json::Arr) {
    for (Json &item : out.items) item = model_clone(item);
  } else if (v.kind == Json::Obj) {
    out.members.clear();
    for (const auto &m : v.members) out.set(m.first, model_clone(m.second));
  }
  return out;
}

void model_merge_into(Json &target, const Json &patch) {
  for (const auto &m : patch.members) {
    if (m.second.kind == Json::Null) {
      target.remove(m.first);
      continue;
    }
    Json *current = target.find(m.first);
    if (m.second.kind != Json::Obj) {
      target.set(m.first, model_clone(m.second));
    } else if (current && current->kind == Json::Obj) {
      model_merge_into(*current, m.second);
    } else {
      Json fresh = empty_object();
      model_merge_into(fresh, m.second);
      target.set(m.first, fresh);
    }
  }
}

// Objects are the likeliest kind, so that merges go deep; `extra_nulls`
// makes nulls likelier, as patches need them.
Json random_json(std::mt19937 &rng, int depth, int extra_nulls) {
  static const char *const keys[] = {"a", "b", "c", ""};
  Json v;
  int pick = static_cast<int>(rng() % (depth > 0 ? 8 + extra_nulls : 4));
  switch (pick) {
    case 1:
      v.kind = Json::Bool;
      v.number = rng() % 2;
      break;
    case 2:
      v.kind = Json::Num;
      v.number = static_cast<long>(rng() % 100);
      break;
    case 3:
      v.kind = Json::Str;
      v.text = std::string(rng() % 4, 's');
      break;
    case 4:
      v.kind = Json::Arr;
      for (int n = static_cast<int>(rng() % 4); n > 0; n--) v.items.push_back(random_json(rng, depth - 1, extra_nulls));
      break;
    case 5:
    case 6:
    case 7:
      v.kind = Json::Obj;
      for (int n = static_cast<int>(rng() % 5); n > 0; n--) {
        v.members.emplace_back(keys[rng() % 4], random_json(rng, depth - 1, extra_nulls));
      }
      break;
    default:
      break;  // null
  }
  return v;
}

TEST(MergePatch, RandomPatchesMatchTheModel) {
  std::mt19937 rng(7396);
  for (int round = 0; round < 20000; round++) {
    Json target = random_json(rng, 4, 0);
    Json patch = random_json(rng, 4, 2);
    const int placement = round % 3;  // another document, same document, patch is the target
    if (placement == 2) patch = target;
    Json expected = patch;
    if (patch.kind == Json::Obj) {
      expected = target.kind == Json::Obj ? target : empty_object();
      model_merge_into(expected, patch);
    } else if (placement == 0) {
      expected = model_clone(patch);  // a scalar or array from the same document comes back as itself
    }

    DocPtr doc, other;
    tovrel_val_t t, p;
    if (placement == 0) {
      doc = parse_json(target.dump());
      other = parse_json(patch.dump());
      t = doc->root;
      p = other->root;
    } else {
      std::string pair = "[";
      pair += target.dump();
      pair += ',';
      pair += patch.dump();
      pair += ']';
      doc = parse_json(pair);
      t = tovrel_get_index(doc->root, 0);
      p = placement == 2 ? t : tovrel_get_index(doc->root, 1);
    }
    tovrel_val_t result = tovrel_merge_patch(t, p);
    ASSERT_EQ(canonical(result), expected.dump()) << "target " << target.dump() << " patch " << patch.dump();
    if (placement == 1) {
      ASSERT_EQ(canonical(p), patch.dump());
    }
  }
}

// Patches without nulls are the ones a merge into an empty object may copy
// as one run; the model says what member-by-member merging gives.
TEST(MergePatch, RandomPatchesIntoAnEmptyObjectMatchTheModel) {
  std::mt19937 rng(7397);
  for (int round = 0; round < 20000; round++) {
    Json patch = random_json(rng, 4, 0);
    if (patch.kind != Json::Obj) continue;
    Json expected = empty_object();
    model_merge_into(expected, patch);
    DocPtr doc;
    tovrel_val_t t, p;
    const int placement = round % 3;  // empty target before the patch, after it, or not an object
    const std::string target_text = placement == 2 ? "7" : "{}";
    const std::string pair = placement == 1 ? "[" + patch.dump() + "," + target_text + "]"
                                            : "[" + target_text + "," + patch.dump() + "]";
    doc = parse_json(pair);
    t = tovrel_get_index(doc->root, placement == 1 ? 1 : 0);
    p = tovrel_get_index(doc->root, placement == 1 ? 0 : 1);
    tovrel_val_t result = tovrel_merge_patch(t, p);
    ASSERT_EQ(canonical(result), expected.dump()) << "patch " << patch.dump();
    ASSERT_EQ(canonical(p), patch.dump());
    ASSERT_TRUE(tovrel_object_set_len(result, "z", 1, tovrel_create_null(doc.get())));
    ASSERT_EQ(canonical(p), patch.dump());
  }
}

}  // namespace
