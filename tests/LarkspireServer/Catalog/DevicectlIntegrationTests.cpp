#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <regex>

#include "LarkspireServer/Catalog/Devicectl.hpp"
#include "LarkspireServer/Catalog/DeviceStore.hpp"
#include "tests/support/StandinToolchain.hpp"
#include "tests/support/TestSupport.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using lark::Devicectl;
using lark::DevicectlError;
using Json = nlohmann::json;

namespace {

// A response that writes `document` (text) as the JSON output file and exits with `status`.
Json writesOutput(Json match, const std::string& document, int status = 0) {
  // match arrives by value with whatever the caller wants to add, such as an argument prefix,
  // error output or a hang, and the common keys are filled in here.
  match["tool"] = "devicectl";
  // The placeholder stands for the argument that follows --json-output, so the document lands
  // where the run under test will look for it.
  match["files"] = Json::array({{{"path", "{after:--json-output}"}, {"text", document}}});
  match["exit"] = status;
  return match;
}

}  // namespace

class DevicectlIntegration : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every run removes its output file, whichever way it ended.
    std::vector<std::string> left;
    // A test that puts anything of its own into the work folder has to remove it before it ends,
    // or this check fails.
    for (const auto& entry : fs::directory_iterator(work.path())) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  }

  // Takes the devicectl arguments alone; run() adds the tool's name, the timeout and the output
  // path.
  Json run(std::vector<std::string> arguments, int timeout = 45) {
    return larktest::runAsync(io, devicectl.run(std::move(arguments), timeout));
  }

  // The DevicectlError the run fails with.
  DevicectlError failure(std::vector<std::string> arguments, int timeout = 45) {
    // Only a DevicectlError is caught, so an exception of another type leaves the helper and fails
    // the test.
    try {
      run(std::move(arguments), timeout);
    } catch (const DevicectlError& e) {
      return e;
    }
    // Reached when the run succeeded. The failure is recorded, and an empty error lets the
    // caller's checks go on.
    ADD_FAILURE() << "the run did not fail with a DevicectlError";
    return DevicectlError({});
  }

  larktest::StandinToolchain toolchain;
  larktest::TempDir work;
  asio::io_context io;
  // Declared last because it is built from the three members above. The runner uses the executor
  // of io, so a process makes progress in a test only while io is being run.
  Devicectl devicectl{lark::ProcessRunner(io.get_executor()),
                      Devicectl::Settings{.xcrun = toolchain.paths().xcrun, .workFolder = work.path()}};
};

TEST_F(DevicectlIntegration, RunsXcrunWithTimeoutAndAnOutputFileInTheWorkFolder) {
  run({"list", "devices"});
  auto invocations = toolchain.invocations();
  ASSERT_EQ(invocations.size(), 1u);
  const auto& args = invocations[0].args;
  // Must stop the test on failure, since the lines below index up to args[6]. Six arguments are
  // fixed and the seventh is the output path.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(invocations[0].tool, "xcrun");
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
            (std::vector<std::string>{"devicectl", "list", "devices", "--timeout", "45", "--json-output"}));
  fs::path output = args[6];
  EXPECT_EQ(output.parent_path(), work.path());
  // The name holds a random version 4 UUID in upper case: the third group starts with 4 and the
  // fourth with 8, 9, A or B. regex_match() has to match the whole name, so nothing may come
  // before or after it.
  EXPECT_TRUE(std::regex_match(
      output.filename().string(),
      std::regex("devicectl-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.json")))
      << output;
}

TEST_F(DevicectlIntegration, TheOutcomeDecidesNotTheExitStatus) {
  // The two signals contradict each other on purpose: the install reports success but exits with
  // 3, and the launch reports failure but exits with 0.
  toolchain.addResponse(writesOutput({{"argsPrefix", {"device", "install"}}}, R"({"info":{"outcome":"success"}})", 3));
  toolchain.addResponse(writesOutput({{"argsPrefix", {"device", "process"}}}, R"({"info":{"outcome":"failed"}})", 0));
  // A success without "result" comes back unchanged.
  EXPECT_EQ(run(Devicectl::installArguments("U", "/nowhere.app"), Devicectl::installTimeout),
            Json::parse(R"({"info":{"outcome":"success"}})"));
  // There is no error object in the document, so the message is made from the outcome, "failed".
  EXPECT_EQ(failure(Devicectl::launchArguments("U", "com.example")).messages,
            std::vector<std::string>{"devicectl failed (failed)."});
}

