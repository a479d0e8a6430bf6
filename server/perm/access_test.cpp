#include "perm/access.h"

#include <gtest/gtest.h>

#include "perm/perm.h"
#include "perm/test_fixture.h"

using namespace qirova;
using perm::testing::Bound;

namespace {

// The fixture world:
//   users     own (owner), bown (banned owner), adm (admin), mgr (member + manage_channels),
//             mem (direct member of `priv`), ugm (in user group ug-chan bound to `priv`),
//             gm (direct member of private group G1), ug2m (in ug-grp bound to G1),
//             pm (member of private parent P), cm (member of private child G4 only),
//             out (nobody), term (on the terminal list), termg (in a terminal user group)
//   groups    G1 private top level; P private top level; G2 public under P; G4 private under P;
//             Q public top level; G3 private under Q; GX public under missing parent
//   channels  pub (public, no group), priv (private, no group), inG1 (public in G1),
//             inG2 (public in G2), privInG1 (private in G1; mem is a member), inG3 (public in G3),
//             inG4 (public in G4), orphan (public in missing group)
void build_world(db::Db& d) {
  ASSERT_TRUE(d.exec_script(R"sql(
INSERT INTO users (id, username, role, banned_at, password_hash) VALUES
 ('own','own','owner',NULL,''), ('bown','bown','owner','2026-01-01 00:00:00+00:00',''), ('adm','adm','admin',NULL,''),
 ('mgr','mgr','member',NULL,''), ('mem','mem','member',NULL,''), ('ugm','ugm','member',NULL,''), ('gm','gm','member',NULL,''),
 ('ug2m','ug2m','member',NULL,''), ('pm','pm','member',NULL,''), ('cm','cm','member',NULL,''), ('out','out','member',NULL,''),
 ('term','term','member',NULL,''), ('termg','termg','member',NULL,''), ('badm','badm','admin','2026-01-01 00:00:00+00:00','');
INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, created_by)
 VALUES ('g-mgr','manage_channels','user','mgr','server','','own');
INSERT INTO user_group_members (group_id, user_id) VALUES
 ('ug-chan','ugm'), ('ug-grp','ug2m'), ('ug-grp2','ug2m'), ('ug-term','termg');
INSERT INTO channel_groups (id, name, is_private, parent_id) VALUES
 ('G1','G1',1,NULL), ('P','P',1,''), ('G2','G2',0,'P'), ('G4','G4',1,'P'), ('Q','Q',0,NULL), ('G3','G3',1,'Q'),
 ('GX','GX',0,'missing-parent');
INSERT INTO channel_group_members (group_id, user_id, role) VALUES
 ('G1','gm','owner'), ('P','pm','member'), ('G4','cm','member'), ('G3','pm','member');
INSERT INTO channel_group_user_groups (channel_group_id, user_group_id) VALUES ('G1','ug-grp'), ('G1','ug-grp2');
INSERT INTO channels (id, name, type, group_id, is_private) VALUES
 ('pub','pub','text','',0), ('priv','priv','text','',1), ('inG1','inG1','text','G1',0), ('inG2','inG2','text','G2',0),
 ('privInG1','privInG1','text','G1',1), ('inG3','inG3','text','G3',0), ('inG4','inG4','text','G4',0), ('orphan','orphan','text','gone',0);
INSERT INTO channel_members (channel_id, user_id, role) VALUES
 ('priv','mem','owner'), ('privInG1','mem','member'), ('privInG1','gm','member');
INSERT INTO channel_user_groups (channel_id, user_group_id) VALUES ('priv','ug-chan');
INSERT INTO terminal_users (user_id) VALUES ('term');
INSERT INTO terminal_user_groups (user_group_id) VALUES ('ug-term');
)sql"));
}

struct World : ::testing::Test {
  Bound d{"access"};
  void SetUp() override { build_world(*d); }
};

}  // namespace

