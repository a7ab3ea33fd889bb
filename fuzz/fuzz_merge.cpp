// Merge patch and deep copy. The input is the text of an array whose first
// two elements are a target and a patch. Both operations are compared with a
// model on plain trees that states their rules:
//  - a copy sets each member in turn: a duplicated key keeps its first
//    position and takes its last value;
//  - a merge (RFC 7396) applies the patch's members in order, each to the
//    first target member with its key: null removes that one member, an
//    object merges into an object in place or else into a fresh object, any
//    other value replaces it (or is appended) as a copy;
//  - a patch that is not an object is the result (a copy of it when it lies
//    in another document); a target that is not one is replaced by a fresh
//    object.
// Merges run across documents, within one, and with the patch holding the
// target (see check_aliased_merges). The patch and
// the rest of each document stay as they were, results are written and read
// back, and with one allocation refused nothing breaks or leaks.
#include "fuzz_support.h"
#include "test_support.h"

namespace {

void set_member(FuzzValue &object, const std::string &key, FuzzValue value) {
  for (auto &member : object.members) {
    if (member.key == key) {
      member.value = std::move(value);
      return;
    }
  }
  object.members.push_back(FuzzMember{key, std::move(value)});
}

FuzzValue copy_model(const FuzzValue &v) {
  FuzzValue out = v;
  out.items.clear();
  out.members.clear();
  for (const auto &item : v.items) out.items.push_back(copy_model(item));
  for (const auto &member : v.members) set_member(out, member.key, copy_model(member.value));
  return out;
}

void merge_into_model(FuzzValue &target, const FuzzValue &patch) {
  for (const auto &member : patch.members) {
    auto found = target.members.begin();
    while (found != target.members.end() && found->key != member.key) ++found;
    if (member.value.type == TOVREL_NULL) {
      if (found != target.members.end()) target.members.erase(found);
      continue;
    }
    FuzzValue value;
    if (member.value.type != TOVREL_OBJECT) {
      value = copy_model(member.value);
    } else if (found != target.members.end() && found->value.type == TOVREL_OBJECT) {
      merge_into_model(found->value, member.value);
      continue;
    } else {
      value = fuzz_object();
      merge_into_model(value, member.value);
    }
    if (found != target.members.end()) {
      found->value = std::move(value);
    } else {
      target.members.push_back(FuzzMember{member.key, std::move(value)});
    }
  }
}

// Within one document a patch that is not an object is itself the result,
// not a copy of it.
FuzzValue merge_model(FuzzValue target, const FuzzValue &patch, bool same_document) {
  if (patch.type != TOVREL_OBJECT) return same_document ? patch : copy_model(patch);
  if (target.type != TOVREL_OBJECT) target = fuzz_object();
  merge_into_model(target, patch);
  return target;
}

size_t depth_of(const FuzzValue &v) {
  size_t deepest = 0;
  for (const auto &item : v.items) deepest = std::max(deepest, depth_of(item));
  for (const auto &member : v.members) deepest = std::max(deepest, depth_of(member.value));
  return v.type == TOVREL_ARRAY || v.type == TOVREL_OBJECT ? deepest + 1 : 0;
}

// What a tree reads back as once written: non-finite numbers become null.
FuzzValue as_written(const FuzzValue &v) {
  if (v.type == TOVREL_NUMBER && !std::isfinite(v.number)) return fuzz_null();
  FuzzValue out = v;
  for (auto &item : out.items) item = as_written(item);
  for (auto &member : out.members) member.value = as_written(member.value);
  return out;
}

void expect_equal(const std::string &what, const std::string &input, const FuzzValue &expected,
                  const FuzzValue &actual) {
  if (!fuzz_equal(expected, actual)) {
    fuzz_fault(what + ", on " + fuzz_quote_bytes(input), fuzz_text(expected), fuzz_text(actual));
  }
}

// The value, read and also written and read back (when shallow enough to be
// written), equals `expected`.
void expect_value(const std::string &what, const std::string &input, tovrel_val_t value, const FuzzValue &expected) {
  expect_equal(what, input, expected, fuzz_read(value));
  if (depth_of(expected) > 1000) return;
  char *text = tovrel_stringify_val(value);
  if (!text) fuzz_fault(what + " is written, on " + fuzz_quote_bytes(input), "a text", "NULL");
  FuzzDoc back(tovrel_parse_copy(text, std::strlen(text)));
  const std::string written(text);
  tovrel_free_bytes(&value.doc->alloc, text);
  if (!back->is_valid) fuzz_fault(what + " is written as valid JSON, on " + fuzz_quote_bytes(input), "valid", written);
  expect_equal(what + " written and read back", input, as_written(expected), fuzz_read(back->root));
}

FuzzDoc parse(const std::string &text, tovrel_allocator_t *alloc = nullptr) {
  return FuzzDoc(tovrel_parse_copy_ex(text.data(), text.size(), alloc));
}

// The root with its first element replaced by `first`, as a merge that
// edits the target in place leaves it.
FuzzValue with_first(const FuzzValue &root, const FuzzValue &first) {
  FuzzValue out = root;
  out.items[0] = first;
  return out;
}

void check_copies(const std::string &input, const FuzzValue &root) {
  FuzzDoc source = parse(input);
  FuzzDoc dest(tovrel_doc_new());
  expect_value("a copy into another document", input, tovrel_clone_val(dest.get(), source->root), copy_model(root));
  const tovrel_val_t first = tovrel_get_index(source->root, 0);
  expect_value("a copy within the document", input, tovrel_clone_val(source.get(), first),
               copy_model(root.items[0]));
  expect_equal("the source of copies stays as it was", input, root, fuzz_read(source->root));
}

// The merged root: the target edited in place when it is an object.
FuzzValue root_after_merge(const FuzzValue &root, const FuzzValue &merged) {
  const bool in_place = root.items[0].type == TOVREL_OBJECT && root.items[1].type == TOVREL_OBJECT;
  return in_place ? with_first(root, merged) : root;
}

void check_merges(const std::string &input, const FuzzValue &root) {
  const FuzzValue expected = merge_model(root.items[0], root.items[1], false);
  FuzzDoc target = parse(input);
  FuzzDoc patch = parse(input);
  tovrel_val_t merged = tovrel_merge_patch(tovrel_get_index(target->root, 0), tovrel_get_index(patch->root, 1));
  expect_value("a merge across documents", input, merged, expected);
  expect_equal("the target document after a merge across documents", input, root_after_merge(root, expected),
               fuzz_read(target->root));
  expect_equal("the patch document after a merge across documents", input, root, fuzz_read(patch->root));

  FuzzDoc both = parse(input);
  merged = tovrel_merge_patch(tovrel_get_index(both->root, 0), tovrel_get_index(both->root, 1));
  expect_value("a merge within a document", input, merged, merge_model(root.items[0], root.items[1], true));
  expect_equal("the document after a merge within it", input, root_after_merge(root, expected),
               fuzz_read(both->root));
}

// The first object strictly inside `handle`, depth first, with its model.
bool find_inner_object(tovrel_val_t handle, const FuzzValue &model, tovrel_val_t *found, const FuzzValue **found_model) {
  tovrel_iter_t it = tovrel_iter_init(handle);
  for (size_t i = 0; tovrel_iter_next(&it); i++) {
    const FuzzValue &child = model.type == TOVREL_ARRAY ? model.items[i] : model.members[i].value;
    if (child.type == TOVREL_OBJECT) {
      *found = it.value;
      *found_model = &child;
      return true;
    }
    if (find_inner_object(it.value, child, found, found_model)) return true;
  }
  return false;
}

// Merges where the patch holds the target. An object merged into itself
// gives what the model gives. An object merged with a patch that holds it is
// only checked for a readable result that writes and reads back: the values
// the patch brings in are read as the target has become by then (members
// added earlier show in a later member's copy), so no plain model of the two
// values as they were describes it.
void check_aliased_merges(const std::string &input, const FuzzValue &root) {
  FuzzDoc self = parse(input);
  const tovrel_val_t first = tovrel_get_index(self->root, 0);
  expect_value("an element merged with itself", input, tovrel_merge_patch(first, first),
               merge_model(root.items[0], root.items[0], true));

  FuzzDoc nested = parse(input);
  const tovrel_val_t patch = tovrel_get_index(nested->root, 1);
  tovrel_val_t inner;
  const FuzzValue *inner_model = nullptr;
  if (!find_inner_object(patch, root.items[1], &inner, &inner_model)) return;
  const tovrel_val_t merged = tovrel_merge_patch(inner, patch);
  expect_value("an object merged with a patch that holds it", input, merged, fuzz_read(merged));
}

// With the k-th allocation after parsing refused, a copy and a merge leave
// readable documents and every block is released.
void check_refused_allocation(const std::string &input) {
  CountingAllocator hooks;
  {
    FuzzDoc doc = parse(input, &hooks.hooks);
    FuzzDoc other(tovrel_doc_new_ex(&hooks.hooks));
    if (!doc || !doc->is_valid || !other) return;
    hooks.fail_at = hooks.mallocs + hooks.reallocs + 1 + fuzz_hash(input) % 8;
    const tovrel_val_t first = tovrel_get_index(doc->root, 0);
    fuzz_read(tovrel_clone_val(other.get(), doc->root));
    fuzz_read(tovrel_merge_patch(first, tovrel_get_index(doc->root, 1)));
    fuzz_read(doc->root);
    fuzz_read(other->root);
  }
  if (hooks.live_blocks() != 0) {
    fuzz_fault("a copy and a merge with an allocation refused release everything, on " + fuzz_quote_bytes(input),
               "0 live blocks", std::to_string(hooks.live_blocks()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  FuzzDoc doc = parse(input);
  if (!doc || !doc->is_valid || tovrel_get_type(doc->root) != TOVREL_ARRAY || tovrel_size(doc->root) < 2) return 0;
  const FuzzValue root = fuzz_read(doc->root);
  check_copies(input, root);
  check_merges(input, root);
  check_aliased_merges(input, root);
  check_refused_allocation(input);
  return 0;
}