TEST_F(DevicectlIntegration, AFailedOutcomeWithoutErrorNamesTheOutcome) {
  struct Case {
    std::string document;
    std::string message;
  };
  // The outcome counts only as a string inside an info object; otherwise the message says "no
  // outcome". The last row shows that case matters, as "Success" is not "success", and that an
  // "error" which is plain text is passed over in favour of the outcome.
  for (const auto& c :
       std::vector<Case>{{R"({"result":{}})", "devicectl failed (no outcome)."},
                         {R"({"info":"success"})", "devicectl failed (no outcome)."},
                         {R"({"info":{"outcome":1}})", "devicectl failed (no outcome)."},
                         {R"({"info":{"outcome":"Success"},"error":"text"})", "devicectl failed (Success)."}}) {
    toolchain.setScenario({{"responses", Json::array({writesOutput(Json::object(), c.document, 1)})}});
    auto e = failure({"list", "devices"});
    EXPECT_EQ(e.messages, std::vector<std::string>{c.message}) << c.document;
    // The message was made by the wrapper and not read from a tool error, so there is no code or
    // domain to report.
    EXPECT_FALSE(e.code);
    EXPECT_FALSE(e.domain);
  }
}

TEST_F(DevicectlIntegration, TheToolsErrorChainBecomesTheError) {
  toolchain.set("devicectl", {{"install",
                               {{"errors",
                                 {{{"domain", "com.apple.dt.CoreDeviceError"},
                                   {"code", 3002},
                                   {"description", "Failed to install the app on the device."},
                                   {"codeDescription", "Locked"}},
                                  {{"domain", "com.apple.dt.MobileDeviceErrorDomain"},
                                   {"code", -402653081},
                                   {"description", "The device is passcode protected."},
                                   {"recoverySuggestion", "Unlock the device and try again."},
                                   {"codeDescription", "Locked"}}}}}}});
  auto e = failure(Devicectl::installArguments("00008120-001A2C3E0E41401E", work.path()), Devicectl::installTimeout);
  EXPECT_EQ(e.code, 3002);
  EXPECT_EQ(e.domain, "com.apple.dt.CoreDeviceError");
  // The outer description comes first, then the description and the recovery suggestion of the
  // inner error.
  EXPECT_EQ(e.messages,
            (std::vector<std::string>{"Failed to install the app on the device.", "The device is passcode protected.",
                                      "Unlock the device and try again."}));
  EXPECT_EQ(e.codeDescriptions, (std::vector<std::string>{"Locked", "Locked"}));
  EXPECT_EQ(e.errorDescription(), "Failed to install the app on the device.");
  // The suggestion is the last text of the innermost error, so it is what detail() returns.
  EXPECT_EQ(e.detail(), "Unlock the device and try again.");
}

TEST_F(DevicectlIntegration, WithoutADocumentTheLastFiveNonBlankOutputLinesAreTheMessages) {
  // No JSON file is written here. Error output is taken before standard output, which gives seven
  // lines that are not blank: e1, e2, e3, o1, o2, o3, o4. The last five start at e3, and the blank
  // lines between do not use up places.
  toolchain.addResponse(
      {{"tool", "devicectl"}, {"stderr", "e1\ne2\ne3\n"}, {"stdout", "o1\n   \no2\n\no3\no4\n"}, {"exit", 1}});
  EXPECT_EQ(failure({"list", "devices"}).messages, (std::vector<std::string>{"e3", "o1", "o2", "o3", "o4"}));
}

