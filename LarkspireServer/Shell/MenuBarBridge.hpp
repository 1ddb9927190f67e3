#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "LarkspireServer/MenuBar/Model/MenuBarActions.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarInputs.hpp"
#include "LarkspireServer/Shell/AppModel.hpp"
#include "TidewellKit/Support/Observable.hpp"

namespace lark {

// The tray window's link to the services. On the main loop it watches every value the window
// shows and, after any change, fills MenuBarInputs from the live services and hands them to
// `publish`, which makes the window's snapshot of them (changes that arrive together are handed
// over once). The window's actions arrive on the UI thread and are posted onto the main loop as
// calls.
//
// Threads: construct, attach and destroy on the main loop; the MenuBarActions calls may come from
// any thread. `publish` is called on the main loop. Failures: none; an action whose target is gone
// does nothing. The model must outlive the bridge.
class MenuBarBridge final : public MenuBarActions {
 public:
  using Publish = std::function<void(const MenuBarInputs&)>;

  MenuBarBridge(AppModel& model, Publish publish, std::function<void()> quit);
  ~MenuBarBridge() override;

  // Main loop: starts observing and publishes the first snapshot.
  void attach();
  // The inputs as they are now (main loop).
  MenuBarInputs inputs() const;

  void start() override;
  void addProjects(std::vector<std::filesystem::path> urls) override;
  void removeProject(tw::Uuid id) override;
  void refreshSchemes(tw::Uuid id) override;
  void showInFileManager(std::filesystem::path path) override;
  void cancelBuild(tw::Uuid jobID) override;
  void setPreventSleep(bool on) override;
  void setInstallsAutomatically(bool on) override;
  void checkForUpdates(std::function<void(UpdateCheckOutcome)> done) override;
  void installUpdate() override;
  void openDownload(std::string url) override;
  void quit() override;

 private:
  void changed();
  void watchJobs();
  template <class F>
  void onMain(F call);

  AppModel& model_;
  Publish publish_;
  std::function<void()> quit_;
  bool pending_ = false;
  std::vector<tw::ObserverToken> tokens_;
  std::vector<tw::ObserverToken> jobTokens_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lark
