/*
 * Checks the mailbox parser, the header encoders and the message builder against fixed inputs,
 * then the sender chosen from settings, the HTML templates and the checks on SMTP requests. The
 * encoder test decodes its own output, which shows that the text survives folding and not just
 * that the lines are short. build_message gets a fixed time to make the Date header predictable,
 * while the random Message-ID is matched by its domain alone.
 */
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "email/message.h"
#include "email/sender.h"
#include "email/templates.h"

using namespace qirova;
using namespace qirova::email;

TEST(EmailMessage, MailboxParsing) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"ally@example.test", "ally@example.test"},
      {"  ally <ally@example.test> ", "ally@example.test"},
      {"\"Smith, J. <x>\" <j@example.test>", "j@example.test"},
      {"first.last+tag@sub.example.test", "first.last+tag@sub.example.test"},
      {"x", std::nullopt},
      {"a@b@c", std::nullopt},
      {"a b@c.d", std::nullopt},
      {"<a@b.c", std::nullopt},
      {"a@b.c>", std::nullopt},
      {"name <a@b.c> trailing", std::nullopt},
      {"a@b.c\r\nBcc: x@y.z", std::nullopt},
      {".a@b.c", std::nullopt},
      {"a..b@c.d", std::nullopt},
      {"\"unclosed <a@b.c>", std::nullopt},
      {"<a@b.c>, <d@e.f>", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_mailbox(c.in), c.out) << c.in;
  // With the 5 bytes appended below this makes 255, one above the limit of 254.
  std::string too_long(250, 'a');
  too_long += "@b.cd";  // appended in place: g++ 12 -O1 sees a false bound in operator+
  EXPECT_FALSE(valid_address(too_long));
}

TEST(EmailMessage, HeaderValuesAreSafe) {
  EXPECT_EQ(encode_header_text("Plain subject"), "Plain subject");
  // CR and LF each turn into a blank, hence the two blanks, and the text after them stays in the
  // same header line.
  EXPECT_EQ(encode_header_text("a\r\nBcc: x\x01y"), "a  Bcc: x y");
  std::string word = encode_header_text("Caf\xC3\xA9");
  EXPECT_EQ(word, "=?UTF-8?B?" + enc::base64("Caf\xC3\xA9") + "?=");
  // Long text splits into words of at most 75 characters on code point boundaries.
  std::string long_text;
  // These 80 bytes need two words: the first takes 44 bytes, as a 23rd character would make 46,
  // and the second the other 36.
  for (int i = 0; i < 40; ++i) long_text += "\xC3\xA9";
  std::string folded = encode_header_text(long_text);
  std::string joined;
  // Splitting at LF leaves a CR on one part and the folding blank on the next; both must go before
  // the length is measured.
  for (auto part : str::split(folded, '\n')) {
    std::string_view p = str::trim(part);
    ASSERT_LE(p.size(), 75u);
    ASSERT_TRUE(p.starts_with("=?UTF-8?B?") && p.ends_with("?="));
    // Cuts off the 10-character prefix and the 2-character suffix, leaving the base64 text.
    joined += *enc::unbase64(p.substr(10, p.size() - 12));
  }
  EXPECT_EQ(joined, long_text);
  EXPECT_EQ(encode_display_name("Qirova"), "Qirova");
  EXPECT_EQ(encode_display_name("Ops, \"Team\""), "\"Ops, \\\"Team\\\"\"");
  EXPECT_TRUE(encode_display_name("Zo\xC3\xAB").starts_with("=?UTF-8?B?"));
  // Text that looks like an encoded word is encoded itself, so it cannot forge one.
  EXPECT_TRUE(encode_header_text("=?UTF-8?B?QQ==?=").starts_with("=?UTF-8?B?PT9"));
}

