// GET anything -> {"message":"pong"} through net::HttpServer and the worker pool.
// Prints "server listening addr=<addr>" and serves until killed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/pool.h"
#include "net/server.h"

int main() {
  // WORKERS and IO_THREADS let a person try other splits of the two cores.
  auto env = [](const char* n, size_t d) { const char* v = std::getenv(n); return v ? std::stoul(v) : d; };
  qirova::WorkerPool pool(env("WORKERS", 16), 4096);
  qirova::net::ServerOptions o;
  o.address = "127.0.0.1:0";
  o.io_threads = env("IO_THREADS", 2);
  qirova::net::HttpServer s(o, [](qirova::http::Ctx& c) { c.json_raw(200, R"({"message":"pong"})"); }, pool);
  if (auto st = s.listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  s.start();
  std::printf("server listening addr=%s\n", s.bound_address().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
