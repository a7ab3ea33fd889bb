// Parse throughput: tovrel_parse against simdjson's DOM parser (forced to its
// AVX2 "haswell" implementation, and with the one it picks itself where that
// differs), RapidJSON's Document::Parse, yyjson's yyjson_read and nlohmann's
// json::parse, each file already in memory, all in one run. Also the peak
// heap a tovrel parse holds, as a multiple of the input size, counted through
// allocator hooks.
//
// Usage: tovrel_bench_parse [Google Benchmark flags] [file...]
#include <rapidjson/document.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <yyjson.h>

#include "bench_support.h"
#include "tovrel.h"

namespace {

using tovrel_bench::CorpusFile;

// Every library gets the file the way it is meant to be fed: tovrel,
// RapidJSON and nlohmann the plain bytes, simdjson its padded copy (made
// once, outside the timed loop).
struct Input {
  const CorpusFile *file;
  simdjson::padded_string padded;
};

// A simdjson parser bound to one implementation. The implementation is
// chosen when the parser first allocates, so each parser is allocated for
// the largest file up front and never reallocates inside the timed loop.
struct SimdjsonParser {
  const simdjson::implementation *impl;
  simdjson::dom::parser parser;
};

void bench_tovrel(benchmark::State &state, const Input *in) {
  const std::string &text = in->file->text;
  for (auto _ : state) {
    tovrel_doc_t *doc = tovrel_parse(text.data(), text.size());
    if (!doc || !doc->is_valid) {
      state.SkipWithError("tovrel rejected the file");
      tovrel_doc_free(doc);
      break;
    }
    benchmark::DoNotOptimize(doc->root);
    tovrel_doc_free(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void bench_simdjson(benchmark::State &state, const Input *in, SimdjsonParser *sp) {
  simdjson::get_active_implementation() = sp->impl;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (sp->parser.parse(in->padded).get(root)) {
      state.SkipWithError("simdjson rejected the file");
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->file->text.size()));
}

// RapidJSON reads the NUL-terminated text: only that overload takes its SIMD
// whitespace skipping (the one with a length reads through a memory stream).
void bench_rapidjson(benchmark::State &state, const Input *in) {
  const std::string &text = in->file->text;
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    if (doc.HasParseError()) {
      state.SkipWithError("RapidJSON rejected the file");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// yyjson reads the text as given (flags 0: it copies what it needs), one new
// document per iteration, released with yyjson_doc_free.
void bench_yyjson(benchmark::State &state, const Input *in) {
  const std::string &text = in->file->text;
  for (auto _ : state) {
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    if (!doc) {
      state.SkipWithError("yyjson rejected the file");
      break;
    }
    benchmark::DoNotOptimize(yyjson_doc_get_root(doc));
    yyjson_doc_free(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void bench_nlohmann(benchmark::State &state, const Input *in) {
  const std::string &text = in->file->text;
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) {
      state.SkipWithError("nlohmann rejected the file");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Allocator hooks that keep a size header in front of every block, so that
// the live total, and its peak, are exact.
struct PeakCounter {
  static constexpr size_t header = 16;  // keeps the caller's block 16-byte aligned
  size_t live = 0;
  size_t peak = 0;

  static void *do_malloc(size_t n, void *ud) {
    auto *self = static_cast<PeakCounter *>(ud);
    auto *block = static_cast<unsigned char *>(std::malloc(n + header));
    if (!block) return nullptr;
    std::memcpy(block, &n, sizeof n);
    self->grew(n);
    return block + header;
  }
  static void *do_realloc(void *p, size_t n, void *ud) {
    if (!p) return do_malloc(n, ud);
    auto *self = static_cast<PeakCounter *>(ud);
    auto *old = static_cast<unsigned char *>(p) - header;
    size_t old_n;
    std::memcpy(&old_n, old, sizeof old_n);
    auto *block = static_cast<unsigned char *>(std::realloc(old, n + header));
    if (!block) return nullptr;
    std::memcpy(block, &n, sizeof n);
    self->live -= old_n;
    self->grew(n);
    return block + header;
  }
  static void do_free(void *p, void *ud) {
    if (!p) return;
    auto *self = static_cast<PeakCounter *>(ud);
    auto *block = static_cast<unsigned char *>(p) - header;
    size_t n;
    std::memcpy(&n, block, sizeof n);
    self->live -= n;
    std::free(block);
  }
  void grew(size_t n) {
    live += n;
    peak = std::max(peak, live);
  }
};

struct Footprint {
  size_t peak;      // most bytes held at once during the parse
  size_t retained;  // bytes the finished document holds
  bool valid;
};

Footprint measure_footprint(const std::string &text) {
  PeakCounter counter;
  tovrel_allocator_t hooks{&PeakCounter::do_malloc, &PeakCounter::do_realloc, &PeakCounter::do_free, &counter};
  tovrel_doc_t *doc = tovrel_parse_ex(text.data(), text.size(), &hooks);
  Footprint f{counter.peak, counter.live, doc && doc->is_valid};
  tovrel_doc_free(doc);
  return f;
}

// Values in the tree below `v`, itself included: a cheap check that tovrel
// built the same tree as simdjson before their speeds are compared.
size_t count_tovrel(tovrel_val_t v) {
  size_t n = 1;
  tovrel_iter_t it = tovrel_iter_init(v);
  while (tovrel_iter_next(&it)) n += count_tovrel(it.value);
  return n;
}

size_t count_simdjson(simdjson::dom::element e) {
  size_t n = 1;
  if (e.is_array()) {
    for (simdjson::dom::element child : e.get_array()) n += count_simdjson(child);
  } else if (e.is_object()) {
    for (simdjson::dom::key_value_pair member : e.get_object()) n += count_simdjson(member.value);
  }
  return n;
}

void print_footprints(const std::vector<Input> &inputs, SimdjsonParser &reference) {
  std::printf("\n### Heap held by one tovrel_parse (allocator hooks), as a multiple of the input\n\n");
  std::printf("| file | bytes | peak | peak / input | document / input | values (tovrel = simdjson) |\n");
  std::printf("|---|---:|---:|---:|---:|---|\n");
  for (const auto &in : inputs) {
    const std::string &text = in.file->text;
    Footprint f = measure_footprint(text);
    tovrel_doc_t *doc = tovrel_parse(text.data(), text.size());
    size_t mine = doc && doc->is_valid ? count_tovrel(doc->root) : 0;
    tovrel_doc_free(doc);
    simdjson::dom::element root;
    size_t theirs = reference.parser.parse(in.padded).get(root) ? 0 : count_simdjson(root);
    double size = static_cast<double>(text.size());
    std::printf("| %s | %zu | %zu | %.2f | %.2f | %zu %s |\n", in.file->name.c_str(), text.size(), f.peak,
                static_cast<double>(f.peak) / size, static_cast<double>(f.retained) / size, mine,
                f.valid && mine == theirs ? "yes" : "NO");
  }
}

// tovrel over `peer` on every file, by the chosen estimate: the lowest
// ratio with its file, and the geometric mean.
struct RatioSummary {
  double lowest = 1e300;
  std::string lowest_file;
  double mean = 0;
};

RatioSummary summarize(const tovrel_bench::RatioReporter &reporter, const std::vector<std::string> &files,
                       const std::string &peer, bool best) {
  RatioSummary r;
  double log_sum = 0;
  int n = 0;
  for (const auto &file : files) {
    double mine = best ? reporter.best_seconds("parse", "tovrel", file) : reporter.median_seconds("parse", "tovrel", file);
    double theirs = best ? reporter.best_seconds("parse", peer, file) : reporter.median_seconds("parse", peer, file);
    if (mine <= 0 || theirs <= 0) continue;
    double ratio = theirs / mine;
    log_sum += std::log(ratio);
    n++;
    if (ratio < r.lowest) r.lowest = ratio, r.lowest_file = file;
  }
  r.mean = n ? std::exp(log_sum / n) : 0;
  return r;
}

// The targets: at least 1.0x simdjson-haswell on the geometric mean and
// 0.8x on every file, faster than RapidJSON on every file, and at least
// yyjson's speed on the geometric mean. Judged on the medians; the fastest
// repetitions are shown beside them as a noise check.
void print_targets(const tovrel_bench::RatioReporter &reporter, const std::vector<std::string> &files) {
  RatioSummary haswell = summarize(reporter, files, "simdjson-haswell", false);
  RatioSummary haswell_best = summarize(reporter, files, "simdjson-haswell", true);
  RatioSummary rapid = summarize(reporter, files, "rapidjson", false);
  RatioSummary rapid_best = summarize(reporter, files, "rapidjson", true);
  RatioSummary yy = summarize(reporter, files, "yyjson", false);
  RatioSummary yy_best = summarize(reporter, files, "yyjson", true);
  std::printf("\n### Targets (medians; in brackets the same from each library's fastest repetition)\n\n");
  std::printf("- at least 1.0x simdjson-haswell on the geometric mean: %s (%.2f) [%.2f]\n",
              haswell.mean >= 1.0 ? "met" : "MISSED", haswell.mean, haswell_best.mean);
  std::printf("- at least 0.8x simdjson-haswell on every file: %s (lowest %.2f, %s) [%.2f, %s]\n",
              haswell.lowest >= 0.8 ? "met" : "MISSED", haswell.lowest, haswell.lowest_file.c_str(),
              haswell_best.lowest, haswell_best.lowest_file.c_str());
  std::printf("- faster than RapidJSON on every file: %s (lowest %.2f, %s) [%.2f, %s]\n",
              rapid.lowest > 1 ? "met" : "MISSED", rapid.lowest, rapid.lowest_file.c_str(), rapid_best.lowest,
              rapid_best.lowest_file.c_str());
  std::printf("- at least yyjson's speed on the geometric mean: %s (%.2f) [%.2f]\n",
              yy.mean >= 1.0 ? "met" : "MISSED", yy.mean, yy_best.mean);
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<CorpusFile> corpus = tovrel_bench::load_corpus(tovrel_bench::initialize(argc, argv));
  std::vector<Input> inputs;
  size_t largest = 0;
  for (const auto &file : corpus) {
    inputs.push_back({&file, simdjson::padded_string(file.text)});
    largest = std::max(largest, file.text.size());
  }

  SimdjsonParser automatic{simdjson::get_active_implementation(), simdjson::dom::parser()};
  const simdjson::implementation *haswell = simdjson::get_available_implementations()["haswell"];
  if (!haswell || !haswell->supported_by_runtime_system()) {
    std::fprintf(stderr, "simdjson's haswell implementation is not available here\n");
    return 2;
  }
  SimdjsonParser forced{haswell, simdjson::dom::parser()};
  for (SimdjsonParser *sp : {&automatic, &forced}) {
    simdjson::get_active_implementation() = sp->impl;
    if (sp->parser.allocate(largest)) {
      std::fprintf(stderr, "simdjson parser allocation failed\n");
      return 2;
    }
  }
  // Without AVX-512 simdjson picks its haswell kernel itself: that one is then measured once.
  const bool own_pick_differs = automatic.impl->name() != haswell->name();
  const std::string auto_name = "simdjson-" + automatic.impl->name();
  std::printf("simdjson %d.%d.%d picks its \"%s\" implementation on this machine\n",
              int(simdjson::SIMDJSON_VERSION_MAJOR), int(simdjson::SIMDJSON_VERSION_MINOR),
              int(simdjson::SIMDJSON_VERSION_REVISION), automatic.impl->name().c_str());

  tovrel_bench::RatioReporter reporter("tovrel", {});
  std::vector<std::string> files;
  for (const auto &in : inputs) {
    const std::string &name = in.file->name;
    files.push_back(name);
    reporter.set_bytes("parse", name, static_cast<double>(in.file->text.size()));
    benchmark::RegisterBenchmark(("parse/tovrel/" + name).c_str(), bench_tovrel, &in);
    if (own_pick_differs) {
      benchmark::RegisterBenchmark(("parse/" + auto_name + "/" + name).c_str(), bench_simdjson, &in, &automatic);
    }
    benchmark::RegisterBenchmark(("parse/simdjson-haswell/" + name).c_str(), bench_simdjson, &in, &forced);
    benchmark::RegisterBenchmark(("parse/rapidjson/" + name).c_str(), bench_rapidjson, &in);
    benchmark::RegisterBenchmark(("parse/yyjson/" + name).c_str(), bench_yyjson, &in);
    benchmark::RegisterBenchmark(("parse/nlohmann/" + name).c_str(), bench_nlohmann, &in);
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<std::string> columns{"tovrel", "simdjson-haswell", "rapidjson", "yyjson", "nlohmann"};
  if (own_pick_differs) {
    columns.insert(columns.begin() + 1, auto_name);
  }
  reporter.print_table("parse", files, columns,
                       "Parse throughput, tovrel_parse against peers (ratio = tovrel speed / peer speed)");
  print_targets(reporter, files);
  print_footprints(inputs, forced);
  benchmark::Shutdown();
  return 0;
}
