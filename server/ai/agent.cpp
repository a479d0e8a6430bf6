/*
 * Answers direct messages sent to the bot. The runner set by InstallAgent queues each message on a
 * shared pool, whose worker calls HandleMessage; that builds a Turn, which checks admission, loads
 * history and tools, then alternates model calls with tool calls until a text reply, a limit or an
 * error ends it. The steps of a turn share one TurnRecorder, ended with a status before the
 * closing notice is posted, and one Loop, whose message list grows with each round. Rights are
 * resolved again before each tool call, so a turn does not go on under rights its user has lost.
 */
#include "ai/agent.h"

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <memory>
#include <mutex>

#include "ai/service.h"
#include "ai/usage.h"
#include "chat/dm_ops.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/pool.h"
#include "common/timeutil.h"
#include "db/schema_accounts.h"
#include "db/writing_as.h"
#include "perm/perm.h"
#include "ws/envelope.h"

namespace qirova::ai {
namespace json = boost::json;
namespace {

// Replaces blank user text both in loaded history and in a message appended directly by prepare,
// so the model gets a non-empty entry that tells it why there is nothing to read.
constexpr std::string_view kPlaceholder =
    "[The user sent a message with no text, probably only attachments such as images or files. You cannot see "
    "attachments.]";
constexpr std::string_view kRetry =
    "[SYSTEM] You described performing an action without calling the tool. This is WRONG. You MUST call the function "
    "tool now. Do NOT respond with text.";
// Stored bot messages count as moderation notices only if they begin with exactly these bytes. The
// notices themselves are posted from UserMessage(), so the two wordings have to agree for
// loadConversationHistory to leave blocked messages out.
constexpr std::string_view kModerationPrefix = "\u26a0\ufe0f The AI provider's moderation blocked";
constexpr std::string_view kAccessText = "\u26a0\ufe0f AI access is restricted to admins and owners.";
constexpr std::string_view kDailyText = "\u26a0\ufe0f Daily token limit reached. AI will be available again tomorrow.";
constexpr std::string_view kFailedText =
    "\u274c The AI request failed. Please try again later. If it keeps failing, contact the server admin.";
// Counts model calls, including the extra one that finish asks for. Tools requested by the tenth
// reply still run, but no further call reads their results.
constexpr int kMaxIterations = 10;

constexpr std::string_view kClaims[] = {
    "已傳送", "已發送", "已建立", "已刪除", "已更新", "已封鎖", "已解封", "已踢除", "已完成", "已執行",
    "已修改", "已建立邀請", "已成功", "發送到", "傳送到", "成功發送", "成功建立", "成功刪除",
    "sent the message", "created the channel", "deleted the channel", "have sent", "have created",
    "have deleted", "message has been sent", "successfully sent", "successfully created", "successfully deleted"};

// Guards g_pool, which the runner creates on the first message and StopAgent takes away.
std::mutex g_pool_mu;
std::unique_ptr<WorkerPool> g_pool;
std::atomic<uint64_t> g_reply_seq{0};

bool blank(std::string_view s) { return str::trim(s).empty(); }

// The bot's messages carry "bot-<ns>-<seq>": two replies in one clock tick stay apart.
std::string botClientMsgID() {
  // The clock keeps ids apart across restarts, when the counter begins again at 1; the counter
  // keeps them apart within one tick.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "bot-" + std::to_string(ns.count()) + "-" + std::to_string(++g_reply_seq);
}

NameSet loadDisabledTools(db::Db& db) {
  auto v = db::get_server_setting(db, "ai_disabled_tools");
  if (!v || !*v) return {};
  return ParseDisabledTools(**v);
}

// has_current tells whether the message being answered is already among messages. When it is not,
// prepare appends the text it was handed, so the model sees the question in either case.
struct History {
  std::vector<ChatMessage> messages;
  bool has_current = false;
};

// Reads the newest rows of the DM, puts them in time order and turns them into model messages,
// leaving out moderation notices and the messages they refused. A positive limit caps the rows, a
// negative one reads the whole conversation, and zero skips the query and returns an empty
// history.
Result<History> loadConversationHistory(db::Db& db, const std::string& dm, int64_t message_id,
                                        const std::string& bot, int64_t limit) {
  struct Row {
    int64_t id;
    std::string author, content;
    std::optional<int64_t> reply_to;
  };
  std::vector<Row> rows;
  if (limit != 0) {
    std::string sql = "SELECT id, author_id, content, reply_to_id FROM messages WHERE target_type = 'dm' AND target_id = ?";
    // Messages sent after this one stay out of its history, even if they arrived while the turn
    // was waiting in the queue.
    if (message_id > 0) sql += " AND id <= ?";
    sql += " ORDER BY id DESC";
    if (limit > 0) sql += " LIMIT " + std::to_string(limit);
    auto fn = [&](const db::Row& r) { rows.push_back({r.i64(0), r.text(1), r.text(2), r.opt_i64(3)}); };
    auto st = message_id > 0 ? db.query(sql, fn, dm, message_id) : db.query(sql, fn, dm);
    if (!st) return std::unexpected(st.error());
  }
  // The query sorts newest first so that LIMIT keeps the latest rows; the model needs them oldest
  // first.
  std::reverse(rows.begin(), rows.end());
  auto notice = [&](const Row& r) {
    return r.author == bot && r.content.size() >= kModerationPrefix.size() && r.content.starts_with(kModerationPrefix);
  };
  // Collected in a pass of its own because a notice comes after the message it refuses. With rows
  // 10 (user), 11 (notice replying to 10) and 12 (user), both 10 and 11 are dropped and only 12
  // reaches the model.
  std::set<int64_t> refused;
  for (const auto& r : rows)
    if (notice(r) && r.reply_to) refused.insert(*r.reply_to);
  History h;
  for (const auto& r : rows) {
    if (refused.count(r.id)) continue;
    if (notice(r)) {
      // A notice that names no message is taken to refuse the user message just before it. If the
      // last entry kept is the bot's, nothing is removed.
      if (!r.reply_to && !h.messages.empty() && h.messages.back().Role == "user") h.messages.pop_back();
      continue;
    }
    if (r.author == bot) h.messages.push_back({"assistant", r.content, {}, "", "", ""});
    else h.messages.push_back({"user", blank(r.content) ? std::string(kPlaceholder) : r.content, {}, "", "", ""});
    if (message_id > 0 && r.id == message_id) h.has_current = true;
  }
  return h;
}

// The state and pushes of one turn.
class Turn {
 public:
  Turn(Service& svc, std::string user, std::string dm, int64_t msg) : svc_(svc), user_(std::move(user)), dm_(std::move(dm)), msg_(msg) {
    bot_ = svc_.BotID();
  }