TEST_F(World, ChannelVisibilityTable) {
  struct Case {
    const char* user;
    const char* channel;
    bool access;   // CanAccessChannel
    bool see;      // CanSeeChannel
    bool manage;   // CanSeeOrManageChannel's second answer (owners and administrators hold manage_channels)
  };
  const Case cases[] = {
      // public channel without group: everyone
      {"out", "pub", true, true, false},
      {"mem", "pub", true, true, false},
      // private channel: direct member, bound user group, administrator; not outsiders or managers
      {"mem", "priv", true, true, false},
      {"ugm", "priv", true, true, false},
      {"adm", "priv", true, true, true},
      {"own", "priv", true, true, true},
      {"out", "priv", false, false, false},
      {"gm", "priv", false, false, false},
      {"mgr", "priv", false, false, true},  // manage_channels sees through the manage check only
      {"bown", "priv", false, false, false},
      {"badm", "priv", false, false, false},
      // public channel in a private group: only the group's members (direct or bound)
      {"out", "inG1", true, false, false},
      {"gm", "inG1", true, true, false},
      {"ug2m", "inG1", true, true, false},
      {"adm", "inG1", true, true, true},
      {"mgr", "inG1", true, false, true},
      // private channel in a private group: both gates
      {"mem", "privInG1", true, false, false},
      {"gm", "privInG1", true, true, false},
      {"ug2m", "privInG1", false, false, false},
      // public group under a private parent: the parent's gate
      {"pm", "inG2", true, true, false},
      {"out", "inG2", true, false, false},
      {"cm", "inG2", true, false, false},
      // private group under a private parent: passing the parent does not open the child
      {"pm", "inG4", true, false, false},
      {"cm", "inG4", true, false, false},  // the child's member fails the parent's gate
      {"adm", "inG4", true, true, true},
      // private group under a public parent: the group's own gate
      {"pm", "inG3", true, true, false},
      {"out", "inG3", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.channel);
    auto access = perm::CanAccessChannel(c.user, c.channel);
    ASSERT_TRUE(access) << access.error().message;
    EXPECT_EQ(*access, c.access);
    auto see = perm::CanSeeChannel(c.user, c.channel);
    ASSERT_TRUE(see) << see.error().message;
    EXPECT_EQ(*see, c.see);
    auto sm = perm::CanSeeOrManageChannel(c.user, c.channel);
    ASSERT_TRUE(sm) << sm.error().message;
    EXPECT_EQ(sm->can_see, c.see || c.manage);
    EXPECT_EQ(sm->can_manage, c.manage);
  }
}

TEST_F(World, GroupVisibilityTable) {
  struct Case {
    const char* user;
    const char* group;
    bool access;
    bool manage;
  };
  const Case cases[] = {
      {"out", "Q", true, false},   {"out", "G1", false, false}, {"gm", "G1", true, false},
      {"ug2m", "G1", true, false}, {"adm", "G1", true, true},  {"mgr", "G1", false, true},
      {"pm", "G2", true, false},   {"out", "G2", false, false}, {"pm", "G4", false, false},
      {"cm", "G4", false, false},  {"pm", "G3", true, false},   {"out", "G3", false, false},
      {"own", "G4", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.group);
    auto access = perm::CanAccessGroup(c.user, c.group);
    ASSERT_TRUE(access) << access.error().message;
    EXPECT_EQ(*access, c.access);
    auto sm = perm::CanSeeOrManageGroup(c.user, c.group);
    ASSERT_TRUE(sm);
    EXPECT_EQ(sm->can_see, c.access || c.manage);
    EXPECT_EQ(sm->can_manage, c.manage);
  }
}

TEST_F(World, MissingRecordsAreNotFoundErrors) {
  struct Case {
    const char* name;
    Result<bool> r;
  };
  auto see_manage = [](Result<perm::SeeManage> r) -> Result<bool> {
    if (!r) return std::unexpected(r.error());
    return r->can_see;
  };
  Case cases[] = {
      {"unknown channel", perm::CanSeeChannel("out", "nope")},
      {"channel in missing group", perm::CanSeeChannel("out", "orphan")},
      {"missing parent", perm::CanAccessGroup("out", "GX")},
      {"unknown group", perm::CanAccessGroup("adm", "nope")},
      {"manager, unknown channel", see_manage(perm::CanSeeOrManageChannel("mgr", "nope"))},
      {"manager, unknown group", see_manage(perm::CanSeeOrManageGroup("mgr", "nope"))},
      {"member, unknown channel", see_manage(perm::CanSeeOrManageChannel("out", "nope"))},
      {"terminal, unknown user", perm::CanAccessTerminal("nobody")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.r);
    EXPECT_EQ(c.r.error().code, perm::kNotFoundCode);
  }
  // An administrator passes before the missing parent is read.
  auto adm = perm::CanAccessGroup("adm", "GX");
  ASSERT_TRUE(adm);
  EXPECT_TRUE(*adm);
}

