#pragma once
// The real server binary on PORT=0 in a fresh temporary working directory, for tests
// that talk to it over HTTP. The process is killed when the object goes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "testutil/http_client.h"
#include "testutil/process.h"
#include "testutil/wait.h"

namespace qirova::testutil {

struct TestServerOptions {
  Env env{};  // added to base_env() and PORT=0 (and may override them)
  std::vector<std::string> args{};
  std::chrono::milliseconds start_timeout{60000};  // only catches a hang: a busy machine starts slowly
  // Runs a copy of the binary from <dir>/bin/qirova, for tests of files the server
  // keeps beside its own executable (the build's binary is never touched).
  bool copy_binary = false;
  // TLS with the server's self-signed certificate on the main port (HTTP/2 by ALPN); the
  // plain port only redirects. url() is then "https://127.0.0.1:<port>..." and request()
  // trusts that certificate.
  bool tls = false;
  // A working directory of an earlier server (a restart over its data directory); empty: a
  // fresh temporary one, removed when the object goes.
  std::filesystem::path cwd{};
};

class TestServer {
 public:
  // Starts the binary and waits for its "server listening" record.
  static Result<std::unique_ptr<TestServer>> start(TestServerOptions opt = {});

  int port() const { return port_; }
  const std::string& base_url() const { return base_url_; }  // "http://127.0.0.1:<port>" (or https)
  bool tls() const { return tls_; }
  // A request for a path of this server (GET unless `method`), trusting its certificate.
  HttpRequest request(std::string_view path, std::string method = "GET") const;
  std::string url(std::string_view path) const { return base_url_ + std::string(path); }
  const std::filesystem::path& dir() const { return cwd_; }  // the working directory
  std::filesystem::path data_dir() const { return cwd_ / "data"; }
  Process& process() { return *proc_; }
  // The executable the process runs (the copy when copy_binary was set).
  const std::filesystem::path& exe() const { return exe_; }

  // Convenience: GET/POST on a path of this server.
  Result<HttpResponse> get(std::string_view path, std::vector<std::pair<std::string, std::string>> headers = {}) const;
  Result<HttpResponse> post(std::string_view path, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) const;

  // Waits until data/<file> contains text (log files are written asynchronously to reads).
  bool wait_file_contains(std::string_view file, std::string_view text,
                          std::chrono::milliseconds timeout = kPatience) const;

  // The port from a "server listening" record (JSON or text form); 0 when none.
  static int parse_listening_port(std::string_view output);

 private:
  TestServer() = default;
  std::unique_ptr<TempDir> dir_;  // none for a given working directory
  std::filesystem::path cwd_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  bool tls_ = false;
  std::string base_url_;
  std::filesystem::path exe_;
};

}  // namespace qirova::testutil
