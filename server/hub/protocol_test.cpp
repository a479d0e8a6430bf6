// The probe protocol, keys, card rules, limiter and nonce store as pure pieces, checked
// against the test peer that speaks the directory's side.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "hub/card.h"
#include "hub/endpoint.h"
#include "hub/hub_test_peer.h"
#include "hub/keys.h"
#include "hub/protocol.h"

using namespace qirova;
using namespace qirova::hub;
using namespace std::chrono_literals;

namespace {

http::Headers headers(const std::vector<std::pair<std::string, std::string>>& list) {
  http::Headers h;
  for (auto& [k, v] : list) h.add(k, v);
  return h;
}

const std::string kSecret(32, '\x07');

TEST(HubKeys, KeyTextRoundTripsThroughThePeer) {
  // 32 bytes are 256 bits, which at five bits a character need 52 characters.
  EXPECT_EQ(b32(std::string(32, '\0')), std::string(52, '0'));
  std::string key = FormatKey(kSecret);
  ASSERT_EQ(key.size(), 63u);
  EXPECT_TRUE(key.starts_with("qhubk1_"));
  for (char c : key.substr(7)) EXPECT_NE(std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(c), std::string::npos);
  auto peer = probe_peer::Peer::from_key(key);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->secret, kSecret);
  EXPECT_EQ(peer->probe_key, DeriveProbeKey(kSecret));
  EXPECT_EQ(peer->key_id, KeyID(DeriveProbeKey(kSecret)));
  std::string broken = key;
  // Picks a replacement that differs from whatever the last character is, so the text really
  // changes.
  broken[62] = broken[62] == '0' ? '1' : '0';
  EXPECT_FALSE(probe_peer::Peer::from_key(broken));  // the checksum catches a typo
  EXPECT_EQ(DisplayKeyID("0123456789abcdef"), "0123-4567-89ab-cdef");
  EXPECT_EQ(DisplayKeyID("012345"), "0123-45");
  EXPECT_EQ(DisplayKeyID(""), "");
}

TEST(HubProtocol, ParseRejectsEveryMalformedHeader) {
  auto peer = *probe_peer::Peer::from_key(FormatKey(kSecret));
  auto good = peer.probe(1700000000, probe_peer::nonce(1));
  // The untouched probe has to parse first; otherwise the refusals below could come from some
  // other header.
  ASSERT_TRUE(ParseRequest(headers(good)));
  // Each case replaces (or with "" removes) one header; "+" adds a second copy.
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  } cases[] = {
      {"X-QiroHub-Version", "2", false},       {"X-QiroHub-Version", "01", false},
      {"X-QiroHub-Ts", "0", false},            {"X-QiroHub-Ts", "0123", false},
      {"X-QiroHub-Ts", "+123", false},         {"X-QiroHub-Ts", "1234567890123", false},
      {"X-QiroHub-Ts", "1", true},             {"X-QiroHub-Ts", "999999999999", true},
      {"X-QiroHub-Key-Id", "0123456789ABCDEF", false}, {"X-QiroHub-Nonce", "abc", false},
      {"X-QiroHub-Origin", std::string(300, 'o'), true}, {"X-QiroHub-Origin", std::string(301, 'o'), false},
      {"X-QiroHub-Origin", "a b", false},      {"X-QiroHub-Origin", "a|b", false},
      {"X-QiroHub-Origin", "a\x7f", false},    {"X-QiroHub-State", "Listed", false},
      {"X-QiroHub-State", std::string(65, 'a'), false}, {"X-QiroHub-Mac", good[6].second + "=", false},
      {"X-QiroHub-State", "", false},
  };
  // The MAC is not computed again after a change. ParseRequest checks only its form, so the cases
  // marked true still parse although the MAC no longer fits the fields.
  for (const auto& c : cases) {
    auto list = good;
    for (auto& [k, v] : list)
      if (k == c.name) v = c.value;
    if (c.value.empty()) std::erase_if(list, [&](auto& kv) { return kv.first == c.name; });
    EXPECT_EQ(bool(ParseRequest(headers(list))), c.ok) << c.name << "=" << c.value.substr(0, 20);
  }
  auto twice = good;
  twice.push_back(good[0]);
  EXPECT_FALSE(ParseRequest(headers(twice)));
  auto lower = good;
  for (auto& [k, v] : lower) k = str::lower(k);
  EXPECT_TRUE(ParseRequest(headers(lower)));
  // A MAC whose last character carries spare bits is not canonical.
  auto spare = good;
  std::string& m = spare[6].second;
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The last of the 43 characters holds four MAC bits and two spare ones. Its alphabet index is
  // rounded down to a multiple of four and 1 is added, so 'A' (0) becomes 'B' (1): the same MAC
  // bits in another spelling.
  m.back() = b64[(b64.find(m.back()) & ~size_t(3)) | 1];  // the two spare bits set
  EXPECT_FALSE(ParseRequest(headers(spare)));
}

