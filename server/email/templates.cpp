/*
 * Builds complete HTML documents for mails and returns them as strings; nothing here sends or
 * stores. Each render function fills a Card with a heading, a paragraph, an action block and a
 * note, and layout() puts it into the shared page together with the server icon and footer. Values
 * from outside are escaped exactly once, at the point where they enter markup, because layout()
 * inserts the Card's fields as they are. No state is shared, so the functions can run in any
 * order.
 */
#include "email/templates.h"

#include <fmt/format.h>

#include "http/urlcodec.h"

namespace qirova::email {
using http::html_escape;

namespace {

// Used for both the card's edge and the rule above the note, so the two lines stay the same shade.
constexpr std::string_view kBorder = "rgba(255,255,255,0.06)";

// With an icon address this gives an image, otherwise a coloured circle holding the first
// character of the name. An empty name gives an empty circle.
std::string serverIconHTML(std::string_view name, std::string_view icon) {
  std::string inner;
  if (!icon.empty()) {
    inner = fmt::format(
        R"(<img src="{}" alt="{}" width="56" height="56" style="width:56px;height:56px;border-radius:50%;object-fit:cover;">)",
        html_escape(icon), html_escape(name));
  } else {
    // The first code point of the name, whole.
    size_t n = 0;
    // An empty view has no first byte to read, so n stays 0 and the cut below yields nothing.
    if (!name.empty()) {
      unsigned char c = name[0];
      // The lead byte of a UTF-8 sequence tells its length: for "É" (C3 89), 0xC3 >> 5 is 6, so n
      // is 2. A byte that cannot start a sequence counts as one.
      n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      // A name that ends inside its first sequence must not be counted past its end.
      n = std::min(n, name.size());
    }
    // The cut comes before the escaping: a name starting with "<" gives "&lt;", while cutting the
    // escaped text would leave a bare "&".
    inner = fmt::format(
        R"(<div style="display:inline-block;width:56px;height:56px;border-radius:50%;background:#5865F2;color:#ffffff;font-weight:700;font-size:24px;line-height:56px;text-align:center;">{}</div>)",
        html_escape(name.substr(0, n)));
  }
  return R"(<div style="text-align:center;margin-bottom:24px;">)" + inner + "</div>";
}

// The strings are ready HTML: whoever fills a Card escapes outside values first, since layout()
// does not. Escaping them there would show the tags of action and paragraph as text.
struct Card {
  std::string heading, paragraph, action, note;
  bool centred_paragraph = false;
};

std::string layout(std::string_view name, std::string_view icon, const Card& c) {
  std::string esc = html_escape(name);
  // Only the literal is parsed for placeholders, so braces inside a server name or link come out
  // unchanged. A literal brace added to this template, such as a CSS rule, has to be doubled.
  return fmt::format(
      R"(<!DOCTYPE html><html><head><meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1.0"></head>)"
      R"(<body style="margin:0;font-family:'Inter', -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif;background:#111214;color:#f2f3f5;padding:40px 20px;">)"
      R"(<div style="max-width:480px;margin:0 auto;">)"
      R"(<div style="background:#1e1f22;border-radius:12px;padding:40px 32px;border:1px solid {border};">)"
      R"({icon}<h1 style="text-align:center;font-size:20px;font-weight:600;color:#f2f3f5;margin:0 0 16px;">{heading}</h1>)"
      R"(<p style="font-size:14px;line-height:1.6;color:#b5bac1;{align}">{paragraph}</p>)"
      R"({action})"
      R"(<div style="border-top:1px solid {border};margin-top:32px;padding-top:16px;"><p style="font-size:12px;color:#949ba4;margin:0;">{note}</p></div>)"
      R"(</div><p style="text-align:center;font-size:11px;color:#949ba4;margin-top:24px;">{name} — Self-hosted chat platform</p>)"
      R"(</div></body></html>)",
      fmt::arg("border", kBorder), fmt::arg("icon", serverIconHTML(name, icon)), fmt::arg("heading", c.heading),
      fmt::arg("align", c.centred_paragraph ? "text-align:center;" : ""), fmt::arg("paragraph", c.paragraph),
      fmt::arg("action", c.action), fmt::arg("note", c.note), fmt::arg("name", esc));
}

// The escaped link is used twice, as the target and as visible text to copy. The label goes in
// unescaped, so it must be fixed text or already escaped.
std::string button(std::string_view link, std::string_view label) {
  std::string l = html_escape(link);
  return fmt::format(
      R"(<div style="text-align:center;margin:32px 0;"><a href="{0}" style="display:inline-block;padding:12px 32px;background:#5865F2;color:#ffffff;text-decoration:none;border-radius:8px;font-size:14px;font-weight:600;">{1}</a></div>)"
      R"(<p style="font-size:12px;color:#949ba4;">If the button doesn't work, copy this link:<br><span style="color:#b5bac1;word-break:break-all;">{0}</span></p>)",
      l, label);
}

}  // namespace

// The 24 hours are plain text, not read from the token; a change of the token's lifetime has to be
// repeated here.
std::string renderVerificationEmail(std::string_view link, std::string_view name, std::string_view icon) {
  return layout(name, icon,
                Card{"Welcome to " + html_escape(name),
                     "Click the button below to verify your email address and activate your account.",
                     button(link, "Verify Email"),
                     "This link expires in 24 hours. If you didn't create this account, you can ignore this email."});
}

std::string renderPasswordChangeEmail(std::string_view link, std::string_view name, std::string_view icon) {
  return layout(name, icon,
                Card{"Password Change Request",
                     "We received a request to change your password on <strong>" + html_escape(name) +
                         "</strong>. Click below to confirm.",
                     button(link, "Confirm Password Change"),
                     "This link expires in 1 hour. If you didn't request this, you can safely ignore this email — "
                     "your password will remain unchanged."});
}

std::string renderPasswordResetEmail(std::string_view link, std::string_view name, std::string_view icon) {
  return layout(name, icon,
                Card{"Reset Your Password",
                     "We received a request to reset your password on <strong>" + html_escape(name) +
                         "</strong>. Click below to set a new password.",
                     button(link, "Reset Password"),
                     "This link expires in 1 hour. If you didn't request this, you can safely ignore this email."});
}

// Takes no link, so a fixed success box fills the action slot. Rendering checks nothing; the
// wording holds only for a mail that arrives.
std::string renderTestEmail(std::string_view name, std::string_view icon) {
  Card c{"Email Configuration Test",
         "Your email configuration for <strong>" + html_escape(name) + "</strong> is working correctly!",
         R"(<div style="text-align:center;padding:16px;background:rgba(87,242,135,0.1);border-radius:8px;border:1px solid rgba(87,242,135,0.2);margin:24px 0;">)"
         R"(<span style="color:#57F287;font-size:14px;font-weight:600;">&#10003; SMTP connection successful</span></div>)",
         "This is a test email sent from the admin panel. No action is required.", true};
  return layout(name, icon, c);
}

}  // namespace qirova::email
