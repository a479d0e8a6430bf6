/*
 * make_zips turns each Python body into a begin/finish section of one script, runs it and returns
 * the archives' bytes, which can go into a FormPart for send_form; file_tree lists what lies on
 * disk below a folder. begin resets the Python globals, so archives share no patches. declare_size
 * only records a patch: finish closes the archive first, then overwrites the uncompressed size in
 * the local header and the central directory, leaving the compressed data as it was.
 */
#pragma once
// Helpers of the hosted-page tests: site archives written at run time by Python's
// zipfile (with links and lying size headers), and multipart forms with a "zip" part.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testutil/live_server_fixture.h"
#include "testutil/process.h"

namespace qirova::testfix {

namespace page_fs = std::filesystem;

// add(name, data, method), link(name, target), declare_size(name, size).
inline constexpr std::string_view kZipHelpers = R"PY(
import sys, zipfile, struct
z = None
out = None
patches = []
def begin(path):
    global z, out, patches
    out, patches = path, []
    z = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED)
def add(name, data, method=zipfile.ZIP_DEFLATED):
    z.writestr(name, data, compress_type=method)
def link(name, target):
    zi = zipfile.ZipInfo(name)
    zi.create_system = 3
    zi.external_attr = 0o120777 << 16
    z.writestr(zi, target)
def declare_size(name, size):
    patches.append((name.encode(), size))
def finish():
    z.close()
    data = bytearray(open(out, 'rb').read())
    for name, size in patches:
        for sig, off, nlen_off, hdr in ((b'PK\x03\x04', 22, 26, 30), (b'PK\x01\x02', 24, 28, 46)):
            i = data.find(sig)
            while i >= 0:
                nlen = struct.unpack_from('<H', data, i + nlen_off)[0]
                if bytes(data[i + hdr:i + hdr + nlen]) == name:
                    struct.pack_into('<I', data, i + off, size)
                i = data.find(sig, i + 4)
    open(out, 'wb').write(data)
)PY";

// The archives the Python bodies write, one interpreter for all; `more_helpers` are
// Python definitions of the caller's own, added after the ones above.
inline std::vector<std::string> make_zips(const std::vector<std::string>& bodies, std::string_view more_helpers = {}) {
  // The directory is removed on return, so the archives are read into memory before that.
  testutil::TempDir t;
  std::string script(kZipHelpers);
  script += more_helpers;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // JSON quoting makes the path a string literal that Python reads too. The "if True:" opens a
    // block for the indented body.
    script += "begin(" + boost::json::serialize(boost::json::value((t.path() / (std::to_string(i) + ".zip")).string())) +
              ")\nif True:\n";
    size_t at = 0;
    // With <= an empty body still passes once, and a body ending in a newline adds one blank line.
    // Each line gets four spaces, including those inside a triple-quoted string.
    while (at <= bodies[i].size()) {
      size_t nl = bodies[i].find('\n', at);
      script += "    " + bodies[i].substr(at, nl == std::string::npos ? std::string::npos : nl - at) + "\n";
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    // The "pass" keeps the block valid when the body is empty or holds only comments.
    script += "    pass\nfinish()\n";
  }
  std::ofstream(t.path() / "make.py") << script;
  // The flags -I and -S keep PYTHON* variables and site packages from influencing the script.
  std::string cmd = "python3 -I -S " + (t.path() / "make.py").string();
  // A failure is recorded but does not stop the function; an archive that was not written comes
  // back as an empty string.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << script;
  std::vector<std::string> out;
  for (size_t i = 0; i < bodies.size(); ++i) out.push_back(testutil::read_file(t.path() / (std::to_string(i) + ".zip")));
  return out;
}

struct FormPart {
  std::string name, value;
  bool file = false;
};

// A multipart request to `path` signed for `uid`.
inline Reply send_form(LiveServer& s, const std::string& method, const std::string& path, const std::string& uid,
                       const std::vector<FormPart>& parts) {
  // Values are pasted in raw, so none may contain this boundary on a line of its own.
  const std::string b = "qirova-page-boundary-41d2";
  std::string body;
  for (auto& p : parts) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file) body += "; filename=\"site.zip\"\r\nContent-Type: application/zip";
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  body += "--" + b + "--\r\n";
  testutil::HttpRequest req;
  req.method = method;
  req.url = s.server->url(path);
  req.headers = {{"Authorization", "Bearer " + LiveServer::token(uid)},
                 {"Content-Type", "multipart/form-data; boundary=" + b}};
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(120);
  return LiveServer::to_reply(testutil::http_do(req));
}

// Files and folders below root ("dir/" for folders).
inline std::set<std::string> file_tree(const page_fs::path& root) {
  std::set<std::string> out;
  // A missing root gives the same empty set as an empty folder.
  if (!page_fs::exists(root)) return out;
  // A file a/b.txt yields two entries, "a/" and "a/b.txt".
  for (auto& e : page_fs::recursive_directory_iterator(root))
    out.insert(page_fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  return out;
}

}  // namespace qirova::testfix
