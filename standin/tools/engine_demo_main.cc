// Shows the cluster session against a running stand-in metadata service: records written,
// replaced, written together and deleted, and a key-prefix watcher reporting each change.
//
//   orvane-demo-engine --config-root DIR --host-id FILE --config FILE
//
// DIR holds "<cluster>/mds.list" for the stand-in storage library in place of
// "/etc/orvane/clusters".
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/sprintf.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/kver.h"
#include "pkg/watcher/watcher.h"
#include "standin/tools/demo_node.h"

namespace {

// A record stored as its text.
class Note : public core::KVItem {
 public:
  Note(std::string key, std::string text) : key_(std::move(key)), text_(std::move(text)) {}
  // Keeps the generation along with the text, so a later write can be tied to the version that was
  // read.
  base::Error FromData(std::string_view data, uint64_t generation) override {
    text_ = std::string(data);
    MarkRead(generation);
    return nullptr;
  }
  base::Result<std::string> GetData() const override { return {text_, nullptr}; }
  std::string GetKey() const override { return key_; }
  void Set(std::string text) {
    text_ = std::move(text);
    State = core::ItemState::Dirty;
  }

 private:
  std::string key_;
  std::string text_;
};

// Guards seen, which the watcher callback raises and the main thread waits on.
std::mutex mu;
std::condition_variable cv;
int seen = 0;

// Returns once at least n changes have been reported, or after ten seconds in any case, so a
// change that does not arrive delays the demo but cannot hang it.
void WaitSeen(int n) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen >= n; });
}

int Fail(const char* what, const base::Error& err) {
  std::printf("%s failed: %s\n", what, base::ErrText(err).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto eng = standin::tools::OpenDemoSession(argc, argv, "orvane-demo-engine.log");
  // The usage message is already printed; 2 keeps a wrong command line apart from the 1 that
  // Fail() returns.
  if (!eng) return 2;
  std::printf("node %s, cluster %s\n", eng->GetNodeId().c_str(), eng->Config.ClusterName.c_str());
  if (auto err = eng->Start()) return Fail("start", err);

  watcher::WatcherBase w;
  w.InitBase(eng.get(), "/tcm/demo/", [](const kvstore::WatchResponse& r) {
    std::lock_guard lock(mu);
    for (const auto& kv : r.KVs) {
      if (kv->Flags & kvstore::Deleted) {
        std::printf("  watcher: %s deleted (generation %llu)\n", kv->Key.c_str(),
                    static_cast<unsigned long long>(kv->Generation));
      } else {
        std::printf("  watcher: %s = \"%s\" (generation %llu)\n", kv->Key.c_str(),
                    kv->Value.c_str(), static_cast<unsigned long long>(kv->Generation));
      }
      // Counts keys, not responses, so two records written together add 2 whether they arrive in
      // one response or in two.
      ++seen;
    }
    std::fflush(stdout);
    cv.notify_all();
  });
  auto [initial, gerr] = w.Get();
  if (gerr) return Fail("watch", gerr);
  std::printf("watching /tcm/demo/ (%zu keys now)\n", initial.size());
  w.Watch();

  int want = 0;
  // The write runs while the arguments are evaluated, before this body starts, so watcher lines
  // can appear ahead of the step's own line. want is a running total, 1, 2, 4, 5 and 7 when all
  // goes well; a failed step adds nothing, as no change will come.
  auto step = [&](const char* what, base::Error err, int changes) {
    std::printf("%s: %s\n", what, err ? base::ErrText(err).c_str() : "ok");
    std::fflush(stdout);
    want += err ? 0 : changes;
    WaitSeen(want);
  };
  // A refusal the demo asks for: what the tool would exit with, and the session's words.
  auto refused = [&](const char* what, base::Error err) {
    if (!err) {
      std::printf("%s: accepted, but the store should have refused it\n", what);
    } else {
      std::printf("%s: refused, as expected (exit code %d): %s\n", what,
                  static_cast<int>(core::Err2ExitCode(err)), base::ErrText(err).c_str());
    }
    std::fflush(stdout);
  };
  Note a("/tcm/demo/a", "first");
  step("create /tcm/demo/a = \"first\"", eng->Put(a), 1);
  // A separate object that has not read the key, so its write is a create and collides with the
  // record already there.
  Note again("/tcm/demo/a", "create again");
  refused("create /tcm/demo/a again", eng->Put(again));
  a.Set("second");
  step("put /tcm/demo/a = \"second\", if still at the generation it was read at", eng->Put(a), 1);
  Note b("/tcm/demo/b", "bee"), c("/tcm/demo/c", "sea");
  // The text stays the same; the call is there to mark the record Dirty for the filtered write
  // below.
  b.Set("bee");
  c.Set("sea");
  core::KVer* both[] = {&b, &c};
  step("multi-put /tcm/demo/b and /tcm/demo/c", eng->MultiPut(both, {core::FilterDirty}), 2);
  step("delete /tcm/demo/b", eng->Delete(b), 1);
  // b is already gone, so a and c make up the 2 expected changes.
  step("delete everything under /tcm/demo/", eng->DeleteWithPrefix("/tcm/demo/"), 2);

  // The watcher holds a pointer to the session, so it is closed first.
  w.Close();
  eng->Stop();
  std::printf("session stopped\n");
  return 0;
}
