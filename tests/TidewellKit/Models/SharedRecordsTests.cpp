// Every shared record and protocol payload: its exact wire form, the way back, and the failures.
#include <gtest/gtest.h>

#include <functional>

#include "LarkspireServer/Host/JSONFile.hpp"
#include "TidewellKit/Models/BuildError.hpp"
#include "TidewellKit/Models/BuildRequestStatus.hpp"
#include "TidewellKit/Models/BuildRequestSubmission.hpp"
#include "TidewellKit/Models/BuildResult.hpp"
#include "TidewellKit/Models/BuildStatus.hpp"
#include "TidewellKit/Models/BuiltAppInfo.hpp"
#include "TidewellKit/Models/DeviceInfo.hpp"
#include "TidewellKit/Models/OTAInstall.hpp"
#include "TidewellKit/Models/ProjectInfo.hpp"
#include "TidewellKit/Models/TWJSON.hpp"
#include "TidewellKit/Protocol/BuildPayloads.hpp"
#include "TidewellKit/Protocol/SessionPayloads.hpp"
#include "TidewellKit/Support/Iso8601.hpp"
#include "BuildConfig.hpp"

using namespace tw;
using json::DecodingError;

namespace {

const Uuid idA = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const Uuid idB = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
// Whole seconds, so that the state-file writer (which drops fractions) gives the same value back.
const Date t1 = *iso8601::parse("2026-12-21T18:45:09Z");
const Date t2 = *iso8601::parse("2026-12-21T18:47:30Z");

const CompilerIssue issue{CompilerIssue::Severity::error, "/src/App/ContentView.swift", 42, 9,
                          "cannot find 'x' in scope",     "Swift Compiler Error"};
const BuildError compileFailure(BuildPhase::building, BuildErrorCode::compileError, "The build failed with 1 error.",
                                "Fix the errors in Xcode, then build again.", {issue});
const BuiltAppInfo demoApp{"app.example.Demo", "1.2", "7", "Demo", std::vector<std::string>{"demo"}};
const DeviceInfo phone{"00008110-001A2B3C4D5E801E",
                       "Ada's iPhone",
                       "iPhone16,1",
                       "iPhone 15 Pro",
                       "18.2",
                       "iPhone",
                       true,
                       false,
                       true,
                       true};
const DeviceInfo bareDevice{
    .udid = "U1", .name = "Vision", .model = "RealityDevice14,1", .isReachable = false, .isPaired = true};
const ProjectInfo demoProject{idA,
                              "Demo",
                              ProjectKind::workspace,
                              {"Demo", "Demo Tests"},
                              {"Debug", "Release"},
                              "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};
const BuildStatus waiting{.buildID = idA,
                          .phase = BuildPhase::queued,
                          .detail = "Waiting for 1 build ahead",
                          .queuePosition = 1,
                          .updatedAt = t1};
const BuildRequestSubmission submission{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                                        "ab12",
                                        "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
                                        "Demo",
                                        "Debug",
                                        "inst-1",
                                        "iPhone16,1",
                                        "18.2",
                                        "Ada's iPhone",
                                        t1,
                                        RequestedDeployMode::remote,
                                        false,
                                        false};
const BuildRequestStatus running{
    .phase = BuildPhase::building, .progress = 0.5, .detail = "Compiling…", .deployMode = DeployMode::local};

struct RecordRow {
  std::string name;
  std::string wire;
  std::function<void(const RecordRow&)> check;
};

// Encodes the value with the wire writer (exact text), decodes that text back to an equal value with an
// equal hash, and takes the value through the state-file writer and reader as well.
template <class T>
RecordRow row(std::string name, T value, std::string wire) {
  return {std::move(name), std::move(wire), [value](const RecordRow& r) {
            EXPECT_EQ(TWJSON::encoder().encode(value), r.wire);
            T decoded = TWJSON::decoder().decode<T>(r.wire);
            EXPECT_TRUE(decoded == value);
            EXPECT_EQ(std::hash<T>{}(decoded), std::hash<T>{}(value));
            auto stored = lark::makeStorageEncoder().encode(value);
            EXPECT_TRUE(lark::makeStorageDecoder().decode<T>(stored) == value) << stored;
          }};
}

}  // namespace

TEST(SharedRecords, WireFormRoundTrips) {
  const RecordRow rows[] = {
      row("BuildStatus, every field",
          BuildStatus{idA, BuildPhase::uploading, 0.5, "Uploading…", 0, DeployMode::remote, t1},
          R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","deployMode":"remote","detail":"Uploading…","phase":"uploading","progress":0.5,"queuePosition":0,"updatedAt":"2026-12-21T18:45:09.000Z"})"),
      row("BuildStatus, no optionals",
          BuildStatus{.buildID = idA, .phase = BuildPhase::queued, .detail = "Waiting…", .updatedAt = t1},
          R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","detail":"Waiting…","phase":"queued","updatedAt":"2026-12-21T18:45:09.000Z"})"),
      row("CompilerIssue, every field", issue,
          R"({"column":9,"file":"/src/App/ContentView.swift","issueType":"Swift Compiler Error","line":42,"message":"cannot find 'x' in scope","severity":"error"})"),
      row("CompilerIssue, severity and message only",
          CompilerIssue{.severity = CompilerIssue::Severity::note, .message = "see here"},
          R"({"message":"see here","severity":"note"})"),
      row("BuildError with a compiler issue", compileFailure,
          R"({"code":"compileError","compilerErrors":[{"column":9,"file":"/src/App/ContentView.swift","issueType":"Swift Compiler Error","line":42,"message":"cannot find 'x' in scope","severity":"error"}],"phase":"building","suggestion":"Fix the errors in Xcode, then build again.","summary":"The build failed with 1 error."})"),
      row("BuildError, empty compiler errors",
          BuildError(BuildPhase::signing, BuildErrorCode::signing, "Code signing failed."),
          R"({"code":"signing","compilerErrors":[],"phase":"signing","summary":"Code signing failed."})"),
      row("BuiltAppInfo, empty scheme list",
          BuiltAppInfo{"app.example.Demo", "1.2", "7", "Demo", std::vector<std::string>{}},
          R"({"build":"7","bundleID":"app.example.Demo","name":"Demo","urlSchemes":[],"version":"1.2"})"),
      row("BuiltAppInfo, no schemes", BuiltAppInfo{"app.example.Demo", "1.2", "7", "Demo"},
          R"({"build":"7","bundleID":"app.example.Demo","name":"Demo","version":"1.2"})"),
      row("BuildResult, every field",
          BuildResult{
              idA, false, BuildPhase::failed, compileFailure, DeployMode::local, demoApp, {"Built for Debug."}, t1, t2},
          R"({"app":{"build":"7","bundleID":"app.example.Demo","name":"Demo","urlSchemes":["demo"],"version":"1.2"},"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","deployMode":"local","error":{"code":"compileError","compilerErrors":[{"column":9,"file":"/src/App/ContentView.swift","issueType":"Swift Compiler Error","line":42,"message":"cannot find 'x' in scope","severity":"error"}],"phase":"building","suggestion":"Fix the errors in Xcode, then build again.","summary":"The build failed with 1 error."},"finishedAt":"2026-12-21T18:47:30.000Z","notes":["Built for Debug."],"phase":"failed","startedAt":"2026-12-21T18:45:09.000Z","success":false})"),
      row("BuildResult, no optionals",
          BuildResult{.buildID = idA, .success = true, .phase = BuildPhase::succeeded, .finishedAt = t2},
          R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","finishedAt":"2026-12-21T18:47:30.000Z","notes":[],"phase":"succeeded","success":true})"),
      row("BuildRequestSubmission, every field", submission,
          R"({"appDeleted":false,"cancelRequested":false,"configuration":"Debug","createdAt":"2026-12-21T18:45:09.000Z","deviceModel":"iPhone16,1","deviceName":"Ada's iPhone","hostID":"ab12","installationID":"inst-1","osVersion":"18.2","projectID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","requestedDeployMode":"remote","scheme":"Demo"})"),
      row("BuildRequestSubmission, no device details",
          BuildRequestSubmission{.requestID = "r",
                                 .hostID = "",
                                 .projectID = "p",
                                 .scheme = "S",
                                 .configuration = "C",
                                 .installationID = "i",
                                 .createdAt = t1,
                                 .cancelRequested = true,
                                 .appDeleted = true},
          R"({"appDeleted":true,"cancelRequested":true,"configuration":"C","createdAt":"2026-12-21T18:45:09.000Z","hostID":"","installationID":"i","projectID":"p","requestID":"r","requestedDeployMode":"auto","scheme":"S"})"),
      row("BuildRequestStatus, running", running,
          R"({"deployMode":"local","detail":"Compiling…","notes":[],"phase":"building","progress":0.5})"),
      row("BuildRequestStatus, finished",
          BuildRequestStatus{BuildPhase::failed,
                             std::nullopt,
                             "Build failed",
                             std::nullopt,
                             DeployMode::remote,
                             compileFailure,
                             {"n"},
                             demoApp,
                             t2},
          R"({"app":{"build":"7","bundleID":"app.example.Demo","name":"Demo","urlSchemes":["demo"],"version":"1.2"},"deployMode":"remote","detail":"Build failed","error":{"code":"compileError","compilerErrors":[{"column":9,"file":"/src/App/ContentView.swift","issueType":"Swift Compiler Error","line":42,"message":"cannot find 'x' in scope","severity":"error"}],"phase":"building","suggestion":"Fix the errors in Xcode, then build again.","summary":"The build failed with 1 error."},"finishedAt":"2026-12-21T18:47:30.000Z","notes":["n"],"phase":"failed"})"),
      row("ProjectInfo with an icon", demoProject,
          R"({"configurations":["Debug","Release"],"iconHash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"workspace","name":"Demo","schemes":["Demo","Demo Tests"]})"),
      row("ProjectInfo, no icon and empty lists", ProjectInfo{.id = idB, .name = "Tool"},
          R"({"configurations":[],"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","kind":"project","name":"Tool","schemes":[]})"),
      row("DeviceInfo, every field", phone,
          R"({"developerModeEnabled":true,"deviceType":"iPhone","isPaired":true,"isReachable":true,"isWired":false,"marketingName":"iPhone 15 Pro","model":"iPhone16,1","name":"Ada's iPhone","osVersion":"18.2","udid":"00008110-001A2B3C4D5E801E"})"),
      row("DeviceInfo, no optionals", bareDevice,
          R"({"isPaired":true,"isReachable":false,"model":"RealityDevice14,1","name":"Vision","udid":"U1"})"),
      row("DeviceMapping", DeviceMapping{"inst-1", "U1", "Ada's iPhone", "iPhone16,1"},
          R"({"deviceName":"Ada's iPhone","installationID":"inst-1","model":"iPhone16,1","udid":"U1"})"),
      row("Hello, no optionals", Hello{"inst-1", "iPhone16,1", "18.2", "1.0.1", 5},
          R"({"appVersion":"1.0.1","installationID":"inst-1","model":"iPhone16,1","osVersion":"18.2","protocolVersion":5})"),
      row("Hello, every field", Hello{"inst-1", "iPhone16,1", "18.2", "1.0.1", 5, "Ada's iPhone", "tok"},
          R"({"appVersion":"1.0.1","deviceName":"Ada's iPhone","installationID":"inst-1","model":"iPhone16,1","notificationToken":"tok","osVersion":"18.2","protocolVersion":5})"),
      row("HelloAck with a device", HelloAck{"ab12", "Ada's Mac", "1.0.0", 5, bareDevice},
          R"({"device":{"isPaired":true,"isReachable":false,"model":"RealityDevice14,1","name":"Vision","udid":"U1"},"hostID":"ab12","hostName":"Ada's Mac","protocolVersion":5,"serverVersion":"1.0.0"})"),
      row("HelloAck without a device", HelloAck{"ab12", "Ada's Mac", "1.0.0", 5},
          R"({"hostID":"ab12","hostName":"Ada's Mac","protocolVersion":5,"serverVersion":"1.0.0"})"),
      row("ProjectList", ProjectList{{ProjectInfo{.id = idB, .name = "Tool"}}, t1},
          R"({"projects":[{"configurations":[],"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","kind":"project","name":"Tool","schemes":[]}],"updatedAt":"2026-12-21T18:45:09.000Z"})"),
      row("ProjectList, empty", ProjectList{{}, t1}, R"({"projects":[],"updatedAt":"2026-12-21T18:45:09.000Z"})"),
      row("ProjectIconRequest", ProjectIconRequest{idA}, R"({"projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})"),
      row("ProjectIcon", ProjectIcon{idA, "9f86", Bytes{0x89, 'P', 'N', 'G'}},
          R"({"iconHash":"9f86","png":"iVBORw==","projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})"),
      row("ProjectIcon, empty image", ProjectIcon{idA, "", {}},
          R"({"iconHash":"","png":"","projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})"),
      row("DeviceResolved, cloud deploy false is written", DeviceResolved{bareDevice, true, false},
          R"({"autoMatched":true,"cloudDeployAvailable":false,"device":{"isPaired":true,"isReachable":false,"model":"RealityDevice14,1","name":"Vision","udid":"U1"}})"),
      row("DeviceResolved, cloud deploy unknown", DeviceResolved{bareDevice, false},
          R"({"autoMatched":false,"device":{"isPaired":true,"isReachable":false,"model":"RealityDevice14,1","name":"Vision","udid":"U1"}})"),
      row("DeviceCandidates", DeviceCandidates{{bareDevice}, "No device matches iPhone16,1.", true},
          R"({"candidates":[{"isPaired":true,"isReachable":false,"model":"RealityDevice14,1","name":"Vision","udid":"U1"}],"cloudDeployAvailable":true,"reason":"No device matches iPhone16,1."})"),
      row("SelectDevice", SelectDevice{"U1"}, R"({"udid":"U1"})"),
      row("StartBuild, auto without a build id", StartBuild{idA, "Demo", "Debug", RequestedDeployMode::automatic},
          R"({"configuration":"Debug","deployMode":"auto","projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","scheme":"Demo"})"),
      row("StartBuild with a proposed build id", StartBuild{idA, "Demo", "Release", RequestedDeployMode::remote, idB},
          R"({"buildID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","configuration":"Release","deployMode":"remote","projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","scheme":"Demo"})"),
      row("BuildAccepted", BuildAccepted{idA, 0},
          R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","queuePosition":0})"),
      row("BuildStatusUpdate", BuildStatusUpdate(waiting),
          R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","detail":"Waiting for 1 build ahead","phase":"queued","queuePosition":1,"updatedAt":"2026-12-21T18:45:09.000Z"})"),
      row("BuildReference", BuildReference{idB}, R"({"buildID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"})"),
      row("BuildSummary", BuildSummary{submission, running},
          R"({"status":{"deployMode":"local","detail":"Compiling…","notes":[],"phase":"building","progress":0.5},"submission":{"appDeleted":false,"cancelRequested":false,"configuration":"Debug","createdAt":"2026-12-21T18:45:09.000Z","deviceModel":"iPhone16,1","deviceName":"Ada's iPhone","hostID":"ab12","installationID":"inst-1","osVersion":"18.2","projectID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","requestedDeployMode":"remote","scheme":"Demo"}})"),
      row("BuildList, empty", BuildList{}, R"({"builds":[]})"),
      row("BuildList", BuildList{{BuildSummary{submission, running}}},
          R"({"builds":[{"status":{"deployMode":"local","detail":"Compiling…","notes":[],"phase":"building","progress":0.5},"submission":{"appDeleted":false,"cancelRequested":false,"configuration":"Debug","createdAt":"2026-12-21T18:45:09.000Z","deviceModel":"iPhone16,1","deviceName":"Ada's iPhone","hostID":"ab12","installationID":"inst-1","osVersion":"18.2","projectID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","requestedDeployMode":"remote","scheme":"Demo"}}]})"),
      row("ActivityToken", ActivityToken{idA, "80f3"},
          R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","token":"80f3"})"),
      row("ErrorPayload without a build error", ErrorPayload(ProtocolErrorCode::helloRequired, "Say hello first."),
          R"({"code":"helloRequired","message":"Say hello first."})"),
      row("ErrorPayload with a build error",
          ErrorPayload(ProtocolErrorCode::invalidRequest, "Code signing failed.",
                       BuildError(BuildPhase::preparing, BuildErrorCode::invalidRequest, "Code signing failed.")),
          R"({"buildError":{"code":"invalidRequest","compilerErrors":[],"phase":"preparing","summary":"Code signing failed."},"code":"invalidRequest","message":"Code signing failed."})"),
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.check(r);
  }
}

TEST(SharedRecords, StateFileWriterEscapesSlashesAndDropsFractions) {
  auto text = lark::makeStorageEncoder().encode(BuildResult{.buildID = idA, .notes = {"a/b"}, .finishedAt = t1});
  EXPECT_NE(text.find(R"("a\/b")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("2026-12-21T18:45:09Z")"), std::string::npos) << text;
}

// Inputs that decode, shown by the canonical wire text they encode back to: fallbacks, nulls,
// either UUID case, unknown keys.
TEST(SharedRecords, LenientReadingTable) {
  struct Row {
    std::string name;
    std::function<std::string(std::string_view)> reencode;
    std::string input;
    std::string expected;
  };
  auto via = []<class T>(std::type_identity<T>) {
    return [](std::string_view text) { return TWJSON::encoder().encode(TWJSON::decoder().decode<T>(text)); };
  };
  const auto error = via(std::type_identity<BuildError>{});
  const auto issueCodec = via(std::type_identity<CompilerIssue>{});
  const auto status = via(std::type_identity<BuildStatus>{});
  const auto requestStatus = via(std::type_identity<BuildRequestStatus>{});
  const auto sub = via(std::type_identity<BuildRequestSubmission>{});
  const auto start = via(std::type_identity<StartBuild>{});
  const auto errorPayload = via(std::type_identity<ErrorPayload>{});
  const auto project = via(std::type_identity<ProjectInfo>{});
  const auto hello = via(std::type_identity<Hello>{});
  const auto list = via(std::type_identity<ProjectList>{});
  const Row rows[] = {
      {"unknown error code falls back", error,
       R"({"phase":"building","code":"exploded","summary":"s","compilerErrors":[]})",
       R"({"code":"unknown","compilerErrors":[],"phase":"building","summary":"s"})"},
      {"null suggestion is absent", error,
       R"({"phase":"signing","code":"signing","summary":"s","suggestion":null,"compilerErrors":[]})",
       R"({"code":"signing","compilerErrors":[],"phase":"signing","summary":"s"})"},
      {"unknown severity reads as error", issueCodec, R"({"severity":"fatal","message":"m"})",
       R"({"message":"m","severity":"error"})"},
      {"null deploy mode is absent; lower-case UUID", status,
       R"({"buildID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","phase":"queued","detail":"d","deployMode":null,"updatedAt":"2026-12-21T18:45:09Z"})",
       R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","detail":"d","phase":"queued","updatedAt":"2026-12-21T18:45:09.000Z"})"},
      {"unknown deploy mode and phase", status,
       R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","phase":"compiling","detail":"d","deployMode":"cloud","updatedAt":"2026-12-21T18:45:09.123Z"})",
       R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","deployMode":"unknown","detail":"d","phase":"unknown","updatedAt":"2026-12-21T18:45:09.123Z"})"},
      {"request status with unknown names", requestStatus,
       R"({"phase":"compiling","detail":"d","deployMode":"cloud","notes":[]})",
       R"({"deployMode":"unknown","detail":"d","notes":[],"phase":"unknown"})"},
      {"unknown requested mode reads as auto; project id unchecked", sub,
       R"({"requestID":"r","hostID":"h","projectID":"not-a-uuid","scheme":"S","configuration":"C","installationID":"i","createdAt":"2026-12-21T18:45:09Z","requestedDeployMode":"cloud","cancelRequested":false,"appDeleted":false,"extra":1})",
       R"({"appDeleted":false,"cancelRequested":false,"configuration":"C","createdAt":"2026-12-21T18:45:09.000Z","hostID":"h","installationID":"i","projectID":"not-a-uuid","requestID":"r","requestedDeployMode":"auto","scheme":"S"})"},
      {"start without a deploy mode", start,
       R"({"projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","scheme":"S","configuration":"C"})",
       R"({"configuration":"C","deployMode":"auto","projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","scheme":"S"})"},
      {"start with a null deploy mode and build id", start,
       R"({"projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","scheme":"S","configuration":"C","deployMode":null,"buildID":null})",
       R"({"configuration":"C","deployMode":"auto","projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","scheme":"S"})"},
      {"start with an unknown deploy mode", start,
       R"({"projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","scheme":"S","configuration":"C","deployMode":"sideways"})",
       R"({"configuration":"C","deployMode":"auto","projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","scheme":"S"})"},
      {"unknown protocol error code", errorPayload, R"({"code":"teapot","message":"m","buildError":null})",
       R"({"code":"unknown","message":"m"})"},
      {"null icon hash is absent", project,
       R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","name":"N","kind":"project","schemes":[],"configurations":[],"iconHash":null})",
       R"({"configurations":[],"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"project","name":"N","schemes":[]})"},
      {"null optionals of a hello", hello,
       R"({"installationID":"i","model":"m","osVersion":"o","appVersion":"a","protocolVersion":5,"deviceName":null,"notificationToken":null,"future":{}})",
       R"({"appVersion":"a","installationID":"i","model":"m","osVersion":"o","protocolVersion":5})"},
      {"date without fraction", list, R"({"projects":[],"updatedAt":"2026-12-21T18:45:09Z"})",
       R"({"projects":[],"updatedAt":"2026-12-21T18:45:09.000Z"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.reencode(r.input), r.expected) << r.name;
}

TEST(SharedRecords, DecodingFailures) {
  using Kind = DecodingError::Kind;
  struct Row {
    std::string name;
    std::function<void(std::string_view)> decode;
    std::string input;
    Kind kind;
    std::string descriptionPart;  // empty: any text
  };
  auto as = []<class T>(std::type_identity<T>) {
    return [](std::string_view text) { (void)TWJSON::decoder().decode<T>(text); };
  };
  const auto result = as(std::type_identity<BuildResult>{});
  const auto error = as(std::type_identity<BuildError>{});
  const auto issueCodec = as(std::type_identity<CompilerIssue>{});
  const auto status = as(std::type_identity<BuildStatus>{});
  const auto project = as(std::type_identity<ProjectInfo>{});
  const auto device = as(std::type_identity<DeviceInfo>{});
  const auto mapping = as(std::type_identity<DeviceMapping>{});
  const auto sub = as(std::type_identity<BuildRequestSubmission>{});
  const auto requestStatus = as(std::type_identity<BuildRequestStatus>{});
  const auto hello = as(std::type_identity<Hello>{});
  const auto icon = as(std::type_identity<ProjectIcon>{});
  const auto list = as(std::type_identity<ProjectList>{});
  const auto start = as(std::type_identity<StartBuild>{});
  const auto summary = as(std::type_identity<BuildSummary>{});
  const auto errorPayload = as(std::type_identity<ErrorPayload>{});
  const auto accepted = as(std::type_identity<BuildAccepted>{});

  const std::string resultBase =
      R"("buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","success":true,"phase":"succeeded")";
  const std::string projectBase = R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"N","configurations":[])";
  const std::string subBase =
      R"("requestID":"r","hostID":"h","projectID":"p","scheme":"S","configuration":"C","installationID":"i","createdAt":"2026-12-21T18:45:09Z")";
  const std::string helloBase = R"("installationID":"i","model":"m","osVersion":"o","appVersion":"a")";
  const Row rows[] = {
      {"result without notes", result, "{" + resultBase + R"(,"finishedAt":"2026-12-21T18:45:09Z"})", Kind::keyNotFound,
       "notes"},
      {"result with null notes", result, "{" + resultBase + R"(,"notes":null,"finishedAt":"2026-12-21T18:45:09Z"})",
       Kind::valueNotFound, ""},
      {"result without finishedAt", result, "{" + resultBase + R"(,"notes":[]})", Kind::keyNotFound, "finishedAt"},
      {"result that is an array", result, "[]", Kind::typeMismatch, ""},
      {"error without compiler errors", error, R"({"phase":"building","code":"signing","summary":"s"})",
       Kind::keyNotFound, "compilerErrors"},
      {"numeric error code", error, R"({"phase":"building","code":3,"summary":"s","compilerErrors":[]})",
       Kind::typeMismatch, ""},
      {"phase given as true", error, R"({"phase":true,"code":"signing","summary":"s","compilerErrors":[]})",
       Kind::typeMismatch, ""},
      {"issue without message", issueCodec, R"({"severity":"warning"})", Kind::keyNotFound, "message"},
      {"issue line as text", issueCodec, R"({"severity":"warning","message":"m","line":"4"})", Kind::typeMismatch, ""},
      {"status progress as text", status,
       R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","phase":"queued","progress":"half","detail":"d","updatedAt":"2026-12-21T18:45:09Z"})",
       Kind::typeMismatch, ""},
      {"status with a word for a date", status,
       R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","phase":"queued","detail":"d","updatedAt":"yesterday"})",
       Kind::dataCorrupted, "Invalid ISO 8601 date: yesterday"},
      {"status with a number for a date", status,
       R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","phase":"queued","detail":"d","updatedAt":0})",
       Kind::typeMismatch, ""},
      {"kind in capitals", project, "{" + projectBase + R"(,"kind":"Workspace","schemes":[]})", Kind::dataCorrupted,
       ""},
      {"kind naming no kind", project, "{" + projectBase + R"(,"kind":"folder","schemes":[]})", Kind::dataCorrupted,
       ""},
      {"project without schemes", project, "{" + projectBase + R"(,"kind":"project"})", Kind::keyNotFound, "schemes"},
      {"project with null schemes", project, "{" + projectBase + R"(,"kind":"project","schemes":null})",
       Kind::valueNotFound, ""},
      {"project id not a UUID", project,
       R"({"id":"E621E1F8","name":"N","kind":"project","schemes":[],"configurations":[]})", Kind::dataCorrupted, ""},
      {"device without isReachable", device, R"({"udid":"u","name":"n","model":"m","isPaired":true})",
       Kind::keyNotFound, "isReachable"},
      {"device without isPaired", device, R"({"udid":"u","name":"n","model":"m","isReachable":true})",
       Kind::keyNotFound, "isPaired"},
      {"mapping without model", mapping, R"({"installationID":"i","udid":"u","deviceName":"d"})", Kind::keyNotFound,
       "model"},
      {"submission without appDeleted", sub,
       "{" + subBase + R"(,"requestedDeployMode":"auto","cancelRequested":false})", Kind::keyNotFound, "appDeleted"},
      {"submission without cancelRequested", sub,
       "{" + subBase + R"(,"requestedDeployMode":"auto","appDeleted":false})", Kind::keyNotFound, "cancelRequested"},
      {"submission without requested mode", sub, "{" + subBase + R"(,"cancelRequested":false,"appDeleted":false})",
       Kind::keyNotFound, "requestedDeployMode"},
      {"request status without phase", requestStatus, R"({"detail":"d","notes":[]})", Kind::keyNotFound, "phase"},
      {"request status without detail", requestStatus, R"({"phase":"queued","notes":[]})", Kind::keyNotFound, "detail"},
      {"request status without notes", requestStatus, R"({"phase":"queued","detail":"d"})", Kind::keyNotFound, "notes"},
      {"hello without protocol version", hello, "{" + helloBase + "}", Kind::keyNotFound, "protocolVersion"},
      {"hello with a textual protocol version", hello, "{" + helloBase + R"(,"protocolVersion":"5"})",
       Kind::typeMismatch, ""},
      {"icon that is not Base64", icon,
       R"({"projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","iconHash":"h","png":"not base64!"})",
       Kind::dataCorrupted, ""},
      {"project list with a bad project", list, R"({"projects":[{"id":"x"}],"updatedAt":"2026-12-21T18:45:09Z"})",
       Kind::dataCorrupted, ""},
      {"numeric start deploy mode", start,
       R"({"projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","scheme":"S","configuration":"C","deployMode":2})",
       Kind::typeMismatch, ""},
      {"start without a scheme", start, R"({"projectID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","configuration":"C"})",
       Kind::keyNotFound, "scheme"},
      {"summary without status", summary, R"({"submission":{}})", Kind::keyNotFound, ""},
      {"numeric protocol error code", errorPayload, R"({"code":0,"message":"m"})", Kind::typeMismatch, ""},
      {"fractional queue position", accepted,
       R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","queuePosition":1.5})", Kind::dataCorrupted, ""},
  };
  for (const auto& r : rows) {
    try {
      r.decode(r.input);
      ADD_FAILURE() << r.name << ": decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), r.kind) << r.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(r.descriptionPart), std::string::npos) << r.name << ": " << e.what();
    }
  }
}

TEST(SharedRecords, EqualityTellsEveryField) {
  auto later = waiting;
  later.updatedAt = t2;
  EXPECT_NE(later, waiting);
  auto unreachable = phone;
  unreachable.isReachable = false;
  EXPECT_NE(unreachable, phone);
  EXPECT_EQ(unreachable.udid, phone.udid);
  EXPECT_NE((HelloAck{"h", "n", "v", 5, phone}), (HelloAck{"h", "n", "v", 5}));
  EXPECT_NE((BuiltAppInfo{"b", "v", "1", "n", std::vector<std::string>{}}), (BuiltAppInfo{"b", "v", "1", "n"}));
  EXPECT_NE((BuildStatus{.progress = 0.0}), BuildStatus{});
}

TEST(BuildError, IsTheErrorBuildsThrow) {
  try {
    throw compileFailure;
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The build failed with 1 error.");
    auto copy = dynamic_cast<const BuildError&>(e);
    copy.summary = "Changed.";
    EXPECT_STREQ(copy.what(), "Changed.");
  }
  try {
    throw ErrorPayload(ProtocolErrorCode::unknownBuild, "Unknown build.");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unknown build.");
  }
}

TEST(CompilerIssue, FileName) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> rows[] = {
      {"/src/App/ContentView.swift", "ContentView.swift"},
      {"/src/App/", "App"},
      {"/src/App//", "App"},
      {"main.swift", "main.swift"},
      {"/", "/"},
      {"///", "/"},
      {"", ""},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [file, name] : rows) {
    CompilerIssue i{.file = file};
    EXPECT_EQ(i.fileName(), name) << file.value_or("(none)");
  }
}

TEST(BuildRequestStatus, IsOverTheAir) {
  struct Row {
    BuildPhase phase;
    std::optional<DeployMode> mode;
    bool expected;
  };
  const Row rows[] = {
      {BuildPhase::succeeded, DeployMode::remote, true},   {BuildPhase::succeeded, DeployMode::local, false},
      {BuildPhase::succeeded, std::nullopt, false},        {BuildPhase::uploading, DeployMode::remote, false},
      {BuildPhase::succeeded, DeployMode::unknown, false},
  };
  for (const auto& r : rows)
    EXPECT_EQ((BuildRequestStatus{.phase = r.phase, .deployMode = r.mode}.isOverTheAir()), r.expected)
        << rawValue(r.phase);
}

TEST(BuildRequestSubmission, MakeWritesUpperCaseProjectIDAndNoDeletion) {
  auto s =
      BuildRequestSubmission::create("r", "h", *Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), "S", "C", "i",
                                     std::nullopt, std::nullopt, std::nullopt, t1, RequestedDeployMode::local, true);
  EXPECT_EQ(s.projectID, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_FALSE(s.appDeleted);
  EXPECT_TRUE(s.cancelRequested);
}

TEST(BuildStatusUpdate, ConvertsBothWays) {
  BuildStatusUpdate update(waiting);
  EXPECT_EQ(update.status(), waiting);
  EXPECT_EQ(BuildStatusUpdate(update.status()), update);
  auto bare = BuildStatus{.buildID = idA, .detail = "d", .updatedAt = t1};
  EXPECT_EQ(
      TWJSON::encoder().encode(BuildStatusUpdate(bare)),
      R"({"buildID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","detail":"d","phase":"submitted","updatedAt":"2026-12-21T18:45:09.000Z"})");
  auto nan = update;
  nan.progress = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(TWJSON::encoder().encode(nan), json::EncodingError);
}

TEST(ProtocolErrorCode, RawValuesAreCaseSensitive) {
  EXPECT_EQ(fromRawValue<ProtocolErrorCode>("unknown"), ProtocolErrorCode::unknown);
  EXPECT_EQ(fromRawValue<ProtocolErrorCode>("Unknown"), std::nullopt);
  EXPECT_EQ(fromRawValue<ProjectKind>("Workspace"), std::nullopt);
  EXPECT_EQ(allCases<BuildErrorCode>().size(), 23u);
  EXPECT_EQ(rawValue(BuildErrorCode::iCloudQuotaExceeded), "iCloudQuotaExceeded");
}

TEST(VisionPro, IsModel) {
  const std::pair<std::optional<std::string>, bool> rows[] = {
      {std::nullopt, false},   {"", false},
      {"Reality", false},      {"realitydevice14,1", false},
      {"RealityDevice", true}, {"RealityDevice14,1", true},
      {"iPhone16,1", false},
  };
  for (const auto& [model, expected] : rows) EXPECT_EQ(VisionPro::isModel(model), expected) << model.value_or("(none)");
}

TEST(OTAInstall, Links) {
  const std::string page = std::string(build_config::productWebsite) + "/install";
  EXPECT_EQ(OTAInstall::localIPAURL(), "http://127.0.0.1:4815/app.ipa");
  EXPECT_EQ(OTAInstall::manifestURL(), page);
  struct Row {
    std::string bundleID, name, query;
  };
  const Row rows[] = {
      {"app.example.Demo-2", "Demo", "?identifier=app.example.Demo-2&name=Demo"},
      {"a.b", "My App", "?identifier=a.b&name=My%20App"},
      {"a.b", "Tom&Jerry=1/2", "?identifier=a.b&name=Tom%26Jerry%3D1%2F2"},
      {"a.b", "Café", "?identifier=a.b&name=Caf%C3%A9"},
      {"a.b", "~x_y", "?identifier=a.b&name=~x_y"},
      {"a.b", "", "?identifier=a.b&name="},
  };
  for (const auto& r : rows) {
    auto address = OTAInstall::manifestURL(r.bundleID, r.name);
    EXPECT_EQ(address, page + r.query);
    auto link = OTAInstall::installLink(r.bundleID, r.name);
    ASSERT_TRUE(link) << r.name;
    EXPECT_EQ(*link, "itms-services://?action=download-manifest&url=" + OTAInstall::queryEncoded(address));
  }
  EXPECT_NE(OTAInstall::installLink("a.b", "My App")->find("My%2520App"), std::string::npos);
  EXPECT_EQ(OTAInstall::queryEncoded("https://x/?a=b&c"), "https%3A%2F%2Fx%2F%3Fa%3Db%26c");
}
