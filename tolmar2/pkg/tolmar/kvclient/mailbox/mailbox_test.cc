/*
 * Pins the key layout for ordinary ids, empty ids and ids that look like format directives, and
 * the component name carried by the package logger.
 */
#include "tolmar2/pkg/tolmar/kvclient/mailbox/mailbox.h"

#include <gtest/gtest.h>

namespace tolmar2::tolmar::kvclient::mailbox {
namespace {

TEST(InboxKey, Layout) {
  EXPECT_EQ(makeInboxKey("abc", "42"), "/ha/tolmar/members/inbox/abc/42");
  EXPECT_EQ(makeInboxKey("", ""), "/ha/tolmar/members/inbox//");
  EXPECT_EQ(makeInboxKey("%d", "%s"), "/ha/tolmar/members/inbox/%d/%s");  // ids are not formats
  EXPECT_EQ(PackageLog().fields().at("component"), "mailbox");
}

}  // namespace
}  // namespace tolmar2::tolmar::kvclient::mailbox
