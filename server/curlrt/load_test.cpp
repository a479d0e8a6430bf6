// libcurl loaded at first use: what a missing or wrong library gives the two callers (a
// clear error, logged once, never retried) and what the loader resolves from each file.
#include "curlrt/curlrt.h"

#include <gtest/gtest.h>

#include <memory>

#include "email/smtp.h"
#include "outbound/https_client.h"
#include "testutil/log_capture.h"

namespace qirova::curlrt {
namespace {

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs first in this program: get() has not been called yet, so the missing file is the one
// it loads. Both callers answer their ordinary error naming libcurl, every time, and the
// failure is logged once.
TEST(CurlLoad, MissingLibraryFailsEveryCallerWithOneLogRecord) {
  set_library_for_tests("libqirova-no-such-curl.so.4");
  auto logs = std::make_shared<testutil::LogCapture>();
  log::set_writer(logs);
  for (int i = 0; i < 3; ++i) {
    outbound::Request req;
    req.url = "https://127.0.0.1:9/";
    auto r = outbound::perform(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "network");
    EXPECT_NE(r.error().message.find("libcurl could not be loaded"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("libqirova-no-such-curl.so.4"), std::string::npos) << r.error().message;

    email::SmtpRequest mail{.host = "127.0.0.1", .port = "9", .user = "", .pass = "",
                            .from = "a@example.com", .to = "b@example.com", .data = "x\r\n"};
    auto st = email::smtp_send(mail, email::SmtpOptions{});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("SMTP client: libcurl could not be loaded")) << st.error().message;
  }
  log::set_writer(nullptr);
  EXPECT_EQ(count(logs->get(), "msg=\"libcurl could not be loaded"), 1u) << logs->get();
}

TEST(CurlLoad, ResolveNamesWhatIsWrongWithTheFile) {
  struct Case {
    const char* file;
    const char* error;  // empty: every entry point resolves
  } cases[] = {
      {"libqirova-no-such-curl.so.4", "libqirova-no-such-curl.so.4: cannot open shared object file"},
      {"libm.so.6", "libcurl could not be loaded: libm.so.6 has no curl_global_init"},
      {"libcurl.so.4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto api = resolve(c.file);
    if (*c.error) {
      ASSERT_FALSE(api);
      EXPECT_NE(api.error().message.find(c.error), std::string::npos) << api.error().message;
      continue;
    }
    ASSERT_TRUE(api) << api.error().message;
    EXPECT_TRUE(api->global_init && api->easy_init && api->easy_cleanup && api->easy_perform &&
                api->easy_setopt && api->easy_strerror && api->slist_append && api->slist_free_all);
    EXPECT_STREQ(api->easy_strerror(CURLE_OK), "No error");
  }
}

}  // namespace
}  // namespace qirova::curlrt
