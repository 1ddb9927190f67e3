/*
 * Keeps the user's Xcode projects in a sorted list and on disk, and brings them up to date through
 * inspections that run as coroutines on the main loop. A refresh inspects a copy of one project
 * and hands the outcome to apply(), which looks the project up again by id, since it may have been
 * removed during the wait. Adding, removing and setting an icon write the file at once; refresh
 * results just mark the list unsaved, for the last refresh of a batch or a timer to write.
 * Coroutines that can outlive the store test a lifetime token before touching it after a wait.
 */
#include "LarkspireServer/Catalog/ProjectStore.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "LarkspireServer/Catalog/AppIconLocator.hpp"
#include "LarkspireServer/Catalog/FinderCollator.hpp"
#include "LarkspireServer/Host/Logger.hpp"
#include "Platform/FileSystem.hpp"
#include "TidewellKit/Support/Crypto.hpp"

namespace lark {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Finder order: letter case and accents matter only as tie-breakers, digits compare as numbers.
const icu::Collator& finderCollator() {
  // Built at the first call and shared by the sorts that follow.
  static const std::unique_ptr<icu::Collator> collator = makeFinderCollator(icu::Collator::TERTIARY);
  return *collator;
}

// Coroutines are plain functions here: their parameters live in the frame, where lambda
// captures would not.
tw::Task<std::optional<tw::Bytes>> searchSources(Project project) {
  co_return AppIconLocator::iconPNGInSourcesOf(project);
}

// A path ending in a slash has an empty filename and extension, so "/Apps/Demo.xcodeproj/" would
// not be recognised as a bundle. The size test keeps the root "/" whole.
fs::path withoutTrailingSeparators(const fs::path& url) {
  auto text = url.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// One running refresh, shared by inFlight_, the call that started it and the calls that joined.
// The handle lets remove() cancel it; completion is set when the task ends, whether it succeeded,
// failed or was cancelled.
class ProjectStore::RefreshTask {
 public:
  tw::TaskGroup::Handle task;
  // Whoever joins a refresh goes on waiting for it to end, whatever its own cancellation.
  tw::OneShot<> completion;
};

ProjectStore::ProjectStore(tw::Executor main, tw::Executor background)
    : ProjectStore(std::move(main), std::move(background), Options{}) {}

ProjectStore::ProjectStore(tw::Executor main, tw::Executor background, Options options)
    : main_(std::move(main)),
      background_(std::move(background)),
      file_{std::move(options.file)},
      iconsFolder_(std::move(options.iconsFolder)),
      inspect_(std::move(options.inspect)),
      now_(std::move(options.now)),
      refreshSaveDelay_(options.refreshSaveDelay),
      saveTimer_(main_) {
  if (!inspect_)
    inspect_ = [runner = ProcessRunner(background_), settings = options.inspector](Project p) {
      return ProjectInspector::inspect(runner, std::move(p), settings);
    };
  // A file that does not decode has been set aside by the load, so the next save cannot lose it.
  auto loaded = file_.load().value_or(std::vector<Project>{});
  // Display order is an invariant of the list, so it is established here whatever order the file
  // had; add() sorts again after inserting.
  sortIntoDisplayOrder(loaded);
  projects.set(std::move(loaded));
}

ProjectStore::~ProjectStore() {
  // Results still waiting for the delayed save are written first. The token ends before the timer
  // and the tasks are cancelled, so whatever the cancellation wakes finds the store already marked
  // as gone.
  if (unsaved_) save();
  lifetime_.end();
  saveTimer_.cancel();
  refreshTasks_.stopAll();
}

std::optional<Project> ProjectStore::project(const tw::Uuid& id) const {
  for (const auto& p : *projects)
    if (p.id == id) return p;
  return std::nullopt;
}

std::vector<ProjectInfo> ProjectStore::catalog() const {
  std::vector<ProjectInfo> out;
  for (const auto& p : *projects)
    if (!p.schemes.empty()) out.push_back(p.info());
  return out;
}

// Accepts a bundle itself or a folder that directly contains one; subfolders are not searched. In
// a folder holding both Demo.xcodeproj and Demo.xcworkspace the workspace wins, whichever the
// iteration meets first.
std::optional<fs::path> ProjectStore::projectFileURL(const fs::path& given) {
  const auto url = withoutTrailingSeparators(given);
  if (projectKind(url)) {
    // The workspace Xcode keeps inside every project bundle stands for the project itself.
    if (url.filename() == "project.xcworkspace" && url.parent_path().extension() == ".xcodeproj")
      return url.parent_path();
    return url;
  }
  // The error_code overloads turn a missing or unreadable folder into an empty result instead of
  // an exception.
  std::error_code ec;
  if (!fs::is_directory(url, ec) || ec) return std::nullopt;
  std::optional<fs::path> workspace, project;
  fs::directory_iterator it(url, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto extension = it->path().extension();
    if (!workspace && extension == ".xcworkspace") workspace = it->path();
    if (!project && extension == ".xcodeproj") project = it->path();
  }
  if (workspace) return workspace;
  return project;
}

int ProjectStore::add(const std::vector<fs::path>& urls) {
  std::vector<Project> added;
  // Looks in the stored list and in what this call has collected so far, so a folder and the
  // bundle inside it, passed together, give one project.
  auto known = [&](const std::string& path) {
    auto same = [&](const Project& p) { return p.path == path; };
    return std::any_of(projects->begin(), projects->end(), same) || std::any_of(added.begin(), added.end(), same);
  };
  for (const auto& url : urls) {
    auto bundle = projectFileURL(url);
    if (!bundle) continue;
    auto path = standardizedFileURL(*bundle).string();
    if (known(path)) continue;
    auto kind = projectKind(*bundle);
    if (!kind) continue;
    added.push_back(Project{
        .id = tw::Uuid::random(),
        .path = path,
        .displayName = bundle->stem().string(),
        .kind = *kind,
    });
  }
  if (added.empty()) return 0;
  projects.modify([&](std::vector<Project>& list) {
    // Copied, not moved: the loop below still needs the ids, and refresh() finds a project only
    // once it is in the list. No catalog notice is sent here, because the catalog leaves out
    // projects without schemes and the first refresh fills those in.
    list.insert(list.end(), added.begin(), added.end());
    sortIntoDisplayOrder(list);
  });
  save();
  for (const auto& p : added) asio::co_spawn(main_, refresh(p.id), asio::detached);
  return int(added.size());
}

void ProjectStore::remove(const tw::Uuid& id) {
  if (auto p = project(id)) {
    // The icon path is derived from the project, so the file goes before the entry does. Errors
    // are ignored; a project without an icon file is a normal case.
    std::error_code ec;
    fs::remove(iconURL(*p), ec);
  }
  projects.modify(
      [&](std::vector<Project>& list) { std::erase_if(list, [&](const Project& p) { return p.id == id; }); });
  // The entry stays: the refresh that started the task removes it when the task has ended.
  if (auto it = inFlight_.find(id); it != inFlight_.end()) it->second->task.cancel();
  save();
  notifyCatalogChange();
}

void ProjectStore::setIcon(const tw::Bytes& png, const tw::Uuid& id) {
  auto& list = *projects;
  auto it = std::find_if(list.begin(), list.end(), [&](const Project& p) { return p.id == id; });
  if (it == list.end()) return;
  auto hash = tw::hexString(tw::crypto::sha256(png));
  // The same image again costs neither a write nor a notice to devices.
  if (it->iconHash == hash) return;
  try {
    ensureDirectory(iconsFolder_);
    // The file is written before the hash is recorded. If writing fails, the old hash stays and a
    // later call with the same image tries again.
    platform::writeFileAtomically(iconURL(*it), png);
  } catch (const std::exception& e) {
    Logger::app().error("Could not write the icon of {}: {}", it->displayName, e.what());
    return;
  }
  // The position is carried as an index because the change is made on the list that modify() hands
  // to the lambda.
  const auto index = std::size_t(it - list.begin());
  projects.modify([&](std::vector<Project>& l) { l[index].iconHash = hash; });
  save();
  notifyCatalogChange();
}

fs::path ProjectStore::iconURL(const Project& project) const { return iconsFolder_ / project.iconFileName(); }

tw::Task<void> ProjectStore::refresh(tw::Uuid id) {
  // A caller that is cancelled goes on waiting; only remove() cancels the refresh itself.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (auto it = inFlight_.find(id); it != inFlight_.end()) {
    // A reference of its own keeps the completion alive when the starter erases the map entry.
    auto running = it->second;
    co_await running->completion.wait(tw::OnCancel::ignored);
    co_return;
  }
  auto copy = project(id);
  if (!copy) co_return;
  // From the lookup to here nothing suspends, so two calls can never both start a task.
  auto task = std::make_shared<RefreshTask>();
  inFlight_[id] = task;
  task->task = refreshTasks_.spawn(main_, runRefresh(this, lifetime_.token(), id, std::move(*copy)),
                                   [task](std::exception_ptr) { task->completion.set(); });
  // Taken before the wait, since afterwards the store's members may no longer exist.
  auto alive = lifetime_.token();
  co_await task->completion.wait(tw::OnCancel::ignored);
  if (!alive) co_return;
  if (auto it = inFlight_.find(id); it != inFlight_.end() && it->second == task) inFlight_.erase(it);
  // The last refresh of a batch writes what the batch found, before its caller goes on; an earlier
  // one leaves it to that, or to the delayed save when the others take long.
  if (!unsaved_) co_return;
  // In a batch of three, the first two to finish still see entries in inFlight_ and schedule a
  // save; the third finds the map empty and writes the results of all three.
  if (inFlight_.empty())
    save();
  else
    scheduleSave();
}

tw::Task<void> ProjectStore::runRefresh(ProjectStore* store, tw::Lifetime<ProjectStore>::Token alive, tw::Uuid id,
                                        Project copy) {
  if (!alive) co_return;
  store->refreshing.modify([&](std::set<tw::Uuid>& ids) { ids.insert(id); });
  std::exception_ptr error;
  std::optional<ProjectInspector::Inspection> found;
  // Cancellation is caught here too, so the id still leaves `refreshing` below when remove() stops
  // the inspection.
  try {
    found = co_await store->inspect_(copy);
  } catch (...) {
    error = std::current_exception();
  }
  if (!alive) co_return;
  // Exactly one of error and found is set, and apply() relies on it: without an error it
  // dereferences found unchecked.
  store->apply(id, error, found ? &*found : nullptr);
  store->refreshing.modify([&](std::set<tw::Uuid>& ids) { ids.erase(id); });
}

void ProjectStore::apply(const tw::Uuid& id, std::exception_ptr error, const ProjectInspector::Inspection* found) {
  auto& list = *projects;
  auto it = std::find_if(list.begin(), list.end(), [&](const Project& p) { return p.id == id; });
  if (it == list.end()) return;  // removed meanwhile: never written back
  const auto index = std::size_t(it - list.begin());
  // Taken before the change, so that devices are told only when the info they see differs, not for
  // a new refresh time alone in the stored project.
  const auto before = it->info();
  if (error) {
    // A cancelled refresh leaves the project as it was and marks nothing unsaved.
    if (tw::isCancellation(error)) return;
    auto text = tw::describe(error);
    projects.modify([&](std::vector<Project>& l) {
      // Schemes and configurations from the last good inspection stay. The time is set on failure
      // as well, so refreshStale() does not retry a broken project until it has aged again.
      l[index].lastError = text;
      l[index].lastRefreshed = now_();
    });
  } else {
    projects.modify([&](std::vector<Project>& l) {
      l[index].schemes = found->schemes;
      l[index].configurations = found->configurations;
      l[index].lastError.reset();
      l[index].lastRefreshed = now_();
    });
    // Searched only while no icon is recorded; a refresh does not replace one that exists.
    if (!(*projects)[index].iconHash) startIconSearch((*projects)[index]);
  }
  unsaved_ = true;  // written as the refresh ends (refresh())
  if ((*projects)[index].info() != before) notifyCatalogChange();
}

void ProjectStore::startIconSearch(Project copy) {
  ++pendingIconSearches_;
  asio::co_spawn(main_, iconSearch(this, lifetime_.token(), background_, std::move(copy)), asio::detached);
}

// Nobody waits for the search; only its result comes back to the main loop.
tw::Task<void> ProjectStore::iconSearch(ProjectStore* store, tw::Lifetime<ProjectStore>::Token alive,
                                        tw::Executor background, Project copy) {
  std::optional<tw::Bytes> png;
  try {
    auto search = searchSources(copy);
    png = co_await tw::runOn(background, std::move(search));
  } catch (const std::exception& e) {
    if (alive) Logger::app().warn("Icon search for {} failed: {}", copy.displayName, e.what());
  }
  if (!alive) co_return;
  // Counted down after a failed or empty search too. The icon is stored in the same step, without
  // a wait between, so other work on the main loop that sees zero also sees the icon.
  --store->pendingIconSearches_;
  if (png) store->setIcon(*png, copy.id);
}

tw::Task<void> ProjectStore::refreshEach(std::vector<tw::Uuid> ids) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // The children do not inherit the caller's cancellation; the caller waits for all of them.
  tw::OneShot<> all;
  // Counts the refreshes still running; the one that brings it to zero wakes the caller. With no
  // ids nobody would do that, hence the early return.
  auto remaining = std::make_shared<std::size_t>(ids.size());
  if (ids.empty()) co_return;
  for (const auto& id : ids)
    asio::co_spawn(main_, refresh(id), [all, remaining](std::exception_ptr) {
      if (--*remaining == 0) all.set();
    });
  co_await all.wait(tw::OnCancel::ignored);
}

