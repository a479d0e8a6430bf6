// Archive intake (make bench-archive), against the real binary on port 0: a 10 MiB
// app archive of 200 entries that unpacks to about 45 MiB (a fifth of the bytes
// incompressible, the rest text), uploaded to POST /api/io-apps/upload RUNS times.
// Reports upload-to-answer time, the unpacked MB/s and the server's peak RSS growth.
// Then the same for hosted pages: a 30 MiB site archive of 200 files unpacking to about
// 50 MiB, created through POST /api/admin/pages RUNS times.
//   archive_bench [runs=5]
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench/load_common.h"
#include "bench/proc_status.h"

using namespace qirova;
using namespace qirova::bench;
namespace fs = std::filesystem;

namespace {

// The archive's bytes and its unpacked size.
std::pair<std::string, uint64_t> make_archive(const fs::path& path) {
  // The position in this list decides the entry's name below: 0 is the manifest, 1 the index page,
  // 2 to 100 the .bin files and 101 to 199 the .js files. A change to either loop count must be
  // matched in the i < 101 test.
  std::vector<std::string> bodies;
  bodies.push_back(R"({"id":"bulk","name":"Bulk","version":"1.0.0","entry":"index.html"})");
  bodies.push_back("<!doctype html><title>bulk</title>");
  std::mt19937_64 rng(73);
  for (int i = 0; i < 99; ++i) {  // incompressible
    // 99 files of 92 KiB make about 8.9 MiB that deflate can hardly shrink, so they account for
    // nearly all of the archive's size.
    std::string b(92 * 1024, '\0');
    for (size_t k = 0; k + 8 <= b.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(b.data() + k, &v, 8);
    }
    bodies.push_back(std::move(b));
  }
  for (int i = 0; i < 99; ++i) {  // text
    std::string b;
    // Stops at the first line that reaches 370 KiB, so each file runs over by less than one line.
    // Only eight different lines repeat within a file, which is why about 35.8 MiB of text packs
    // down to very little.
    for (int line = 0; b.size() < 370 * 1024; ++line)
      b += "function step" + std::to_string(line % 8) + "(state) { return state.tick + " +
           std::to_string(line % 4) + "; } // file " + std::to_string(i) + "\n";
    bodies.push_back(std::move(b));
  }
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  uint64_t unpacked = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    std::string name = i == 0 ? "manifest.json" : i == 1 ? "index.html" : "assets/f" + std::to_string(i) + (i < 101 ? ".bin" : ".js");
    // The source only points at the body (the final 0 means libzip won't free it), and libzip
    // reads it when the archive is closed. The bodies must therefore stay alive and unchanged
    // until zip_close.
    zip_file_add(z, name.c_str(), zip_source_buffer(z, bodies[i].data(), bodies[i].size(), 0), 0);
    unpacked += bodies[i].size();
  }
  // This is where the entries are compressed and the file is written, so it has to come before the
  // read below.
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  return {std::string(std::istreambuf_iterator<char>(in), {}), unpacked};
}

// A site archive: index.html, 119 incompressible images and 80 text scripts.
std::pair<std::string, uint64_t> make_site(const fs::path& path) {
  // Names are kept beside the bodies here. 119 images of 250 KiB make about 29 MiB and 80 scripts
  // of 260 KiB about 20.3 MiB, close to the 50 MiB unpacked.
  std::vector<std::pair<std::string, std::string>> files;
  files.push_back({"index.html", "<!doctype html><title>site</title>"});
  std::mt19937_64 rng(91);
  for (int i = 0; i < 119; ++i) {
    std::string b(250 * 1024, '\0');
    for (size_t k = 0; k + 8 <= b.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(b.data() + k, &v, 8);
    }
    files.push_back({"img/p" + std::to_string(i) + ".png", std::move(b)});
  }
  for (int i = 0; i < 80; ++i) {
    std::string b;
    for (int line = 0; b.size() < 260 * 1024; ++line)
      b += "function draw" + std::to_string(line % 8) + "(ctx) { ctx.fillRect(" + std::to_string(line % 50) +
           ", 0, 10, 10); } // script " + std::to_string(i) + "\n";
    files.push_back({"js/s" + std::to_string(i) + ".js", std::move(b)});
  }
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  uint64_t unpacked = 0;
  // Bound by reference because libzip keeps the pointer to each body until zip_close; a copy made
  // per iteration would be gone by then.
  for (auto& [name, body] : files) {
    zip_file_add(z, name.c_str(), zip_source_buffer(z, body.data(), body.size(), 0), 0);
    unpacked += body.size();
  }
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  return {std::string(std::istreambuf_iterator<char>(in), {}), unpacked};
}

