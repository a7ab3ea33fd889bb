// Writing throughput: tovrel_stringify of each parsed corpus file against
// yyjson_write (default flags), simdjson's to_string of its DOM (minify is
// the same function in the simdjson release measured) and RapidJSON's
// Writer<StringBuffer>; and tovrel_stringify_format with four spaces against
// yyjson's YYJSON_WRITE_PRETTY (also four spaces); all in one run.
// Throughput counts tovrel's output bytes, so the ratios of the first tables
// are plain time ratios; a last table compares each library's bytes of its
// own output per second, since number formatting differs between them.
//
// Usage: tovrel_bench_writer [Google Benchmark flags] [file...]
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <simdjson.h>
#include <yyjson.h>

#include "bench_support.h"
#include "tovrel.h"

namespace {

using tovrel_bench::CorpusFile;

// One file parsed by every library, kept alive for the whole run: the
// benchmarks of different files are interleaved.
struct Parsed {
  const CorpusFile *file;
  tovrel_doc_t *tovrel = nullptr;
  simdjson::dom::parser simdjson_parser;
  simdjson::dom::element simdjson_root;
  rapidjson::Document rapidjson;
  yyjson_doc *yyjson = nullptr;
  size_t tovrel_bytes = 0, simdjson_bytes = 0, rapidjson_bytes = 0, yyjson_bytes = 0;
  size_t tovrel_indented_bytes = 0, yyjson_pretty_bytes = 0;

  explicit Parsed(const CorpusFile *f) : file(f) {}
  Parsed(const Parsed &) = delete;
  ~Parsed() {
    tovrel_doc_free(tovrel);
    yyjson_doc_free(yyjson);
  }

