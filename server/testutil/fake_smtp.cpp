/*
 * Runs a Python SMTP server as a child process and reads back the mails it accepted. start()
 * writes the script into a fresh temporary directory, launches it there and learns the port from a
 * READY line on its standard output. After that, mails pass through one file: the script appends a
 * JSON object per mail to mails.jsonl, mails() parses the whole file on each call, and
 * wait_mails() polls mails().
 */
#include "testutil/fake_smtp.h"

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/encoding.h"

namespace qirova::testutil {
namespace {

// The silent branch comes before the aiosmtpd import and the certificates, so it needs neither; it
// keeps accepted sockets in a list because Python closes a socket once nothing refers to it. READY
// is printed only when the port listens, and start() relies on that.
constexpr std::string_view kScript = R"PY(
import asyncio, json, os, socket, ssl, subprocess, sys

mode = sys.argv[1]
here = os.getcwd()

def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)

def make_certs():
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Qirova Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1")
    with open("ext.cnf", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf")

if mode == "silent":
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    print("READY", s.getsockname()[1], flush=True)
    held = []
    while True:
        c, _ = s.accept()
        held.append(c)

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

if not os.path.exists("srv.pem"):  # else the certificates of another fake were copied in
    make_certs()
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain("srv.pem", "srv.key")

def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        session.q_login = auth_data.login.decode("utf-8", "replace")
        session.q_password = auth_data.password.decode("utf-8", "replace")
    return AuthResult(success=True)

class Handler:
    async def handle_DATA(self, server, session, envelope):
        rec = {"login": getattr(session, "q_login", ""), "password": getattr(session, "q_password", ""),
               "tls": session.ssl is not None, "mail_from": envelope.mail_from, "rcpt": envelope.rcpt_tos,
               "data": envelope.original_content.decode("latin-1")}
        with open(os.path.join(here, "mails.jsonl"), "a") as f:
            f.write(json.dumps(rec) + "\n")
        return "250 OK"

class NoAuthHandler(Handler):
    # A relay that speaks extended SMTP and offers no AUTH at all.
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return [r for r in responses if not r[4:].startswith("AUTH")]

loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
handler = NoAuthHandler() if mode == "noauth" else Handler()
factory = lambda: SMTP(handler, tls_context=ctx, authenticator=authenticator, auth_require_tls=True,
                       hostname="fake.test", loop=loop)
server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=0))
print("READY", server.sockets[0].getsockname()[1], flush=True)
loop.run_forever()
)PY";

// Copies plain text and replaces each =?charset?kind?text?= on the way; the charset is skipped
// over, not converted. For example, "=?utf-8?B?SGk=?= x" gives "Hi x".
std::string decode_words(std::string_view v) {
  std::string out;
  size_t i = 0;
  // Needs no reset: after the first word, each gap the loop finds starts right where a word ended.
  bool last_word = false;
  while (i < v.size()) {
    size_t s = v.find("=?", i);
    if (s == std::string_view::npos) {
      out += v.substr(i);
      break;
    }
    std::string_view gap = v.substr(i, s - i);
    // White space between two encoded words is not part of the text.
    if (!(last_word && gap.find_first_not_of(" \t\r\n") == std::string_view::npos)) out += gap;
    // The end is searched for after the second inner '?', because a text beginning with '=' would
    // otherwise form a false "?=" with it. A missing '?' carries npos through to the check below.
    size_t q1 = v.find('?', s + 2), q2 = q1 == std::string_view::npos ? q1 : v.find('?', q1 + 1);
    size_t e = q2 == std::string_view::npos ? q2 : v.find("?=", q2 + 1);
    if (e == std::string_view::npos) {
      out += v.substr(s);
      break;
    }
    std::string_view enc_kind = v.substr(q1 + 1, q2 - q1 - 1);
    std::string_view text = v.substr(q2 + 1, e - q2 - 1);
    if (enc_kind == "B" || enc_kind == "b") out += enc::unbase64(text).value_or("?");
    else out += std::string(text);
    last_word = true;
    i = e + 2;
  }
  return out;
}

}  // namespace

// Looks only above the first blank line, or through the whole text when there is none.
// Continuation lines keep their leading white space, so "Subject: a" folded before " b" gives "a
// b".
std::string ReceivedMail::header(std::string_view name) const {
  std::string head = data.substr(0, data.find("\r\n\r\n"));
  std::istringstream in(head);
  std::string line, value;
  bool found = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (found) {
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        value += line;
        continue;
      }
      // The first line that is no continuation ends the value, so a repeated header is not merged
      // in.
      break;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos && str::iequals(line.substr(0, colon), name)) {
      found = true;
      value = std::string(str::trim(line.substr(colon + 1)));
    }
  }
  return value;
}

