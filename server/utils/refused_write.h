#pragma once
// The answer of a handler holding a Ctx to a write the declared relations refused
// (db/relations.h) because of its writer: the account was removed or banned after the
// request passed the sign-in gate, so it is answered as that gate answers it now.
#include "common/result.h"
#include "http/context.h"

namespace qirova::utils {

// 401 UNAUTHORIZED "Invalid or expired token" for a removed writer, 403 BANNED "Your
// account has been banned" for a banned one. True when it answered.
bool answer_refused_writer(http::Ctx& ctx, const Error& e);

}  // namespace qirova::utils