  void run(const std::string& content);

 private:
  // Posts as the bot on a best-effort basis: a failed insert is at most logged, and the caller
  // carries on as if the text had been posted.
  void reply(std::string_view text, std::optional<int64_t> reply_to = std::nullopt) {
    chat::Context ctx;
    ctx.db = svc_.Inputs().db;
    ctx.writer = svc_.Inputs().writer;
    auto r = chat::PostBotDM(ctx, bot_, dm_, botClientMsgID(), std::string(text), reply_to);
    // Refused because the account was banned or removed during the turn: nothing to answer.
    if (!r && db::current_writer_refusal().empty())
      log::error("AI: Failed to insert bot message: " + r.error().message);
  }
  // Goes only to the asker's own sessions. With no hub, or if the envelope cannot be built, the
  // turn simply goes on without it.
  void typing() {
    auto& hub = svc_.Inputs().hub;
    if (!hub) return;
    auto f = ws::NewEnvelope("DM_TYPING", json::object{{"dm_id", dm_}, {"user_id", bot_}});
    if (!f) return;
    for (auto& s : hub->GetUserSessions(user_)) s->TrySend(*f);
  }
  // Asks the service for its config at each check instead of keeping a copy, so the tool gate can
  // judge by a newer MemberAccess than the one that admitted the turn.
  bool member_ok(const perm::Resolved& p) const {
    return svc_.Config()->MemberAccess || p.is_owner || p.Has(perm::kAdministrator);
  }
  // The verdict on one tool call. rights is filled only when refusal is empty. A refusal without
  // abort is handed to the model as the tool's result; with abort the whole turn ends, and
  // user_text, if set, is posted to the user.
  struct Gate {
    perm::Resolved rights;
    std::optional<std::string> refusal;
    bool abort = false;
    std::string user_text;
  };
  Gate gateToolCall(const std::string& tool);
  bool runTools(const LLMResponse& r, std::vector<ChatMessage>& msgs, std::vector<ToolDef>& defs, TurnRecorder& rec,
                const NameSet& off, const ToolContext& base, bool& tool_ok);
  // What the reply loop carries from one model call to the next.
  struct Loop {
    std::vector<ChatMessage> msgs;
    std::vector<ToolDef> defs;
    NameSet off;
    ToolContext base;
    // tool_ok stays true once any tool has succeeded in the turn, and retry_used allows a single
    // forced retry. force is passed with each model request until a round of tools has run.
    bool tool_ok = false, retry_used = false, force = false;
  };
  bool deletedBeforeStart();
  std::optional<perm::Resolved> admit(TurnRecorder& rec);
  std::optional<Loop> prepare(const std::string& content, const perm::Resolved& rights, TurnRecorder& rec);
  void converse(Loop& l, const ClientPtr& client, const std::string& model, TurnRecorder& rec);
  void failCall(const ChatOutcome& out, TurnRecorder& rec, int it);
  bool finish(const LLMResponse& r, Loop& l, TurnRecorder& rec, int it);

