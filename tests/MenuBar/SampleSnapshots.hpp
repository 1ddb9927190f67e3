#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "LarkspireServer/MenuBar/Model/MenuBarActions.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarInputs.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"

// Inputs and snapshots of every state the tray window shows, for the UI tests and the gallery.
namespace menubartest {

using namespace lark;

// A fixed clock so the samples look the same on every run.
tw::Date sampleNow();

Project project(const std::string& name, bool inspected = true);
JobInput job(const Project& project, tw::BuildPhase phase);

// The inputs of a quiet main page: three inspected projects, nothing wrong.
MenuBarInputs quietInputs();
// One project per row state: idle, reading schemes, failing, queued 1 / 3 / without position,
// building with progress, a Mac build without a device.
MenuBarInputs rowStateInputs();
// Every problem row at once: toolchain, remote access, iCloud.
MenuBarInputs problemInputs();
// The update section in the given state.
enum class UpdateSample { idle, checking, installing, waiting, blocked, failed, blockedAndFailed, noNotes, plainHttp };
MenuBarInputs updateInputs(UpdateSample sample);

// Records every action the window posts.
class RecordingActions : public MenuBarActions {
 public:
  void start() override { record("start"); }
  void addProjects(std::vector<std::filesystem::path> urls) override {
    std::lock_guard lock(mutex);
    added.push_back(std::move(urls));
    calls.push_back("addProjects");
  }
  void removeProject(tw::Uuid id) override {
    record("removeProject");
    removed.push_back(id);
  }
  void refreshSchemes(tw::Uuid id) override {
    record("refreshSchemes");
    refreshed.push_back(id);
  }
  void showInFileManager(std::filesystem::path path) override {
    record("showInFileManager");
    shown.push_back(path);
  }
  void cancelBuild(tw::Uuid id) override {
    record("cancelBuild");
    cancelled.push_back(id);
  }
  void setPreventSleep(bool on) override { record(on ? "preventSleep:on" : "preventSleep:off"); }
  void setInstallsAutomatically(bool on) override {
    record(on ? "installsAutomatically:on" : "installsAutomatically:off");
  }
  void checkForUpdates(std::function<void(UpdateCheckOutcome)> done) override {
    record("checkForUpdates");
    done(nextCheck);
  }
  void installUpdate() override { record("installUpdate"); }
  void openDownload(std::string url) override {
    record("openDownload");
    opened.push_back(url);
  }
  void quit() override { record("quit"); }

  int count(const std::string& call) const {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }

  mutable std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::vector<std::filesystem::path>> added;
  std::vector<tw::Uuid> removed, refreshed, cancelled;
  std::vector<std::filesystem::path> shown;
  std::vector<std::string> opened;
  UpdateCheckOutcome nextCheck;

 private:
  void record(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
};

}  // namespace menubartest