  // False when a library rejects the file.
  bool parse_all() {
    const std::string &text = file->text;
    tovrel = tovrel_parse(text.data(), text.size());
    if (!tovrel || !tovrel->is_valid) return false;
    if (simdjson_parser.parse(text).get(simdjson_root)) return false;
    rapidjson.Parse(text.data(), text.size());
    if (rapidjson.HasParseError()) return false;
    yyjson = yyjson_read(text.data(), text.size(), 0);
    return yyjson != nullptr;
  }
};

std::string rapidjson_text(const rapidjson::Document &doc) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void bench_tovrel(benchmark::State &state, Parsed *p) {
  for (auto _ : state) {
    char *text = tovrel_stringify(p->tovrel);
    if (!text) {
      state.SkipWithError("tovrel_stringify failed");
      break;
    }
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
}

void bench_tovrel_indented(benchmark::State &state, Parsed *p) {
  for (auto _ : state) {
    char *text = tovrel_stringify_format(p->tovrel, 4);
    if (!text) {
      state.SkipWithError("tovrel_stringify_format failed");
      break;
    }
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
}

// yyjson's text for `flags`, with its length, or an empty string.
std::string yyjson_text(yyjson_doc *doc, yyjson_write_flag flags) {
  size_t length = 0;
  char *text = yyjson_write(doc, flags, &length);
  std::string copy = text ? std::string(text, length) : std::string();
  std::free(text);
  return copy;
}

template <yyjson_write_flag Flags>
void bench_yyjson(benchmark::State &state, Parsed *p) {
  for (auto _ : state) {
    size_t length;
    char *text = yyjson_write(p->yyjson, Flags, &length);
    if (!text) {
      state.SkipWithError("yyjson_write failed");
      break;
    }
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
}

void bench_simdjson(benchmark::State &state, Parsed *p) {
  for (auto _ : state) {
    std::string text = simdjson::to_string(p->simdjson_root);
    benchmark::DoNotOptimize(text.data());
  }
}

void bench_rapidjson(benchmark::State &state, Parsed *p) {
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    p->rapidjson.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
}

// Output sizes, and two checks of tovrel's output: simdjson accepts it, and
// tovrel parsing it writes the same bytes again (a fixed point). Equality
// with simdjson's text is not expected: tovrel keeps numbers as doubles, so
// integers beyond 2^53 come out rounded where simdjson keeps them exact.
void print_outputs(const std::vector<std::unique_ptr<Parsed>> &parsed) {
  std::printf("\n### Compact output of each library (bytes)\n\n");
  std::printf("| file | input | tovrel | yyjson | simdjson | rapidjson | tovrel indented | yyjson pretty | tovrel output: accepted by simdjson, written again the same |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
  simdjson::dom::parser checker;
  for (const auto &p : parsed) {
    char *mine = tovrel_stringify(p->tovrel);
    bool accepted = false, fixed_point = false;
    if (mine) {
      size_t length = std::strlen(mine);
      simdjson::dom::element again;
      accepted = !checker.parse(mine, length).get(again);
      tovrel_doc_t *reparsed = tovrel_parse(mine, length);
      char *second = reparsed && reparsed->is_valid ? tovrel_stringify(reparsed) : nullptr;
      fixed_point = second && std::strcmp(second, mine) == 0;
      std::free(second);
      tovrel_doc_free(reparsed);
    }
    std::free(mine);
    std::printf("| %s | %zu | %zu | %zu | %zu | %zu | %zu | %zu | %s, %s |\n", p->file->name.c_str(),
                p->file->text.size(), p->tovrel_bytes, p->yyjson_bytes, p->simdjson_bytes, p->rapidjson_bytes,
                p->tovrel_indented_bytes, p->yyjson_pretty_bytes, accepted ? "yes" : "NO", fixed_point ? "yes" : "NO");
  }
}

// The same medians as bytes of each library's own output per second, where
// the texts differ in length (yyjson writes the shortest digits and keeps
// integers as integers).
void print_own_output_rates(const tovrel_bench::RatioReporter &reporter,
                            const std::vector<std::unique_ptr<Parsed>> &parsed) {
  std::printf("\n### tovrel against yyjson in bytes of each one's own output per second\n\n");
  std::printf("| file | compact tovrel MB/s | compact yyjson MB/s | ratio | indented tovrel MB/s | "
              "pretty yyjson MB/s | ratio |\n|---|---:|---:|---:|---:|---:|---:|\n");
  double log_compact = 0, log_indented = 0;
  int n = 0;
  for (const auto &p : parsed) {
    const std::string &name = p->file->name;
    double tc = reporter.seconds("write", "tovrel", name), yc = reporter.seconds("write", "yyjson", name);
    double ti = reporter.seconds("indent", "tovrel", name), yi = reporter.seconds("indent", "yyjson", name);
    if (tc <= 0 || yc <= 0 || ti <= 0 || yi <= 0) continue;
    double rtc = p->tovrel_bytes / tc, ryc = p->yyjson_bytes / yc;
    double rti = p->tovrel_indented_bytes / ti, ryi = p->yyjson_pretty_bytes / yi;
    log_compact += std::log(rtc / ryc);
    log_indented += std::log(rti / ryi);
    n++;
    std::printf("| %s | %.0f | %.0f | %.2f | %.0f | %.0f | %.2f |\n", name.c_str(), rtc / 1e6, ryc / 1e6, rtc / ryc,
                rti / 1e6, ryi / 1e6, rti / ryi);
  }
  if (n) {
    std::printf("| **geometric mean** | | | **%.2f** | | | **%.2f** |\n", std::exp(log_compact / n),
                std::exp(log_indented / n));
  }
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<CorpusFile> corpus = tovrel_bench::load_corpus(tovrel_bench::initialize(argc, argv));
  tovrel_bench::RatioReporter reporter("tovrel", {});
  std::vector<std::unique_ptr<Parsed>> parsed;
  std::vector<std::string> files;
  for (const auto &file : corpus) {
    auto p = std::make_unique<Parsed>(&file);
    if (!p->parse_all()) {
      std::fprintf(stderr, "%s: a library rejected the file; left out\n", file.name.c_str());
      continue;
    }
    char *text = tovrel_stringify(p->tovrel);
    p->tovrel_bytes = text ? std::strlen(text) : 0;
    std::free(text);
    p->simdjson_bytes = simdjson::to_string(p->simdjson_root).size();
    p->rapidjson_bytes = rapidjson_text(p->rapidjson).size();
    p->yyjson_bytes = yyjson_text(p->yyjson, YYJSON_WRITE_NOFLAG).size();
    text = tovrel_stringify_format(p->tovrel, 4);
    p->tovrel_indented_bytes = text ? std::strlen(text) : 0;
    std::free(text);
    p->yyjson_pretty_bytes = yyjson_text(p->yyjson, YYJSON_WRITE_PRETTY).size();
    files.push_back(file.name);
    reporter.set_bytes("write", file.name, static_cast<double>(p->tovrel_bytes));
    reporter.set_bytes("indent", file.name, static_cast<double>(p->tovrel_indented_bytes));
    benchmark::RegisterBenchmark(("write/tovrel/" + file.name).c_str(), bench_tovrel, p.get());
    benchmark::RegisterBenchmark(("write/yyjson/" + file.name).c_str(), bench_yyjson<YYJSON_WRITE_NOFLAG>,
                                 p.get());
    benchmark::RegisterBenchmark(("write/simdjson/" + file.name).c_str(), bench_simdjson, p.get());
    benchmark::RegisterBenchmark(("write/rapidjson/" + file.name).c_str(), bench_rapidjson, p.get());
    benchmark::RegisterBenchmark(("indent/tovrel/" + file.name).c_str(), bench_tovrel_indented, p.get());
    benchmark::RegisterBenchmark(("indent/yyjson/" + file.name).c_str(), bench_yyjson<YYJSON_WRITE_PRETTY>,
                                 p.get());
    parsed.push_back(std::move(p));
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table("write", files, {"tovrel", "yyjson", "simdjson", "rapidjson"},
                       "Compact writing, tovrel_stringify against peers (MB/s of tovrel's output size; "
                       "ratio = tovrel speed / peer speed)");
  reporter.print_table("indent", files, {"tovrel", "yyjson"},
                       "Indented writing (four spaces), tovrel_stringify_format against YYJSON_WRITE_PRETTY "
                       "(MB/s of tovrel's output size; ratio = tovrel speed / yyjson speed)");
  print_own_output_rates(reporter, parsed);
  print_outputs(parsed);
  benchmark::Shutdown();
  return 0;
}
