#pragma once
// The iCloud side over a cloud database in a temporary folder, with short intervals, a wall clock
// the test sets, and a build service whose builds the test ends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "LarkspireServer/Cloud/CloudFiles.hpp"
#include "LarkspireServer/Cloud/CloudKitBookkeeping.hpp"
#include "LarkspireServer/Cloud/CloudKitService.hpp"
#include "Platform/FaultInjectingCloudDatabase.hpp"
#include "Platform/LocalCloudDatabase.hpp"
#include "TidewellKit/Relay/RelayIdentity.hpp"
#include "tests/support/TestSupport.hpp"

namespace cloudtest {

namespace fs = std::filesystem;
using lark::CloudFiles;
using Kind = lark::CloudFiles::State::Kind;
using Fault = platform::FaultInjectingCloudDatabase::Fault;
using Request = platform::FaultInjectingCloudDatabase::Request;

inline constexpr const char* kContainer = "iCloud.app.larkspire.Tests";
inline constexpr const char* kHostID = "5B1C0A7E-2D4F-4E0B-9A61-3C2F7D8E9A10";

inline const std::string kNoAccount =
    "The Mac is not signed in to iCloud. Sign in under System Settings \u2192 Apple Account, with the same account as "
    "the iPhone.";

// The retry waits of the CloudKit service, cut to nothing.
inline tw::Task<void> noWait(std::chrono::nanoseconds) { co_return; }

// A Peer record as another participant files it, under "peer-" + the id of its own signing key.
inline platform::CloudRecord peerRecord(const tw::RelayIdentity& identity, tw::CKSchema::PeerKind kind,
                                        const std::string& name) {
  return tw::PeerRecord(identity.publicKeys(), kind, name).makeRecord();
}

// Saves records through a connection of its own, as a device writes them.
inline void saveDirectly(platform::CloudDatabase& database, std::vector<platform::CloudRecord> records) {
  database.saveZone(tw::CKSchema::zoneID());
  platform::CloudModifyRequest request;
  request.recordsToSave = std::move(records);
  request.savePolicy = platform::CloudSavePolicy::allKeys;
  auto result = database.modifyRecords(request);
  for (const auto& saved : result.saveResults) ASSERT_FALSE(saved.error) << saved.error->what();
}

inline bool exists(platform::CloudDatabase& database, const std::string& name) {
  try {
    database.fetchRecord({name, tw::CKSchema::zoneID()});
    return true;
  } catch (const platform::CloudError&) {
    return false;
  }
}

inline std::vector<std::string> deletedNames(const platform::FaultInjectingCloudDatabase& database) {
  std::vector<std::string> out;
  for (const auto& seen : database.requests())
    if (seen.kind == Request::modifyRecords) out.insert(out.end(), seen.deleted.begin(), seen.deleted.end());
  return out;
}

inline std::vector<std::string> savedNames(const platform::FaultInjectingCloudDatabase& database) {
  std::vector<std::string> out;
  for (const auto& seen : database.requests())
    if (seen.kind == Request::modifyRecords) out.insert(out.end(), seen.saved.begin(), seen.saved.end());
  return out;
}

// Everything a CloudFiles needs but the build service, which each fixture makes its own way.
struct CloudWorld {
  explicit CloudWorld(const fs::path& folder, tw::Runtime& runtime)
      : root(folder / "cloud"),
        runtime(runtime),
        local(platform::LocalCloudDatabase::create(root, kContainer)),
        database(std::make_shared<platform::FaultInjectingCloudDatabase>(local)),
        stateFile(folder / "support/cloudkit-state.json") {
    fs::create_directories(folder / "support");
  }

  CloudFiles::Options options() {
    CloudFiles::Options o;
    o.bundle = lark::Bundle(std::nullopt, {{"TWCloudKitContainerID", kContainer}});
    o.entitledContainers = std::vector<std::string>{kContainer};
    o.makeService = [this](const std::string& containerID) {
      ++servicesMade;
      service = lark::CloudKitService::create(runtime.background(), containerID, database, noWait);
      return service;
    };
    o.stateFile = stateFile;
    o.now = [this] { return clock; };
    o.accountRetryInterval = std::chrono::milliseconds(20);
    o.setupRetryInterval = std::chrono::milliseconds(20);
    o.maintenanceInterval = std::chrono::milliseconds(40);
    return o;
  }

  fs::path containerFolder() const { return *platform::LocalCloudDatabase::containerFolder(root, kContainer); }
  void signOut() {
    platform::LocalCloudDatabase::setAccountStatus(containerFolder(), platform::CloudAccountStatus::noAccount);
  }
  void signIn() {
    platform::LocalCloudDatabase::setAccountStatus(containerFolder(), platform::CloudAccountStatus::available);
  }

  // A second connection to the same container, as another device on the same account has.
  std::shared_ptr<platform::LocalCloudDatabase> otherConnection() const {
    return platform::LocalCloudDatabase::create(root, kContainer);
  }

  fs::path root;
  tw::Runtime& runtime;
  std::shared_ptr<platform::LocalCloudDatabase> local;
  std::shared_ptr<platform::FaultInjectingCloudDatabase> database;
  std::shared_ptr<lark::CloudKitService> service;
  fs::path stateFile;
  tw::Date clock = std::chrono::system_clock::now();
  int servicesMade = 0;
};

}  // namespace cloudtest
