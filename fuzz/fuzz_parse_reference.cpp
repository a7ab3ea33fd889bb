// The parse against the reference route. The input is the text. tovrel_parse
// (fast indexer, then the named-state walk) and the reference parse (the
// reference indexer, then the permission-mask walk with every string check)
// give the same verdict, error code and offset, and node for node the same
// tree: types, lengths, sibling links, string bytes (in place in the input
// in both or in neither), numbers bit for bit. So does
// tovrel_parse_with_buffer given room for everything.
#include <bit>
#include <memory>

#include "fuzz_support.h"
#include "stage2_reference.h"

namespace {

std::string describe(const tovrel_doc_t *doc) {
  if (!doc) return "no document";
  if (!doc->is_valid) {
    return std::string("invalid, ") + tovrel_error_string(doc->error) + " at " + std::to_string(doc->error_offset);
  }
  return "valid, " + std::to_string(doc->node_count) + " nodes";
}

// The fields of node `i` a caller can observe, written out.
std::string node_text(const tovrel_doc_t *doc, size_t i, const char *input, size_t size) {
  const tovrel_node_t &n = doc->nodes[i];
  std::string s = "type " + std::to_string(tovrel_node_type(&n)) + " length " + std::to_string(tovrel_node_length(&n)) +
                  " next " + std::to_string(n.next_sibling);
  switch (tovrel_node_type(&n)) {
    case TOVREL_STRING: {
      const bool in_input = n.val.str >= input && n.val.str < input + size;
      s += in_input ? " in place at " + std::to_string(n.val.str - input) : " decoded";
      s += " " + fuzz_quote_bytes(std::string(n.val.str, tovrel_node_length(&n)));
      break;
    }
    case TOVREL_NUMBER:
      s += " bits " + std::to_string(std::bit_cast<uint64_t>(n.val.f64));
      break;
    case TOVREL_BOOL:
      s += n.val.b ? " true" : " false";
      break;
    case TOVREL_ARRAY:
    case TOVREL_OBJECT:
      s += " first " + std::to_string(n.val.first_child);
      break;
    case TOVREL_NULL:
      break;
  }
  return s;
}

void expect_same(const char *entry, const std::string &text, const tovrel_doc_t *reference,
                 const tovrel_doc_t *actual, const char *input) {
  const std::string what = std::string(entry) + " agrees with the reference parse on " + fuzz_quote_bytes(text);
  if (!actual || actual->is_valid != reference->is_valid || actual->error != reference->error ||
      actual->error_offset != reference->error_offset) {
    fuzz_fault(what, describe(reference), describe(actual));
  }
  if (!reference->is_valid) return;
  if (actual->node_count != reference->node_count) fuzz_fault(what, describe(reference), describe(actual));
  for (size_t i = 0; i < reference->node_count; i++) {
    const std::string expected = node_text(reference, i, input, text.size());
    const std::string got = node_text(actual, i, input, text.size());
    if (expected != got) fuzz_fault(what + ", node " + std::to_string(i), expected, got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  // The input as libFuzzer hands it over: an exact heap block, so a read past
  // its end is caught.
  const char *exact = size ? reinterpret_cast<const char *>(data) : "";
  FuzzDoc reference(tovrel_parse_reference(exact, size, nullptr));
  if (!reference) fuzz_fault("the reference parse returns a document", "a document", "null");
  FuzzDoc fast(tovrel_parse(exact, size));
  expect_same("tovrel_parse", text, reference.get(), fast.get(), exact);
  // Room for the record, a tape entry and a node per byte, and the arena.
  const size_t words = (size * 48 + 8192) / 8;
  const std::unique_ptr<uint64_t[]> block(new uint64_t[words]);
  FuzzDoc in_block(tovrel_parse_with_buffer(exact, size, block.get(), words * 8));
  expect_same("tovrel_parse_with_buffer", text, reference.get(), in_block.get(), exact);
  return 0;
}
