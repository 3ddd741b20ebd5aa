/*
 * Tests the library logger's defaults and the naming of parents across component scopes. The
 * second test redirects the process-wide logger into a capture, builds a parent, a child scope and
 * a grandchild, and puts level and output back before it checks the captured text.
 */
#include "tolmar2/pkg/logging/logging.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log_capture.h"
#include "base/sprintf.h"

namespace tolmar2::logging {
namespace {

using Capture = base::LogCapture;

TEST(LoggingTest, LibraryLoggerDefaults) {
  EXPECT_EQ(Logger().GetLevel(), base::Level::kInfo);
  EXPECT_FALSE(Logger().Enabled(base::Level::kDebug));
}

TEST(LoggingTest, ComponentsNameTheirParent) {
  auto out = std::make_shared<Capture>();
  auto old = Logger().GetOutput();
  Logger().SetOutput(out);
  // The init line that NewComponentWithInitMsg logs is at debug level and would be dropped at
  // info, leaving the text checks at the end without it.
  Logger().SetLevel(base::Level::kDebug);

  // Two objects alive at once have different addresses, so parent and child get different instance
  // ids.
  int parent_obj = 0, child_obj = 0;
  base::Entry parent = NewComponent("halib_loop", &parent_obj);
  EXPECT_EQ(parent.fields().at("component"), "halib_loop");
  EXPECT_EQ(parent.fields().at("instance_id"),
            base::Sprintf("%x", uint64_t(reinterpret_cast<uintptr_t>(&parent_obj))));
  EXPECT_EQ(parent.fields().at("instance_id").rfind("0x", 0), std::string::npos);

  // A scope without parent information leaves the entry as it is.
  EXPECT_EQ(SetParent(parent, Context()).fields(), parent.fields());

  auto [child_ctx, cancel] = NewChildContext(Context(), parent);
  base::Entry child = NewComponentWithInitMsg("heartbeat_watcher", &child_obj, child_ctx);
  base::Entry with_parent = SetParent(child, child_ctx);
  EXPECT_EQ(with_parent.fields().at("parent"), "halib_loop");
  EXPECT_EQ(with_parent.fields().at("parent_id"), parent.fields().at("instance_id"));

  // The information survives a further cancellable child; cancelling reaches the child.
  auto [grandchild, cancel2] = WithCancel(child_ctx);
  ASSERT_NE(grandchild.Parent(), nullptr);
  EXPECT_EQ(grandchild.Parent()->parent, "halib_loop");
  cancel();
  EXPECT_NE(grandchild.Err(), nullptr);
  cancel2();

  // An entry without the component fields gives empty texts.
  auto [anon, cancel3] = NewChildContext(Context(), Logger().WithField("x", "y"));
  ASSERT_NE(anon.Parent(), nullptr);
  EXPECT_EQ(anon.Parent()->parent, "");
  EXPECT_EQ(anon.Parent()->parentId, "");
  cancel3();

  // Level and output belong to the whole process, so a change left behind would reach the tests
  // that run later, such as the check of the defaults.
  Logger().SetLevel(base::Level::kInfo);
  Logger().SetOutput(old);
  std::string text = out->Text();
  EXPECT_NE(text.find("level=debug msg=init component=heartbeat_watcher"), std::string::npos)
      << text;
  EXPECT_NE(text.find("parent=halib_loop"), std::string::npos) << text;
}

}  // namespace
}  // namespace tolmar2::logging
