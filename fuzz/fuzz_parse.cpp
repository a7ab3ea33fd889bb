// Parsing. The input is the text. Every entry point gives the same outcome
// (verdict, error, offset, tree), also through allocator hooks that refuse
// one allocation or a caller's buffer that is too small, where the only
// other outcome allowed is an out-of-memory failure with nothing leaked. An
// accepted text written compact and indented reads back to the same tree,
// and the compact text is a fixed point of parse-then-write. Stage 1's tape
// is the byte-wise reference's.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "stage1_reference.h"
#include "test_support.h"

namespace {

struct Outcome {
  bool null_doc = true;
  bool valid = false;
  tovrel_error_t error = TOVREL_SUCCESS;
  size_t offset = 0;
  FuzzValue tree;

  std::string describe() const {
    if (null_doc) return "no document";
    if (!valid) return std::string("invalid, ") + tovrel_error_string(error) + " at " + std::to_string(offset);
    return "valid " + fuzz_text(tree);
  }
  bool same_as(const Outcome &o) const {
    if (null_doc != o.null_doc || valid != o.valid || error != o.error || offset != o.offset) return false;
    return !valid || fuzz_equal(tree, o.tree);
  }
  bool out_of_memory() const { return null_doc || (!valid && error == TOVREL_ERROR_OOM); }
};

// Reads the outcome and releases the document.
Outcome take(tovrel_doc_t *doc) {
  Outcome o;
  if (!doc) return o;
  o.null_doc = false;
  o.valid = doc->is_valid;
  o.error = doc->error;
  o.offset = doc->error_offset;
  if (o.valid) o.tree = fuzz_read(doc->root);
  tovrel_doc_free(doc);
  return o;
}

void expect_same(const char *entry, const std::string &text, const Outcome &reference, const Outcome &actual) {
  if (!actual.same_as(reference)) {
    fuzz_fault(std::string(entry) + " agrees with tovrel_parse on " + fuzz_quote_bytes(text), reference.describe(),
               actual.describe());
  }
}

// After a refused allocation or a short buffer: the same outcome, or an
// out-of-memory failure.
void expect_same_or_oom(const char *entry, const std::string &text, const Outcome &reference,
                        const Outcome &actual) {
  if (!actual.out_of_memory()) expect_same(entry, text, reference, actual);
}

void expect_nothing_leaked(const char *entry, const std::string &text, const CountingAllocator &hooks) {
  if (hooks.live_blocks() != 0) {
    fuzz_fault(std::string(entry) + " releases every block on " + fuzz_quote_bytes(text), "0 live blocks",
               std::to_string(hooks.live_blocks()) + " live blocks");
  }
}

// A document record, the tape, a node per tape entry and the arena, with room
// to spare for alignment: stage 1 records at most one entry per byte.
size_t ample_buffer_size(size_t length) { return 1024 + 24 * length; }

// The buffer is an exact heap block, so a write past its end is caught.
Outcome parse_in_buffer(const std::string &text, size_t buffer_size) {
  std::unique_ptr<char[]> buffer(new char[buffer_size ? buffer_size : 1]);
  return take(tovrel_parse_with_buffer(text.data(), text.size(), buffer.get(), buffer_size));
}

// The text as a file, through a memory file's /proc path.
Outcome parse_as_file(const std::string &text, tovrel_allocator_t *alloc) {
  const int fd = memfd_create("tovrel-fuzz", 0);
  if (fd < 0) fuzz_fault("memfd_create works", "a descriptor", "-1");
  if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fuzz_fault("the text is written to the memory file", std::to_string(text.size()), "a short write");
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Outcome o = take(alloc ? tovrel_read_file_ex(path.c_str(), alloc) : tovrel_read_file(path.c_str()));
  close(fd);
  return o;
}

void check_entry_points(const std::string &text, const Outcome &reference) {
  const uint64_t hash = fuzz_hash(text);
  CountingAllocator counting;
  expect_same("tovrel_parse_ex", text, reference, take(tovrel_parse_ex(text.data(), text.size(), &counting.hooks)));
  expect_nothing_leaked("tovrel_parse_ex", text, counting);
  const size_t allocations = counting.mallocs + counting.reallocs;
  expect_same("tovrel_parse_copy", text, reference, take(tovrel_parse_copy(text.data(), text.size())));
  expect_same("tovrel_parse_copy_ex", text, reference,
              take(tovrel_parse_copy_ex(text.data(), text.size(), &counting.hooks)));
  expect_nothing_leaked("tovrel_parse_copy_ex", text, counting);
  expect_same("tovrel_read_file", text, reference, parse_as_file(text, nullptr));
  expect_same("tovrel_read_file_ex", text, reference, parse_as_file(text, &counting.hooks));
  expect_nothing_leaked("tovrel_read_file_ex", text, counting);
  const size_t ample = ample_buffer_size(text.size());
  expect_same("tovrel_parse_with_buffer", text, reference, parse_in_buffer(text, ample));
  expect_same_or_oom("tovrel_parse_with_buffer (short buffer)", text, reference,
                     parse_in_buffer(text, hash % ample));

  CountingAllocator failing;
  failing.fail_at = 1 + hash % allocations;
  expect_same_or_oom("tovrel_parse_ex (one allocation refused)", text, reference,
                     take(tovrel_parse_ex(text.data(), text.size(), &failing.hooks)));
  expect_nothing_leaked("tovrel_parse_ex (one allocation refused)", text, failing);
}

// What a tree reads back as once written: non-finite numbers become null.
FuzzValue as_written(const FuzzValue &v) {
  FuzzValue out = v;
  if (v.type == TOVREL_NUMBER && !std::isfinite(v.number)) return fuzz_null();
  for (auto &item : out.items) item = as_written(item);
  for (auto &member : out.members) member.value = as_written(member.value);
  return out;
}

// Takes a text the writer returned, releasing it.
std::string take_text(char *written, const char *what, const std::string &input) {
  if (!written) fuzz_fault(std::string(what) + " writes the tree of " + fuzz_quote_bytes(input), "a text", "NULL");
  std::string text(written);
  std::free(written);
  return text;
}

void expect_reads_back(const char *what, const std::string &input, const std::string &written,
                       const FuzzValue &expected) {
  Outcome back = take(tovrel_parse(written.data(), written.size()));
  if (!back.valid || !fuzz_equal(back.tree, expected)) {
    fuzz_fault(std::string(what) + " of " + fuzz_quote_bytes(input) + " reads back as written: " +
                   fuzz_quote_bytes(written),
               "valid " + fuzz_text(expected), back.describe());
  }
}

void check_round_trip(const std::string &text, const FuzzValue &tree) {
  const FuzzValue expected = as_written(tree);
  FuzzDoc doc(tovrel_parse(text.data(), text.size()));
  const std::string compact = take_text(tovrel_stringify(doc.get()), "tovrel_stringify", text);
  expect_reads_back("tovrel_stringify", text, compact, expected);
  const int indent = 1 + static_cast<int>(fuzz_hash(text) % 4);
  const std::string indented = take_text(tovrel_stringify_format(doc.get(), indent), "tovrel_stringify_format", text);
  expect_reads_back("tovrel_stringify_format", text, indented, expected);
  const std::string of_root =
      take_text(tovrel_stringify_val_format(doc->root, indent), "tovrel_stringify_val_format", text);
  if (of_root != indented) fuzz_fault("the root written as a value is the document's text", indented, of_root);

  FuzzDoc again(tovrel_parse(compact.data(), compact.size()));
  const std::string rewritten = take_text(tovrel_stringify(again.get()), "tovrel_stringify", compact);
  if (rewritten != compact) {
    fuzz_fault("writing what was written and read back changes nothing, for " + fuzz_quote_bytes(text), compact,
               rewritten);
  }
}

std::string describe_scan(const ScanResult &r) {
  std::string out = r.ok ? "ok [" : "failed [";
  for (size_t i = 0; i < r.tape.size(); i++) out += (i ? "," : "") + std::to_string(r.tape[i]);
  return out + "]";
}

// Both verdicts agree, and so do the tapes whenever stage 1 succeeds.
void check_stage1(const std::string &text) {
  const ScanResult expected = reference_scan(text);
  tovrel_tape_t tape;
  if (!tovrel_tape_init(&tape, 4, nullptr)) fuzz_fault("a tape of 4 entries", "allocated", "refused");
  ScanResult actual;
  actual.ok = tovrel_stage1_build_tape(text.data(), text.size(), &tape);
  actual.tape.assign(tape.indices, tape.indices + tape.count);
  tovrel_tape_free(&tape);
  if (actual.ok != expected.ok || (expected.ok && actual.tape != expected.tape)) {
    fuzz_fault("stage 1 equals the byte-wise reference on " + fuzz_quote_bytes(text), describe_scan(expected),
               describe_scan(actual));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  check_stage1(text);
  // The input as libFuzzer hands it over: an exact heap block, so a read past
  // its end is caught.
  const char *exact = size ? reinterpret_cast<const char *>(data) : "";
  const Outcome reference = take(tovrel_parse(exact, size));
  if (reference.null_doc) fuzz_fault("tovrel_parse returns a document", "a document", "null");
  check_entry_points(text, reference);
  if (reference.valid) check_round_trip(text, reference.tree);
  return 0;
}
