#pragma once
// REST routes of sticker and sound packs: thin adapters over the pack operations.
#include <string>

#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::packs {

struct RouteDeps {
  db::Db* db = nullptr;
  std::string upload_dir;  // <data>/uploads
};

// /stickers/*: the caller's personal pack, visible packs, resolve, pins, recent.
void register_sticker_routes(http::Group& api, const RouteDeps& deps);

// /sounds/*: the caller's personal sound pack, visible packs, pins, recent.
void register_sound_routes(http::Group& api, const RouteDeps& deps);

// The administration of server packs and members' personal packs (manage_expressions).
void register_pack_admin_routes(http::Group& api, const RouteDeps& deps);

}  // namespace qirova::packs
