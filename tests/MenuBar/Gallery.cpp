// Renders every state of the tray window from sample snapshots, for looking at them (see usage).
// Without a display it renders offscreen by itself.
#include <QApplication>
#include <QDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "LarkspireServer/MenuBar/MenuBarView.hpp"
#include "tests/MenuBar/SampleSnapshots.hpp"

using namespace menubartest;

namespace {

// Answers an update check at once with "up to date", so that a click in the --show window gets a
// reply without a server. `done` runs before checkForUpdates returns; callers must cope with that.
class PrintingActions : public RecordingActions {
 public:
  void checkForUpdates(std::function<void(UpdateCheckOutcome)> done) override {
    std::puts("checkForUpdates");
    done({UpdateCheckOutcome::Kind::upToDate, ""});
  }
};

constexpr const char* usage =
    "usage: menubar-gallery [<folder>] | --show <state> | --list\n"
    "Renders every state of the tray window from sample snapshots.\n"
    "  <folder>         write one PNG per state there (default build/screenshots/gallery)\n"
    "  --show <state>   open that state in a window (needs a display; clicks are printed)\n"
    "  --list           name the states\n"
    "  --help           print this text\n";

// A variable that is set but empty counts as missing. QT_QPA_PLATFORM is in the list so that a
// platform chosen by the user is kept and not replaced by offscreen.
bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// `inputs` builds the sample data only when the state is drawn, so --list creates none. `then`
// runs on the window after it is shown and brings it to the page or dialog wanted.
struct State {
  std::function<MenuBarInputs()> inputs;
  std::function<void(MenuBarView&)> then;
};

// The map sorts by name, which fixes the order of --list and of the pictures written.
std::map<std::string, State> states() {
  auto none = [](MenuBarView&) {};
  std::map<std::string, State> s;
  s["main-quiet"] = {quietInputs, none};
  s["main-empty"] = {[] {
                       auto in = quietInputs();
                       in.projects.clear();
                       return in;
                     },
                     none};
  s["main-problems"] = {problemInputs, none};
  s["rows"] = {rowStateInputs, none};
  s["phone-page"] = {quietInputs, [](MenuBarView& v) { v.showPage(MenuBarView::Page::phoneApp); }};
  // Needs at least three projects in the quiet sample; the index is not checked.
  s["dialog-removal"] = {quietInputs, [](MenuBarView& v) { v.confirmRemoval(v.snapshot().projects[2].project); }};
  s["dialog-notice"] = {quietInputs, [](MenuBarView& v) {
                          v.present(*checkResultDialog({UpdateCheckOutcome::Kind::upToDate, ""},
                                                       {.shortVersion = "1.0.0", .buildVersion = "1"}));
                        }};
  // The dialog is raised through the section's own method, so the picture shows the text the
  // window composes itself.
  s["dialog-install"] = {[] { return updateInputs(UpdateSample::waiting); },
                         [](MenuBarView& v) { v.updateSection()->installOrConfirm(); }};
  const std::map<std::string, UpdateSample> updates{{"update-idle", UpdateSample::idle},
                                                    {"update-checking", UpdateSample::checking},
                                                    {"update-installing", UpdateSample::installing},
                                                    {"update-waiting", UpdateSample::waiting},
                                                    {"update-blocked", UpdateSample::blocked},
                                                    {"update-failed", UpdateSample::failed},
                                                    {"update-blocked-and-failed", UpdateSample::blockedAndFailed},
                                                    {"update-no-notes", UpdateSample::noNotes}};
  // The sample is captured by value because `updates` is gone by the time the stored function
  // runs.
  for (const auto& [name, sample] : updates) s[name] = {[sample] { return updateInputs(sample); }, none};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // The command line first: no Qt is needed to answer it, and a wrong one writes nothing.
  const std::string first = argc >= 2 ? argv[1] : "";
  if (first == "--help" || first == "-h") {
    std::cout << usage;
    return 0;
  }
  // An argument that starts with "-" and is no known option is refused, so a mistyped option does
  // not create a folder of that name. A real folder like that can be given as "./-name".
  const bool show = first == "--show", list = first == "--list";
  const char* wrong = nullptr;
  if (show && argc != 3)
    wrong = "--show needs one state";
  else if (!show && argc > 2)
    wrong = "too many arguments";
  else if (!show && !list && first.rfind("-", 0) == 0)
    wrong = "unknown option";
  if (wrong) {
    std::cerr << "menubar-gallery: " << wrong << " (" << first << ")\n" << usage;
    return 2;
  }
  auto all = states();
  if (list) {
    for (const auto& [name, state] : all) std::cout << name << "\n";
    return 0;
  }
  // Must happen before the QApplication below is built, since Qt chooses its platform plugin
  // there. --show fails instead, as an offscreen window could not be seen.
  if (!hasDisplay()) {
    if (show) {
      std::cerr << "menubar-gallery: --show needs a display\n";
      return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }

  QApplication app(argc, argv);
  // A fixed style keeps the pictures from following the desktop's theme.
  QApplication::setStyle("Fusion");
  // Declared before the views, which are given references or copies of both objects and are
  // destroyed first.
  PrintingActions actions;
  // A folder of its own under the temporary directory, so trying the login setting does not touch
  // the user's real autostart entries.
  const auto autostart = std::filesystem::temp_directory_path() / "larkspire-gallery-autostart";
  platform::LoginItem loginItem({.command = {"larkspire-server"}, .autostartFolder = autostart});

  if (show) {
    auto found = all.find(argv[2]);
    if (found == all.end()) {
      std::cerr << "menubar-gallery: no state " << argv[2] << " (see --list)\n";
      return 2;
    }
    MenuBarView view(actions, loginItem);
    view.setSnapshot(makeSnapshot(found->second.inputs()));
    view.show();
    found->second.then(view);
    return app.exec();
  }

  std::filesystem::path folder = argc >= 2 ? std::filesystem::path(argv[1])
                                           : std::filesystem::path(LARKSPIRE_BINARY_DIR) / "screenshots" / "gallery";
  std::filesystem::create_directories(folder);
  for (const auto& [name, state] : all) {
    // A new window per state, so no page or dialog carries over to the next picture. Immediate
    // timing avoids catching an animation half way.
    MenuBarView view(actions, loginItem, MenuBarTiming::immediate());
    view.setSnapshot(makeSnapshot(state.inputs()));
    view.show();
    // Lets the window lay itself out before `then` acts on it.
    QApplication::processEvents();
    state.then(view);
    // Several rounds, because handling one event may post further ones, such as a new layout after
    // a dialog appears.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    auto path = folder / (name + ".png");
    // The first failure ends the run with 1; pictures already written stay in the folder.
    if (!view.grab().save(QString::fromStdString(path.string()))) {
      std::cerr << "menubar-gallery: cannot write " << path << "\n";
      return 1;
    }
    std::cout << path.string() << "\n";
  }
  return 0;
}
