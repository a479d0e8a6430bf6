#include "db/writing_as.h"

namespace qirova::db {
namespace {
thread_local WritingAs* current = nullptr;
}

WritingAs::WritingAs(std::string user_id) : user_id_(std::move(user_id)), outer_(current) { current = this; }

WritingAs::~WritingAs() { current = outer_; }

const std::string* writing_as_account() {
  return current && !current->user_id_.empty() ? &current->user_id_ : nullptr;
}

std::string_view current_writer_refusal() { return current ? std::string_view(current->refusal_) : std::string_view(); }

void note_writer_refusal(std::string_view code) {
  if (current && current->refusal_.empty()) current->refusal_ = std::string(code);
}

}  // namespace qirova::db
