#include "perm/authority.h"

#include <gtest/gtest.h>

#include "perm/test_fixture.h"

using namespace qirova;
using perm::testing::Bound;

namespace {

// Groups: g-empty (nothing), g-wide (grant manage_roles, bound to a private channel
// and a sticker pack, on the terminal list), g-page (bound to a group whose child
// holds a page channel), g-deep (bound to a group whose grandchild holds one),
// g-pagegrant (page-bound and granted manage_content).
void build(db::Db& d) {
  ASSERT_TRUE(d.exec_script(R"sql(
INSERT INTO users (id, username, role, password_hash) VALUES ('own','own','owner',''), ('adm','adm','admin',''),
 ('mr','mr','member',''), ('mc','mc','member','');
INSERT INTO user_groups (id, name, type) VALUES ('g-empty','E','custom'), ('g-wide','W','custom'),
 ('g-page','P','custom'), ('g-deep','D','custom'), ('g-pagegrant','PG','custom');
INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, created_by) VALUES
 ('1','manage_roles','user_group','g-wide','server','','own'), ('2','manage_roles','user','mr','server','','own'),
 ('3','manage_content','user_group','g-pagegrant','server','','own'), ('4','manage_roles','user','mc','server','','own'),
 ('5','manage_channels','user','mc','server','','own');
INSERT INTO channel_user_groups (channel_id, user_group_id) VALUES ('c1','g-wide');
INSERT INTO sticker_packs (id, name, visibility) VALUES ('p1','p1','private');
INSERT INTO sticker_pack_user_groups (pack_id, user_group_id) VALUES ('p1','g-wide');
INSERT INTO terminal_user_groups (user_group_id) VALUES ('g-wide');
INSERT INTO channel_groups (id, name, parent_id) VALUES ('top','top',NULL), ('child','child','top'),
 ('grand','grand','child'), ('top2','top2',NULL);
INSERT INTO channels (id, name, type, group_id) VALUES ('pg','pg','page','child'), ('pg2','pg2','page','grand');
INSERT INTO channel_group_user_groups (channel_group_id, user_group_id) VALUES ('top','g-page'), ('child','g-deep'),
 ('top2','g-deep'), ('top','g-pagegrant');
)sql"));
}

TEST(Authority, WhatEachGroupConfersAndItsSummary) {
  Bound d("authority-summary");
  build(*d);
  auto all = perm::GroupHeldAuthorities({"g-empty", "g-wide", "g-page", "g-deep", "missing"});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->at("g-empty").Summary(), "no authority");
  EXPECT_EQ(all->at("missing").Summary(), "no authority");
  EXPECT_EQ(all->at("g-wide").Summary(), "keys: manage_roles; legacy: manage_channels,manage_expressions; terminal");
  EXPECT_EQ(all->at("g-page").Summary(), "legacy: manage_channels,manage_content");
  // Bound to `child`, whose own child holds a page: the grandchild of `top` counts for `child`.
  EXPECT_EQ(all->at("g-deep").Summary(), "legacy: manage_channels,manage_content");

  auto top_holds = perm::GroupHoldsPageChannels(*d, "top");
  auto top2_holds = perm::GroupHoldsPageChannels(*d, "top2");
  ASSERT_TRUE(top_holds && top2_holds);
  EXPECT_TRUE(*top_holds);
  EXPECT_FALSE(*top2_holds);
  ASSERT_TRUE(d->exec("DELETE FROM channels WHERE id = 'pg'"));
  auto only_grandchild = perm::GroupHoldsPageChannels(*d, "top");
  ASSERT_TRUE(only_grandchild);
  EXPECT_FALSE(*only_grandchild);  // a grandchild's page does not make the grandparent page-holding
}

TEST(Authority, VerdictsFollowTheActorsKeys) {
  Bound d("authority-verdict");
  build(*d);
  struct Case {
    const char* actor;
    const char* group;
    bool can, needs_content;
  };
  const Case cases[] = {
      {"own", "g-wide", true, false},        // the owner, terminal list included
      {"adm", "g-wide", false, false},       // terminal: owner only
      {"mr", "g-empty", true, false},        // nothing to lack
      {"mr", "g-page", false, false},        // lacks manage_channels and manage_content
      {"mc", "g-page", false, true},         // lacks only the page key
      {"mc", "g-pagegrant", false, false},   // the page key is also a grant: the caller's message
      {"adm", "g-page", true, false},
  };
  for (const auto& c : cases) {
    auto v = perm::CanAdministerGroupVerdict(c.actor, c.group);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->can_administer, c.can) << c.actor << " " << c.group;
    EXPECT_EQ(v->needs_content, c.needs_content) << c.actor << " " << c.group;
  }
  auto many = perm::CanAdministerGroups("mc", {"g-empty", "g-page"});
  ASSERT_TRUE(many);
  EXPECT_TRUE(many->at("g-empty").can_administer);
  EXPECT_TRUE(many->at("g-page").needs_content);
  EXPECT_FALSE(perm::CanAdministerGroupVerdict("ghost", "g-empty"));
}

}  // namespace