tw::Task<void> ProjectStore::refreshAll() {
  std::vector<tw::Uuid> ids;
  for (const auto& p : *projects) ids.push_back(p.id);
  co_await refreshEach(std::move(ids));
}

tw::Task<void> ProjectStore::refreshStale(double maxAgeSeconds) {
  const auto now = now_();
  std::vector<tw::Uuid> ids;
  for (const auto& p : *projects) {
    // With a limit of 300, a project refreshed 301 seconds ago is stale and one at exactly 300 is
    // not. An infinite limit selects nothing, not even projects never refreshed, as infinitely old
    // is not older than infinite.
    bool stale = p.lastRefreshed ? std::chrono::duration<double>(now - *p.lastRefreshed).count() > maxAgeSeconds
                                 : std::isfinite(maxAgeSeconds);
    if (stale) ids.push_back(p.id);
  }
  co_await refreshEach(std::move(ids));
}

void ProjectStore::sortIntoDisplayOrder(std::vector<Project>& list) const {
  const auto& collator = finderCollator();
  // A stable sort, so projects whose names compare equal keep their relative order.
  std::stable_sort(list.begin(), list.end(), [&](const Project& a, const Project& b) {
    UErrorCode status = U_ZERO_ERROR;
    return collator.compare(icu::UnicodeString::fromUTF8(a.displayName), icu::UnicodeString::fromUTF8(b.displayName),
                            status) == UCOL_LESS;
  });
}

void ProjectStore::save() {
  // The whole list is written, so any save also covers pending refresh results, and a delayed save
  // that fires later finds nothing to do.
  unsaved_ = false;
  file_.save(*projects);
}

void ProjectStore::scheduleSave() {
  // A timer already running is not pushed back. With the default two seconds, results arriving at
  // 0, 0.5 and 1 second are written by second 2, not 3.
  if (saveScheduled_) return;
  saveScheduled_ = true;
  saveTimer_.expires_after(refreshSaveDelay_);
  asio::co_spawn(main_, saveLater(this, lifetime_.token(), &saveTimer_), asio::detached);
}

tw::Task<void> ProjectStore::saveLater(ProjectStore* store, tw::Lifetime<ProjectStore>::Token alive,
                                       asio::steady_timer* timer) {
  // The store cancels the timer as it goes; the token then says not to touch it.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!alive) co_return;
  // Cleared even when another save came first, so that the next unsaved result can start the timer
  // again.
  store->saveScheduled_ = false;
  if (store->unsaved_) store->save();
}

void ProjectStore::notifyCatalogChange() {
  if (onCatalogChange) onCatalogChange();
}

}  // namespace lark
