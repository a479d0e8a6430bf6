#pragma once
// Secret settings at rest: every start seals in place any plain-text value of the
// secret keys (one an operator wrote by hand, or older data), so a copy of the
// database holds none in the clear. Readers open them with SecretBox::open_stored.
#include "config/seal.h"
#include "db/sqlite.h"

namespace qirova::settings {

void SealPlainSecretSettings(db::Querier& q, config::SecretBox& box);

}  // namespace qirova::settings
