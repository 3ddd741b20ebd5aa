// The StateReader for the LIO kernel target: answers every read from one configuration snapshot
// that the shell saved when the reader was built. Later changes are not seen by that reader;
// every call walks the saved document again and nothing else is cached.
//
// What LIO cannot report is answered empty (sessions, users, blocks) or with NotSupported (the
// member targets of port groups). A read fails only when its top-level array is missing or not
// an array; then nothing of it is returned.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/runner.h"
#include "pkg/core/targeter.h"

namespace tcm {

struct ReaderOptions {
  // Where the snapshot's temporary directory ("orvane-tcm...") is made, and removed again.
  std::string tmp_dir = "/tmp";
  base::Runner* runner = nullptr;  // real programs
  base::Logger* log = nullptr;     // the program log
};

class Reader final : public core::StateReader {
 public:
  // A reader over an already saved document.
  explicit Reader(std::string data, base::Logger* log = nullptr)
      : Data(std::move(data)), log_(log) {}

  base::Result<std::map<std::string, core::Initiator>> ReadACLs(
      const core::Target& target) override;
  base::Result<core::TPGMap> ReadDeviceTPGS(std::string_view volume_id) override;
  base::Result<std::vector<core::Lun>> ReadLuns(const core::Target& target) override;
  base::Result<std::vector<core::Portal>> ReadPortals(const core::Target& target) override;
  base::Result<std::vector<core::Session>> ReadSessions(const core::Target&) override {
    return {{}, nullptr};
  }
  base::Result<std::vector<core::Target>> ReadTargets() override;
  base::Result<std::map<std::string, core::ChapUser>> ReadUsers(const core::Target&) override {
    return {{}, nullptr};
  }
  base::Result<int64_t> ReadVolumeBlocks(std::string_view) override { return {0, nullptr}; }
  base::Result<std::map<std::string, core::Volume>> ReadVolumes() override;

  // The saved JSON document.
  const std::string Data;

 private:
  base::Logger& Log() const;

  base::Logger* log_;
};

// The shell's saved configuration: saved into "core.json" of a fresh temporary directory, read
// whole, and the directory removed on every way out. Failures are TcmErrors of code -1 around
// the cause: "Can't create temp directory", "Can't save tcm configuration", "Can't read file".
base::Result<std::string> readState(const ReaderOptions& options = {});

// A reader over a snapshot taken now.
base::Result<std::unique_ptr<Reader>> NewReader(const ReaderOptions& options = {});

}  // namespace tcm
