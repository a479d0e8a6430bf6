/*
 * Runs the Python ACME authority as a child process and talks to it through files in a temporary
 * directory: port and stats.json are read from there, control.json is put there. start() returns
 * only once the port is known, so directory_url() is usable at once.
 */
#include "testutil/fake_acme.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <thread>

#include "testutil/wait.h"

namespace qirova::testutil {
namespace fs = std::filesystem;

Result<std::unique_ptr<FakeAcme>> FakeAcme::start() {
  std::unique_ptr<FakeAcme> f(new FakeAcme());
  ProcessOptions po;
  po.exe = "/usr/bin/python3";
  po.args = {test_source_dir() + "/server/testutil/fake_acme.py", "--dir", f->dir_.path().string(), "--port-file",
             (f->dir_.path() / "port").string()};
  po.env = base_env();
  auto p = Process::start(po);
  if (!p) return fail(p.error());
  f->proc_ = std::move(*p);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (f->port_ == 0) {
    std::string text = read_file(f->dir_.path() / "port");
    if (!text.empty()) f->port_ = std::stoi(text);
    else if (!f->proc_->running() || std::chrono::steady_clock::now() > deadline)
      return fail("fake ACME authority did not start: " + f->proc_->err());
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f;
}

void FakeAcme::control(const boost::json::object& c) const {
  // A rename within one directory replaces the target in one step, so a reader never meets half a
  // JSON text.
  fs::path tmp = dir_.path() / "control.json.part";
  std::ofstream(tmp, std::ios::trunc) << boost::json::serialize(c);
  fs::rename(tmp, dir_.path() / "control.json");
}

boost::json::object FakeAcme::stats() const {
  boost::system::error_code ec;
  auto v = boost::json::parse(read_file(dir_.path() / "stats.json"), ec);
  // Text that is not a JSON object gives an empty object, so a polling test can just ask again.
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

}  // namespace qirova::testutil
