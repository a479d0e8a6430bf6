/*
 * Orders release tags, picks the newest eligible release, and finds a file's checksum in a sums
 * listing. Tags first go through version_key, and the resulting keys go to
 * compare_release_versions; both pickers rely on that pair and replace their choice only on a
 * strictly greater result, so the earlier of two equal releases stays. Releases come either from a
 * manifest or from JSON that parse_github_releases turns into structs for select_best_release. No
 * state is kept between calls: malformed JSON gives a failed Result, and no eligible release gives
 * an empty optional.
 */
#include "update/versions.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace qirova::update {
namespace json = boost::json;
namespace {

std::string_view drop_to_digit(std::string_view s) {
  while (!s.empty() && !(s.front() >= '0' && s.front() <= '9')) s.remove_prefix(1);
  return s;
}

// A part that is not a decimal integer counts as 0 (as does a missing one).
uint64_t part_value(std::string_view p) {
  // Eighteen digits stay below 10^18, which fits in uint64_t, so the loop cannot overflow; a
  // longer part counts as 0.
  if (p.empty() || p.size() > 18) return 0;
  uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    // Each separator adds one part, so "1..2" gives "1", "" and "2", and an empty input gives one
    // empty part. The parts are views into the caller's text.
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

}  // namespace

std::string version_key(std::string_view tag) {
  // A leading capital V survives because it changes the ordering: "V2.1" stays "V2.1", while
  // "v2.1" and "release-2.1" both become "2.1".
  if (tag.starts_with('V')) return "V" + std::string(drop_to_digit(tag.substr(1)));
  return std::string(drop_to_digit(tag));
}

int compare_release_versions(std::string_view a, std::string_view b) {
  bool va = a.starts_with('V'), vb = b.starts_with('V');
  // A key with the capital V outranks one without it whatever the numbers say: "V1.0" is newer
  // than "9.9".
  if (va != vb) return va ? 1 : -1;
  if (va) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  auto cut = [](std::string_view s) {
    // Only the first dash splits, so "1.2.0-rc-1" becomes "1.2.0" and "rc-1".
    auto i = s.find('-');
    if (i == std::string_view::npos) return std::pair{s, std::string_view()};
    return std::pair{s.substr(0, i), s.substr(i + 1)};
  };
  auto [ca, pa] = cut(a);
  auto [cb, pb] = cut(b);
  auto xa = split(ca, '.'), xb = split(cb, '.');
  // Runs to the longer list with missing parts as 0, which makes "1.2" equal to "1.2.0".
  for (size_t i = 0; i < std::max(xa.size(), xb.size()); ++i) {
    uint64_t na = i < xa.size() ? part_value(xa[i]) : 0;
    uint64_t nb = i < xb.size() ? part_value(xb[i]) : 0;
    if (na != nb) return na > nb ? 1 : -1;
  }
  if (pa == pb) return 0;
  // With equal numbers, the key without a suffix is the newer one: "1.2.0" beats "1.2.0-rc1".
  if (pa.empty()) return 1;
  if (pb.empty()) return -1;
  return pa > pb ? 1 : -1;
}

std::optional<ManifestRelease> pick_manifest_release(const UpdateManifest& m, bool include_pre) {
  std::vector<const ManifestChannel*> cands;
  if (m.stable) cands.push_back(&*m.stable);
  if (include_pre && m.pre) cands.push_back(&*m.pre);
  const ManifestRelease* best = nullptr;
  // The newest tag among channels that carry a tag but no release entry; it can veto the pick
  // below.
  std::optional<std::string> platformless;
  for (const auto* c : cands) {
    if (c->release) {
      if (!best || compare_release_versions(version_key(c->release->tag), version_key(best->tag)) > 0)
        best = &*c->release;
    } else if (!platformless || compare_release_versions(version_key(c->tag), version_key(*platformless)) > 0) {
      platformless = c->tag;
    }
  }
  // An older release is not offered when a channel without a release entry is at the same or a
  // newer version: 1.4.0 with an entry next to 1.5.0 without one yields nothing.
  if (best && platformless && compare_release_versions(version_key(best->tag), version_key(*platformless)) <= 0)
    return std::nullopt;
  if (!best) return std::nullopt;
  return *best;
}

Result<std::vector<GithubRelease>> parse_github_releases(std::string_view body) {
  boost::system::error_code ec;
  json::parse_options opt;
  // Nesting deeper than this makes the parser report an error through ec.
  opt.max_depth = 32;
  json::value v = json::parse(body, ec, {}, opt);
  if (ec) return fail(ec.message());
  if (!v.is_array()) return fail("the releases are not a list");
  // Returns false only for a wrong type; an absent or null member leaves the struct's default in
  // place.
  auto text = [](const json::object& o, std::string_view k, std::string& out) -> bool {
    auto it = o.find(k);
    if (it == o.end() || it->value().is_null()) return true;
    if (!it->value().is_string()) return false;
    out = std::string(it->value().get_string());
    return true;
  };
  auto flag = [](const json::object& o, std::string_view k, bool& out) -> bool {
    auto it = o.find(k);
    if (it == o.end() || it->value().is_null()) return true;
    if (!it->value().is_bool()) return false;
    out = it->value().get_bool();
    return true;
  };
  std::vector<GithubRelease> out;
  for (const auto& item : v.get_array()) {
    if (!item.is_object()) return fail("a release is not an object");
    const auto& o = item.get_object();
    GithubRelease r;
    if (!text(o, "tag_name", r.tag_name) || !text(o, "name", r.name) || !text(o, "body", r.body) ||
        !text(o, "published_at", r.published_at) || !flag(o, "prerelease", r.prerelease) ||
        !flag(o, "draft", r.draft))
      return fail("a release member has the wrong type");
    if (auto it = o.find("assets"); it != o.end() && !it->value().is_null()) {
      if (!it->value().is_array()) return fail("assets is not a list");
      for (const auto& av : it->value().get_array()) {
        if (!av.is_object()) return fail("an asset is not an object");
        const auto& ao = av.get_object();
        GithubAsset a;
        if (!text(ao, "name", a.name) || !text(ao, "browser_download_url", a.browser_download_url))
          return fail("an asset member has the wrong type");
        if (auto s = ao.find("size"); s != ao.end() && !s->value().is_null()) {
          // A number with a fraction, such as 1.5, is refused; an absent or null size stays 0.
          if (s->value().is_int64()) a.size = s->value().get_int64();
          else if (s->value().is_uint64() && s->value().get_uint64() <= uint64_t(INT64_MAX)) a.size = int64_t(s->value().get_uint64());
          else return fail("asset size is not an integer");
        }
        r.assets.push_back(std::move(a));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<SelectedRelease> select_best_release(const std::vector<GithubRelease>& list, bool include_pre,
                                                   std::string_view prefix, std::string_view suffix) {
  std::optional<SelectedRelease> best;
  for (const auto& r : list) {
    if (r.draft || (r.prerelease && !include_pre)) continue;
    const GithubAsset* asset = nullptr;
    for (const auto& a : r.assets) {
      // The first matching asset wins, and an empty suffix matches on the prefix alone.
      if (a.name.starts_with(prefix) && (suffix.empty() || a.name.ends_with(suffix))) {
        asset = &a;
        break;
      }
    }
    // A release without a matching asset is passed over, so an older one that has it can be
    // chosen.
    if (!asset) continue;
    if (!best || compare_release_versions(version_key(r.tag_name), version_key(best->release.tag_name)) > 0)
      best = SelectedRelease{r, *asset};
  }
  return best;
}

std::string sha256_sums_lookup(std::string_view file, std::string_view name) {
  for (std::string_view line : split(file, '\n')) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    // Splits on runs of whitespace, so a carriage return at the line end does not stick to the
    // name.
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) continue;
    std::string_view f = fields[1];
    auto slash = f.rfind('/');
    std::string_view last = slash == std::string_view::npos ? f : f.substr(slash + 1);
    // For the line "ab12  dist/app.zip", both "dist/app.zip" and "app.zip" return "ab12".
    if (f == name || last == name) return std::string(fields[0]);
  }
  return "";
}

}  // namespace qirova::update
