// Page parsing on 1 MiB pages (ordinary and deeply nested) and one whole preview
// fetch from a loopback page server that answers at once (so the time is the
// preview's own overhead).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "utils/link_preview.h"
#include "utils/og_meta.h"
#include "testutil/raw_socket.h"

namespace {
using namespace qirova::utils;

// The size is tested before each append, so the page ends slightly above 1 MiB.
std::string ordinary_page() {
  std::string s = "<html><head><title>Bench</title><meta property=og:description content=\"d\"></head><body>";
  while (s.size() < (1 << 20))
    s += "<div class=row><p>Some <b>text</b> with a <a href=\"/x?y=1&amp;z=2\">link</a> and more.</p>"
         "<img src=/i.png alt=pic><br></div>\n";
  return s + "</body></html>";
}

// No div is ever closed: at 5 bytes each, about 209,700 levels stay open.
std::string nested_page() {
  std::string page = "<title>deep</title>";
  while (page.size() < (1 << 20)) page += "<div>";
  return page;
}

// Arg 0: an ordinary page; 1: one nested past the depth limit.
void BM_Parse1MiB(benchmark::State& st) {
  // Built outside the timed loop, so only parsing is measured.
  std::string page = st.range(0) == 0 ? ordinary_page() : nested_page();
  for (auto _ : st) {
    URLPreview p;
    parseOGMeta(page, p);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Parse1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FetchLoopbackPage(benchmark::State& st) {
  int port = 0;
  int fd = qirova::testutil::listen_loopback(&port);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    const std::string body = "<title>T</title><meta name=description content=D>";
    const std::string res = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    // Serves one connection at a time and closes it after the reply, as its Connection header
    // announces.
    while (!stop) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) break;
      char buf[4096];
      std::string req;
      // A request may arrive in several reads; the blank line marks the end of its headers.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      (void)!::write(c, res.data(), res.size());
      ::close(c);
    }
  });
  ::setenv("QIRO_TEST_PREVIEW_LOOPBACK_PORTS", std::to_string(port).c_str(), 1);
  (void)ConfigurePreviewFromEnv();
  std::string text = "see http://127.0.0.1:" + std::to_string(port) + "/page";
  for (auto _ : st) {
    std::string j = GetURLPreviewJSON(text);
    // A failed fetch can return very quickly and would otherwise pass for a good time.
    if (j.empty()) st.SkipWithError("no preview");
    benchmark::DoNotOptimize(j);
  }
  // The thread may be blocked in accept. Setting stop does not wake it; the shutdown does, and
  // accept then fails and ends the loop. The join has to come last.
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  server.join();
}
BENCHMARK(BM_FetchLoopbackPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
