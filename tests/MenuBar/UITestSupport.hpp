#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>

#include "LarkspireServer/MenuBar/MenuBarView.hpp"
#include "Platform/LoginItem.hpp"
#include "tests/MenuBar/SampleSnapshots.hpp"
#include "tests/support/TestSupport.hpp"

namespace menubartest {

// build/screenshots: every picture the UI tests write.
std::filesystem::path screenshotFolder();
// Writes the widget as it is drawn now into build/screenshots/<name>.png and returns the path.
std::filesystem::path screenshot(QWidget* widget, const std::string& name);
// Lets queued events and zero-length timers run.
void settle();

// A window built from a snapshot, with recorded actions and a login item in the test's config folder.
class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void show(const MenuBarInputs& inputs);
  void update(const MenuBarInputs& inputs);

  RecordingActions actions;
  platform::LoginItem loginItem{{.command = {"/opt/Larkspire.app/Contents/bin/larkspire-server"}}};
  std::unique_ptr<MenuBarView> view;
};

}  // namespace menubartest
