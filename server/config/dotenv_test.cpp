/*
 * Exercises the .env code from a single line up to whole files: parsing, reading, loading into the
 * environment, and writing the template. The file tests write their input under a TempDir and
 * compare what the config functions return or leave on disk. The loading test changes real
 * environment variables through ScopedEnv and also reads the list of recorded keys, which belongs
 * to the process and not to one file.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config/secret.h"
#include "testutil/process.h"

using namespace qirova;
using qirova::testutil::ScopedEnv;
using qirova::testutil::TempDir;

namespace {

// Creates the parent directories first, so nested paths work, and replaces what the file held.
// Binary mode keeps CR LF bytes exactly as given.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps the raw lines that the parser accepts as entries, so comments and blanks drop out. A final
// newline adds no empty last line, because start then equals the size and the loop ends.
std::vector<std::string> active_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (config::parse_dot_env_line(line)) out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

TEST(ParseDotEnvLine, Table) {
  struct Case {
    std::string line;
    bool ok;
    std::string key, value;
  };
  // Quotes come off only as a matching pair: "mixed' and a lone quote stay as they are. An
  // unclosed quote also keeps its "#" text, while an unquoted value is cut at the first "#", so
  // val#ue gives val. An empty key is still an entry.
  const std::vector<Case> cases = {
      {"", false, "", ""},
      {"   \t ", false, "", ""},
      {"# comment", false, "", ""},
      {"   # KEY=1", false, "", ""},
      {"NOEQUALS", false, "", ""},
      {"KEY=value", true, "KEY", "value"},
      {"  KEY  =  value  ", true, "KEY", "value"},
      {"KEY=", true, "KEY", ""},
      {"KEY=value # note", true, "KEY", "value"},
      {"KEY=val#ue", true, "KEY", "val"},
      {"KEY=\"a b # c\"", true, "KEY", "a b # c"},
      {"KEY='single'", true, "KEY", "single"},
      {"KEY=\"mixed'", true, "KEY", "\"mixed'"},
      {"KEY=\"open # not a comment", true, "KEY", "\"open # not a comment"},
      {"KEY=\"", true, "KEY", "\""},
      {"KEY=a=b", true, "KEY", "a=b"},
      {"export KEY=1", true, "export KEY", "1"},
      {"=orphan", true, "", "orphan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = config::parse_dot_env_line(c.line);
    ASSERT_EQ(e.has_value(), c.ok);
    if (!e) continue;
    EXPECT_EQ(e->key, c.key);
    EXPECT_EQ(e->value, c.value);
  }
}

TEST(ReadDotEnv, CrlfMatchesLfAndFirstOccurrenceWins) {
  TempDir d;
  // Covers a trailing space, a repeated key and a last line without a newline in one text; the CR
  // LF copy must give the same map.
  const std::string lf = "A=1\n# c\nB = two words \nA=3\nC=\"q\"";
  std::string crlf;
  for (char ch : lf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  write(d / "lf.env", lf);
  write(d / "crlf.env", crlf);
  auto a = config::read_dot_env((d / "lf.env").string());
  auto b = config::read_dot_env((d / "crlf.env").string());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}, {"C", "q"}}));
  EXPECT_TRUE(config::read_dot_env((d / "missing").string()).empty());
}

TEST(ReadDotEnv, OverlongLineEndsTheReading) {
  TempDir d;
  // 70 KiB passes the 64 KiB line limit, so LONG is lost and so is AFTER behind it; only entries
  // read before that point remain.
  write(d / ".env", "BEFORE=1\nLONG=" + std::string(70 * 1024, 'x') + "\nAFTER=2\n");
  auto m = config::read_dot_env((d / ".env").string());
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"BEFORE", "1"}}));
}

TEST(LoadDotEnv, EnvironmentWinsAndKeysAreRecorded) {
  TempDir d;
  ScopedEnv env;
  env.set("QT_PORT", "9000");
  // Equal to the value in the file: the key is expected among the recorded ones, unlike QT_PORT,
  // whose environment value differs.
  env.set("QT_SAME", "8080");
  env.set("QT_EMPTY", "");
  env.unset("QT_NEW");
  env.unset("QT_BLANK");
  env.unset("QT_DUP");
  write(d / ".env", "QT_PORT=8080\r\nQT_SAME=8080\r\nQT_EMPTY=x\r\nQT_NEW=fresh\r\nQT_BLANK=\r\nQT_DUP=a\r\nQT_DUP=b\r\n");
  config::load_dot_env((d / ".env").string());
  EXPECT_STREQ(std::getenv("QT_PORT"), "9000");
  EXPECT_STREQ(std::getenv("QT_EMPTY"), "");  // set-but-empty counts as present
  EXPECT_STREQ(std::getenv("QT_NEW"), "fresh");
  EXPECT_STREQ(std::getenv("QT_BLANK"), "");
  EXPECT_STREQ(std::getenv("QT_DUP"), "a");
  auto keys = config::dot_env_loaded_keys();
  // Asks for single keys instead of comparing the whole list, which may hold keys recorded
  // elsewhere in the process.
  auto has = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
  EXPECT_FALSE(has("QT_PORT"));
  EXPECT_TRUE(has("QT_SAME"));
  EXPECT_FALSE(has("QT_EMPTY"));
  EXPECT_TRUE(has("QT_NEW"));
  EXPECT_TRUE(has("QT_BLANK"));
  EXPECT_TRUE(has("QT_DUP"));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(EnsureDotEnv, WritesTemplateOnceWithPrivateMode) {
  TempDir d;
  const std::string path = (d / "data/.env").string();
  config::ensure_dot_env(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write, since the file holds the
  // signing secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testutil::read_file(path);
  EXPECT_TRUE(text.ends_with("# OWNER_USERNAME=admin\n"));
  EXPECT_TRUE(text.starts_with("# " + std::string(60, '=') + "\n#  Qirova Environment Configuration\n#  Auto-generated on "));
  auto active = active_lines(text);
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0], "PORT=8080");
  EXPECT_EQ(active[1], "TLS_PORT=8443");
  ASSERT_TRUE(active[2].starts_with("JWT_SECRET="));
  // 11 is the length of "JWT_SECRET=".
  const std::string secret = active[2].substr(11);
  EXPECT_EQ(secret.size(), 48u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The marker is computed again from the secret and must stand on the line directly above it.
  const std::string marker = config::secret_marker_line("auto_generated", secret);
  EXPECT_NE(text.find(marker + "\nJWT_SECRET=" + secret + "\n"), std::string::npos);
  EXPECT_NE(text.find("# --- 訊息 Cache ---\n"), std::string::npos);

  // An existing file, even an empty one, is left alone.
  write(d / "data/.env", "");
  config::ensure_dot_env(path);
  EXPECT_EQ(testutil::read_file(path), "");
}
