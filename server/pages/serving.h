#pragma once
// Which page a /p/<slug> request shows and to whom: an outside viewer sees only a page
// opened to the outside; a viewer whose ticket names a user who can see the page
// through one of its channels counts as internal.
#include <optional>
#include <string>

#include "common/result.h"
#include "db/schema_forum_ai.h"
#include "db/sqlite.h"
#include "pages/ticket.h"

namespace qirova::pages {

struct ServedPage {
  db::Page page;
  bool internal = false;  // a signed-in viewer (counted apart, served privately)
};
// nullopt: no such page, or an outside viewer of a page that is not opened; an error:
// the page could not be read. A ticket that does not check out counts as none.
Result<std::optional<ServedPage>> PageForViewer(db::Db& db, const PageTickets* tickets, const std::string& slug,
                                                const std::string& ticket);

}  // namespace qirova::pages
