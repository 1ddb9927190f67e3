// larkspire-server: the application. With a display it lives in the system tray; with --headless it
// runs the same services with no UI at all, for machines without a display.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <spdlog/spdlog.h>
#include <string>
#include <thread>

#include "LarkspireServer/Host/Logger.hpp"
#include "LarkspireServer/Host/StoragePaths.hpp"
#include "LarkspireServer/Host/WorkFolderClaim.hpp"
#include "LarkspireServer/Shell/AppModel.hpp"
#include "LarkspireServer/Shell/HeadlessProblemLog.hpp"
#include "LarkspireServer/Shell/SingleInstance.hpp"
#include "LarkspireServer/Update/UpdateInstaller.hpp"
#include "LarkspireServer/Host/Bundle.hpp"
#include "Platform/DefaultSecretStore.hpp"
#include "TidewellKit/Relay/TWKeychain.hpp"
#include "TidewellKit/Support/CommandLine.hpp"

#ifdef LARKSPIRE_WITH_UI
#include <QApplication>
#include <QMetaObject>

#include "LarkspireServer/MenuBar/MenuBarApp.hpp"
#include "LarkspireServer/MenuBar/Model/MenuBarSnapshot.hpp"
#include "LarkspireServer/Shell/MenuBarBridge.hpp"
#include "Platform/LoginItem.hpp"
#endif

namespace asio = boost::asio;

namespace {

constexpr const char* usage =
    "usage: larkspire-server [--headless]\n"
    "The Larkspire build server: in the system tray, or with --headless without any display.\n"
    "  --headless   run the services without a tray icon or window (no display needed)\n"
    "  --help       print this text\n"
    "  --version    print the version\n"
    "Exit status: 1 when a copy already runs on this data folder, 3 when its lock cannot be taken.\n";

// The orderly end waits for a cancelled build until the runner's staged stop has ended it, then
// saves and closes; past this limit the process ends anyway (a relay that never answers).
constexpr std::chrono::seconds endLimit{15};
static_assert(lark::AppModel::buildStopLimit(lark::ProcessRunner::Timing{}) + std::chrono::seconds(2) <= endLimit,
              "the end must outlast a build's staged stop and still have time to save and close");

// The running application's bundle, as the services read it. LARKSPIRE_UPDATE_URL, when set, stands
// in for its TWUpdateURL (empty: no update checks), so a run on one machine never reaches the
// published manifest.
lark::Bundle servicesBundle(const lark::Bundle& running) {
  const char* url = std::getenv("LARKSPIRE_UPDATE_URL");
  if (!url) return running;
  auto info = running.info();
  info["TWUpdateURL"] = url;
  return lark::Bundle(running.url(), std::move(info));
}

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform && *platform) return true;
  return false;
}

std::string programPath(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : self.string();
}

// The services have no stop of their own and live as long as the process: once the orderly end is
// done, the process leaves without taking them apart.
[[noreturn]] void leave(int status) {
  spdlog::shutdown();
  std::fflush(nullptr);
  std::_Exit(status);
}

// Ends the process once the services have been put in order. begin() runs on the main loop; a
// watchdog ends the process anyway should the orderly end hang (a relay that never answers).
class Ending {
 public:
  Ending(lark::AppModel& model, std::function<void()> finished) : model_(model), finished_(std::move(finished)) {}
  void begin() {
    if (begun_) return;
    begun_ = true;
    lark::Logger::app().info("Larkspire is ending");
    std::thread([] {
      std::this_thread::sleep_for(endLimit);
      lark::Logger::app().error("Larkspire did not end in time");
      leave(1);
    }).detach();
    auto run = [this]() -> tw::Task<void> {
      co_await model_.shutDown();
      done_.set_value();
      finished_();
    };
    asio::co_spawn(model_.mainLoop(), std::move(run), asio::detached);
  }
  // Any thread: waits until the orderly end is done.
  void wait() { done_.get_future().wait(); }

 private:
  lark::AppModel& model_;
  std::function<void()> finished_;
  bool begun_ = false;
  std::promise<void> done_;
};

}  // namespace

