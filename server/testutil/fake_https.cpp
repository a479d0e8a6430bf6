/*
 * Runs a scripted Python web service as a child process, over TLS or plain HTTP, and steers it
 * through files. launch() makes a root and a leaf certificate with openssl, starts the child and
 * waits for its port file. After that, put(), control() and release() drop files into root(), and
 * requests() reads the log found there. run_program is the shared way to run a tool to its end.
 */
#include "testutil/fake_https.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testutil/wait.h"

namespace qirova::testutil {
namespace fs = std::filesystem;

namespace {

// Writes beside the target and renames over it, so a process polling the folder sees the old file
// or the whole new one. The inner block matters: it closes and flushes the stream before the
// rename.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  fs::path tmp = p;
  tmp += ".part";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
  fs::rename(tmp, p);
}

// A root certificate and a leaf for 127.0.0.1 signed by it.
Status make_certificates(const fs::path& d) {
  auto p = [&](const char* n) { return (d / n).string(); };
  write_file(d / "leaf.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  const std::string ossl = "/usr/bin/openssl";
  // The order is fixed: the last step signs leaf.csr with the ca.pem and ca.key made by the first.
  std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ca.key"),
       "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Qirova Test Root", "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("leaf.key"), "-out",
       p("leaf.csr"), "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", p("leaf.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial", "-out",
       p("leaf.pem"), "-days", "2", "-extfile", p("leaf.ext")},
  };
  for (auto& args : steps)
    if (auto r = run_program(ossl, args); !r) return fail(r.error());
  return {};
}

}  // namespace

Result<std::string> run_program(const std::string& exe, std::vector<std::string> args, std::chrono::milliseconds timeout) {
  ProcessOptions po;
  po.exe = exe;
  po.args = std::move(args);
  po.env = base_env();
  auto p = Process::start(po);
  if (!p) return fail(p.error());
  auto st = (*p)->wait_exit(timeout);
  // No status within the timeout counts as a failure, just like a non-zero exit code. The error
  // text carries both output streams.
  if (!st || !st->exited || st->code != 0) return fail(exe + " failed: " + (*p)->err() + (*p)->out());
  return (*p)->out();
}

Result<std::unique_ptr<FakeHttps>> FakeHttps::start() { return launch(false); }
Result<std::unique_ptr<FakeHttps>> FakeHttps::start_plain() { return launch(true); }

Result<std::unique_ptr<FakeHttps>> FakeHttps::launch(bool plain) {
  std::unique_ptr<FakeHttps> f(new FakeHttps());
  f->plain_ = plain;
  fs::create_directories(f->root());
  // Plain mode makes the certificates too, since --cert and --key are passed to the script in both
  // modes.
  if (auto st = make_certificates(f->dir_.path()); !st) return fail(st.error());
  ProcessOptions po;
  po.exe = "/usr/bin/python3";
  po.args = {test_source_dir() + "/server/testutil/fake_https.py", "--root", f->root().string(),
             "--cert", (f->dir_.path() / "leaf.pem").string(), "--key", (f->dir_.path() / "leaf.key").string(),
             "--port-file", (f->dir_.path() / "port").string()};
  if (plain) po.args.push_back("--plain");
  po.env = base_env();
  auto p = Process::start(po);
  if (!p) return fail(p.error());
  f->proc_ = std::move(*p);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Port 0 means not known yet. The loop polls every 20 ms and gives up when the child has ended
  // or kPatience has passed.
  while (f->port_ == 0) {
    std::string text = read_file(f->dir_.path() / "port");
    if (!text.empty()) f->port_ = std::stoi(text);
    else if (!f->proc_->running() || std::chrono::steady_clock::now() > deadline)
      return fail("fake HTTPS service did not start: " + f->proc_->err());
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f;
}

// The control, log and release files share root() with the served ones, so `rel` must not use
// their names.
void FakeHttps::put(std::string_view rel, std::string_view bytes) const { write_file(root() / rel, bytes); }
void FakeHttps::remove(std::string_view rel) const { fs::remove(root() / rel); }
// release("a") creates root()/_release_a.
void FakeHttps::release(std::string_view hold) const { write_file(root() / ("_release_" + std::string(hold)), ""); }
void FakeHttps::control(const boost::json::object& c) const { write_file(root() / "_control.json", boost::json::serialize(c)); }

std::vector<boost::json::object> FakeHttps::requests() const {
  std::vector<boost::json::object> out;
  std::ifstream f(root() / "_requests.jsonl");
  std::string line;
  while (std::getline(f, line)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    // Lines that do not parse, such as one still being written, are skipped.
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

void FakeHttps::clear_requests() const { fs::remove(root() / "_requests.jsonl"); }

// The paths handed to openssl lie in `dir`, which is declared before the strings and so exists by
// now. -nodes leaves the key unencrypted, so a listener can load it without a passphrase.
SelfSignedCert::SelfSignedCert() {
  auto p = [&](const char* n) { return (dir.path() / n).string(); };
  auto r = run_program("/usr/bin/openssl",
                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        p("k.pem"), "-out", p("c.pem"), "-days", "2", "-subj", "/CN=localhost"});
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  chain = read_file(dir.path() / "c.pem");
  key = read_file(dir.path() / "k.pem");
}

}  // namespace qirova::testutil
