/*
 * Checks the dialogs of the window: their texts, whether they have a destructive button, and what
 * their action does when it is called. A dialog is a value that carries its action with it, so the
 * tests call the action directly, without a window.
 */
#include "LarkspireServer/MenuBar/Model/WindowDialog.hpp"

#include <gtest/gtest.h>

namespace lark {
namespace {

TEST(WindowDialogTest, RemovalDialogRemovesTheProjectItWasBuiltFor) {
  Project p{.id = tw::Uuid::random(), .displayName = "Weather"};
  std::vector<tw::Uuid> removed;
  WindowDialog d = removalDialog(p, [&](const tw::Uuid& id) { removed.push_back(id); });
  EXPECT_EQ(d.title, "Remove Weather?");
  EXPECT_EQ(d.message, "This project will no longer be buildable with Larkspire. The files will not be deleted.");
  EXPECT_EQ(d.destructiveTitle, "Remove");
  // The id is kept before p is overwritten. The action must hold its own copy of the id, as
  // reading p later would remove "Other" instead of "Weather".
  const tw::Uuid named = p.id;
  p = Project{.id = tw::Uuid::random(), .displayName = "Other"};  // the list changed meanwhile
  d.action();
  EXPECT_EQ(removed, std::vector<tw::Uuid>{named});
}

TEST(WindowDialogTest, DialogsAreEqualByIdOnly) {
  WindowDialog a{.title = "T", .message = "M"};
  WindowDialog b{.title = "T", .message = "M"};
  // Equal texts do not make equal dialogs: each new one has its own id, and a copy keeps the id
  // even if its title changes.
  EXPECT_NE(a, b);
  WindowDialog c = a;
  c.title = "other";
  EXPECT_EQ(a, c);
}

TEST(WindowDialogTest, UpdateCheckDialogs) {
  using K = UpdateCheckOutcome::Kind;
  auto failed = checkResultDialog({K::failed, "The update server answered with HTTP 404."}, {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->title, "Update Check Failed");
  EXPECT_EQ(failed->message, "The update server answered with HTTP 404.");
  EXPECT_FALSE(failed->destructiveTitle);
  EXPECT_FALSE(failed->action);

  auto upToDate = checkResultDialog({K::upToDate, ""}, {.shortVersion = "1.0.0", .buildVersion = "12"});
  EXPECT_EQ(upToDate->title, "Larkspire Is Up to Date");
  EXPECT_EQ(upToDate->message, "Version 1.0.0 (12) is the newest version.");
  EXPECT_EQ(checkResultDialog({K::upToDate, ""}, {.shortVersion = "1.0.0"})->message,
            "Version 1.0.0 is the newest version.");
  // An update that was found gives no dialog here.
  EXPECT_EQ(checkResultDialog({K::found, ""}, {}), std::nullopt);

  int installs = 0;
  WindowDialog confirm = installConfirmation([&] { ++installs; });
  EXPECT_EQ(confirm.title, "Install Update Now?");
  EXPECT_EQ(confirm.message, "Larkspire restarts to install the update, which stops the running and queued builds.");
  EXPECT_EQ(confirm.destructiveTitle, "Install");
  confirm.action();
  EXPECT_EQ(installs, 1);
}

}  // namespace
}  // namespace lark
