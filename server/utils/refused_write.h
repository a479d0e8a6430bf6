#pragma once
// The answer to a write the declared relations refused (db/relations.h) because of its
// writer: the account was removed or banned after the request passed the sign-in gate,
// so it is answered as that gate answers it now. Such a refusal is the right answer,
// not a failure: it is not logged as an error.
#include <optional>
#include <string_view>

#include "common/result.h"
#include "http/context.h"

namespace qirova::utils {

struct WriterRefusal {
  int status;
  std::string_view code, message;
  bool banned;  // answered with details {"reason": ""}, as the gate answers a ban
};

// 401 UNAUTHORIZED "Invalid or expired token" for a removed writer, 403 BANNED "Your
// account has been banned" for a banned one; nothing for any other error.
std::optional<WriterRefusal> writer_refusal(const Error& e);

// Answers writer_refusal(e) on the context; true when it answered.
bool answer_refused_writer(http::Ctx& ctx, const Error& e);

}  // namespace qirova::utils