// Returns the process's exit code: 0, or 1 as soon as one page isn't created. The pages of earlier
// runs are left in place, so the server holds one more on each run.
int page_runs(LoadServer& s, int runs) {
  testutil::TempDir t;
  auto [bytes, unpacked] = make_site(t.path() / "site.zip");
  std::printf("page archive: %.2f MiB, 200 files, unpacks to %.1f MiB\n", double(bytes.size()) / (1 << 20),
              double(unpacked) / (1 << 20));
  const std::string b = "benchBoundaryPages42";
  pid_t pid = s.server->process().pid();
  std::vector<double> ms;
  long worst_growth = 0;
  for (int i = 0; i < runs; ++i) {
    // Built anew for each run because the slug carries the run number, which keeps the pages
    // apart. This happens before the timer starts.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nBench\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"slug\"\r\n\r\nbench-page-" + std::to_string(i) +
                       "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"zip\"; filename=\"site.zip\"\r\n\r\n" +
                       bytes + "\r\n--" + b + "--\r\n";
    // On Linux, writing 5 to clear_refs resets the process's peak RSS (VmHWM) to its current RSS.
    // Without it, a high peak from an earlier run would hide what this one needed. The stream
    // closes at the end of the statement, so the reset precedes both readings.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    long before = proc_kib(pid, "VmRSS:");
    testutil::HttpRequest req;
    req.method = "POST";
    req.url = s.server->url("/api/admin/pages");
    req.headers = {{"Authorization", "Bearer " + *auth::GenerateAccessToken("own", kLoadSecret, 600)},
                   {"Content-Type", "multipart/form-data; boundary=" + b}};
    req.body = std::move(body);
    req.timeout = 120s;
    auto t0 = Clock::now();
    auto r = testutil::http_do(req);
    double took = ms_since(t0);
    // Read once the answer is in, so it covers the whole request; the growth is this peak less the
    // RSS just before it.
    long peak = proc_kib(pid, "VmHWM:");
    if (!r || r->status != 201) return std::fprintf(stderr, "page: %s\n", r ? r->body.c_str() : "no answer"), 1;
    ms.push_back(took);
    worst_growth = std::max(worst_growth, peak - before);
    std::printf("page run %d: %.0f ms, %.0f MB/s unpacked, peak RSS +%.1f MiB\n", i + 1, took,
                double(unpacked) / 1e6 / (took / 1000), (peak - before) / 1024.0);
  }
  // Sorted only after the runs, which were printed in order. The median is the element at size /
  // 2: the third of five, or the upper of the middle two for an even count.
  std::sort(ms.begin(), ms.end());
  std::printf("page median %.0f ms (%.0f MB/s unpacked), worst peak RSS growth %.1f MiB\n", ms[ms.size() / 2],
              double(unpacked) / 1e6 / (ms[ms.size() / 2] / 1000), worst_growth / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  LoadServer s;
  if (!s.start()) return 1;
  s.user("own", "owner");
  // Holds the zip only while it is built; the uploads send the bytes already read into memory.
  testutil::TempDir t;
  auto [bytes, unpacked] = make_archive(t.path() / "bulk.zip");
  std::printf("archive: %.2f MiB, 200 entries, unpacks to %.1f MiB\n", double(bytes.size()) / (1 << 20),
              double(unpacked) / (1 << 20));
  const std::string b = "benchBoundary0123456789";
  // The same upload serves all runs, so the body is built once and copied into each request before
  // its timer starts. The closing delimiter has two extra dashes, which end the multipart body.
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bulk.zip\"\r\n\r\n" +
                     bytes + "\r\n--" + b + "--\r\n";
  // The server isn't restarted between runs, so one pid serves them all and memory it keeps from
  // one run is part of the next run's baseline.
  pid_t pid = s.server->process().pid();
  std::vector<double> ms;
  long worst_growth = 0;
  for (int i = 0; i < runs; ++i) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    long before = proc_kib(pid, "VmRSS:");
    testutil::HttpRequest req;
    req.method = "POST";
    req.url = s.server->url("/api/io-apps/upload");
    req.headers = {{"Authorization", "Bearer " + *auth::GenerateAccessToken("own", kLoadSecret, 600)},
                   {"Content-Type", "multipart/form-data; boundary=" + b}};
    req.body = body;
    req.timeout = 60s;
    auto t0 = Clock::now();
    auto r = testutil::http_do(req);
    double took = ms_since(t0);
    long peak = proc_kib(pid, "VmHWM:");
    if (!r || r->status != 200) return std::fprintf(stderr, "upload: %s\n", r ? r->body.c_str() : "no answer"), 1;
    ms.push_back(took);
    worst_growth = std::max(worst_growth, peak - before);
    // Throughput is in decimal megabytes of unpacked data, sizes in MiB: 45 MiB is about 47.2 MB,
    // so an answer after 500 ms would print 94 MB/s.
    std::printf("run %d: %.0f ms, %.0f MB/s unpacked, peak RSS +%.1f MiB (over %.1f MiB)\n", i + 1, took,
                double(unpacked) / 1e6 / (took / 1000), (peak - before) / 1024.0, before / 1024.0);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median %.0f ms (%.0f MB/s unpacked), worst peak RSS growth %.1f MiB\n", ms[ms.size() / 2],
              double(unpacked) / 1e6 / (ms[ms.size() / 2] / 1000), worst_growth / 1024.0);
  // The page runs use the same server after the app uploads, and their result becomes the exit
  // code.
  return page_runs(s, runs);
}
