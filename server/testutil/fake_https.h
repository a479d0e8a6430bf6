#pragma once
// A scripted HTTPS service on 127.0.0.1 (fake_https.py) with its own test root
// certificate, for tests of code that talks to outside services. The server under
// test trusts the root through QIRO_TEST_LOOPBACK_CA_FILE = ca_file().
#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "testutil/process.h"

namespace qirova::testutil {

// A self-signed P-256 certificate for "localhost" (PEM chain and key) in a temporary
// folder, for tests that start a TLS listener of their own.
struct SelfSignedCert {
  TempDir dir;
  std::string chain, key;
  SelfSignedCert();
};

// Runs a program to its end (at most `timeout`); its standard output, or an error
// with its output when it failed.
Result<std::string> run_program(const std::string& exe, std::vector<std::string> args,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));

class FakeHttps {
 public:
  static Result<std::unique_ptr<FakeHttps>> start();
  // The same service over plain HTTP (pages for link previews); origin() says "http".
  static Result<std::unique_ptr<FakeHttps>> start_plain();

  int port() const { return port_; }
  std::string origin() const { return (plain_ ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_); }
  std::filesystem::path root() const { return dir_.path() / "root"; }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  std::filesystem::path work_dir() const { return dir_.path(); }

  // Serves `bytes` at GET /<rel> (folders made as needed); remove() takes it away.
  void put(std::string_view rel, std::string_view bytes) const;
  void remove(std::string_view rel) const;
  // Ends the hold of answers scripted with "hold": name (see fake_https.py).
  void release(std::string_view hold) const;
  // Replaces the scripted answers (see fake_https.py); the consumed counts restart
  // only when the process does, so scripts of one test use paths of their own.
  void control(const boost::json::object& c) const;
  // Every request so far: {"method","path","headers":{...},"body"}.
  std::vector<boost::json::object> requests() const;
  void clear_requests() const;

 private:
  FakeHttps() = default;
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  bool plain_ = false;
  static Result<std::unique_ptr<FakeHttps>> launch(bool plain);
};

}  // namespace qirova::testutil
