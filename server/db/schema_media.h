/*
 * Declares one struct per table row, with fields that the static table() of each type maps to
 * columns. Sticker and sound types come in parallel pairs whose tables are built by shared
 * templates, so members used there must keep the same names on both sides, or the template no
 * longer compiles for one of them. Several flags are int64_t with a column default of 1, and the
 * notes beside them matter when a row is meant to start switched off. Packs, items and users are
 * linked by text ids alone.
 */
#pragma once
// Records of badges, themes, custom fonts, sticker and sound packs with their
// access lists, favourites and usage counters.
#include <cstdint>
#include <optional>
#include <string>

#include "db/record.h"

namespace qirova::db {

using time::TimePoint;

struct Badge {
  std::string id;
  std::string name;
  std::string icon;
  std::string color;
  std::string text_color;
  int64_t show_frame = 0;  // stored as 1 when inserted as 0
  int64_t show_name = 0;   // stored as 1 when inserted as 0
  std::string type;
  int64_t position = 0;
  int64_t is_active = 0;   // stored as 1 when inserted as 0
  std::string created_by;
  TimePoint created_at{};
  static const Table& table();
};

// Both ids identify the row; is_displayed and display_position belong to the grant and not to the
// badge, so two users can arrange the same badge differently.
struct UserBadge {
  std::string user_id;
  std::string badge_id;
  int64_t is_displayed = 0;  // stored as 1 when inserted as 0
  int64_t display_position = 0;
  std::string granted_by{};
  TimePoint granted_at{};
  static const Table& table();
};

struct BadgeUserGroup {
  std::string badge_id;
  std::string user_group_id;
  TimePoint created_at{};
  static const Table& table();
};

// The three inherit flags are separate, so a theme can take over fonts, for example, while it sets
// its own colors and background.
struct Theme {
  std::string id;
  std::string name;
  std::string type;  // "builtin", "server", "user"
  std::string author_id;
  std::string colors;
  std::string color_alphas;
  std::string fonts;
  std::string background;
  bool inherit_background = false;
  bool inherit_colors = false;
  bool inherit_fonts = false;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const Table& table();
};

struct CustomFont {
  std::string id;
  std::string name;
  std::string family;
  std::string type;      // "builtin", "server"
  std::string category;
  std::string author_id;
  std::string file_paths;  // JSON array
  TimePoint created_at{};
  static const Table& table();
};

// Shares its member names with SoundPack because pack_table reads both; a field added to one side
// alone cannot go into that template.
struct StickerPack {
  std::string id;
  std::string name;
  std::string icon_url{};
  std::string visibility;  // "public", "private", "personal"
  int64_t position = 0;
  int64_t is_active = 0;   // stored as 1 when inserted as 0
  std::string created_by{};
  TimePoint created_at{};
  TimePoint updated_at{};
  static const Table& table();
};

// Has its own is_active beside the one on its pack, so a sticker can be switched off while the
// pack stays on.
struct Sticker {
  std::string id;
  std::string pack_id;
  std::string name;
  std::string file_url;
  std::string thumbnail_url;
  int64_t width = 0;
  int64_t height = 0;
  int64_t size_bytes = 0;
  int64_t position = 0;
  int64_t is_active = 0;  // stored as 1 when inserted as 0
  TimePoint created_at{};
  TimePoint updated_at{};
  static const Table& table();
};

// Opens a pack to a user group, while StickerPackUser opens it to one user. An access check has to
// look at both lists, since a user may appear in either.
struct StickerPackUserGroup {
  std::string pack_id;
  std::string user_group_id;
  TimePoint created_at{};
  static const Table& table();
};

struct StickerPackUser {
  std::string pack_id;
  std::string user_id;
  TimePoint created_at{};
  static const Table& table();
};

// A favourite pack, with position local to this user's list; single stickers go into
// UserFavoriteSticker.
struct UserStickerFavorite {
  std::string user_id;
  std::string pack_id;
  int64_t position = 0;
  TimePoint added_at{};
  static const Table& table();
};

struct UserFavoriteSticker {
  std::string user_id;
  std::string sticker_id;
  int64_t position = 0;
  TimePoint added_at{};
  static const Table& table();
};

// usage_count has to be raised by the code that saves the row, while last_used_at is filled in on
// write.
struct UserStickerUsage {
  std::string user_id;
  std::string sticker_id;
  int64_t usage_count = 0;
  TimePoint last_used_at{};
  static const Table& table();
};

struct SoundPack {
  std::string id;
  std::string name;
  std::string icon_url;
  std::string visibility;
  int64_t position = 0;
  int64_t is_active = 0;  // stored as 1 when inserted as 0
  std::string created_by;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const Table& table();
};

// Unlike Sticker it has no picture fields; a duration_ms of 0 is the starting value and may mean
// that no length was stored.
struct Sound {
  std::string id;
  std::string pack_id;
  std::string name;
  std::string file_url;
  int64_t duration_ms = 0;
  std::string mime_type;
  int64_t size_bytes = 0;
  int64_t position = 0;
  int64_t is_active = 0;  // stored as 1 when inserted as 0
  TimePoint created_at{};
  TimePoint updated_at{};
  static const Table& table();
};

struct SoundPackUserGroup {
  std::string pack_id;
  std::string user_group_id;
  TimePoint created_at{};
  static const Table& table();
};

struct SoundPackUser {
  std::string pack_id;
  std::string user_id;
  TimePoint created_at{};
  static const Table& table();
};

// Refers to a whole sound pack by pack_id; UserFavoriteSound is the one for single sounds.
struct UserSoundFavorite {
  std::string user_id;
  std::string pack_id;
  int64_t position = 0;
  TimePoint added_at{};
  static const Table& table();
};

struct UserFavoriteSound {
  std::string user_id;
  std::string sound_id;
  int64_t position = 0;
  TimePoint added_at{};
  static const Table& table();
};

// Has the layout of UserStickerUsage apart from the item id, which usage_table receives as a
// member pointer.
struct UserSoundUsage {
  std::string user_id;
  std::string sound_id;
  int64_t usage_count = 0;
  TimePoint last_used_at{};
  static const Table& table();
};

}  // namespace qirova::db
