// Helpers shared by the end-to-end bench programs (this client's and the
// Qpid Proton rivals): message texts that carry their send time, latency
// percentiles, the process's CPU time, memory and thread wake-ups, and the
// one-line results that bench/run.sh collects.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zeqbench {

// Monotonic nanoseconds; the same clock for every process of the machine.
inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A text of aSize bytes (at least the stamp) that starts with its send time.
inline std::string StampedText(std::size_t aSize) {
  std::string text = std::to_string(NowNs());
  text.push_back(' ');
  if (text.size() < aSize) text.resize(aSize, 'x');
  return text;
}

// The send time a stamped text carries; 0 when it has none.
inline std::int64_t StampOf(std::string_view aText) {
  std::int64_t value = 0;
  for (char c : aText) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Send-to-receive times in nanoseconds.
class TLatencies {
 public:
  void Reserve(std::size_t aCount) { FValues.reserve(aCount); }
  void AddStamped(std::string_view aText) {
    const std::int64_t stamp = StampOf(aText);
    if (stamp > 0) FValues.push_back(NowNs() - stamp);
  }
  std::size_t Count() const { return FValues.size(); }
  // The aPercent percentile in microseconds (nearest rank).
  double PercentileUs(double aPercent) {
    if (FValues.empty()) return 0;
    std::sort(FValues.begin(), FValues.end());
    std::size_t rank = static_cast<std::size_t>(aPercent / 100.0 * static_cast<double>(FValues.size()));
    rank = std::min(rank, FValues.size() - 1);
    return static_cast<double>(FValues[rank]) / 1000.0;
  }

 private:
  std::vector<std::int64_t> FValues;
};

// What the process has used so far.
struct TUsage {
  double CpuSeconds = 0;     // user + system, all threads
  long RssKiB = 0;           // resident memory now
  long ContextSwitches = 0;  // voluntary + involuntary, all live threads
  int Threads = 0;
};

inline long StatusField(const std::string& aPath, const std::string& aName) {
  std::ifstream in(aPath);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, aName.size(), aName) == 0 && line.size() > aName.size() && line[aName.size()] == ':')
      return std::strtol(line.c_str() + aName.size() + 1, nullptr, 10);
  return 0;
}

inline TUsage Usage() {
  TUsage u;
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  u.CpuSeconds = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                 static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  u.RssKiB = StatusField("/proc/self/status", "VmRSS");
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* e = readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      const std::string status = std::string("/proc/self/task/") + e->d_name + "/status";
      u.ContextSwitches +=
          StatusField(status, "voluntary_ctxt_switches") + StatusField(status, "nonvoluntary_ctxt_switches");
      ++u.Threads;
    }
    closedir(tasks);
  }
  return u;
}

// One result line: "RESULT case=<name> key=value ...", read by bench/run.sh.
inline void PrintResult(const std::string& aCase, const std::map<std::string, double>& aValues) {
  std::string line = "RESULT case=" + aCase;
  char number[64];
  for (const auto& [key, value] : aValues) {
    std::snprintf(number, sizeof number, "%.6g", value);
    line += " " + key + "=" + number;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The "idle" result: what the process used from aBegin (taken aSeconds ago) to now.
inline void PrintIdleResult(const TUsage& aBegin, double aSeconds) {
  const TUsage end = Usage();
  PrintResult("idle", {{"cpu_percent", 100.0 * (end.CpuSeconds - aBegin.CpuSeconds) / aSeconds},
                       {"rss_mib", static_cast<double>(end.RssKiB) / 1024.0},
                       {"wakeups_per_s",
                        static_cast<double>(end.ContextSwitches - aBegin.ContextSwitches) / aSeconds},
                       {"threads", end.Threads}});
}

// Command-line options of the form --name value.
class TArguments {
 public:
  // Pairs from argv[aFirst] on.
  TArguments(int argc, char** argv, int aFirst = 1) {
    for (int i = aFirst; i + 1 < argc; i += 2) FValues[argv[i]] = argv[i + 1];
  }
  std::string Text(const std::string& aName, const std::string& aDefault) const {
    auto it = FValues.find("--" + aName);
    return it == FValues.end() ? aDefault : it->second;
  }
  long Number(const std::string& aName, long aDefault) const {
    auto it = FValues.find("--" + aName);
    return it == FValues.end() ? aDefault : std::strtol(it->second.c_str(), nullptr, 10);
  }

 private:
  std::map<std::string, std::string> FValues;
};

}  // namespace zeqbench
