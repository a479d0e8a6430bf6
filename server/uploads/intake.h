#pragma once
// The upload intake's operation without its transport: what is decided before the body
// (purpose, size limit, a channel's file space), then everything after the file arrived
// (space again, type rules, a theme background's re-encoding, the stored name with its
// provenance row, the image derivatives). POST /upload (api/upload_handler.cpp) reads the
// form into a TempFile and answers the outcome.
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "chat/channel_file_space.h"
#include "db/sqlite.h"
#include "uploads/temp_file.h"

namespace qirova::uploads {

struct IntakeDeps {
  db::Db* db = nullptr;
  std::string upload_dir;  // <data>/uploads
};

// Answered as {"error": message}, or with `space` as the channel file-space form
// {"error", "code", "details"}.
struct Refusal {
  int status = 500;
  std::string message;
  std::optional<chat::SpaceError> space;
};
template <class T>
using Outcome = std::expected<T, Refusal>;

struct Admission {
  std::string context, purpose, channel_id;
  int64_t limit = 0;                              // bytes, from the settings for the context
  std::optional<chat::ChannelFilePolicy> policy;  // a message upload into a channel
  uint64_t cap = 0;                               // the most body bytes read
};
// Before any body byte: the uploads folder, the purpose and limit of `context`, and for a
// message upload into `channel_id` the sight, switch, size and quota checks against the
// declared body length.
Outcome<Admission> AdmitUpload(const IntakeDeps& d, const std::string& user_id, const std::string& context,
                               const std::string& channel_id, std::optional<uint64_t> declared);
// A body past the cap: 413 in the channel's form, else the plain 400.
Refusal TooLarge(const Admission& a);
// A form without a readable file part.
Refusal NoFile(const Admission& a);

// After the file arrived in `tmp`: the 200 body {"url", "filename", and for images the
// derivative fields}. `cancelled` tells a client that left (it gives up its decode place).
Outcome<boost::json::object> StoreUpload(const IntakeDeps& d, const std::string& user_id, const Admission& a,
                                         const ReceivedFile& file, TempFile& tmp,
                                         const std::function<bool()>& cancelled);

}  // namespace qirova::uploads
