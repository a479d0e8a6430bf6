#pragma once
// The account a thread writes for while it serves that account's request. The database
// refuses the account's changes to the rows it wrote (an edit, a deletion, taking back a
// reaction) once the account is banned or removed, inside the statement that makes them
// (db/relations.h, `written_by`). Nested scopes stack; a thread with no scope writes as
// the system and nothing of this applies.
#include <string>
#include <string_view>

namespace qirova::db {

// The id must outlive the scope (the session's or the request's own).
class WritingAs {
 public:
  explicit WritingAs(std::string_view user_id);
  ~WritingAs();
  WritingAs(const WritingAs&) = delete;
  WritingAs& operator=(const WritingAs&) = delete;

  // The code of the first writer refusal a statement met inside this scope ("" for none):
  // kWriterBannedCode or kWriterRemovedCode.
  std::string_view refusal() const { return refusal_; }

 private:
  friend std::string_view writing_as_account();
  friend void note_writer_refusal(std::string_view code);
  friend std::string_view current_writer_refusal();
  std::string_view user_id_;
  std::string_view refusal_;  // one of the codes' constants
  WritingAs* outer_;
};

// The account of the innermost scope on this thread; "" outside any.
std::string_view writing_as_account();
// The innermost scope's refusal on this thread ("" for none, or outside any scope).
std::string_view current_writer_refusal();
// Called where a statement's error is read with one of the codes' constants: the innermost
// scope keeps its first refusal.
void note_writer_refusal(std::string_view code);

}  // namespace qirova::db