int main(int argc, char** argv) {
  // A standard error whose reader has gone (`| tee log`, then tee ends) fails the write; it must not
  // end the program.
  std::signal(SIGPIPE, SIG_IGN);
  const auto& bundle = lark::Bundle::main();
  const tw::ProgramInfo program{
      .name = "larkspire-server",
      .usage = usage,
      .version = bundle.shortVersion() + " (" + bundle.buildVersion().value_or("?") + ")",
  };
  if (auto status = tw::handleStandardOptions(program, argc, argv)) return *status;
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless")
      headless = true;
    else
      return tw::usageError(program, std::string("unknown option ") + argv[i]);
  }
  if (!headless && !hasDisplay()) {
    std::fprintf(stderr, "larkspire-server: no display; start it with --headless\n");
    return 2;
  }

  const auto& dataFolder = lark::applicationSupportFolder();
  std::optional<lark::SingleInstance> instance;
  try {
    if (auto acquired = lark::SingleInstance::acquire(dataFolder, lark::workFolder()))
      instance.emplace(std::move(*acquired));
  } catch (const lark::SingleInstance::LockFailed& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
  if (!instance) {
    if (!headless && lark::SingleInstance::tellRunningCopy(dataFolder)) return 0;
    std::fputs("Larkspire is already running.\n", stderr);
    return 1;
  }
  // What earlier runs left behind goes before this run writes anything of its own.
  auto workFolderClaim = lark::WorkFolderClaim::take(lark::workFolder());
  lark::UpdateInstaller::removeLeftoverWorkFolders(bundle);

  tw::TWKeychain::useStores(platform::makeDefaultSecretStore());

  // SIGTERM, SIGINT and SIGHUP (the terminal or ssh session that started it closes) reach the main
  // loop's signal set only; no other thread takes them.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&endSignals, signal);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  tw::Runtime runtime;
  lark::AppModel::Options options;
  options.bundle = servicesBundle(bundle);
  options.updater.arguments.assign(argv + 1, argv + argc);  // a relaunched --headless stays headless
  lark::AppModel model(runtime.mainLoop(), runtime.background(), std::move(options));

  asio::signal_set endSignalSet(runtime.mainLoop(), SIGTERM, SIGINT, SIGHUP);

  if (headless) {
    Ending ending(model, [&runtime] { runtime.mainLoop().stop(); });
    endSignalSet.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) ending.begin();
    });
    // No window to show: a second start is refused by the lock alone, so nothing listens.
    pthread_sigmask(SIG_UNBLOCK, &endSignals, nullptr);
    // What the tray icon's first show starts happens at once; what the window would show as
    // problems goes to the log.
    lark::HeadlessProblemLog problems(model);
    asio::post(runtime.mainLoop(), [&model, &problems] {
      model.start();
      problems.attach();
    });
    lark::Logger::app().info("Larkspire runs headless");
    auto work = asio::make_work_guard(runtime.mainLoop());
    runtime.mainLoop().run();
    leave(0);
  }

#ifdef LARKSPIRE_WITH_UI
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  platform::LoginItem loginItem(platform::LoginItem::Options{.command = {programPath(argv[0])}});

  std::unique_ptr<lark::MenuBarApp> menuApp;
  Ending ending(model, [] {
    QMetaObject::invokeMethod(
        qApp, [] { qApp->quit(); }, Qt::QueuedConnection);
  });
  lark::MenuBarBridge bridge(
      model, [&menuApp](const lark::MenuBarInputs& in) { menuApp->publish(lark::makeSnapshot(in)); },
      [&ending] { ending.begin(); });
  menuApp = std::make_unique<lark::MenuBarApp>(bridge, loginItem);

  endSignalSet.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) ending.begin();
  });
  instance->listen([&menuApp] { menuApp->showWindow(); });

  // The main loop runs on a thread of its own; Qt keeps the process's main thread.
  asio::post(runtime.mainLoop(), [&bridge] { bridge.attach(); });
  auto work = asio::make_work_guard(runtime.mainLoop());
  std::thread mainLoop([&runtime] { runtime.mainLoop().run(); });
  pthread_sigmask(SIG_UNBLOCK, &endSignals, nullptr);

  menuApp->start();  // the tray icon is shown: the model starts
  app.exec();
  // Qt ends through Ending, or when the desktop session ends: then the services are put in order now.
  asio::post(runtime.mainLoop(), [&ending] { ending.begin(); });
  ending.wait();
  runtime.mainLoop().stop();
  mainLoop.join();
  leave(0);
#else
  std::fprintf(stderr, "larkspire-server: built without the tray; start it with --headless\n");
  return 2;
#endif
}
