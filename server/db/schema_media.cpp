/*
 * Describes the tables for badges, themes, fonts and the sticker and sound packs. Sticker and
 * sound tables that share a shape are built by function templates, which take the record type as a
 * template argument and the table, column and index names as strings; the others are spelled out
 * in place. Each table() keeps its result in a function-local static, so the builder runs once, on
 * the first call, and callers share one Table. References run from items and access lists to packs
 * and from usage counters to items, so a removal higher up is declared to reach the rows below it.
 */
#include "db/schema_media.h"

#include "db/record_builder.h"

namespace qirova::db {

using namespace build;

// Only id, name and type are required; icon, color and created_by may be missing.
const Table& Badge::table() {
  using B = Badge;
  // show_frame, show_name and is_active default to 1 although the struct starts them at 0, and an
  // insert treats that 0 as unset. A badge that should start hidden or inactive therefore cannot
  // get there through the insert alone.
  static const Table t = TableBuilder<B>("badges")
      .col("id", &B::id, "text", kKey)
      .col("name", &B::name, "text", kNotNull)
      .col("icon", &B::icon, "text")
      .col("color", &B::color, "text")
      .col("text_color", &B::text_color, "text", 0, dflt("#ffffff"))
      .col("show_frame", &B::show_frame, "integer", 0, dflt(1))
      .col("show_name", &B::show_name, "integer", 0, dflt(1))
      .col("type", &B::type, "text", kNotNull)
      .col("position", &B::position, "integer", 0, dflt(0))
      .col("is_active", &B::is_active, "integer", 0, dflt(1))
      .col("created_by", &B::created_by, "text")
      .col("created_at", &B::created_at, "datetime", kSetOnInsert)
      .index("idx_badges_type", {"type"})
      .index("idx_badges_position", {"position"})
      .build();
  return t;
}

// The key pairs user and badge, so a badge is held at most once by a user, and granting it again
// meets the existing row.
const Table& UserBadge::table() {
  using B = UserBadge;
  // is_displayed defaults to 1, so a newly granted badge starts out displayed. granted_at is set
  // on insert and so keeps the time of the grant when the display fields change later.
  static const Table t = TableBuilder<B>("user_badges")
      .col("user_id", &B::user_id, "text", kKey)
      .col("badge_id", &B::badge_id, "text", kKey)
      .col("is_displayed", &B::is_displayed, "integer", 0, dflt(1))
      .col("display_position", &B::display_position, "integer", 0, dflt(0))
      .col("granted_by", &B::granted_by, "text")
      .col("granted_at", &B::granted_at, "datetime", kSetOnInsert)
      .index("idx_user_badges_user", {"user_id"})
      .build();
  return t;
}

// Links a badge to a whole user group, with one row for each pair. It has no user column, so the
// users reached through a group do not appear here.
const Table& BadgeUserGroup::table() {
  using B = BadgeUserGroup;
  static const Table t = TableBuilder<B>("badge_user_groups")
      .col("badge_id", &B::badge_id, "text", kKey)
      .col("user_group_id", &B::user_group_id, "text", kKey)
      .col("created_at", &B::created_at, "datetime", kSetOnInsert)
      .build();
  return t;
}

// Of the style columns only colors is required; alphas, fonts and background may be absent, and
// the three inherit flags are off by default.
const Table& Theme::table() {
  using T = Theme;
  // type falls back to "builtin", so code that stores a server or user theme must set it
  // explicitly. written_by() names author_id as the column that holds the writer.
  static const Table t = TableBuilder<T>("themes")
      .col("id", &T::id, "text", kKey)
      .col("name", &T::name, "text", kNotNull)
      .col("type", &T::type, "text", kNotNull, dflt("builtin"))
      .col("author_id", &T::author_id, "text")
      .col("colors", &T::colors, "text", kNotNull)
      .col("color_alphas", &T::color_alphas, "text")
      .col("fonts", &T::fonts, "text")
      .col("background", &T::background, "text")
      .col("inherit_background", &T::inherit_background, "numeric", 0, dflt(false))
      .col("inherit_colors", &T::inherit_colors, "numeric", 0, dflt(false))
      .col("inherit_fonts", &T::inherit_fonts, "numeric", 0, dflt(false))
      .col("created_at", &T::created_at, "datetime", kSetOnInsert)
      .col("updated_at", &T::updated_at, "datetime", kSetOnWrite)
      .written_by("author_id")
      .index("idx_themes_author_id", {"author_id"})
      .build();
  return t;
}

// family and file_paths are required along with the name, while type and category fall back to
// "server" and "sans-serif", the latter being a generic CSS family.
const Table& CustomFont::table() {
  using F = CustomFont;
  static const Table t = TableBuilder<F>("custom_fonts")
      .col("id", &F::id, "text", kKey)
      .col("name", &F::name, "text", kNotNull)
      .col("family", &F::family, "text", kNotNull)
      .col("type", &F::type, "text", kNotNull, dflt("server"))
      .col("category", &F::category, "text", kNotNull, dflt("sans-serif"))
      .col("author_id", &F::author_id, "text")
      .col("file_paths", &F::file_paths, "text", kNotNull)
      .col("created_at", &F::created_at, "datetime", kSetOnInsert)
      .written_by("author_id")
      .index("idx_custom_fonts_author_id", {"author_id"})
      .build();
  return t;
}

// Sticker and sound packs share one column layout.
template <class P>
Table pack_table(const char* name, const char* prefix) {
  // The prefix becomes a std::string so that + can append the suffixes: "idx_sticker_packs" gives
  // "idx_sticker_packs_visibility", "_position" and "_active". Each pack table needs its own
  // prefix, because databases such as SQLite keep index names unique across the whole schema and
  // not per table.
  std::string p = prefix;
  return TableBuilder<P>(name)
      .col("id", &P::id, "text", kKey)
      .col("name", &P::name, "text", kNotNull)
      .col("icon_url", &P::icon_url, "text")
      .col("visibility", &P::visibility, "text", kNotNull)
      .col("position", &P::position, "integer", 0, dflt(0))
      .col("is_active", &P::is_active, "integer", 0, dflt(1))
      .col("created_by", &P::created_by, "text")
      .col("created_at", &P::created_at, "datetime", kSetOnInsert)
      .col("updated_at", &P::updated_at, "datetime", kSetOnWrite)
      .written_by("created_by", "system")  // the built-in pack is the system's
      .index(p + "_visibility", {"visibility"})
      .index(p + "_position", {"position"})
      .index(p + "_active", {"is_active"})
      .build();
}

// The template argument and the table name must agree; nothing at compile time links StickerPack
// to "sticker_packs".
const Table& StickerPack::table() {
  static const Table t = pack_table<StickerPack>("sticker_packs", "idx_sticker_packs");
  return t;
}
const Table& SoundPack::table() {
  static const Table t = pack_table<SoundPack>("sound_packs", "idx_sound_packs");
  return t;
}

// A sticker belongs to exactly one pack through the required pack_id and is declared to go with
// it. UserStickerUsage refers to stickers in the same way, so removing a pack concerns its
// stickers and then their usage rows.
const Table& Sticker::table() {
  using S = Sticker;
  // size_bytes, width and height default to 0, so a 0 can also mean that the size was never
  // recorded.
  static const Table t = TableBuilder<S>("stickers")
      .col("id", &S::id, "text", kKey)
      .col("pack_id", &S::pack_id, "text", kNotNull)
      .col("name", &S::name, "text", kNotNull)
      .col("file_url", &S::file_url, "text", kNotNull)
      .col("thumbnail_url", &S::thumbnail_url, "text")
      .col("width", &S::width, "integer", 0, dflt(0))
      .col("height", &S::height, "integer", 0, dflt(0))
      .col("size_bytes", &S::size_bytes, "integer", 0, dflt(0))
      .col("position", &S::position, "integer", 0, dflt(0))
      .col("is_active", &S::is_active, "integer", 0, dflt(1))
      .col("created_at", &S::created_at, "datetime", kSetOnInsert)
      .col("updated_at", &S::updated_at, "datetime", kSetOnWrite)
      .refers("pack_id", "sticker_packs", "id", OnGone::Remove)
      .index("idx_stickers_pack", {"pack_id"})
      .index("idx_stickers_size", {"size_bytes"})
      .index("idx_stickers_position", {"position"})
      .index("idx_stickers_active", {"is_active"})
      .build();
  return t;
}

// Built like stickers, but tied to sound_packs and with duration_ms and mime_type in place of the
// picture fields. It is spelled out separately because the columns differ.
const Table& Sound::table() {
  using S = Sound;
  static const Table t = TableBuilder<S>("sounds")
      .col("id", &S::id, "text", kKey)
      .col("pack_id", &S::pack_id, "text", kNotNull)
      .col("name", &S::name, "text", kNotNull)
      .col("file_url", &S::file_url, "text", kNotNull)
      .col("duration_ms", &S::duration_ms, "integer", 0, dflt(0))
      .col("mime_type", &S::mime_type, "text")
      .col("size_bytes", &S::size_bytes, "integer", 0, dflt(0))
      .col("position", &S::position, "integer", 0, dflt(0))
      .col("is_active", &S::is_active, "integer", 0, dflt(1))
      .col("created_at", &S::created_at, "datetime", kSetOnInsert)
      .col("updated_at", &S::updated_at, "datetime", kSetOnWrite)
      .refers("pack_id", "sound_packs", "id", OnGone::Remove)
      .index("idx_sounds_pack", {"pack_id"})
      .index("idx_sounds_size", {"size_bytes"})
      .index("idx_sounds_position", {"position"})
      .index("idx_sounds_active", {"is_active"})
      .build();
  return t;
}

// Access lists of private packs: (pack_id, user_group_id) or (pack_id, user_id).
template <class A>
Table pack_group_table(const char* name, const char* packs) {
  // The packs argument is the name of the parent table, which lets one template serve both kinds
  // of pack: access rows are declared to go with the sticker or sound pack they open.
  return TableBuilder<A>(name)
      .col("pack_id", &A::pack_id, "text", kKey)
      .col("user_group_id", &A::user_group_id, "text", kKey)
      .col("created_at", &A::created_at, "datetime", kSetOnInsert)
      .refers("pack_id", packs, "id", OnGone::Remove)
      .build();
}
template <class A>
Table pack_user_table(const char* name, const char* index, const char* packs) {
  // The key leads with pack_id, so it does not help a search by user alone; the extra index on
  // user_id serves the question of which packs a user may open.
  return TableBuilder<A>(name)
      .col("pack_id", &A::pack_id, "text", kKey)
      .col("user_id", &A::user_id, "text", kKey)
      .col("created_at", &A::created_at, "datetime", kSetOnInsert)
      .refers("pack_id", packs, "id", OnGone::Remove)
      .index(index, {"user_id"})
      .build();
}

const Table& StickerPackUserGroup::table() {
  static const Table t = pack_group_table<StickerPackUserGroup>("sticker_pack_user_groups", "sticker_packs");
  return t;
}
const Table& StickerPackUser::table() {
  // The three strings are table, index and parent table in that order. All are const char*, so
  // swapping two of them still compiles.
  static const Table t = pack_user_table<StickerPackUser>("sticker_pack_users", "idx_sticker_pack_users_user", "sticker_packs");
  return t;
}
const Table& SoundPackUserGroup::table() {
  static const Table t = pack_group_table<SoundPackUserGroup>("sound_pack_user_groups", "sound_packs");
  return t;
}
const Table& SoundPackUser::table() {
  static const Table t = pack_user_table<SoundPackUser>("sound_pack_users", "idx_sound_pack_users_user", "sound_packs");
  return t;
}

// Favourites: (user_id, <item>) keys, position, added_at.
template <class F, class M>
Table favorite_table(const char* name, const char* item, M F::*item_mem, const char* index) {
  // F is given by the caller and M is deduced from the member pointer. The string item names the
  // column and item_mem the field it maps to, and both must mean the same thing, as in
  // "sticker_id" with &UserFavoriteSticker::sticker_id. Unlike usage_table there is no refers()
  // here, so nothing in this table ties a favourite to the life of its item.
  return TableBuilder<F>(name)
      .col("user_id", &F::user_id, "text", kKey)
      .col(item, item_mem, "text", kKey)
      .col("position", &F::position, "integer", 0, dflt(0))
      .col("added_at", &F::added_at, "datetime", kSetOnInsert)
      .written_by_itself("user_id")
      .index(index, {"user_id"})
      .build();
}

// Despite the similar names, this is a favourite pack, keyed by pack_id, while UserFavoriteSticker
// below is a single favourite sticker.
const Table& UserStickerFavorite::table() {
  static const Table t = favorite_table<UserStickerFavorite>("user_sticker_favorites", "pack_id",
                                                             &UserStickerFavorite::pack_id, "idx_user_sticker_favs_user");
  return t;
}
const Table& UserFavoriteSticker::table() {
  static const Table t = favorite_table<UserFavoriteSticker>("user_favorite_stickers", "sticker_id",
                                                             &UserFavoriteSticker::sticker_id, "idx_user_fav_stickers_user");
  return t;
}
// As with stickers, this one records whole packs and UserFavoriteSound single sounds.
const Table& UserSoundFavorite::table() {
  static const Table t = favorite_table<UserSoundFavorite>("user_sound_favorites", "pack_id",
                                                           &UserSoundFavorite::pack_id, "idx_user_sound_favs_user");
  return t;
}
const Table& UserFavoriteSound::table() {
  static const Table t = favorite_table<UserFavoriteSound>("user_favorite_sounds", "sound_id",
                                                           &UserFavoriteSound::sound_id, "idx_user_fav_sounds_user");
  return t;
}

// Usage counters: (user_id, <item>) keys, usage_count, last_used_at.
template <class U, class M>
Table usage_table(const char* name, const char* item, M U::*item_mem, const char* items, const char* user_index,
                  const char* time_index) {
  // One row per user and item carries a running count, so ten uses of one sticker mean one row
  // with usage_count 10. last_used_at is set on write, not just on insert, so raising the count
  // also refreshes the time; added_at in favorite_table keeps its first value instead. The items
  // argument is the table that the item column refers to.
  return TableBuilder<U>(name)
      .col("user_id", &U::user_id, "text", kKey)
      .col(item, item_mem, "text", kKey)
      .col("usage_count", &U::usage_count, "integer", 0, dflt(0))
      .col("last_used_at", &U::last_used_at, "datetime", kSetOnWrite)
      .refers(item, items, "id", OnGone::Remove)
      .written_by("user_id")
      .index(user_index, {"user_id"})
      .index(time_index, {"last_used_at"})
      .build();
}

// "sticker_id" is the column in this table and "stickers" the table it refers to; the two index
// names follow in the order user, then time.
const Table& UserStickerUsage::table() {
  static const Table t = usage_table<UserStickerUsage>("user_sticker_usages", "sticker_id", &UserStickerUsage::sticker_id, "stickers",
                                                       "idx_user_sticker_usage_user", "idx_user_sticker_usage_time");
  return t;
}
const Table& UserSoundUsage::table() {
  static const Table t = usage_table<UserSoundUsage>("user_sound_usages", "sound_id", &UserSoundUsage::sound_id, "sounds",
                                                     "idx_user_sound_usage_user", "idx_user_sound_usage_time");
  return t;
}

}  // namespace qirova::db