TEST(EmailMessage, BuildRefusesBadAddressesAndEncodesTheBody) {
  auto now = std::chrono::system_clock::from_time_t(0);
  EXPECT_FALSE(build_message({"Q", "from@x.test", "to@x.test\r\nRCPT TO:<e@v.il>", "s", "b"}, now));
  EXPECT_FALSE(build_message({"Q", "from x@x.test", "to@x.test", "s", "b"}, now));
  auto m = build_message({"Q", "from@x.test", "to@x.test", "Hi", "<p>\xC3\xA9</p>"}, now);
  ASSERT_TRUE(m);
  EXPECT_NE(m->find("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);
  EXPECT_NE(m->find("@x.test>\r\n"), std::string::npos);
  // The body is 9 bytes, or 12 base64 characters, so it stays on one line and can be searched for
  // unbroken.
  EXPECT_NE(m->find("Content-Transfer-Encoding: base64\r\n\r\n" + enc::base64("<p>\xC3\xA9</p>")), std::string::npos);
}

TEST(EmailSender, ProviderTableAndTemplates) {
  auto gmail = NewSenderFromSettings({{"email_provider", "GMail"}, {"email_user", "u@g.test"}});
  auto* g = dynamic_cast<SMTPSender*>(gmail.get());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Port, "587");
  EXPECT_EQ(g->FromAddr, "u@g.test");
  EXPECT_EQ(g->FromName, "Qirova");
  auto resend = NewSenderFromSettings({{"email_provider", "resend"}, {"email_user", "me@r.test"}});
  auto* r = dynamic_cast<SMTPSender*>(resend.get());
  ASSERT_TRUE(r);
  // The login name is fixed for this provider, while email_user still supplies the sender address.
  EXPECT_EQ(r->User, "resend");
  EXPECT_EQ(r->Port, "465");
  EXPECT_EQ(r->FromAddr, "me@r.test");
  auto smtp = NewSenderFromSettings({{"email_provider", "smtp"}, {"email_smtp_host", "h"}});
  EXPECT_EQ(dynamic_cast<SMTPSender*>(smtp.get())->Port, "587");
  // Case is ignored but blanks are not, so " gmail" falls back to the console.
  EXPECT_TRUE(dynamic_cast<ConsoleSender*>(NewSenderFromSettings({{"email_provider", " gmail"}}).get()));
  EXPECT_FALSE(IsConfigured(" smtp"));
  auto console = NewSenderFromSettings({});
  EXPECT_EQ(SendTestEmail(*console, "a@b.c", "Q", "").error().message, "email not configured: using console sender");

  std::string html = renderVerificationEmail("https://x/verify-email?token=\"><script>", "A&B", "");
  EXPECT_NE(html.find("Welcome to A&amp;B"), std::string::npos);
  EXPECT_EQ(html.find("\"><script>"), std::string::npos);
  EXPECT_NE(html.find(">A</div>"), std::string::npos);  // first character in the icon circle
  // The first character takes two bytes here, and the circle must show both.
  EXPECT_NE(renderTestEmail("\xC3\x89quipe", "").find(">\xC3\x89</div>"), std::string::npos);
  EXPECT_NE(renderPasswordResetEmail("l", "S", "https://i/x.png").find("src=\"https://i/x.png\""), std::string::npos);
  EXPECT_EQ(password_reset_subject("S"), "S \u2014 Reset your password");
}

TEST(EmailSmtp, LoopbackHostsAndInputChecks) {
  for (auto h : {"localhost", "127.0.0.1", "127.9.9.9", "::1"}) EXPECT_TRUE(is_loopback_host(h)) << h;
  for (auto h : {"10.0.0.1", "mail.example.test", "::2"}) EXPECT_FALSE(is_loopback_host(h)) << h;
  SmtpOptions o;
  // The odd field is in turn the host, the port with its leading blank and the recipient with its
  // line end.
  EXPECT_FALSE(smtp_send({"evil.test/x?", "25", "", "", "a@b.c", "d@e.f", "x"}, o));
  EXPECT_FALSE(smtp_send({"127.0.0.1", " 25", "", "", "a@b.c", "d@e.f", "x"}, o));
  EXPECT_FALSE(smtp_send({"127.0.0.1", "25", "", "", "a@b.c", "d@e.f\r\n", "x"}, o));
}
