// Renders every state of the tray window from sample snapshots, for looking at them:
//   menubar-gallery [<folder>]          writes one PNG per state (default build/screenshots/gallery)
//   menubar-gallery --show <state>      opens that state in a window (clicks are printed)
//   menubar-gallery --list              names the states
// Set QT_QPA_PLATFORM=offscreen to render without a display.
#include <QApplication>
#include <QDir>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "LarkspireServer/MenuBar/MenuBarView.hpp"
#include "tests/MenuBar/SampleSnapshots.hpp"

using namespace menubartest;

namespace {

class PrintingActions : public RecordingActions {
 public:
  void checkForUpdates(std::function<void(UpdateCheckOutcome)> done) override {
    std::puts("checkForUpdates");
    done({UpdateCheckOutcome::Kind::upToDate, ""});
  }
};

struct State {
  std::function<MenuBarInputs()> inputs;
  std::function<void(MenuBarView&)> then;
};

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
  s["dialog-removal"] = {quietInputs, [](MenuBarView& v) { v.confirmRemoval(v.snapshot().projects[2].project); }};
  s["dialog-notice"] = {quietInputs, [](MenuBarView& v) {
                          v.present(*checkResultDialog({UpdateCheckOutcome::Kind::upToDate, ""},
                                                       {.shortVersion = "1.0.0", .buildVersion = "1"}));
                        }};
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
  for (const auto& [name, sample] : updates) s[name] = {[sample] { return updateInputs(sample); }, none};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  PrintingActions actions;
  const auto autostart = std::filesystem::temp_directory_path() / "larkspire-gallery-autostart";
  platform::LoginItem loginItem({.command = {"larkspire-server"}, .autostartFolder = autostart});
  auto all = states();
  QStringList args = app.arguments();

  if (args.size() >= 2 && args[1] == "--list") {
    for (const auto& [name, state] : all) std::cout << name << "\n";
    return 0;
  }
  if (args.size() >= 3 && args[1] == "--show") {
    auto found = all.find(args[2].toStdString());
    if (found == all.end()) {
      std::cerr << "menubar-gallery: no state " << args[2].toStdString() << " (see --list)\n";
      return 2;
    }
    MenuBarView view(actions, loginItem);
    view.setSnapshot(makeSnapshot(found->second.inputs()));
    view.show();
    found->second.then(view);
    return app.exec();
  }

  std::filesystem::path folder = args.size() >= 2
                                     ? std::filesystem::path(args[1].toStdString())
                                     : std::filesystem::path(LARKSPIRE_BINARY_DIR) / "screenshots" / "gallery";
  std::filesystem::create_directories(folder);
  for (const auto& [name, state] : all) {
    MenuBarView view(actions, loginItem, MenuBarTiming::immediate());
    view.setSnapshot(makeSnapshot(state.inputs()));
    view.show();
    QApplication::processEvents();
    state.then(view);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    auto path = folder / (name + ".png");
    if (!view.grab().save(QString::fromStdString(path.string()))) {
      std::cerr << "menubar-gallery: cannot write " << path << "\n";
      return 1;
    }
    std::cout << path.string() << "\n";
  }
  return 0;
}