  Service& svc_;
  std::string user_, dm_, bot_;
  int64_t msg_;
};

// Resolves the caller's rights afresh and sorts the outcome: a vanished user aborts silently, lost
// access aborts with a notice, and a failed lookup refuses just this call.
Turn::Gate Turn::gateToolCall(const std::string& tool) {
  Gate g;
  auto r = perm::Resolve(user_);
  if (!r) {
    if (perm::IsUnknownUser(r.error())) {
      log::warn("AI: user " + user_ + " no longer exists mid-turn; aborting before tool " + tool);
      g.refusal = "Caller no longer exists; the tool was not run.";
      g.abort = true;
      return g;
    }
    // No abort here, since the lookup may work next time. The model reads the refusal as the
    // tool's result and the loop continues.
    log::error("AI: Failed to re-resolve permissions for user " + user_ + " before tool " + tool + ": " + r.error().message);
    g.refusal = "Permission check failed for tool " + tool + "; the tool was not run.";
    return g;
  }
  if (!member_ok(*r)) {
    g.refusal = "AI access revoked; the tool was not run.";
    g.abort = true;
    g.user_text = std::string(kAccessText);
    return g;
  }
  g.rights = std::move(*r);
  return g;
}

// Runs the calls of one reply; false when the turn was aborted (already ended).
bool Turn::runTools(const LLMResponse& r, std::vector<ChatMessage>& msgs, std::vector<ToolDef>& defs,
                    TurnRecorder& rec, const NameSet& off, const ToolContext& base, bool& tool_ok) {
  // The reply that asked for the tools has to precede their results in the list; each result
  // pushed below carries call.ID to pair it with its request.
  msgs.push_back({"assistant", r.Content, r.ToolCalls, "", "", r.ReasoningDetails});
  log::info("AI: Executing " + std::to_string(r.ToolCalls.size()) + " tool call(s) for user " + user_);
  db::Db& db = *svc_.Inputs().db;
  for (const auto& call : r.ToolCalls) {
    log::info("AI: Tool call: " + call.Name + " (id=" + call.ID + ") args=" + cutForLog(call.Input, 2000));
    typing();
    auto t0 = std::chrono::steady_clock::now();
    Gate g = gateToolCall(call.Name);
    std::string result;
    if (!g.refusal) {
      // Writes through to the loop's definitions, so the next model call offers what the user may
      // use now, not what was allowed when the turn began. A refused call leaves them as they
      // were.
      defs = svc_.Registry().GetToolDefs(g.rights, off);
      // A copy for each call, so the rights just resolved apply to this call alone and base stays
      // unchanged.
      ToolContext ctx = base;
      ctx.Perms = g.rights;
      auto out = svc_.Registry().Execute(call.Name, ctx, call.Input, off);
      if (out) {
        result = std::move(*out);
        tool_ok = true;
      } else {
        // A tool error becomes text for the model, which can then correct itself or explain.
        // tool_ok is not set, so a later claim of success can still be challenged.
        result = "Error executing tool " + call.Name + ": " + out.error().message;
      }
    } else {
      result = *g.refusal;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    log::info("AI: Tool " + call.Name + " completed in " + std::to_string(ms) + "ms");
    rec.countTool();
    auto tid = rec.turnID();
    // Refused calls get a row too, because this runs before the abort check. Redaction comes
    // before the cut: it parses the result as JSON, and a shortened result would no longer parse
    // and be withheld entirely.
    auto st = db.exec("INSERT INTO ai_tool_logs (user_id, tool_name, args, result, duration_ms, created_at, turn_id) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)",
                      user_, call.Name, cutForLog(call.Input, 8192), cutForLog(redactToolResultForLog(call.Name, result), 2000),
                      int64_t(ms), db::time_text(time::now()), tid);
    if (!st) log::error("AI: Failed to write tool log for " + call.Name + ": " + st.error().message);
    // Calls left in this reply are skipped. Their results are missing from msgs, which does not
    // matter because the list is not sent again.
    if (g.abort) {
      rec.end("aborted");
      if (!g.user_text.empty()) reply(g.user_text);
      return false;
    }
    // The model gets the full, unredacted result; cutting and redaction apply to the log alone.
    msgs.push_back({"tool", result, {}, call.ID, call.Name, ""});
  }
  return true;
}

// Catches a message deleted while its turn was queued. Only a definite count of zero stops the
// turn: if the query fails it goes ahead, and an id of zero or less has no row to look for. It
// runs before the recorder exists.
bool Turn::deletedBeforeStart() {
  if (msg_ <= 0) return false;
  auto n = svc_.Inputs().db->scalar_int("SELECT COUNT(*) FROM messages WHERE id = ?", msg_);
  if (!n || n->value_or(0) != 0) return false;
  log::info("AI: Message " + std::to_string(msg_) + " in DM " + dm_ + " was deleted before its turn started; not answering");
  return true;
}

// Rate limit and access; nullopt when the turn already ended with an answer.
std::optional<perm::Resolved> Turn::admit(TurnRecorder& rec) {
  // Asked first, so a rate-limited user sees no typing signal and costs no rights lookup.
  if (!svc_.Limiter().Allow(user_)) {
    rec.end("rate_limited");
    reply("\u26a0\ufe0f Rate limit exceeded. Please wait a moment before sending another message.");
    return std::nullopt;
  }
  typing();
  auto rights = perm::Resolve(user_);
  if (!rights) {
    log::error("AI: Failed to resolve permissions for user " + user_ + ": " + rights.error().message);
    rec.end("internal_error", plainError("could not resolve the caller's permissions"));
    reply("\u274c Internal error: could not retrieve user information.");
    return std::nullopt;
  }
  if (!member_ok(*rights)) {
    rec.end("access_denied");
    reply(kAccessText);
    return std::nullopt;
  }
  return std::move(*rights);
}

// History, tool set and context; nullopt when the history could not be read (already answered).
std::optional<Turn::Loop> Turn::prepare(const std::string& content, const perm::Resolved& rights, TurnRecorder& rec) {
  db::Db& db = *svc_.Inputs().db;
  auto hist = loadConversationHistory(db, dm_, msg_, bot_, svc_.Config()->ContextMessages);
  if (!hist) {
    log::error("AI: Failed to load conversation history for DM " + dm_ + ": " + hist.error().message);
    rec.end("internal_error", plainError("could not load the conversation history"));
    reply("\u274c Internal error: could not load conversation history.");
    return std::nullopt;
  }
  // Filled in place: a Loop built whole and moved into the optional trips a false
  // maybe-uninitialized in g++ 12.
  std::optional<Loop> loop(std::in_place);
  Loop& l = *loop;
  l.msgs = std::move(hist->messages);
  l.off = loadDisabledTools(db);
  l.base.UserID = user_;
  l.base.BotID = bot_;
  l.base.Config = svc_.Config();
  l.base.Broadcast = svc_.Inputs().broadcast;
  l.base.Hub = svc_.Inputs().hub;
  // Needed when ContextMessages is 0, when the turn has no positive message id, or when the row
  // was deleted after deletedBeforeStart looked.
  if (!hist->has_current) l.msgs.push_back({"user", blank(content) ? std::string(kPlaceholder) : content, {}, "", "", ""});
  l.defs = svc_.Registry().GetToolDefs(rights, l.off);
  log::info("AI: Processing message from user " + user_ + ", history=" + std::to_string(l.msgs.size()) +
            " msgs, tools=" + std::to_string(l.defs.size()) + " available");
  return loop;
}

void Turn::failCall(const ChatOutcome& out, TurnRecorder& rec, int it) {
  log::error("AI: LLM call failed (iteration " + std::to_string(it) + "): " + out.error->text);
  rec.end("llm_error", out.error);
  // A failed call may still carry a response with token counts, and those tokens count against the
  // limits too.
  if (out.response) svc_.Limiter().TrackTokens(user_, out.response->InputTokens + out.response->OutputTokens);
  if (!out.error->llm) return reply(kFailedText);
  // The notice replies to the blocked message so that later turns can leave both out. If message
  // 42 is blocked, the notice stores reply_to 42, and loadConversationHistory then puts 42 in its
  // refused set.
  if (out.error->llm->IsBlocked()) return reply(out.error->llm->UserMessage(), msg_ > 0 ? std::optional(msg_) : std::nullopt);
  reply(out.error->llm->UserMessage());
}

// A reply without tool calls: ends the turn, or (false) asks once more when it claims an
// action that no tool performed.
bool Turn::finish(const LLMResponse& r, Loop& l, TurnRecorder& rec, int it) {
  // A claim such as "successfully created" is doubted only while no tool has succeeded in this
  // turn, and only once. If the retry brings another claim without a tool call, that text is
  // posted as it stands.
  if (!l.tool_ok && !l.retry_used && looksLikeHallucinatedAction(r.Content)) {
    log::warn("AI: Detected hallucinated action claim at iteration " + std::to_string(it) + ", forcing tool use on retry");
    // The doubted reply and the correction live only in this turn's list; they are neither posted
    // to the user nor stored as messages.
    l.msgs.push_back({"assistant", r.Content, {}, "", "", r.ReasoningDetails});
    l.msgs.push_back({"user", std::string(kRetry), {}, "", "", ""});
    l.retry_used = l.force = true;
    return false;
  }
  rec.end("ok");
  // A blank reply still ends the turn as "ok", but no message is posted.
  if (!blank(r.Content)) reply(r.Content);
  log::info("AI: Completed response for user " + user_ + " (tokens: " + std::to_string(rec.inputTokens()) + " in / " +
            std::to_string(rec.outputTokens()) + " out, iterations: " + std::to_string(rec.llmCalls()) + ")");
  return true;
}

void Turn::converse(Loop& l, const ClientPtr& client, const std::string& model, TurnRecorder& rec) {
  for (int it = 0; it < kMaxIterations; ++it) {
    // Checked before each call, since this turn's earlier calls and other turns running at the
    // same time use up the same daily allowance.
    if (svc_.Limiter().DailyLimitExceeded()) {
      rec.end("daily_limit");
      return reply(kDailyText);
    }
    typing();
    // SystemPrompt and MaxTokens come from the config as it stands at each call, while client and
    // model stay fixed for the whole turn.
    ConfigPtr cfg = svc_.Config();
    LLMRequest req{l.msgs, cfg->SystemPrompt, l.defs, cfg->MaxTokens, model, l.force};
    auto t0 = std::chrono::steady_clock::now();
    ChatOutcome out = client->Chat(req);
    // Comes before the error check so that failed calls are recorded as well. Past that check the
    // code relies on response being set whenever error is not.
    rec.recordCall(model, out.response, out.error, std::chrono::steady_clock::now() - t0);
    if (out.error) return failCall(out, rec, it);
    const LLMResponse& r = *out.response;
    log::info("AI: LLM response (iteration " + std::to_string(it) + "): stop=" + r.StopReason +
              ", toolCalls=" + std::to_string(r.ToolCalls.size()) + ", contentLen=" + std::to_string(r.Content.size()));
    svc_.Limiter().TrackTokens(user_, r.InputTokens + r.OutputTokens);
    // A max_tokens stop goes to finish even if it carries tool calls, whose arguments may be cut
    // off, so they are not run. This branch also comes before the second limit check, so a text
    // answer that uses up the allowance is still posted.
    if (r.StopReason == "end_turn" || r.StopReason == "max_tokens" || r.ToolCalls.empty()) {
      if (finish(r, l, rec, it)) return;
      continue;
    }
    // The tokens just counted may have crossed the limit; stopping here keeps tools from acting
    // when no further model call could report on them.
    if (svc_.Limiter().DailyLimitExceeded()) {
      rec.end("daily_limit");
      return reply(kDailyText);
    }
    if (!runTools(r, l.msgs, l.defs, rec, l.off, l.base, l.tool_ok)) return;
    l.force = false;
  }
  // Reached when the last permitted call asked for tools or was sent back by finish for a retry.
  rec.end("max_iterations");
  reply("\u26a0\ufe0f Maximum tool iterations reached. Please try a simpler request.");
}

// Client and model are chosen once, so a turn keeps the same pair to its end. An empty configured
// model falls back to the default of the client's provider. Each helper that returns nothing has
// already ended the recorder and posted its notice.
void Turn::run(const std::string& content) {
  if (deletedBeforeStart()) return;
  ClientPtr client = svc_.Client();
  std::string model = svc_.Config()->Model;
  if (model.empty()) model = DefaultModelFor(client->Provider());
  TurnRecorder rec(*svc_.Inputs().db, user_, dm_, client->Provider(), model);
  auto rights = admit(rec);
  if (!rights) return;
  auto loop = prepare(content, *rights, rec);
  if (!loop) return;
  converse(*loop, client, model, rec);
}

}  // namespace

bool looksLikeHallucinatedAction(std::string_view text) {
  std::string low = str::lower(text);
  for (auto p : kClaims)
    if (low.find(str::lower(p)) != std::string::npos) return true;
  return false;
}

// Steps back over UTF-8 continuation bytes so no character is split: "aé" is the bytes 61 C3 A9,
// and with n = 2 the cut moves from A9 to C3, leaving "a". The marker is added on top, so the
// result can be longer than n.
std::string cutForLog(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "...(truncated)";
}

// Shortens invite codes to their first six characters, so "ABCDEFGHIJ" becomes "ABCDEF...".
// Results of other tools pass through unchanged. For these two tools, text that is not a JSON
// object is withheld, including the gate's plain-text refusals.
std::string redactToolResultForLog(std::string_view tool, const std::string& result) {
  if (tool != "create_invite_code" && tool != "list_invite_codes") return result;
  json::error_code ec;
  json::value v = json::parse(result, ec);
  if (ec || !v.is_object()) return "(result withheld: unparseable)";
  auto cut = [](json::value& code) {
    if (code.is_string() && code.get_string().size() > 6)
      code = json::string(std::string(code.get_string().subview(0, 6)) + "...");
  };
  auto& o = v.get_object();
  if (tool == "create_invite_code") {
    json::value* code = o.if_contains("code");
    // An object without "code" has nothing to shorten and is logged as it is.
    if (!code) return result;
    if (!code->is_string()) return "(result withheld: unexpected shape)";
    cut(*code);
  } else if (json::value* list = o.if_contains("invite_codes"); list && list->is_array()) {
    for (auto& e : list->get_array())
      if (e.is_object())
        if (json::value* code = e.get_object().if_contains("code")) cut(*code);
  }
  return json::serialize(v);
}

void HandleMessage(Service& svc, const std::string& user, const std::string& dm_id, int64_t message_id,
                   const std::string& content) {
  // The turn writes for the account it answers: its answer, and what its tools write, stop
  // at that account's ban or removal (db/writing_as.h).
  db::WritingAs as(user);
  Turn t(svc, user, dm_id, message_id);
  try {
    t.run(content);
  } catch (const std::exception& e) {
    // One catch per turn: the recorder closed itself ("internal_error") on the way out.
    log::error(std::string("AI: turn failed: ") + e.what());
    // The user gets only the general failure text; the exception's own message goes to the log.
    chat::Context ctx;
    ctx.db = svc.Inputs().db;
    ctx.writer = svc.Inputs().writer;
    (void)chat::PostBotDM(ctx, svc.BotID(), dm_id, botClientMsgID(), std::string(kFailedText), std::nullopt);
  }
}

void InstallAgent() {
  Service::SetTurnRunner([](Service& svc, const std::string& user, const std::string& dm, int64_t id,
                            const std::string& content) {
    // Held until the task is posted, so StopAgent cannot take the pool away between its creation
    // and its use.
    std::lock_guard lk(g_pool_mu);
    if (!g_pool) g_pool = std::make_unique<WorkerPool>(kMaxTurnsInFlight, 100000);
    // The turn keeps its service alive: a removed service's turns finish on it.
    auto keep = svc.shared_from_this();
    // The strings are captured by value because the runner's references may be gone when the task
    // runs. If posting fails, the message is only logged and the user gets no notice.
    if (!g_pool->try_post([keep, user, dm, id, content] { HandleMessage(*keep, user, dm, id, content); }))
      log::error("AI: turn queue full; message " + std::to_string(id) + " not answered");
  });
}

// Takes the pool out under the lock but stops it after the lock is released, so a caller waiting
// for g_pool_mu is not held up while the queued turns finish.
void StopAgent() {
  std::unique_ptr<WorkerPool> p;
  {
    std::lock_guard lk(g_pool_mu);
    p = std::move(g_pool);
  }
  Service::SetTurnRunner({});
  if (p) p->stop();
}

}  // namespace qirova::ai
