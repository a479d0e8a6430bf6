// Profile edits, role changes and account removal from outside: the server binary with
// a real SMTP peer; files are placed in data/uploads with their `uploads` rows.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/mail_test_fixture.h"
#include "db/uploads.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::testutil;
using namespace qirova::testutil::mailtest;
namespace fs = std::filesystem;

namespace {

// Changes profiles, changes roles and removes accounts over HTTP, then checks the effect from
// other sides: database rows, files in uploads/, WebSocket frames and received mail. The helpers
// wrap one request each, while upload() plants files and their row directly instead of using the
// upload endpoint. Server, database, mail peer and the owner and member accounts are shared by the
// suite, so tests sign up users under names of their own. Changes made by SQL to the owner's row
// or the mail settings are put back before the test ends.
class UserChangeHttp : public MailServerSuite {
 protected:
  static Account user(const std::string& name) {
    Account a = sign_up(*srv_, name, next_ip());
    EXPECT_FALSE(a.token.empty()) << name;
    return a;
  }
  static HttpResponse patch_me(const Account& a, const json::object& body) {
    return do_req(*srv_, "PATCH", "/api/users/me", json::serialize(body), a.token);
  }
  // The body is passed as raw text so that tests can also send a wrong role or none.
  static HttpResponse set_role(const Account& by, const std::string& id, const std::string& body) {
    return do_req(*srv_, "PATCH", "/api/users/" + id + "/role", body, by.token);
  }
  static HttpResponse remove(const Account& by, const std::string& id) {
    return do_req(*srv_, "DELETE", "/api/users/" + id, std::nullopt, by.token);
  }
  // An upload of `purpose` owned by `owner`: the file, its two derivatives and its row.
  static std::string upload(const std::string& owner, const std::string& purpose) {
    // The static counter keeps names distinct across the suite: the first avatar is
    // avatar_1700000000_1001abcd.png, and the next upload has 1002.
    static int n = 0;
    std::string name = purpose + "_1700000000_" + std::to_string(1000 + ++n) + "abcd.png";
    fs::path dir = srv_->data_dir() / "uploads";
    fs::create_directories(dir);
    // The content is no real image; the tests only ask whether these files exist.
    for (auto f : {name, db::conventional_thumb_name(name), db::conventional_preview_name(name)})
      std::ofstream(dir / f) << "img";
    // The row ties the name to an owner and a purpose, which is what the profile endpoint's
    // ownership check depends on.
    EXPECT_TRUE(db::record_upload(*db_, name, owner, purpose));
    return name;
  }
  static bool on_disk(const std::string& name) { return fs::exists(srv_->data_dir() / "uploads" / name); }
  // A query without a value gives -1, which cannot be mistaken for an expected count of 0 or 1.
  static int64_t rows(const std::string& sql, const std::string& arg) { return db_->scalar_int(sql, arg)->value_or(-1); }
  // Without a user object in the answer this gives an empty one, and a later .at() on it throws,
  // which ends the test as failed.
  static json::object user_of(const HttpResponse& r) {
    auto v = json_body(r);
    return v.is_object() && v.as_object().contains("user") ? v.at("user").as_object() : json::object{};
  }
  // The next frame of op on the session (others skipped); null when none came.
  static json::value next_op(WsClient& c, std::string_view op) {
    // Makes at most 20 reads of up to 3 seconds, so unrelated traffic cannot hold the test for
    // ever. The match is on the raw text, without spaces round the colon. Frames that follow the
    // match in the same batch are dropped, so two ops that arrive together cannot both be fetched
    // by successive calls.
    for (int i = 0; i < 20; ++i) {
      auto frames = c.read_frames(std::chrono::seconds(3));
      if (!frames) return nullptr;
      for (auto& f : *frames)
        if (f.find("\"op\":\"" + std::string(op) + "\"") != std::string::npos) return json::parse(f);
    }
    return nullptr;
  }
};

TEST_F(UserChangeHttp, AvatarAndBannerGoThroughTheOwnershipGate) {
  Account a = user("pia");
  // The session belongs to the owner, not to the user being edited, so the USER_UPDATE below shows
  // that the change reaches other people. It is opened before the edit so as not to miss the
  // frame.
  auto watcher = open_session(*srv_, owner_->token);
  ASSERT_TRUE(watcher);
  std::string own = upload(a.id, "avatar"), foreign = upload(owner_->id, "avatar"), banner = upload(a.id, "banner");

  auto ok = patch_me(a, {{"avatar_url", "/uploads/" + own}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(user_of(ok).at("avatar_url").as_string(), "/uploads/" + own);
  EXPECT_EQ(user_of(ok).at("email_pending"), false);
  auto ev = next_op(*watcher, "USER_UPDATE");
  ASSERT_TRUE(ev.is_object());
  EXPECT_EQ(ev.at("d").at("id").as_string(), a.id);
  EXPECT_EQ(ev.at("d").at("is_online"), true);

  // Two fields are wrong here, as the bio is one character over its limit of 200. The answer must
  // name the avatar, so the ownership refusal takes precedence over the length error.
  auto theirs = patch_me(a, {{"avatar_url", "/uploads/" + foreign}, {"bio", std::string(201, 'b')}});
  EXPECT_EQ(theirs.status, 400);
  EXPECT_EQ(err_code(theirs), "UPLOAD_NOT_OWNED");
  EXPECT_EQ(err_msg(theirs), "The file was not uploaded by you for this purpose");
  EXPECT_EQ(json_body(theirs).at("error").at("details").at("field"), "avatar_url");

  // A banner must name the uploaded file itself. Its thumbnail is refused although the same user
  // owns the upload, while an avatar may be a thumbnail, as shown further down.
  auto thumb_banner = patch_me(a, {{"banner_url", "/uploads/" + db::conventional_thumb_name(banner)}});
  EXPECT_EQ(err_code(thumb_banner), "UPLOAD_NOT_OWNED");
  EXPECT_EQ(json_body(thumb_banner).at("error").at("details").at("field"), "banner_url");
  // The same avatar named again writes nothing and still answers.
  EXPECT_EQ(patch_me(a, {{"avatar_url", "/uploads/" + own}}).status, 200);
  // The old and the new avatar are the same file here, so cleaning up the replaced one would
  // delete the picture in use.
  EXPECT_TRUE(on_disk(own));

  // Replacing the avatar with another avatar's thumbnail drops the old file, its
  // derivatives and its row.
  std::string next = upload(a.id, "avatar");
  // The stored URL names a derivative, not the file in the uploads row, and must still be accepted
  // as this user's avatar upload.
  auto thumb = patch_me(a, {{"avatar_url", "/uploads/" + db::conventional_thumb_name(next)}});
  ASSERT_EQ(thumb.status, 200) << thumb.body;
  EXPECT_FALSE(on_disk(own));
  EXPECT_FALSE(on_disk(db::conventional_thumb_name(own)));
  EXPECT_FALSE(on_disk(db::conventional_preview_name(own)));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM uploads WHERE filename = ?", own), 0);

  // A replaced file another row still shows stays, with its row.
  std::string shared = upload(a.id, "avatar");
  ASSERT_EQ(patch_me(a, {{"avatar_url", "/uploads/" + shared}}).status, 200);
  // Set by SQL because the endpoint would refuse the owner a file uploaded by somebody else. Now
  // two user rows show the same file, and clearing one of them must not delete it.
  ASSERT_TRUE(db_->exec("UPDATE users SET avatar_url = ? WHERE id = ?", "/uploads/" + shared, owner_->id));
  ASSERT_EQ(patch_me(a, {{"avatar_url", ""}}).status, 200);
  EXPECT_TRUE(on_disk(shared));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM uploads WHERE filename = ?", shared), 1);
  // The owner account is shared by the suite, so its avatar is emptied again.
  ASSERT_TRUE(db_->exec("UPDATE users SET avatar_url = '' WHERE id = ?", owner_->id));
}

TEST_F(UserChangeHttp, RefusalsAndStoredForms) {
  Account a = user("quill");
  // Each body breaks one rule, and the exact message shows which check answered. Lengths are one
  // past the limit (21 and 201), and a nickname of the wrong JSON type is refused as a bad body,
  // not as a bad nickname.
  struct Case {
    json::object body;
    int status;
    std::string message;
  } cases[] = {
      {{}, 400, "No fields to update"},
      {{{"nickname", "   "}}, 400, "Nickname must be 1-20 characters"},
      {{{"nickname", std::string(21, 'n')}}, 400, "Nickname must be 1-20 characters"},
      {{{"nickname", "owner"}}, 409, "Nickname is already taken"},
      {{{"bio", std::string(201, 'b')}}, 400, "Bio must be at most 200 characters"},
      {{{"status", "offline"}}, 400, "Status must be one of: online, dnd, idle, invisible"},
      {{{"email", "x"}}, 400, "Invalid email format"},
      {{{"avatar_border_color", "red"}}, 400, "Avatar border color must be empty or a hex colour such as #5865f2"},
      {{{"avatar_border_color", "#12345"}}, 400, "Avatar border color must be empty or a hex colour such as #5865f2"},
      {{{"nickname", 5}}, 400, "Invalid request body"},
  };
  for (auto& c : cases) {
    auto r = patch_me(a, c.body);
    EXPECT_EQ(r.status, c.status) << json::serialize(c.body);
    EXPECT_EQ(err_msg(r), c.message) << json::serialize(c.body);
  }
  // Only the nickname is trimmed. The bio keeps its outer spaces and the colour keeps its letter
  // case, so both must come back exactly as sent.
  auto ok = patch_me(a, {{"nickname", "  Pad Name  "},
                         {"avatar_border_color", "#AbC"},
                         {"bio", "  spaced bio "},
                         {"status", "invisible"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto u = user_of(ok);
  EXPECT_EQ(u.at("nickname"), "Pad Name");
  EXPECT_EQ(u.at("avatar_border_color"), "#AbC");
  EXPECT_EQ(u.at("bio"), "  spaced bio ");
  EXPECT_EQ(u.at("status"), "invisible");
  EXPECT_EQ(patch_me(a, {{"nickname", "Pad Name"}}).status, 200);  // one's own nickname is no conflict
  // Eight hex digits are accepted, as three were above, while the five of #12345 are refused.
  EXPECT_EQ(patch_me(a, {{"avatar_border_color", "#5865f2cc"}}).status, 200);
}

TEST_F(UserChangeHttp, AddressChangeNeedsAProviderAndIsVerifiedByMail) {
  Account a = user("ally");
  // The mail peer is shared and may already hold messages, so the count taken now is the index of
  // the first mail this test causes.
  size_t before = smtp_->mails().size();
  // A display name and mixed case are accepted on input, but only the bare address in lower case
  // is stored and mailed.
  auto r = patch_me(a, {{"email", "Ally <ALLY@Example.test>"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto u = user_of(r);
  EXPECT_EQ(u.at("email"), "ally@example.test");
  EXPECT_EQ(u.at("verified"), false);
  EXPECT_EQ(u.at("email_pending"), true);
  // Waits for the mail instead of expecting it to be there once the HTTP answer has arrived; the
  // index below is valid only after this.
  ASSERT_TRUE(smtp_->wait_mails(before + 1));
  EXPECT_EQ(smtp_->mails()[before].rcpt, std::vector<std::string>{"ally@example.test"});
  EXPECT_EQ(smtp_->mails()[before].decoded_header("Subject"), "Verify your Qirova account");

  // The provider is switched off directly in the database, and settings_written() follows each
  // such write before the next request is sent.
  ASSERT_TRUE(db_->exec("UPDATE server_settings SET value = 'none' WHERE key = 'email_provider'"));
  testutil::settings_written();
  auto off = patch_me(a, {{"email", "other@example.test"}});
  // Put back before the refusal is checked, so a failed expectation below does not leave the suite
  // without a mail provider.
  ASSERT_TRUE(db_->exec("UPDATE server_settings SET value = 'smtp' WHERE key = 'email_provider'"));
  testutil::settings_written();
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(err_code(off), "EMAIL_NOT_CONFIGURED");
  EXPECT_EQ(err_msg(off), "Email is not configured on this server");
  // The refused change must leave the earlier address in place.
  EXPECT_EQ(*db_->scalar_text("SELECT email FROM users WHERE id = ?", a.id), "ally@example.test");

  Account b = user("bert");
  // Letter case does not make an address different, and an address counts as taken although its
  // owner has not verified it yet.
  auto dup = patch_me(b, {{"email", "ALLY@example.test"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(err_msg(dup), "Email is already in use");
  // An empty address removes it. There is nothing left to confirm, so verified goes back to true.
  auto clear = patch_me(a, {{"email", ""}});
  ASSERT_EQ(clear.status, 200);
  EXPECT_EQ(user_of(clear).at("email"), "");
  EXPECT_EQ(user_of(clear).at("verified"), true);
}

TEST_F(UserChangeHttp, RoleChanges) {
  Account m = user("rolf"), other = user("rhea");
  // Opened while the user is still a member, so the push caused by the promotion arrives on a
  // session that already exists.
  auto ws = open_session(*srv_, m.token);
  ASSERT_TRUE(ws);
  auto up = set_role(*owner_, m.id, R"({"role":"admin"})");
  ASSERT_EQ(up.status, 200) << up.body;
  // Compares the whole answer, so an additional user field in it would fail the test as well.
  EXPECT_EQ(json_body(up), json::parse(R"({"user":{"id":")" + m.id + R"(","username":"rolf","nickname":"rolf","role":"admin"}})"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audit_logs WHERE action = 'change_role' AND target_id = ? AND details = "
                 "'member -> admin'",
                 m.id),
            1);
  auto push = next_op(*ws, "PERMISSIONS_UPDATE");
  ASSERT_TRUE(push.is_object());
  EXPECT_NE(json::serialize(push.at("d").at("permissions")).find("administrator"), std::string::npos);

  // The role endpoint accepts only admin and member, so a bot account has to be inserted by SQL.
  ASSERT_TRUE(db_->exec("INSERT INTO users (id, username, password_hash, nickname, role) VALUES ('bot-1', 'bot', 'x', "
                        "'bot', 'bot')"));
  // Makes the second user an admin too, so that the table can show one admin failing to demote
  // another.
  ASSERT_EQ(set_role(*owner_, other.id, R"({"role":"admin"})").status, 200);
  // The caller is part of each case because the same request is judged by who sends it: an admin
  // may not touch another admin or the owner, the owner may not change their own role or the
  // bot's, and a plain member lacks the permission altogether. Role names are case-sensitive, so
  // "Admin" is refused.
  struct Case {
    const Account* by;
    std::string id, body;
    int status;
    std::string message;
  } cases[] = {
      {owner_, owner_->id, R"({"role":"admin"})", 400, "Cannot change your own role"},
      {owner_, m.id, R"({"role":"Admin"})", 400, "Role must be 'admin' or 'member'"},
      {owner_, m.id, R"({})", 400, "Role is required"},
      {&m, other.id, R"({"role":"member"})", 403, "Only the owner can change a non-member's role"},
      {&m, owner_->id, R"({"role":"member"})", 403, "Only the owner can change a non-member's role"},
      {owner_, "bot-1", R"({"role":"admin"})", 403, "Cannot change bot's role"},
      {member_, m.id, R"({"role":"member"})", 403, "Missing permission: administrator"},
      {owner_, "no-such-user", R"({"role":"admin"})", 404, "User not found"},
  };
  for (auto& c : cases) {
    auto r = set_role(*c.by, c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body;
    EXPECT_EQ(err_msg(r), c.message) << c.id << " " << c.body;
  }
  // The same demotion that was refused to an admin succeeds for the owner.
  EXPECT_EQ(set_role(*owner_, other.id, R"({"role":"member"})").status, 200);
  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE id = 'bot-1'"));
}

TEST_F(UserChangeHttp, RemovalTakesTheAccountsOwnRecordsOnly) {
  Account admin = user("ada"), victim = user("vic");
  ASSERT_EQ(set_role(*owner_, admin.id, R"({"role":"admin"})").status, 200);
  std::string avatar = upload(victim.id, "avatar"), banner = upload(victim.id, "banner");
  // The account must really be showing both files, since removal is expected to delete them from
  // disk together with their rows.
  ASSERT_EQ(patch_me(victim, {{"avatar_url", "/uploads/" + avatar}, {"banner_url", "/uploads/" + banner}}).status, 200);
  // A file the account shared as a message attachment (its upload claimed by the message).
  std::string shared = upload(victim.id, "msg");
  ASSERT_TRUE(db_->exec("INSERT OR IGNORE INTO channels (id, name, type) VALUES ('c-x', 'c-x', 'text')"));
  ASSERT_TRUE(db_->exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) VALUES "
                        "('channel', 'c-x', ?, 'cm-1', 'hello from vic', '2026-01-01 00:00:00+00:00')",
                        victim.id));
  // Takes the newest message as the one just inserted, which holds as long as nothing else writes
  // messages in between.
  auto msg_id = *db_->scalar_int("SELECT MAX(id) FROM messages");
  ASSERT_TRUE(db_->exec("INSERT INTO message_attachments (message_id, position, url, filename, mime_type, size_bytes) "
                        "VALUES (?, 0, ?, 'a.png', 'image/png', 3)",
                        *msg_id, "/uploads/" + shared));
  // With claimed_by set, the file belongs to a message and no longer just to the uploader, which
  // is why it has to outlive the account.
  ASSERT_TRUE(db_->exec("UPDATE uploads SET claimed_by = ? WHERE filename = ?", *msg_id, shared));
  // Puts one row for the victim into each of five tables, so the zero counts after the removal
  // prove a deletion and not merely an empty table.
  for (const char* sql : {"INSERT INTO channel_members (channel_id, user_id, role) VALUES ('c-x', ?, 'member')",
                          "INSERT INTO channel_group_members (group_id, user_id, role) VALUES ('g-x', ?, 'member')",
                          "INSERT INTO channel_reads (channel_id, user_id, last_read_message_id) VALUES ('c-x', ?, 1)",
                          "INSERT INTO note_editors (channel_id, user_id) VALUES ('c-x', ?)",
                          "INSERT INTO terminal_users (user_id) VALUES (?)"})
    ASSERT_TRUE(db_->exec(sql, victim.id)) << sql;
  // Opened before the removal so the test can see the server close a live session.
  auto ws = open_session(*srv_, victim.token);
  ASSERT_TRUE(ws);

  // These run before the real removal because the last one names the victim, who must still exist.
  // A refusal that deleted the account anyway would make the removal below fail.
  struct Case {
    const Account* by;
    std::string id;
    int status;
    std::string message;
  } refusals[] = {
      {&admin, admin.id, 400, "Cannot delete yourself"},
      {&admin, owner_->id, 403, "Only the owner can remove a non-member"},
      {member_, victim.id, 403, "Missing permission: moderate_members"},
  };
  for (auto& c : refusals) {
    auto r = remove(*c.by, c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(err_msg(r), c.message) << c.id;
  }

  auto ok = remove(admin, victim.id);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json_body(ok), json::parse(R"({"message":"User removed"})"));
  // The open session must be closed with code 4410, and the token issued before the removal must
  // stop working at once.
  EXPECT_EQ(wait_close_code(*ws), 4410);
  auto me = do_req(*srv_, "GET", "/api/me", std::nullopt, victim.token);
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(err_code(me), "UNAUTHORIZED");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audit_logs WHERE action = 'kick_user' AND target_id = ? AND details = "
                 "'username: vic'",
                 victim.id),
            1);
  // Messages stay under the removed author's id, and the attachment keeps both its file and its
  // row, while the avatar and banner go.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages WHERE author_id = ?", victim.id), 1);
  EXPECT_TRUE(on_disk(shared));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM uploads WHERE filename = ?", shared), 1);
  EXPECT_FALSE(on_disk(avatar));
  EXPECT_FALSE(on_disk(banner));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM uploads WHERE filename = ?", banner), 0);
  // Table names cannot be bound as SQL parameters, so they are joined into the text; they come
  // from this fixed list. The refresh_tokens table is checked too, although this test adds no row
  // to it itself.
  for (const char* t : {"channel_members", "channel_group_members", "channel_reads", "note_editors", "terminal_users",
                        "refresh_tokens"})
    EXPECT_EQ(rows(std::string("SELECT COUNT(*) FROM ") + t + " WHERE user_id = ?", victim.id), 0) << t;

  // Admins cannot remove admins; nobody removes the bot or another owner.
  Account admin2 = user("adb");
  ASSERT_EQ(set_role(*owner_, admin2.id, R"({"role":"admin"})").status, 200);
  EXPECT_EQ(err_msg(remove(admin, admin2.id)), "Only the owner can remove a non-member");
  // Inserted by SQL for the same reason as any bot or second owner: the role endpoint grants
  // neither role. Even the owner is refused for both.
  ASSERT_TRUE(db_->exec("INSERT INTO users (id, username, password_hash, nickname, role) VALUES ('bot-2', 'bot2', 'x', "
                        "'bot2', 'bot'), ('own-2', 'own2', 'x', 'own2', 'owner')"));
  EXPECT_EQ(err_msg(remove(*owner_, "bot-2")), "Cannot remove bot user");
  EXPECT_EQ(err_msg(remove(*owner_, "own-2")), "Cannot remove an owner");
  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE id IN ('bot-2', 'own-2')"));
}

TEST_F(UserChangeHttp, ConcurrentNicknamesAndRemovals) {
  std::vector<Account> users;
  for (int i = 0; i < 6; ++i) users.push_back(user("racer" + std::to_string(i)));
  // One slot per thread, sized in advance, so the answers need no lock and are read only after the
  // joins.
  std::vector<HttpResponse> out(users.size());
  std::vector<std::thread> ts;
  for (size_t i = 0; i < users.size(); ++i)
    ts.emplace_back([&, i] { out[i] = patch_me(users[i], {{"nickname", "Photo Finish"}}); });
  for (auto& t : ts) t.join();
  int ok = 0, taken = 0;
  for (auto& r : out) {
    if (r.status == 200) ++ok;
    if (r.status == 409 && err_msg(r) == "Nickname is already taken") ++taken;
  }
  // Six users ask for one free nickname at the same time: one gets it and the other five must get
  // the 409. A check and a write that could interleave would let two through, which the row count
  // below would also show.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(taken, 5);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM users WHERE nickname = ?", "Photo Finish"), 1);

  HttpResponse a, b;
  // Both threads remove the same account. Each writes its own response, and the two are read only
  // after both joins.
  std::thread ta([&] { a = remove(*owner_, users[0].id); });
  std::thread tb([&] { b = remove(*owner_, users[0].id); });
  ta.join();
  tb.join();
  // Adding the comparisons counts the answers, so it does not matter which thread wins: one must
  // get 200 and the other 404, and the audit log must hold a single entry.
  EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << " / " << b.body;
  EXPECT_EQ((a.status == 404) + (b.status == 404), 1) << a.body << " / " << b.body;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audit_logs WHERE action = 'kick_user' AND target_id = ?", users[0].id), 1);
}

}  // namespace
