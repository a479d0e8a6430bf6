// libzip loaded at first use, in a program that does not link it: a missing library fails
// every archive read with the area's error naming libzip, logged once and never retried;
// the loader names what is wrong with a file, and the real library reads our own archives.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "archive/zip.h"
#include "archive/zip_api.h"
#include "archive/zip_writer.h"
#include "testutil/log_capture.h"

namespace qirova::archive {
namespace {

namespace fs = std::filesystem;

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct TempZip {
  fs::path dir = fs::temp_directory_path() / ("qirova-zipload-" + std::to_string(::getpid()));
  std::string path = (dir / "a.zip").string();
  TempZip() {
    fs::create_directories(dir);
    auto st = WriteZip(path, {{.name = "a.txt", .text = "hello"}, {.name = "b/c.txt", .text = "world"}});
    EXPECT_TRUE(st) << st.error().message;
  }
  ~TempZip() { fs::remove_all(dir); }
};

// Runs first in this program: get() has not been called yet, so the missing file is the one
// it loads.
TEST(ZipLoad, MissingLibraryFailsEveryOpenWithOneLogRecord) {
  EXPECT_EQ(dlopen("libzip.so.4", RTLD_NOW | RTLD_NOLOAD), nullptr) << "libzip is linked, not loaded at first use";
  TempZip zip;
  zipapi::set_library_for_tests("libqirova-no-such-zip.so.4");
  auto logs = std::make_shared<testutil::LogCapture>();
  log::set_writer(logs);
  for (int i = 0; i < 3; ++i) {
    auto f = ZipFile::Open(zip.path);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().code, "archive");
    EXPECT_TRUE(f.error().message.starts_with("libzip could not be loaded: ")) << f.error().message;
    EXPECT_NE(f.error().message.find("libqirova-no-such-zip.so.4"), std::string::npos) << f.error().message;
  }
  log::set_writer(nullptr);
  EXPECT_EQ(count(logs->get(), "msg=\"libzip could not be loaded"), 1u) << logs->get();
}

TEST(ZipLoad, ResolveNamesWhatIsWrongWithTheFile) {
  struct Case {
    const char* file;
    const char* error;  // empty: every entry point resolves
  } cases[] = {
      {"libqirova-no-such-zip.so.4", "libqirova-no-such-zip.so.4: cannot open shared object file"},
      {"libm.so.6", "libzip could not be loaded: libm.so.6 has no zip_open"},
      {"libzip.so.4", ""},
  };
  TempZip zip;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto api = zipapi::resolve(c.file);
    if (*c.error) {
      ASSERT_FALSE(api);
      EXPECT_NE(api.error().message.find(c.error), std::string::npos) << api.error().message;
      continue;
    }
    ASSERT_TRUE(api) << api.error().message;
    int err = 0;
    zip_t* z = api->open(zip.path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(z, nullptr) << err;
    EXPECT_EQ(api->get_num_entries(z, 0), 2);
    zip_file_t* f = api->fopen_index(z, 0, 0);
    ASSERT_NE(f, nullptr) << api->strerror(z);
    char buf[16] = {};
    EXPECT_EQ(api->fread(f, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    api->fclose(f);
    api->discard(z);
  }
}

}  // namespace
}  // namespace qirova::archive