TEST_F(DevicectlIntegration, UnusableDocumentsFallBackToTheOutput) {
  // A document that is not an object, one that is cut off and an empty one are all treated as if
  // there were none. The exit status of 0 does not turn them into a success.
  for (const auto& document : {std::string("[1, 2]"), std::string("{\"info\": "), std::string("")}) {
    toolchain.setScenario(
        {{"responses", Json::array({writesOutput({{"stderr", "ERROR: something broke\n"}}, document, 0)})}});
    EXPECT_EQ(failure({"list", "devices"}).messages, std::vector<std::string>{"ERROR: something broke"}) << document;
  }
  // With neither a document nor a line that is not blank, a fixed message is used so that the
  // error still has a text.
  toolchain.setScenario({{"responses", Json::array({{{"tool", "devicectl"}, {"stdout", " \n\t\n"}, {"exit", 0}}})}});
  EXPECT_EQ(failure({"list", "devices"}).messages, std::vector<std::string>{"devicectl produced no result."});
}

TEST_F(DevicectlIntegration, ALaunchFailurePassesThrough) {
  // The path does not exist, so no process starts and there is no outcome or output to judge. The
  // runner's own exception has to reach the caller without being turned into a DevicectlError.
  Devicectl broken(lark::ProcessRunner(io.get_executor()),
                   Devicectl::Settings{.xcrun = work.path() / "missing-xcrun", .workFolder = work.path()});
  EXPECT_THROW(larktest::runAsync(io, broken.run({"list", "devices"}, 45)), lark::ProcessRunnerError);
}

TEST_F(DevicectlIntegration, CancellingTheCallerStopsTheToolAndRemovesTheFile) {
  // The tool writes a document that reports success and then hangs. The run can therefore end
  // within the waits below only through the cancellation, as its own timeout is 45 seconds away.
  toolchain.addResponse(writesOutput({{"hang", true}}, R"({"info":{"outcome":"success"}})"));
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  // The slot has to be bound to the completion handler, or the signal would not reach the
  // coroutine. The handler only stores what happened, and the loops below drive io until it has
  // been called.
  asio::co_spawn(io, devicectl.run({"list", "devices"}, 45),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Json) {
                   error = e;
                   done = true;
                 }));
  // Wait until the tool has written its file, then cancel.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The work folder starts out empty, so any entry in it means the output file exists.
  auto written = [&] { return !fs::is_empty(work.path()); };
  while (!written() && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  ASSERT_TRUE(written());
  // A coroutine started with co_spawn reacts to terminal cancellation by default.
  signal.emit(asio::cancellation_type::terminal);
  // A fresh deadline, because stopping the tool and unwinding the run also need io to keep
  // running. The short slices let the loop look at done in between.
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  ASSERT_TRUE(done);
  // The caller must see a cancellation and not a DevicectlError, even though a document reporting
  // success was there. TearDown() then checks that the file is gone.
  EXPECT_TRUE(tw::isCancellation(error));
}

TEST_F(DevicectlIntegration, ListsDevicesOfBothShapesSortedByName) {
  // Five devices go in and three come out: the simulated one and the Mac are left out. The iPads
  // are given in the wrong order, and a plain text comparison would leave "iPad 10" first; the
  // expected order compares the numbers, 9 before 10.
  toolchain.set(
      "devices",
      Json::array({{{"udid", "U-10"}, {"name", "iPad 10"}, {"productType", "iPad13,18"}, {"osVersion", "17.4"}},
                   {{"udid", "U-9"},
                    {"name", "iPad 9"},
                    {"productType", "iPad12,1"},
                    {"osVersion", "16.7"},
                    {"shape", "legacy"},
                    {"tunnelState", "unavailable"},
                    {"developerMode", "disabled"}},
                   {{"udid", "U-V"},
                    {"name", "Vision"},
                    {"productType", "RealityDevice14,1"},
                    {"platform", "xrOS"},
                    {"shape", "legacy"},
                    {"transportType", "localNetwork"},
                    {"developerMode", nullptr}},
                   {{"udid", "U-SIM"}, {"name", "Simulated"}, {"reality", "simulated"}},
                   {{"udid", "U-MAC"}, {"name", "Mac"}, {"platform", "macOS"}}}));
  auto devices = larktest::runAsync(io, devicectl.listDevices());
  ASSERT_EQ(devices.size(), 3u);
  // In the legacy shape an unavailable tunnel makes the device unreachable, and the disabled
  // developer mode becomes a known false.
  EXPECT_EQ(devices[0], (tw::DeviceInfo{.udid = "U-9",
                                        .name = "iPad 9",
                                        .model = "iPad12,1",
                                        .osVersion = "16.7",
                                        .deviceType = "iPhone",
                                        .isReachable = false,
                                        .isWired = false,
                                        .isPaired = true,
                                        .developerModeEnabled = false}));
  EXPECT_EQ(devices[1], (tw::DeviceInfo{.udid = "U-10",
                                        .name = "iPad 10",
                                        .model = "iPad13,18",
                                        .osVersion = "17.4",
                                        .deviceType = "iPhone",
                                        .isReachable = true,
                                        .isWired = true,
                                        .isPaired = true,
                                        .developerModeEnabled = true}));
  EXPECT_EQ(devices[2].udid, "U-V");
  // A local network transport means the device is not wired, but it is still reachable.
  EXPECT_EQ(devices[2].isWired, false);
  EXPECT_TRUE(devices[2].isReachable);
  // This checks that the optional is empty: a null mode means unknown, unlike the known false of
  // "iPad 9".
  EXPECT_FALSE(devices[2].developerModeEnabled);
  // rfind() with position 0 returns 0 only if the line starts with this text. The random file name
  // after it is left unchecked.
  EXPECT_EQ(toolchain.commandLines().back().rfind("xcrun devicectl list devices --timeout 45 --json-output ", 0), 0u);
}

