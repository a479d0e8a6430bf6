// Upload throughput against the real binary (make bench-upload): a 64 MiB and a 1 GiB
// file posted over loopback as a multipart form, the body generated as it is sent.
// Reports MB/s and the server's peak RSS growth over its idle size for each.
//   upload_load [sizes in MiB...]   (default 64 1024)
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "bench/proc_status.h"
#include "bench/ref_common.h"
#include "db/schema_accounts.h"
#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/test_server.h"

using namespace qirova;
using namespace std::chrono_literals;

namespace {

using bench::proc_kib;

size_t sink(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> mib;
  for (int i = 1; i < argc; ++i) mib.push_back(std::stoull(argv[i]));
  if (mib.empty()) mib = {64, 1024};
  auto srv = testutil::TestServer::start();
  if (!srv) {
    std::fprintf(stderr, "server: %s\n", srv.error().message.c_str());
    return 1;
  }
  auto acct = testutil::sign_up(**srv, "bench1", "10.77.0.1");
  {
    auto d = db::Db::open(((*srv)->data_dir() / "qiro.db").string());
    if (!d || !db::put_server_setting(**d, "max_upload_size_mb", "100000")) return 1;
  }
  pid_t pid = (*srv)->process().pid();
  std::this_thread::sleep_for(500ms);
  long idle = proc_kib(pid, "VmRSS:");
  std::printf("server idle RSS: %.1f MiB\n", idle / 1024.0);
  for (uint64_t m : mib) {
    bench::MadeBody b;
    std::string boundary = "benchBoundary0123456789";
    b.head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    b.tail = "\r\n--" + boundary + "--\r\n";
    b.size = m << 20;
    // Start the peak afresh (sign-up hashing alone peaks far above idle).
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    long before = proc_kib(pid, "VmRSS:");
    CURL* c = curl_easy_init();
    std::string url = (*srv)->url("/api/upload"), out;
    curl_slist* h = nullptr;
    h = curl_slist_append(h, ("Authorization: Bearer " + acct.token).c_str());
    h = curl_slist_append(h, "X-Forwarded-For: 10.77.0.1");
    h = curl_slist_append(h, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, bench::made_body_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &b);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(b.head.size() + b.size + b.tail.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
    auto t0 = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(c);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    long peak = proc_kib(pid, "VmHWM:");
    std::printf("%5llu MiB: status %ld (%s), %.2f s, %.0f MB/s, server peak RSS %.1f MiB (+%.1f MiB over %.1f before)\n",
                static_cast<unsigned long long>(m), status, rc == CURLE_OK ? "ok" : curl_easy_strerror(rc), s,
                double(b.size) / 1e6 / s, peak / 1024.0, (peak - before) / 1024.0, before / 1024.0);
    if (status != 200) std::printf("  answer: %s\n", out.c_str());
    // Remove the stored file so the next size starts from the same disk state.
    for (auto& e : std::filesystem::directory_iterator((*srv)->data_dir() / "uploads")) std::filesystem::remove(e.path());
  }
  return 0;
}
