#include "testutil/test_server.h"

#include <thread>

#include "common/encoding.h"

namespace qirova::testutil {

int TestServer::parse_listening_port(std::string_view out) {
  // The main server's record, not the plain port's "HTTP redirect server listening".
  size_t at = out.find("server listening");
  while (at != std::string_view::npos && at > 0 && out[at - 1] != '"' && out[at - 1] != '=')
    at = out.find("server listening", at + 1);
  if (at == std::string_view::npos) return 0;
  size_t eol = out.find('\n', at);
  std::string_view line = out.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
  size_t a = line.find("\"addr\":\"");
  size_t start;
  if (a != std::string_view::npos) {
    start = a + 8;
  } else if ((a = line.find("addr=")) != std::string_view::npos) {
    start = a + 5;
    if (start < line.size() && line[start] == '"') ++start;
  } else {
    return 0;
  }
  size_t end = line.find_first_of("\" \n", start);
  std::string_view addr = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  auto port = str::to_int(addr.substr(colon + 1));
  return port ? static_cast<int>(*port) : 0;
}

Result<std::unique_ptr<TestServer>> TestServer::start(TestServerOptions opt) {
  std::unique_ptr<TestServer> s(new TestServer());
  if (opt.cwd.empty()) {
    s->dir_ = std::make_unique<TempDir>();
    s->cwd_ = s->dir_->path();
  } else {
    s->cwd_ = opt.cwd;
  }
  ProcessOptions po;
  po.cwd = s->cwd_;
  po.args = opt.args;
  s->exe_ = qirova_bin();
  if (opt.copy_binary) {
    std::error_code ec;
    auto bin = s->cwd_ / "bin";
    std::filesystem::create_directories(bin, ec);
    std::filesystem::copy_file(s->exe_, bin / "qirova", ec);
    if (ec) return fail("copy the server binary: " + ec.message());
    s->exe_ = bin / "qirova";
    po.exe = s->exe_.string();
  }
  po.env = base_env();
  po.env["PORT"] = "0";
  if (opt.tls) {
    po.env.erase("TLS_AUTO");  // the server's own default: self-signed
    po.env["TLS_PORT"] = "0";
  }
  for (const auto& [k, v] : opt.env) po.env[k] = v;
  auto p = Process::start(po);
  if (!p) return fail(p.error());
  s->proc_ = std::move(*p);
  if (!s->proc_->wait_for("server listening", opt.start_timeout))
    return fail("server did not start listening; output:\n" + s->proc_->out() + s->proc_->err());
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while ((s->port_ = parse_listening_port(s->proc_->out() + s->proc_->err())) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (s->port_ == 0) return fail("no address in the listening record:\n" + s->proc_->out() + s->proc_->err());
  s->tls_ = opt.tls;
  s->base_url_ = (opt.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(s->port_);
  return s;
}

HttpRequest TestServer::request(std::string_view path, std::string method) const {
  HttpRequest r;
  r.method = std::move(method);
  r.url = url(path);
  if (tls_) r.ca_file = (data_dir() / "qiro.crt").string();  // names 127.0.0.1 among its addresses
  return r;
}

Result<HttpResponse> TestServer::get(std::string_view path, std::vector<std::pair<std::string, std::string>> headers) const {
  HttpRequest r = request(path);
  r.headers = std::move(headers);
  return http_do(r);
}

Result<HttpResponse> TestServer::post(std::string_view path, std::string body,
                                      std::vector<std::pair<std::string, std::string>> headers) const {
  HttpRequest r = request(path, "POST");
  r.headers = std::move(headers);
  r.body = std::move(body);
  return http_do(r);
}

bool TestServer::wait_file_contains(std::string_view file, std::string_view text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (read_file(data_dir() / file).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qirova::testutil