std::string ReceivedMail::decoded_header(std::string_view name) const { return decode_words(header(name)); }

std::string ReceivedMail::body() const {
  auto p = data.find("\r\n\r\n");
  std::string b = p == std::string::npos ? "" : data.substr(p + 4);
  if (!str::iequals(header("Content-Transfer-Encoding"), "base64")) return b;
  // Base64 in mail is wrapped into lines, so the breaks go before decoding. Text that cannot be
  // decoded gives an empty body.
  std::string joined;
  for (char c : b)
    if (c != '\r' && c != '\n') joined += c;
  return enc::unbase64(joined).value_or("");
}

Result<std::unique_ptr<FakeSmtp>> FakeSmtp::start(Mode mode, const FakeSmtp* same_certs) {
  auto f = std::unique_ptr<FakeSmtp>(new FakeSmtp());
  f->dir_ = std::make_unique<TempDir>();
  // The script makes certificates only when srv.pem is missing, so the copies must be in place
  // before it starts. The source must be a fake that has certificates, which a silent one does
  // not.
  if (same_certs) {
    std::error_code ec;
    for (const char* name : {"ca.pem", "srv.pem", "srv.key"})
      std::filesystem::copy_file(same_certs->dir_->path() / name, f->dir_->path() / name, ec);
    if (ec) return fail("fake SMTP server: copying certificates: " + ec.message());
  }
  {
    // The stream closes at the end of this block, so the script is fully written before Python
    // opens it.
    std::ofstream(f->dir_->path() / "fake_smtp.py") << kScript;
  }
  ProcessOptions o;
  o.exe = "/usr/bin/python3";  // the interpreter Debian's python3-aiosmtpd installs into
  const char* name = mode == Mode::Silent ? "silent" : mode == Mode::NoAuth ? "noauth" : "normal";
  o.args = {(f->dir_->path() / "fake_smtp.py").string(), name};
  // The script uses relative names, so it must run in the directory where mails() and ca_file()
  // look.
  o.cwd = f->dir_->path();
  o.env = base_env();
  auto p = Process::start(o);
  if (!p) return fail(p.error());
  f->proc_ = std::move(*p);
  if (!f->proc_->wait_for("READY ", kPatience, Stream::Out))
    return fail("fake SMTP server did not start: " + f->proc_->err());
  // Give the line its end before reading the port.
  (void)eventually([&] { return f->proc_->out().find('\n') != std::string::npos; });
  std::string out = f->proc_->out();
  // Skips the 6 characters of "READY "; atoi stops at the line end, so "READY 40123" gives 40123,
  // and no digits give 0, caught below.
  f->port_ = std::atoi(out.c_str() + out.find("READY ") + 6);
  if (f->port_ <= 0) return fail("fake SMTP server gave no port");
  return f;
}

std::vector<ReceivedMail> FakeSmtp::mails() const {
  std::vector<ReceivedMail> out;
  std::ifstream in(dir_->path() / "mails.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;  // a line still being written
    // at() throws on a missing key, so these names must match those of rec in the script.
    auto& o = v.as_object();
    ReceivedMail m;
    m.login = std::string(o.at("login").as_string());
    m.password = std::string(o.at("password").as_string());
    m.tls = o.at("tls").as_bool();
    m.mail_from = std::string(o.at("mail_from").as_string());
    for (auto& r : o.at("rcpt").as_array()) m.rcpt.emplace_back(r.as_string());
    m.data = std::string(o.at("data").as_string());
    out.push_back(std::move(m));
  }
  return out;
}

bool FakeSmtp::wait_mails(size_t n, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (mails().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look counts a mail that came during the final sleep and gives a zero timeout one check.
  return mails().size() >= n;
}

// Judges only the first "token=". With it at offset 10, the text must have at least 80 characters
// (10 + 6 + 64); anything past the 64th digit is cut off.
std::string link_token(std::string_view text) {
  size_t p = text.find("token=");
  if (p == std::string_view::npos || p + 6 + 64 > text.size()) return "";
  std::string t(text.substr(p + 6, 64));
  for (char c : t)
    if (!std::isxdigit((unsigned char)c)) return "";
  return t;
}

}  // namespace qirova::testutil
