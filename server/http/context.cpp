/*
 * Holds the request's view of headers, query and path parameters, and runs a route's links over
 * one shared Ctx. next() walks the global, group and own runs in turn, and each link reads req and
 * fills res until the links run out or one aborts. The response helpers each pick one form of body
 * (text, file or source) and drop the others, so the last helper called decides what is sent.
 */
#include "http/context.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/encoding.h"
#include "common/text_guard.h"
#include "http/urlcodec.h"

namespace qirova::http {

// The view points into the stored value, so it holds only until the list is changed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (str::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string_view Headers::get_or(std::string_view name, std::string_view def) const {
  auto v = get(name);
  return v ? *v : def;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : items_)
    if (str::iequals(k, name)) out.emplace_back(v);
  return out;
}

// Room for a typical header set at once rather than growing 1, 2, 4, ...
constexpr size_t kHeadersReserve = 8;

// The new value goes to the end of the list, not to the old one's place. `name` and `value` must
// not view an entry being replaced, since remove frees it before add copies them.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (items_.capacity() == 0) items_.reserve(kHeadersReserve);
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return str::iequals(kv.first, name); });
}

std::optional<std::string> Request::query(std::string_view name) const {
  for (std::string_view item : str::split(raw_query, '&')) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    // Without '=', eq is npos and the whole item is the name: "debug" is found with an empty
    // value, which differs from nullopt for a name not sent. A pair that fails to decode is
    // skipped, so a later one of the same name can answer.
    auto key = query_unescape(item.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto val = query_unescape(item.substr(eq + 1));
    if (val) return *val;
  }
  return std::nullopt;
}

std::string_view Ctx::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

void Chain::append(std::shared_ptr<Links>& run, HandlerFn link) {
  if (!run) {
    run = std::make_shared<Links>();
  } else if (run.use_count() > 1) {
    auto fresh = std::make_shared<Links>();
    fresh->reserve(run->size() + 1);
    fresh->insert(fresh->end(), run->begin(), run->end());
    run = std::move(fresh);
  }
  run->push_back(std::move(link));
}

// A link may call next() itself (to act on the way out): the position lives in the Ctx,
// so the outer loop finds the chain run to its end once the inner one returns.
void Ctx::next() {
  // link_ moves on before the call, so a nested next() starts at the following link. A link that
  // returns without calling next() does not stop the chain; only abort() does. An empty run just
  // leads on to the next.
  for (;;) {
    while (link_ != end_ && !aborted_) (*link_++)(*this);
    if (aborted_ || !chain_ || run_ + 1 == Chain::kRuns) return;
    start_run(chain_->run(++run_));
  }
}

void Ctx::json(int status, const boost::json::value& body) { json_raw(status, boost::json::serialize(body)); }

void Ctx::json_raw(int status, std::string body) {
  // A stored value that is not valid UTF-8 goes out with U+FFFD in its place, so
  // no answer is unreadable as JSON.
  str::mend_utf8(body);
  res.status = status;
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  res.body = std::move(body);
  // A file or source left from an earlier answer would otherwise be sent as the body.
  res.file_path.clear();
  res.source.reset();
}

void Ctx::error(int status, std::string_view code, std::string_view message, const boost::json::object& details) {
  boost::json::object e;
  e["code"] = code;
  e["message"] = message;
  e["details"] = details;
  boost::json::object o;
  o["error"] = std::move(e);
  json(status, o);
}

// Headers stay as they are, so a caller that must not send a Content-Type removes it itself, as
// answer_not_modified does.
void Ctx::status_only(int status) {
  res.status = status;
  res.body.clear();
  res.file_path.clear();
  res.source.reset();
}

void Ctx::text(int status, std::string_view content_type, std::string body) {
  res.status = status;
  res.headers.set("Content-Type", content_type);
  res.body = std::move(body);
  res.file_path.clear();
  res.source.reset();
}

void Ctx::stream(int status, std::string_view content_type, std::shared_ptr<BodySource> source) {
  res.status = status;
  res.headers.set("Content-Type", content_type);
  res.body.clear();
  res.file_path.clear();
  res.source = std::move(source);
  // A caller that knows the length must set it after this call, not before.
  res.source_length.reset();
}

void Ctx::redirect(int status, std::string_view location) {
  res.status = status;
  res.headers.set("Location", location);
  res.body.clear();
  res.file_path.clear();
  res.source.reset();
  if (req.method == "GET" || req.method == "HEAD") {
    // A short link body, as browsers expect from a permanent redirect.
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + html_escape(location) + "\">" + (status == 301 ? "Moved Permanently" : "Redirect") +
               "</a>.\n\n";
  }
}

std::optional<boost::json::value> Ctx::body_json() const {
  boost::system::error_code ec;
  // The error code overload reports bad syntax without throwing; an empty body counts as malformed
  // too.
  auto v = boost::json::parse(req.body, ec);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace qirova::http
