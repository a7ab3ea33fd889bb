// Shared pieces of the benchmark programs: the corpus in memory, default
// Google Benchmark flags, and a reporter that turns the per-repetition
// times of every benchmark into one Markdown table of throughputs and of
// tovrel's speed relative to each peer.
//
// Benchmarks are named "<task>/<library>/<file>". A ratio is tovrel's
// speed divided by the peer's (the peer's time over tovrel's), so a ratio
// above 1 means tovrel is faster. The time is the median over repetitions
// that Google Benchmark interleaves at random, so a load change on a shared
// machine hits every library alike instead of one of them; with
// TOVREL_BENCH_ESTIMATE=fastest it is the fastest repetition instead, for a
// virtual machine whose host takes whole time slices away from it.
#ifndef TOVREL_BENCH_SUPPORT_H
#define TOVREL_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tovrel_bench {

struct CorpusFile {
  std::string name;  // file name without directory
  std::string text;
};

inline std::string read_whole_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The files named in `paths`, else every *.json file of the corpus
// directory, in name order.
inline std::vector<CorpusFile> load_corpus(std::vector<std::string> paths) {
  if (paths.empty()) {
    for (const auto &entry : std::filesystem::directory_iterator(TOVREL_CORPUS_DIR)) {
      if (entry.path().extension() == ".json") paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
  }
  std::vector<CorpusFile> corpus;
  for (const auto &path : paths) {
    corpus.push_back({std::filesystem::path(path).filename().string(), read_whole_file(path)});
  }
  return corpus;
}

// Applies our default flags, then the command line's (Google Benchmark keeps
// the last occurrence of a flag, so the caller's win), and returns the
// arguments it did not take: the files to measure.
inline std::vector<std::string> initialize(int argc, char **argv) {
  static std::vector<std::string> defaults{"--benchmark_repetitions=9",
                                           "--benchmark_enable_random_interleaving=true",
                                           "--benchmark_min_time=0.1"};
  static std::vector<char *> args;
  args = {argv[0]};
  for (auto &flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  int n = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  return std::vector<std::string>(args.begin() + 1, args.begin() + n);
}

inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Interquartile range over the median: how far repetitions of one benchmark
// disagree. Shown next to each row so that noise is visible, not hidden.
inline double relative_spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  if (n < 2) return 0;
  double q1 = v[(n - 1) / 4], q3 = v[(3 * (n - 1) + 3) / 4];
  return (q3 - q1) / median_of(v);
}

// Collects one time per repetition and benchmark; prints the aggregates as
// the console reporter does and, at the end, the tables.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `subject` is the library the ratios are about; `real_time_tasks` are the
  // tasks timed by hand (their wall time is the measured part only).
  RatioReporter(std::string subject, std::vector<std::string> real_time_tasks)
      : ConsoleReporter(OO_Tabular), subject_(std::move(subject)), real_time_(std::move(real_time_tasks)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> shown;
    for (const auto &run : runs) {
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") shown.push_back(run);
        continue;
      }
      if (run.error_occurred) {
        shown.push_back(run);
        continue;
      }
      record(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  // Bytes a file counts for in `task`'s throughput; a task given none is
  // reported in microseconds per operation instead.
  void set_bytes(const std::string &task, const std::string &file, double bytes) {
    bytes_[task + "/" + file] = bytes;
  }

  // Median seconds per iteration, or a negative number when not measured.
  double median_seconds(const std::string &task, const std::string &library, const std::string &file) const {
    auto it = samples_.find(task + "/" + library + "/" + file);
    if (it == samples_.end() || it->second.empty()) return -1;
    return median_of(it->second);
  }

  // Seconds per iteration of the fastest repetition: the estimate least hurt
  // by other work on the machine, shown next to the median as a check.
  double best_seconds(const std::string &task, const std::string &library, const std::string &file) const {
    auto it = samples_.find(task + "/" + library + "/" + file);
    if (it == samples_.end() || it->second.empty()) return -1;
    return *std::min_element(it->second.begin(), it->second.end());
  }

  // Seconds per iteration as the tables count them: the median, or the
  // fastest repetition under TOVREL_BENCH_ESTIMATE=fastest.
  double seconds(const std::string &task, const std::string &library, const std::string &file) const {
    return fastest_ ? best_seconds(task, library, file) : median_seconds(task, library, file);
  }

  // One Markdown table for `task`: MB/s per library (1 MB = 10^6 bytes), or
  // microseconds per operation for a task given no byte counts, tovrel over
  // each peer, and the geometric mean of each ratio column.
  void print_table(const std::string &task, const std::vector<std::string> &files,
                   const std::vector<std::string> &libraries, const std::string &title) const {
    const bool as_time = !has_bytes(task);
    std::vector<std::string> peers;
    for (const auto &lib : libraries)
      if (lib != subject_) peers.push_back(lib);
    std::printf("\n### %s\n\n| file |", title.c_str());
    for (const auto &lib : libraries) std::printf(as_time ? " %s us |" : " %s MB/s |", lib.c_str());
    for (const auto &peer : peers) std::printf(" %s / %s |", subject_.c_str(), peer.c_str());
    std::printf(" spread |\n|---|");
    for (size_t i = 0; i < libraries.size() + peers.size() + 1; i++) std::printf("---:|");
    std::printf("\n");
    std::vector<double> log_sum(peers.size(), 0.0);
    std::vector<int> log_count(peers.size(), 0);
    for (const auto &file : files) {
      std::printf("| %s |", file.c_str());
      double worst_spread = 0;
      for (const auto &lib : libraries) {
        double s = seconds(task, lib, file);
        auto it = samples_.find(task + "/" + lib + "/" + file);
        if (it != samples_.end()) worst_spread = std::max(worst_spread, relative_spread(it->second));
        if (s <= 0) {
          std::printf(" - |");
        } else if (as_time) {
          std::printf(" %.2f |", s * 1e6);
        } else {
          std::printf(" %.0f |", bytes_for(task, file) / s / 1e6);
        }
      }
      double mine = seconds(task, subject_, file);
      for (size_t p = 0; p < peers.size(); p++) {
        double theirs = seconds(task, peers[p], file);
        if (mine <= 0 || theirs <= 0) {
          std::printf(" - |");
          continue;
        }
        double ratio = theirs / mine;
        log_sum[p] += std::log(ratio);
        log_count[p]++;
        std::printf(ratio < 0.1 ? " %.3f |" : " %.2f |", ratio);
      }
      std::printf(" %.0f%% |\n", 100 * worst_spread);
    }
    std::printf("| **geometric mean** |");
    for (size_t i = 0; i < libraries.size(); i++) std::printf(" |");
    for (size_t p = 0; p < peers.size(); p++) {
      if (log_count[p]) {
        double mean = std::exp(log_sum[p] / log_count[p]);
        std::printf(mean < 0.1 ? " **%.3f** |" : " **%.2f** |", mean);
      } else {
        std::printf(" - |");
      }
    }
    std::printf(" |\n");
    std::fflush(stdout);
  }

 private:
  static std::string task_of(const std::string &name) { return name.substr(0, name.find('/')); }

  bool uses_real_time(const std::string &task) const {
    return std::find(real_time_.begin(), real_time_.end(), task) != real_time_.end();
  }

  void record(const Run &run) {
    std::string name = run.run_name.function_name;
    double per_iteration = uses_real_time(task_of(name)) ? run.real_accumulated_time : run.cpu_accumulated_time;
    samples_[name].push_back(per_iteration / static_cast<double>(run.iterations));
  }

  bool has_bytes(const std::string &task) const {
    auto it = bytes_.lower_bound(task + "/");
    return it != bytes_.end() && it->first.rfind(task + "/", 0) == 0;
  }

  double bytes_for(const std::string &task, const std::string &file) const {
    auto it = bytes_.find(task + "/" + file);
    return it == bytes_.end() ? 0 : it->second;
  }

  static bool fastest_requested() {
    const char *estimate = std::getenv("TOVREL_BENCH_ESTIMATE");
    return estimate && std::string(estimate) == "fastest";
  }

  std::string subject_;
  std::vector<std::string> real_time_;
  bool fastest_ = fastest_requested();
  std::map<std::string, std::vector<double>> samples_;  // seconds per iteration, one per repetition
  std::map<std::string, double> bytes_;
};

}  // namespace tovrel_bench

#endif
