/*
 * Reads the text files of a Linux process-information tree, splits them into fields and turns
 * kernel units (kB, clock ticks, pages) into bytes, seconds and percentages. The readers keep
 * nothing between calls, so the CPU share, which needs two samples, leaves it to the caller to
 * hold the earlier one. The tree's root or the process directory is passed in, while the thread
 * count, the affinity set and the load fallback describe the running system whatever root is in
 * use.
 */
#include "common/metrics/host_stats.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/base/files.h"
#include "common/base/text.h"
#include "common/base/try.h"

namespace ombrel {
namespace {

// Splits on any run of white space, line breaks included, so column padding gives no empty fields.
// Blank text gives an empty vector, so check the size before indexing.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Accepts only a string that is a number from end to end: "12" and "0.5" pass, "12kB" and the
// empty string do not. from_chars ignores the locale.
std::optional<double> parseDouble(const std::string& s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string trimmedField(const std::string& text) {
  auto f = fields(text);
  return f.empty() ? std::string() : f[0];
}

// "Name:   1234 kB" lines; values in bytes.
std::map<std::string, std::uint64_t> parseMeminfo(const std::string& text) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto f = fields(std::string_view(line).substr(colon + 1));
    if (f.empty()) continue;
    auto v = parseInteger<std::uint64_t>(f[0]);
    if (!v) continue;
    // Only kB is scaled: "MemTotal: 1000 kB" is stored as 1024000, a bare count as it stands.
    out[line.substr(0, colon)] = (f.size() > 1 && f[1] == "kB") ? *v * 1024 : *v;
  }
  return out;
}

// A missing key reads as 0, which suits sums; where absence matters, ask contains() first.
std::uint64_t entry(const std::map<std::string, std::uint64_t>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

Result<LoadAverages> loadFromSysinfo() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return fail("sysinfo failed");
  constexpr double kScale = 65536.0;  // the kernel's fixed-point load scale
  return LoadAverages{static_cast<double>(si.loads[0]) / kScale, static_cast<double>(si.loads[1]) / kScale,
                      static_cast<double>(si.loads[2]) / kScale};
}

}  // namespace

Result<CpuTimes> readCpuTimes(const std::string& procRoot) {
  auto text = readTextFile(procRoot + "/stat");
  if (!text) return fail("cannot read " + procRoot + "/stat");
  auto f = fields(firstLine(*text));
  // The label and the first four columns are required; later columns that a kernel lacks stay 0.
  if (f.size() < 5 || f[0] != "cpu") return fail("no aggregate cpu line");
  double v[10] = {};  // user nice system idle iowait irq softirq steal guest guest_nice
  for (std::size_t i = 1; i < f.size() && i <= 10; ++i) {
    auto d = parseDouble(f[i]);
    if (!d) return fail("bad cpu line");
    v[i - 1] = *d;
  }
  CpuTimes t;
  // Stops before the two guest columns. With user 100, system 50, idle 800, iowait 50 and the rest
  // 0, total is 1000 and busy is 150.
  for (int i = 0; i < 8; ++i) t.total += v[i];
  t.busy = t.total - v[3] - v[4];
  return t;
}

// The order of the checks matters: equal samples give 0 before anything is divided. From busy 150
// of 1000 to busy 200 of 1200 the share is 50 / 200, or 25. The clamp covers idle or iowait
// figures that run backwards, which lets busy grow by more than total.
double cpuBusyPercent(const CpuTimes& prev, const CpuTimes& cur) {
  if (cur.busy <= prev.busy) return 0;
  if (cur.total <= prev.total) return 100;
  return std::clamp((cur.busy - prev.busy) / (cur.total - prev.total) * 100, 0.0, 100.0);
}

Result<LoadAverages> readLoadAverages(const std::string& procRoot) {
  if (auto text = readTextFile(procRoot + "/loadavg")) {
    auto f = fields(*text);
    if (f.size() >= 3) {
      auto a = parseDouble(f[0]), b = parseDouble(f[1]), c = parseDouble(f[2]);
      if (a && b && c) return LoadAverages{.m1 = *a, .m5 = *b, .m15 = *c};
    }
  }
  // Reached when the file is missing, short or malformed. The call reports on the running kernel,
  // not on procRoot.
  return loadFromSysinfo();
}

Result<MemoryFigures> readMemory(const std::string& procRoot) {
  auto text = readTextFile(procRoot + "/meminfo");
  if (!text) return fail("cannot read meminfo");
  auto m = parseMeminfo(*text);
  MemoryFigures r;
  r.total = entry(m, "MemTotal");
  if (r.total == 0) return fail("meminfo has no MemTotal");
  const std::uint64_t free = entry(m, "MemFree");
  // Asks contains() because entry() could not tell a reported 0 from a missing line.
  if (m.contains("MemAvailable")) {
    r.available = m["MemAvailable"];
  } else {
    // Older kernels: free memory plus what the page cache and slab can give back.
    r.available = free + entry(m, "Active(file)") + entry(m, "Inactive(file)") + entry(m, "SReclaimable");
  }
  // Reclaimable slab counts as cache. With total 1000, free 200, buffers 50 and 250 cached in all,
  // used is 500 and percent is 50. Available is worked out separately, so used and available need
  // not add up to total.
  const std::uint64_t cached = entry(m, "Cached") + entry(m, "SReclaimable");
  const std::uint64_t notUsed = free + entry(m, "Buffers") + cached;
  r.used = r.total > notUsed ? r.total - notUsed : 0;  // inconsistent figures must not wrap around
  r.percent = static_cast<double>(r.used) / static_cast<double>(r.total) * 100;
  return r;
}

