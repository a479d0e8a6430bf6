#pragma once
// Sticker packs and sound packs are one design written twice: a sound pack holds
// sounds exactly as a sticker pack holds stickers. A PackKind names what differs
// (tables, JSON keys, upload purposes, settings, texts, events), so every pack
// operation is written once over it. Table and column names here are fixed text,
// never outside input.
#include <cstdint>
#include <string_view>

#include "db/schema_media.h"

namespace qirova::packs {

struct PackKind {
  std::string_view noun;          // "sticker" / "sound"
  std::string_view pack_table;    // sticker_packs
  std::string_view item_table;    // stickers
  std::string_view user_grants;   // sticker_pack_users
  std::string_view group_grants;  // sticker_pack_user_groups
  std::string_view pack_pins;     // user_sticker_favorites
  std::string_view item_pins;     // user_favorite_stickers
  std::string_view usage_table;   // user_sticker_usages
  std::string_view item_column;   // sticker_id (in pins and usage rows)
  // JSON keys.
  std::string_view items_key;  // "stickers"
  std::string_view item_key;   // "sticker"
  std::string_view count_key;  // "sticker_count"
  std::string_view ids_key;    // "sticker_ids"
  // Upload purposes.
  std::string_view item_purpose, personal_item_purpose, icon_purpose, personal_icon_purpose;
  // Settings.
  std::string_view max_items_key;
  int64_t max_items_default;
  std::string_view quota_key;
  int64_t quota_default_mb;
  // Texts.
  std::string_view default_personal_name;  // "My Stickers"
  std::string_view pack_not_found;         // "Sticker pack not found"
  std::string_view item_not_found;         // "Sticker not found"
  std::string_view quota_exceeded;         // "Personal sticker quota exceeded"
  std::string_view save_failed;            // "Failed to save sticker"
  std::string_view delete_item_failed;     // "Failed to delete sticker"
  std::string_view personal_admin_hint;    // the 403 of a personal pack on the server-pack routes
  std::string_view admin_packs_path;       // "/admin/sticker-packs"
  std::string_view admin_items_path;       // "/admin/stickers"
  std::string_view admin_personal_path;    // "/admin/personal-packs"
  // Events.
  std::string_view ev_personal_update;  // STICKER_PERSONAL_UPDATE
  std::string_view ev_admin_delete;     // STICKER_PERSONAL_ADMIN_DELETE
  std::string_view ev_pack_delete;      // STICKER_PACK_DELETE
  std::string_view ev_item_delete;      // STICKER_DELETE
  std::string_view ev_pack_update;      // STICKER_PACK_UPDATE
  std::string_view ev_item_update;      // STICKER_UPDATE
};

const PackKind& StickerKind();
const PackKind& SoundKind();

// The record types of a kind, for code that reads whole rows.
struct Stickers {
  using Pack = db::StickerPack;
  using Item = db::Sticker;
  static const PackKind& kind() { return StickerKind(); }
};
struct Sounds {
  using Pack = db::SoundPack;
  using Item = db::Sound;
  static const PackKind& kind() { return SoundKind(); }
};

}  // namespace qirova::packs
