/*
 * Keeps a per-thread chain of scopes: constructing one makes it current and remembers the one it
 * covers, and destruction restores that one, so scopes must end in reverse order.
 */
#include "db/writing_as.h"

namespace qirova::db {
namespace {
thread_local WritingAs* current = nullptr;
}

WritingAs::WritingAs(std::string_view user_id) : user_id_(user_id), outer_(current) { current = this; }

WritingAs::~WritingAs() { current = outer_; }

std::string_view writing_as_account() { return current ? current->user_id_ : std::string_view(); }

std::string_view current_writer_refusal() { return current ? current->refusal_ : std::string_view(); }

void note_writer_refusal(std::string_view code) {
  if (current && current->refusal_.empty()) current->refusal_ = code;
}

}  // namespace qirova::db
