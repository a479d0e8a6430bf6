/*
 * Runs a Python script in a child process and turns the JSON it prints into a ZipReport. ReadZip
 * passes the archive path, the texts to look for and an optional extraction target as arguments,
 * waits for the exit, then parses the output.
 */
#pragma once
// Test helper: reads an archive with Python's zipfile (an independent reader) and
// reports its entries, methods, dates, integrity, and whether any entry holds a text.
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testutil/process.h"

namespace qirova::backup::testing {

// Arguments are the archive, a JSON array of needles and an extraction target, where an empty
// target extracts nothing. Only an entry named exactly qiro.db is extracted. Entries are read in 1
// MiB pieces, with the last 256 bytes carried over so that a needle of up to 257 bytes split
// between two pieces is still found. The raw archive is searched too, which covers entry names and
// other bytes outside the contents. Each needle is reported at most once.
inline constexpr const char* kZipReport = R"PY(
import json, sys, zipfile
path, needles, extract = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
out = {"names": [], "methods": [], "dates": [], "found": []}
with zipfile.ZipFile(path) as z:
    out["bad"] = z.testzip()
    for i in z.infolist():
        out["names"].append(i.filename)
        out["methods"].append(i.compress_type)
        out["dates"].append(list(i.date_time))
        if i.filename == "qiro.db" and extract:
            with z.open(i) as src, open(extract, "wb") as dst:
                while True:
                    b = src.read(1 << 20)
                    if not b: break
                    dst.write(b)
        tail = b""
        with z.open(i) as f:
            while True:
                b = f.read(1 << 20)
                if not b: break
                chunk = tail + b
                for n in needles:
                    if n.encode() in chunk and n not in out["found"]: out["found"].append(n)
                tail = b[-256:]
raw = open(path, "rb").read()
for n in needles:
    if n.encode() in raw and n not in out["found"]: out["found"].append(n)
print(json.dumps(out))
)PY";

// names, methods and dates run in parallel: index i is the same entry in all three. A date is
// year, month, day, hour, minute, second.
struct ZipReport {
  std::vector<std::string> names;
  std::vector<int> methods;
  std::vector<std::vector<int>> dates;
  std::vector<std::string> found;
  // Stays false unless the script succeeded and testzip found no bad entry, so check it before
  // trusting empty lists.
  bool whole = false;
};

inline ZipReport ReadZip(const std::filesystem::path& zip, const std::vector<std::string>& needles = {},
                         const std::string& extract_db = "") {
  ZipReport r;
  boost::json::array n;
  for (const auto& s : needles) n.push_back(boost::json::string(s));
  auto p = testutil::Process::start({.exe = "/usr/bin/python3",
                                     .args = {"-c", kZipReport, zip.string(), boost::json::serialize(n), extract_db},
                                     .cwd = zip.parent_path(),
                                     .env = testutil::base_env()});
  if (!p) return r;
  auto st = (*p)->wait_exit(std::chrono::seconds(120));
  // An archive Python cannot open ends the script with a nonzero code and so yields the default
  // report.
  if (!st || st->code != 0) return r;
  boost::system::error_code ec;
  auto v = boost::json::parse((*p)->out(), ec);
  if (ec || !v.is_object()) return r;
  const auto& o = v.as_object();
  // testzip gives None, printed as null, when every entry reads back with a matching CRC, and
  // otherwise the first bad entry's name.
  r.whole = o.at("bad").is_null();
  for (const auto& x : o.at("names").as_array()) r.names.emplace_back(x.as_string());
  for (const auto& x : o.at("methods").as_array()) r.methods.push_back(int(x.as_int64()));
  for (const auto& d : o.at("dates").as_array()) {
    std::vector<int> t;
    for (const auto& x : d.as_array()) t.push_back(int(x.as_int64()));
    r.dates.push_back(t);
  }
  for (const auto& x : o.at("found").as_array()) r.found.emplace_back(x.as_string());
  return r;
}

}  // namespace qirova::backup::testing
