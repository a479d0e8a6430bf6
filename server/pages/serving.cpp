/*
 * Decides whether the page behind a slug is shown to a viewer and whether that viewer counts as
 * internal. PageForViewer loads the page first, because the ticket is checked against its id.
 * internalViewer then turns the ticket into a user and asks for channel access; a failure there
 * yields false, so the decision falls back to the page's external_access.
 */
#include "pages/serving.h"

#include "auth/jwt.h"
#include "common/log.h"
#include "db/record.h"
#include "pages/refs.h"

namespace qirova::pages {
namespace {

// Refusals expected in normal use, matched by code; other lookup errors are logged before the
// viewer is treated as outside.
bool quietTicketRefusal(const Error& e) {
  return e.code == kErrInvalidPageTicket || e.code == auth::kErrTokenAccountGone ||
         e.code == auth::kErrTokenAccountBanned || e.code == auth::kErrTokenPredatesCredentials;
}

// Whether a ticket's user may see the page through one of its channels.
bool internalViewer(db::Db& db, const PageTickets* tickets, const std::string& ticket, const std::string& page_id) {
  if (ticket.empty()) return false;
  auto user = tickets->User(db, ticket, page_id, NowUnixMs());
  if (!user) {
    if (!quietTicketRefusal(user.error()))
      log::warn("[pageServe] signed-in viewer lookup failed: " + user.error().message);
    return false;
  }
  auto ok = UserHasAccessToPageViaChannel(db, *user, page_id);
  if (!ok) {
    log::warn("[pageServe] ACL check failed user=" + *user + " page=" + page_id + ": " + ok.error().message);
    return false;
  }
  return *ok;
}

}  // namespace

Result<std::optional<ServedPage>> PageForViewer(db::Db& db, const PageTickets* tickets, const std::string& slug,
                                                const std::string& ticket) {
  auto page = db::select_one<db::Page>(db, "WHERE slug = ? LIMIT 1", slug);
  if (!page) return std::unexpected(page.error());
  if (!*page) return std::nullopt;
  // Checked for opened pages too, because the result carries the internal flag.
  bool internal = internalViewer(db, tickets, ticket, (*page)->id);
  // A closed page gives the same nullopt as an unknown slug.
  if (!internal && (*page)->external_access == 0) return std::nullopt;
  return ServedPage{std::move(**page), internal};
}

}  // namespace qirova::pages
