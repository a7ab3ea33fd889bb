// Stage-1 throughput: the structural indexer over each corpus file, next to
// memcpy of the same bytes in the same run, which is the ceiling any pass
// over the input can reach on this machine.
//
// Usage: tovrel_bench_stage1 [Google Benchmark flags] [file...]
#include <cstring>

#include "bench_support.h"
#include "tovrel.h"

namespace {

using tovrel_bench::CorpusFile;

// The capacity the parse entry points start with: one entry per 8 bytes,
// at least 256, so the measured loop never grows the tape.
size_t parse_tape_capacity(size_t length) { return length < 2048 ? 256 : length / 8; }

void bench_stage1(benchmark::State &state, const CorpusFile *file) {
  tovrel_tape_t tape;
  if (!tovrel_tape_init(&tape, parse_tape_capacity(file->text.size()), nullptr)) {
    state.SkipWithError("tape allocation failed");
    return;
  }
  for (auto _ : state) {
    tape.count = 0;
    bool ok = tovrel_stage1_build_tape(file->text.data(), file->text.size(), &tape);
    benchmark::DoNotOptimize(ok);
    if (!ok) {
      state.SkipWithError("stage 1 rejected the file");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.counters["entries"] = static_cast<double>(tape.count);
  tovrel_tape_free(&tape);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file->text.size()));
}

void bench_memcpy(benchmark::State &state, const CorpusFile *file) {
  std::string target(file->text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), file->text.data(), file->text.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file->text.size()));
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<CorpusFile> corpus = tovrel_bench::load_corpus(tovrel_bench::initialize(argc, argv));
  tovrel_bench::RatioReporter reporter("tovrel", {});
  std::vector<std::string> files;
  for (const auto &file : corpus) {
    files.push_back(file.name);
    reporter.set_bytes("stage1", file.name, static_cast<double>(file.text.size()));
    benchmark::RegisterBenchmark(("stage1/tovrel/" + file.name).c_str(), bench_stage1, &file);
    benchmark::RegisterBenchmark(("stage1/memcpy/" + file.name).c_str(), bench_memcpy, &file);
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table("stage1", files, {"tovrel", "memcpy"},
                       "Stage 1 (tovrel_stage1_build_tape) against memcpy of the same file");
  benchmark::Shutdown();
  return 0;
}
