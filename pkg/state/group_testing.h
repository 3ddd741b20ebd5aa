// Target group records for the tests of the monitor's state.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/settings.h"
#include "pkg/core/target_group.h"
#include "pkg/state/state_testing.h"

namespace state::testing {

inline constexpr char kOther[] = "1111111111111111";
inline constexpr char kThird[] = "2222222222222222";
inline constexpr char kGroup[] = "3c9a2f70-1111-4222-8333-444455556666";
inline constexpr char kV1[] = "11111111-0000-4000-8000-000000000001";
inline constexpr char kV2[] = "11111111-0000-4000-8000-000000000002";
inline constexpr char kIni[] = "iqn.2024-01.io.client:host1";
inline const core::RedirectChap kTestChap{"orvane-proxy-1-0123456789abcdef",
                                          "0123456789abcdef0123456789abcdef"};

// Targets are named by node and group, so that two groups on one node have their own.
inline std::string TargetOf(const std::string& node, const std::string& group = kGroup) {
  return "iqn.2024-01.io.test:" + node + (group == kGroup ? "" : "-" + group.substr(0, 8));
}

// A target group record as the store gives it: every node has one target and the same LUNs.
struct Desc {
  std::string id = kGroup;
  std::string type = "ISCSI";
  core::AluaMode mode = core::Explicit;
  bool acl = true;
  bool chap = false;
  bool pr = false;
  std::string chap_user;
  std::string chap_password;
  std::vector<std::string> nodes = {kNode, kOther};  // index = position
  std::map<int, std::string> luns = {{0, kV1}};      // LUN id -> volume
  std::map<std::string, std::map<int, int>> initiators = {{kIni, {{0, 0}}}};
  std::vector<core::Portal> portals = {{"10.0.0.1", 3260}};
};

inline std::unique_ptr<core::TargetGroup> Build(const Desc& d) {
  auto g = std::make_unique<core::TargetGroup>();
  g->Id = d.id;
  g->Name = "g";
  g->Type = d.type;
  g->Mode = d.mode;
  g->ACL = d.acl;
  g->ChapAuth = d.chap;
  g->PR = d.pr;
  g->CHAP.User = d.chap_user;
  if (!d.chap_password.empty()) {
    EXPECT_EQ(g->CHAP.SetPassword(d.chap_password), nullptr);
  }
  for (size_t i = 0; i < d.nodes.size(); ++i) {
    if (d.nodes[i].empty()) continue;  // a free index
    auto n = std::make_unique<core::Node>();
    n->NodeId = d.nodes[i];
    n->Ind = static_cast<uint32_t>(i);
    n->Enabled = true;
    n->RRTPI = static_cast<uint16_t>(100 + i);
    core::Node* node = g->addNode(std::move(n));
    auto t = std::make_unique<core::Target>();
    t->WWN = TargetOf(d.nodes[i], d.id);
    t->RTPI = static_cast<uint16_t>(1 + i);
    t->Fabric = "ISCSI";
    t->Portals = d.portals;
    node->addTarget(std::move(t));
    for (const auto& [id, vol] : d.luns) {
      auto l = std::make_unique<core::Lun>();
      l->Id = id;
      l->VolumeID = vol;
      l->TPGName = core::TPGName(i);
      node->addLun(std::move(l));
    }
  }
  for (const auto& [wwn, views] : d.initiators) {
    auto ini = std::make_unique<core::Initiator>();
    ini->WWN = wwn;
    ini->Views = core::LunViews::Empty();
    for (const auto& [lun, shown] : views) ini->Views[lun] = shown;
    g->addInitiator(std::move(ini));
  }
  return g;
}

class RecordingProxy : public RedirectProxy {
 public:
  void Update(const core::TargetGroup& group) override {
    std::vector<std::string> nodes;
    for (const auto& n : group.Nodes) nodes.push_back(n->NodeId);
    updates.push_back(nodes);
  }
  base::Error SetPortal(std::string_view node_id, const core::Portal&) override {
    portals.push_back(std::string(node_id));
    return nullptr;
  }
  void Destroy() override { destroyed = true; }
  void SetChap(const core::RedirectChap& chap) override { chaps.push_back(chap); }

  std::vector<std::vector<std::string>> updates;
  std::vector<core::RedirectChap> chaps;
  std::vector<std::string> portals;
  bool destroyed = false;
};

// A started state over the fake backend, with helpers to apply records and check the counts.
class GroupFixture : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    core::InstallSettings({.ChapSealingKey = std::string(64, 'a')});
  }

  std::unique_ptr<State> Started(Options o) {
    o.new_proxy = [this](const base::Context&, std::string_view, const core::TargetGroup&,
                         std::shared_ptr<core::Targeter>) {
      proxies_.push_back(std::make_shared<RecordingProxy>());
      return proxies_.back();
    };
    auto [st, err] = NewState(Cfg(), std::move(o));
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    st->SetRedirectTargetPortal({"10.0.0.1", 3260});
    // As the monitor does before its start: the redirect targets of the tests' groups are made.
    if (with_chap_) {
      EXPECT_EQ(st->SetRedirectAuth({.Login = kTestChap, .Accepted = {kTestChap}}), nullptr);
    }
    base::WriterMutexLock lock(st->Mutex);
    st->Started = true;
    st->FCEnabled = true;
    return std::move(st);
  }
  std::unique_ptr<State> Started() { return Started(Opts()); }

  // The volumes of a record, handed in as its group watcher does.
  VolumePtrMap VolumesOf(const Desc& d) {
    VolumePtrMap m;
    for (const auto& [id, vol] : d.luns) {
      if (!vols_.count(vol)) {
        vols_[vol] = Vol(vol);
        vols_[vol]->TargetGroup = d.id;
      }
      m[vol] = vols_[vol];
    }
    return m;
  }
  base::Error Add(State& st, const Desc& d) {
    for (const auto& [id, v] : VolumesOf(d)) st.AddVolume(v);
    return st.AddTargetGroup(Build(d));
  }
  base::Error Set(State& st, const Desc& d) {
    return st.SetTargetGroupAndVolumes(Build(d), VolumesOf(d));
  }

  // Every volume's count equals its LUN attachments in the kernel, and a volume is loaded
  // exactly while it has one.
  void ExpectCountsMatchKernel(State& st) {
    std::map<std::string, int64_t> attached;
    for (const auto& [wwn, t] : kernel_->Targets()) {
      for (const auto& [id, vol] : t.luns) ++attached[vol];
    }
    base::ReaderMutexLock lock(st.Mutex);
    for (const auto& [id, av] : st.Volumes) {
      EXPECT_EQ(av->RefCnt, attached[id]) << id;
      EXPECT_EQ(kernel_->Devices().count(id), av->RefCnt > 0 ? 1u : 0u) << id;
      attached.erase(id);
    }
    for (const auto& [id, n] : attached) ADD_FAILURE() << "kernel LUN of unknown volume " << id;
  }

  std::map<std::string, std::shared_ptr<core::Volume>> vols_;
  std::vector<std::shared_ptr<RecordingProxy>> proxies_;
  // Started() gives the state kTestChap.
  bool with_chap_ = true;
};

}  // namespace state::testing
