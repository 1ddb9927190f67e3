#pragma once
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "LarkspireServer/Catalog/Project.hpp"
#include "LarkspireServer/Catalog/ProjectInspector.hpp"
#include "LarkspireServer/Host/JSONFile.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"
#include "TidewellKit/Support/Async.hpp"
#include "TidewellKit/Support/Observable.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "TidewellKit/Support/TaskGroup.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace lark {

// The projects and workspaces the user added on this machine, kept in projects.json, with their
// icons and the catalog that devices see. Lives on the main loop: every call is made there, and
// onCatalogChange runs there, inside the operation that changed something devices may see.
class ProjectStore {
 public:
  using Inspect = std::function<tw::Task<ProjectInspector::Inspection>(Project)>;

  struct Options {
    std::filesystem::path file = projectsFileURL();
    std::filesystem::path iconsFolder = lark::iconsFolder();
    // How a project is inspected; the default runs `xcodebuild -list` through xcrun.
    Inspect inspect;
    ProjectInspector::Settings inspector;
    std::function<tw::Date()> now = [] { return std::chrono::system_clock::now(); };
    // Refresh results are saved once the last running refresh has ended, and at the latest this
    // long after the first unsaved one, so a batch writes projects.json a bounded number of times.
    std::chrono::nanoseconds refreshSaveDelay = defaultRefreshSaveDelay;
  };

  static constexpr std::chrono::nanoseconds defaultRefreshSaveDelay = std::chrono::seconds(2);

  // `main` is the main loop; `background` runs the file scans of the source icon search.
  ProjectStore(tw::Executor main, tw::Executor background);
  ProjectStore(tw::Executor main, tw::Executor background, Options options);
  ~ProjectStore();
  ProjectStore(const ProjectStore&) = delete;
  ProjectStore& operator=(const ProjectStore&) = delete;

  // Every project in display order (names in Finder order, stable), and the ids being refreshed.
  tw::Observable<std::vector<Project>> projects;
  tw::Observable<std::set<tw::Uuid>> refreshing;
  // Called after a change that may concern devices.
  std::function<void()> onCatalogChange;

  std::optional<Project> project(const tw::Uuid& id) const;
  // What devices see: the info of every project with at least one scheme, in display order.
  std::vector<ProjectInfo> catalog() const;

  // Adds the bundles the URLs stand for (see projectFileURL) and starts their first refresh;
  // returns how many were new.
  int add(const std::vector<std::filesystem::path>& urls);
  // The .xcodeproj or .xcworkspace bundle a dropped or chosen URL stands for.
  static std::optional<std::filesystem::path> projectFileURL(const std::filesystem::path& url);
  // Removes the project, its icon file and its running refresh; saves and notifies in any case.
  void remove(const tw::Uuid& id);
  // Stores a project's icon PNG when it differs from the one stored.
  void setIcon(const tw::Bytes& png, const tw::Uuid& id);
  std::filesystem::path iconURL(const Project& project) const;

  // Inspects the project again; joins a refresh of the same project already running, so one
  // project never runs two inspections at once. Returns when that refresh has been applied.
  tw::Task<void> refresh(tw::Uuid id);
  tw::Task<void> refreshAll();
  // Refreshes the projects last refreshed more than maxAge seconds ago; a project never refreshed
  // counts as infinitely old.
  tw::Task<void> refreshStale(double maxAgeSeconds);

  // Source icon searches started and not yet ended (tests wait on it).
  int pendingIconSearches() const { return pendingIconSearches_; }

 private:
  class RefreshTask;

  // Begins after the step that spawned it, when the store may be gone: it holds the store only
  // through its token.
  static tw::Task<void> runRefresh(ProjectStore* store, tw::Lifetime<ProjectStore>::Token alive, tw::Uuid id,
                                   Project copy);
  void apply(const tw::Uuid& id, std::exception_ptr error, const ProjectInspector::Inspection* found);
  void startIconSearch(Project copy);
  static tw::Task<void> iconSearch(ProjectStore* store, tw::Lifetime<ProjectStore>::Token alive,
                                   tw::Executor background, Project copy);
  tw::Task<void> refreshEach(std::vector<tw::Uuid> ids);
  void sortIntoDisplayOrder(std::vector<Project>& list) const;
  // Writes projects.json now (adds, removes, icons: what the user did is never left unsaved).
  void save();
  // Saves the refresh results after the delay, unless a save came first.
  void scheduleSave();
  static tw::Task<void> saveLater(ProjectStore* store, tw::Lifetime<ProjectStore>::Token alive,
                                  boost::asio::steady_timer* timer);
  void notifyCatalogChange();

  tw::Executor main_;
  tw::Executor background_;
  JSONFile<std::vector<Project>> file_;
  std::filesystem::path iconsFolder_;
  Inspect inspect_;
  std::function<tw::Date()> now_;
  std::map<tw::Uuid, std::shared_ptr<RefreshTask>> inFlight_;
  tw::TaskGroup refreshTasks_;  // the running inspections; stopped as the store goes
  int pendingIconSearches_ = 0;
  std::chrono::nanoseconds refreshSaveDelay_;
  bool unsaved_ = false;        // refresh results not yet in projects.json
  bool saveScheduled_ = false;  // a delayed save is waiting on saveTimer_
  boost::asio::steady_timer saveTimer_;
  // Ended when the store goes away, so a task that resumes later leaves it alone.
  tw::Lifetime<ProjectStore> lifetime_{this};
};

}  // namespace lark