TEST_F(World, OwnersAndBindings) {
  EXPECT_TRUE(*perm::IsChannelOwner("mem", "priv"));
  EXPECT_FALSE(*perm::IsChannelOwner("mem", "privInG1"));  // a member, not the owner
  EXPECT_FALSE(*perm::IsChannelOwner("own", "priv"));      // permissions are not looked at
  EXPECT_TRUE(*perm::IsGroupOwner("gm", "G1"));
  EXPECT_FALSE(*perm::IsGroupOwner("pm", "P"));
  EXPECT_TRUE(*perm::IsServerAdmin("adm"));
  EXPECT_FALSE(*perm::IsServerAdmin("mgr"));

  auto bound = perm::boundChannelGroupIDs("ug2m");
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, (std::vector<std::string>{"G1", "G1"}));  // once per binding
  EXPECT_TRUE(perm::boundChannelGroupIDs("out")->empty());
}

TEST_F(World, OwnerSeeds) {
  struct Case {
    const char* creator;
    const char* actor;
    std::string channel_owner, channel_reason, group_owner, group_reason;
  };
  const Case cases[] = {
      {"mgr", "own", "mgr", "creator", "mgr", "creator"},
      {"mem", "own", "mem", "creator", "", "withheld; creator no longer holds manage_channels"},
      {"mem", "mem", "mem", "creator", "mem", "creator"},  // the actor needs no permission test
      {"", "own", "own", "actor; creator unknown", "own", "actor; creator unknown"},
      {"deleted-user", "own", "own", "actor; creator unknown", "own", "actor; creator unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.creator) + " / " + c.actor);
    auto ch = perm::OwnerSeedForPrivateChannel(*d, c.creator, c.actor);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->owner_id, c.channel_owner);
    EXPECT_EQ(ch->reason, c.channel_reason);
    auto g = perm::OwnerSeedForPrivateGroup(*d, c.creator, c.actor);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->owner_id, c.group_owner);
    EXPECT_EQ(g->reason, c.group_reason);
  }
  // Inside a transaction the seed sees the transaction's own rows.
  auto st = d->transaction([](db::Tx& tx) -> Status {
    if (auto r = tx.exec("INSERT INTO users (id, username, password_hash, role) VALUES ('fresh', 'fresh', '', 'member')"); !r)
      return fail(r.error());
    auto seed = perm::OwnerSeedForPrivateChannel(tx, "fresh", "own");
    if (!seed) return fail(seed.error());
    EXPECT_EQ(seed->owner_id, "fresh");
    return fail("roll back");
  });
  EXPECT_FALSE(st);
}

TEST_F(World, StreamPublishing) {
  ASSERT_TRUE(d->exec_script(R"sql(
INSERT INTO channel_settings (channel_id, `key`, value) VALUES ('pub','whip_enabled','true'), ('priv','whip_enabled','TRUE');
INSERT INTO wh_ip_publishers (channel_id, user_id) VALUES ('pub','mem'), ('priv','mem');
INSERT INTO wh_ip_publisher_groups (channel_id, user_group_id) VALUES ('pub','ug-chan');
)sql"));
  struct Case {
    const char* user;
    const char* channel;
    bool want;
  };
  const Case cases[] = {
      {"mem", "pub", true},    {"ugm", "pub", true},  {"mgr", "pub", true},  {"own", "pub", true},
      {"out", "pub", false},   {"ug2m", "pub", false},
      {"own", "priv", false},  {"mem", "priv", false},  // only the exact text "true" enables ingest
      {"own", "inG1", false},  {"own", "no-such-channel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.channel);
    auto r = perm::CanPublishWHIP(c.user, c.channel);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(World, Terminal) {
  struct Case {
    const char* user;
    bool want;
  };
  const Case cases[] = {{"own", true}, {"bown", false}, {"adm", false}, {"term", true},
                        {"termg", true}, {"out", false}, {"mgr", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto r = perm::CanAccessTerminal(c.user);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
}