TEST(HubProtocol, MacsCoverExactlyWhatIsSent) {
  auto peer = *probe_peer::Peer::from_key(FormatKey(kSecret));
  auto req = *ParseRequest(headers(peer.probe(1700000000, probe_peer::nonce(2))));
  EXPECT_TRUE(VerifyReqMAC(peer.probe_key, req));
  EXPECT_FALSE(VerifyReqMAC(DeriveProbeKey(std::string(32, 'x')), req));
  auto tampered = req;
  // Still a well-formed state, so it is the MAC that has to catch the change.
  tampered.state = "other";
  EXPECT_FALSE(VerifyReqMAC(peer.probe_key, tampered));
  // The three optional fields stay unset and come out as null; the name holds each of the
  // characters <, > and &.
  Server card{.name = "<b>&", .description = "d", .registration_mode = "open", .app_version = "v", .protocol = "p"};
  std::string body = *MarshalOK(peer.key_id, 1700000000, "h:1", card);
  EXPECT_EQ(body.find('<'), std::string::npos);
  EXPECT_NE(body.find("\\u003cb\\u003e\\u0026"), std::string::npos);
  EXPECT_TRUE(peer.answer_ok(req.nonce, body, RespMAC(peer.probe_key, req, body)));
  std::string changed = body;
  // Index 10 is the ':' after the first member's name; flipping its lowest bit makes it ';'. The
  // MAC below still belongs to the unchanged body, so the peer must refuse the pair.
  changed[10] ^= 1;
  EXPECT_FALSE(peer.answer_ok(req.nonce, changed, RespMAC(peer.probe_key, req, body)));
  auto v = boost::json::parse(body).as_object();
  std::vector<std::string> keys;
  // Boost.JSON keeps the parsed order, so this compares the order of the members on the wire as
  // well as their names.
  for (auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"qirohub", "state", "key_id", "server_time", "hub_versions", "seen_host", "server"}));
  EXPECT_TRUE(v.at("server").at("icon_path").is_null());
  EXPECT_FALSE(boost::json::parse(*MarshalOK("k", 1, "", card)).as_object().contains("seen_host"));
  // One byte past the limit of 300: the member is left out rather than cut short.
  EXPECT_FALSE(boost::json::parse(*MarshalOK("k", 1, std::string(301, 'h'), card)).as_object().contains("seen_host"));
  EXPECT_EQ(MarshalKeyMismatch("ab"), R"({"qirohub":1,"state":"key_mismatch","key_id":"ab"})");
  EXPECT_EQ(kBodyAuthRequired.size(), 37u);
  EXPECT_EQ(kBodyDisabled.size(), 32u);
  EXPECT_EQ(kBodyRateLimited.size(), 36u);
  EXPECT_EQ(kBodyError.size(), 29u);
}

