#pragma once
// A small ACME authority on 127.0.0.1 (fake_acme.py): checks every signed request,
// validates HTTP-01 and TLS-ALPN-01 against the ports named in control(), and issues
// from its own root. The server under test trusts its API through ACME_CA_FILE = ca_file().
#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "testutil/process.h"

namespace qirova::testutil {

class FakeAcme {
 public:
  static Result<std::unique_ptr<FakeAcme>> start();

  int port() const { return port_; }
  std::string directory_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  // The root of the certificates it issues, and its intermediate.
  std::filesystem::path issuer_root() const { return dir_.path() / "issuer_root.pem"; }
  std::filesystem::path intermediate() const { return dir_.path() / "intermediate.pem"; }

  // {"http_port", "tls_port", "validity": [before s, after s], "bad_nonce", "offer"}.
  void control(const boost::json::object& c) const;
  // {"new_account", "accounts", "orders", "issued": [...], "validations": [...], "bad_nonce_sent"}.
  boost::json::object stats() const;

 private:
  FakeAcme() = default;
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

}  // namespace qirova::testutil