TEST_F(DevicectlIntegration, InstallsAndLaunchesOnAKnownDeviceAndRefusesAnUnknownOne) {
  // U1 has no scripted errors, while U2 fails each launch with a chain of two errors.
  toolchain.set(
      "devices",
      Json::array(
          {{{"udid", "U1"}, {"name", "Phone"}},
           {{"udid", "U2"},
            {"name", "Locked phone"},
            {"launch",
             {{"errors",
               {{{"code", 10002}, {"description", "Unable to launch com.example.app."}, {"codeDescription", "Locked"}},
                {{"domain", "FBSOpenApplicationErrorDomain"},
                 {"code", 7},
                 {"description", "The device is locked."},
                 {"codeDescription", "Locked"}}}}}}}}));
  auto app = work.path() / "App.app";
  fs::create_directories(app);
  auto installed = run(Devicectl::installArguments("U1", app), Devicectl::installTimeout);
  EXPECT_EQ(installed["info"]["outcome"], "success");
  run(Devicectl::launchArguments("U1", "com.example.app"), Devicectl::launchTimeout);
  // TearDown() expects an empty work folder. remove() is enough because the app folder has nothing
  // in it.
  fs::remove(app);

  auto locked = failure(Devicectl::launchArguments("U2", "com.example.app"), Devicectl::launchTimeout);
  EXPECT_EQ(locked.codeDescriptions, (std::vector<std::string>{"Locked", "Locked"}));
  // The cause from the inner error, not the general "Unable to launch com.example.app." of the
  // outer one.
  EXPECT_EQ(locked.detail(), "The device is locked.");

  auto unknown = failure(Devicectl::launchArguments("U3", "com.example.app"), Devicectl::launchTimeout);
  EXPECT_EQ(unknown.errorDescription(), "The specified device was not found.");
}

TEST_F(DevicectlIntegration, AStoreRefreshThatLeavesNoResultKeepsTheListAndReportsWhy) {
  // The store is built straight from the wrapper, so a refresh goes through the process, the
  // document and the decoding.
  lark::DeviceStore store(devicectl);
  auto first = larktest::runAsync(io, store.refresh());
  ASSERT_EQ(first.size(), 1u);  // the stand-in's one default device
  // No document and no output, only an exit status, which leads to the fixed message expected
  // below.
  toolchain.addResponse({{"tool", "devicectl"}, {"exit", 1}});
  auto second = larktest::runAsync(io, store.refresh());
  // The failed refresh returns the list from the first one, and the error shows up only in
  // lastError.
  EXPECT_EQ(second, first);
  EXPECT_EQ(store.lastError.get(), "devicectl produced no result.");
  EXPECT_FALSE(store.isRefreshing.get());
}