TEST(HubProtocol, DescriptionRule) {
  std::string han;
  // Three bytes each in UTF-8: 200 code points take 600 bytes, so this passes only if the limit
  // counts code points.
  for (int i = 0; i < 200; ++i) han += "\u4e2d";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"", true},       {han, true},          {han + "\u4e2d", false}, {"a\nb", false}, {"tab\t", false},
               {"x\u202Ey", false}, {"x\u2066", false}, {"\xff", false},        {"\u0085", false}, {"plain text", true}};
  for (const auto& c : cases) EXPECT_EQ(ValidDescription(c.text), c.ok) << c.text.substr(0, 12);
}

TEST(HubCard, BucketsAndIconPaths) {
  // Both ends of the bounded ranges, plus a negative count, which falls in the "0" bucket.
  std::pair<int64_t, const char*> buckets[] = {{-1, "0"},  {0, "0"},      {1, "1-4"},     {4, "1-4"},  {5, "5-19"},
                                               {19, "5-19"}, {20, "20-99"}, {99, "20-99"}, {100, "100+"}};
  for (auto [n, want] : buckets) EXPECT_EQ(Bucket(n), want) << n;
  std::string hex32(32, 'a');
  // One valid path for each of three endings, then one departure at a time: upper-case hex, 31
  // digits, another ending, another folder.
  std::pair<std::string, bool> icons[] = {{"/uploads/hub/" + hex32 + ".png", true},
                                          {"/uploads/hub/" + hex32 + ".jpg", true},
                                          {"/uploads/hub/" + hex32 + ".webp", true},
                                          {"/uploads/hub/" + std::string(32, 'A') + ".png", false},
                                          {"/uploads/hub/" + std::string(31, 'a') + ".png", false},
                                          {"/uploads/hub/" + hex32 + ".gif", false},
                                          {"/uploads/x/" + hex32 + ".png", false}};
  for (auto& [p, ok] : icons) EXPECT_EQ(ValidIconPath(p), ok) << p;
}

TEST(HubLimits, FixedWindowsAndBoundedTables) {
  auto t0 = time::from_unix_seconds(1700000000);
  // Three calls a window for each key, and room for two keys.
  Limiter l(3, 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.allow("a", t0 + std::chrono::seconds(i)));
  // The window runs from the key's first call at t0, so 59 s later it is still the same one, with
  // its three calls used up.
  EXPECT_FALSE(l.allow("a", t0 + 59s));
  EXPECT_TRUE(l.allow("a", t0 + 60s));  // a new window
  EXPECT_TRUE(l.allow("b", t0 + 60s));
  // The windows of a and b both began at 60 s, so neither place is free at 61 s; at 121 s both are
  // past their 60 seconds and c gets in.
  EXPECT_FALSE(l.allow("c", t0 + 61s));  // table full of live windows
  EXPECT_TRUE(l.allow("c", t0 + 121s));  // stale windows swept first

  NonceStore n(2);
  // The arguments are the nonce, its expiry and the present time.
  EXPECT_EQ(n.checkAndAdd("x", 100, 10), NonceStore::Check::New);
  EXPECT_EQ(n.checkAndAdd("x", 100, 20), NonceStore::Check::Replay);
  EXPECT_EQ(n.checkAndAdd("y", 100, 20), NonceStore::Check::New);
  // x and y both live until 100, so at 20 both places are taken and a new nonce is turned away
  // instead of displacing one.
  EXPECT_EQ(n.checkAndAdd("z", 100, 20), NonceStore::Check::Full);
  EXPECT_EQ(n.checkAndAdd("z", 200, 101), NonceStore::Check::New);  // the expired ones left
  // z now lives until 200 and takes one place; x expired at 100, so at 150 it counts as new and
  // fits in the second.
  EXPECT_EQ(n.checkAndAdd("x", 300, 150), NonceStore::Check::New);  // an expired nonce may come again
}

}  // namespace