Result<DiskFigures> readDisk(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return fail("statvfs failed");
  const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  DiskFigures d;
  d.total = st.f_blocks * block;
  d.available = st.f_bavail * block;
  // f_bfree includes the blocks reserved for the superuser and f_bavail does not. The percentage
  // is over used plus available: of 100 blocks with 20 free and 15 available, 80 / 95 gives about
  // 84.2.
  d.used = (st.f_blocks - st.f_bfree) * block;
  const double usable = static_cast<double>(d.used) + static_cast<double>(d.available);
  d.percent = usable == 0 ? 0 : static_cast<double>(d.used) / usable * 100;
  return d;
}

Result<std::int64_t> readProcessRSS(const std::string& procDir) {
  auto text = readTextFile(procDir + "/statm");
  if (!text) return fail("cannot read statm");
  auto f = fields(*text);
  // The second field is the resident size in pages; 1000 pages of 4096 bytes give 4096000.
  std::optional<std::uint64_t> pages = f.size() >= 2 ? parseInteger<std::uint64_t>(f[1]) : std::nullopt;
  if (!pages) return fail("bad statm");
  return static_cast<std::int64_t>(*pages) * sysconf(_SC_PAGESIZE);
}

Result<ProcessTimes> readProcessTimes(const std::string& procDir) {
  auto stat = readTextFile(procDir + "/stat");
  if (!stat) return fail("cannot read process times");
  // The command name may hold blanks and parentheses; fields resume after the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return fail("bad process stat");
  auto f = fields(std::string_view(*stat).substr(close + 1));
  // f[0] is field 3 (state): utime 14, stime 15, starttime 22, delayacct_blkio_ticks 42.
  auto at = [&f](std::size_t field) { return field - 3 < f.size() ? parseDouble(f[field - 3]) : std::nullopt; };
  // Field 14 is f[11]. A field past the end gives no value, and only blkio may be missing: it then
  // counts as 0.
  auto utime = at(14), stime = at(15), start = at(22), blkio = at(42);
  if (!utime || !stime || !start) return fail("bad process stat");
  // At 100 ticks a second, utime 250 and stime 50 make 3 seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return ProcessTimes{.cpuSeconds = (*utime + *stime) / ticks,
                      .blockIODelaySeconds = blkio.value_or(0) / ticks,
                      .startSinceBoot = *start / ticks};
}

// Uptime and start time must count from the same boot, so procDir has to belong to the tree at
// procRoot. With 4 s of CPU time and I/O delay, an uptime of 500 and a start at 480, the answer is
// 20.
Result<double> readProcessCPUPercent(const std::string& procRoot, const std::string& procDir) {
  ASSIGN_OR_RETURN(const ProcessTimes times, readProcessTimes(procDir));
  auto uptime = readTextFile(procRoot + "/uptime");
  if (!uptime) return fail("cannot read process times");
  auto u = fields(*uptime);
  std::optional<double> up = u.empty() ? std::nullopt : parseDouble(u[0]);
  if (!up) return fail("bad process stat");
  const double cpuSeconds = times.cpuSeconds + times.blockIODelaySeconds;
  const double lifeSeconds = *up - times.startSinceBoot;
  if (lifeSeconds <= 0) return 0.0;
  return 100 * cpuSeconds / lifeSeconds;
}

Result<double> readBootTime(const std::string& procRoot) {
  auto text = readTextFile(procRoot + "/stat");
  if (!text) return fail("cannot read " + procRoot + "/stat");
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("btime ")) continue;
    if (auto v = parseDouble(trimmedField(line.substr(6)))) return *v;
  }
  return fail("no btime line");
}

Result<std::int64_t> countOpenFds(const std::string& procDir) {
  std::error_code ec;
  std::int64_t n = 0;
  // A failed open or step sets ec and ends the loop; the check after it then discards the partial
  // count.
  for (std::filesystem::directory_iterator it(procDir + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  if (ec) return fail("cannot list " + procDir + "/fd");
  return n;  // for the process itself, the listing's own descriptor included
}

std::int64_t countOwnThreads() {
  if (auto text = readTextFile("/proc/self/status")) {
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("Threads:")) continue;
      auto f = fields(std::string_view(line).substr(8));
      if (auto n = f.empty() ? std::nullopt : parseInteger<std::uint64_t>(f[0]))
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(*n));
    }
  }
  return 1;
}

int affinityCPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. The call fails where the kernel's CPU mask is larger than
  // cpu_set_t, and hardware_concurrency may return 0 for unknown, hence the floor of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace ombrel
