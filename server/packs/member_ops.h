#pragma once
// The members' routes that sticker and sound packs share, written once over the
// pack kind: the caller's personal pack (read, create, change, delete, its items'
// changes and deletion, its usage) and browsing (visible packs, pins, recent).
#include <boost/json/object.hpp>
#include <string>

#include "db/sqlite.h"
#include "http/context.h"
#include "packs/routes.h"

namespace qirova::packs {

template <class K>
struct MemberRoutes {
  static http::HandlerFn GetPersonal(const RouteDeps& d);
  static http::HandlerFn CreatePersonal(const RouteDeps& d);
  static http::HandlerFn UpdatePersonal(const RouteDeps& d);
  static http::HandlerFn DeletePersonal(const RouteDeps& d);
  static http::HandlerFn UpdatePersonalItem(const RouteDeps& d);
  static http::HandlerFn DeletePersonalItem(const RouteDeps& d);
  static http::HandlerFn PersonalUsage(const RouteDeps& d);
  static http::HandlerFn ListVisible(const RouteDeps& d);
  static http::HandlerFn Favorites(const RouteDeps& d);
  static http::HandlerFn Pin(const RouteDeps& d, bool pack);
  static http::HandlerFn Unpin(const RouteDeps& d, bool pack);
  static http::HandlerFn Reorder(const RouteDeps& d);
  static http::HandlerFn Recent(const RouteDeps& d);
  // STICKER_PERSONAL_UPDATE / SOUND_PERSONAL_UPDATE with the pack and all its items.
  static void SendPersonalUpdate(db::Querier& q, const typename K::Pack& pack, std::string_view owner);
};

// A text member of a JSON object; empty when absent or not text.
std::string textMember(const boost::json::object& o, std::string_view key);

}  // namespace qirova::packs
