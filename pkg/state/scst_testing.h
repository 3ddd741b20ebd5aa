// The SCST driver and reader over the kernel-target emulator's in-process model, for the tests of
// the monitor's state and watchers that look at what reaches the kernel's files.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/scst/reader.h"
#include "pkg/scst/scst.h"
#include "pkg/state/state.h"
#include "standin/scst/model.h"
#include "standin/scst/model_tree.h"

namespace state::testing {

struct ScstKernel {
  standin::scst::Model model;
  standin::scst::ModelTree tree{model};
  std::shared_ptr<scst::SCST> driver = std::make_shared<scst::SCST>(scst::Options{.tree = &tree});
  std::shared_ptr<scst::Reader> reader =
      std::make_shared<scst::Reader>(scst::Options{.tree = &tree}, "io.orvane");

  // The state's options with this kernel in place of the in-memory one.
  Options Over(Options o) {
    o.new_targeter = [d = driver](std::string_view) {
      return base::Result<std::shared_ptr<core::Targeter>>{d, nullptr};
    };
    o.new_reader = [r = reader](std::string_view) {
      return base::Result<std::shared_ptr<core::StateReader>>{r, nullptr};
    };
    return o;
  }
};

}  // namespace state::testing
