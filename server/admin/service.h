#pragma once
// What every administration operation takes and answers. Operations check the
// caller, change the store, push events and write their audit row; adapters only
// read their transport's input and encode the outcome.
#include <boost/json/object.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::admin {

// Who acts. Rights are checked for `user_id`; the audit row names `audit_actor`
// (empty: the user) and prefixes its details with `details_prefix`, so an
// in-server caller acting for a user (the assistant) writes its own form of row.
struct Actor {
  std::string user_id;
  std::string client_ip{};       // the audit rows' address ("" for in-server callers)
  std::string request_id{};      // tags the log records of failures
  std::string audit_actor{};     // "" -> user_id
  std::string details_prefix{};  // e.g. "[AI] requested by user <id>: "
};

// A refusal as the REST adapters answer it (status, code, message, details).
struct Refusal {
  int status = 500;
  std::string code;
  std::string message;
  boost::json::object details = {};
  std::string cause{};  // the store's own text of an internal failure: logged, never answered over REST
};
template <class T>
using Outcome = std::expected<T, Refusal>;

Refusal refuse(int status, std::string_view code, std::string_view message);
// Logs the store's error with the request id; answers 500 with the fixed message only. A
// writer refusal (utils/refused_write.h) is answered as the sign-in gate answers, unlogged.
Refusal internal(const Actor& a, std::string_view message, const Error& e);
Refusal internal(std::string_view message, const Error& e);

// The acting account itself, re-checked inside a write's transaction: once an account's
// removal has committed it writes no new rows (the write answers as its token would
// now be answered, 401). IsActorGone tells the error of RequireLiveActor apart.
Status RequireLiveActor(db::Querier& q, const Actor& a);
bool IsActorGone(const Error& e);
Refusal ActorGone();

// The audit row of an operation, after its change (a failure is logged, never answered).
void audit(db::Db& db, const Actor& a, std::string_view action, std::string_view target_type,
           std::string_view target_id, std::string_view details);
// The same row inside the change's own transaction.
Status audit_tx(db::Tx& tx, const Actor& a, std::string_view action, std::string_view target_type,
                std::string_view target_id, std::string_view details);

}  // namespace qirova::admin
