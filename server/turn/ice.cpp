/*
 * Builds the list in two complementary passes over the configured servers, with the relay's own
 * entry between them. An entry with even one TURN URL counts as TURN and goes last, so each
 * configured server appears exactly once. When the relay is absent, stopped or cannot make
 * credentials, its entry is left out and the rest stays as it is.
 */
#include "turn/ice.h"

#include <boost/json.hpp>

#include "common/log.h"

namespace qirova::turn {
namespace json = boost::json;

namespace {

bool is_turn_url(std::string_view u) { return u.starts_with("turn:") || u.starts_with("turns:"); }

json::object entry(const std::vector<std::string>& urls, std::string_view user, std::string_view credential) {
  json::array list;
  for (const auto& u : urls) list.emplace_back(u);
  json::object o{{"urls", std::move(list)}};
  // Without a user name both keys are left out rather than sent empty.
  if (!user.empty()) {
    o["username"] = user;
    o["credential"] = credential;
  }
  return o;
}

}  // namespace

json::array IceConfig(const TURNServer* relay, const std::vector<rtc::IceServer>& configured, std::string_view user_id) {
  json::array out;
  for (const auto& s : configured)
    if (std::none_of(s.urls.begin(), s.urls.end(), [](const std::string& u) { return is_turn_url(u); }))
      out.push_back(entry(s.urls, "", ""));
  if (relay && relay->IsRunning()) {
    auto creds = relay->GenerateCredentials(std::chrono::hours(24), user_id);
    if (!creds) {
      // The outside servers are still listed: they need nothing of ours.
      log::error("[turn] Failed to generate TURN credentials", {{"error", json::string(creds.error().message)}});
    } else {
      std::string host = relay->Hostname();
      if (host.empty()) host = relay->RelayAddress();
      // A colon here means a bare IPv6 address, which a URL needs in brackets: ::1 with port 3478
      // becomes turn:[::1]:3478.
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      host += ":" + std::to_string(relay->Port());
      std::vector<std::string> urls{"turn:" + host + "?transport=udp"};
      if (relay->TCPEnabled()) urls.push_back("turn:" + host + "?transport=tcp");
      out.push_back(entry(urls, creds->username, creds->password));
    }
  }
  for (const auto& s : configured)
    if (std::any_of(s.urls.begin(), s.urls.end(), [](const std::string& u) { return is_turn_url(u); }))
      out.push_back(entry(s.urls, s.username, s.credential));
  return out;
}

}  // namespace qirova::turn
