#pragma once
// The phone stand-in's command line: global options, then one command with its arguments.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Standins/phone/PhoneOutput.hpp"

namespace phone {

struct PhoneOptions {
  std::string relayURL;                                       // --relay
  std::vector<std::filesystem::path> certificateAuthorities;  // --ca-file, any number
  std::filesystem::path keychainFolder;                       // --keychain; empty: <data>/Phone/Keychain
  std::filesystem::path cloudFolder;                          // --cloud-dir; empty: the local database's default
  std::string containerID;                                    // --container; empty: the build setting
  std::string macID;                                          // --mac: the Mac's peer id
  std::string name = "Test iPhone";                           // --name: Peer record name and hello deviceName
  std::string model = "iPhone15,2";                           // --model
  std::string osVersion = "17.4";                             // --os-version
  std::string installationID;                                 // --installation-id; empty: derived from the identity
  std::optional<std::string> notificationToken;               // --notification-token
  std::chrono::milliseconds timeout{30000};                   // --timeout SECONDS (decimal): every wait
  std::optional<PhoneOutput::Mode> output;                    // --json, --plain

  std::string command;
  std::vector<std::string> arguments;  // the command's own words and options, as given
};

// Thrown for a command line that cannot be used; main prints the usage and exits with 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The arguments after the program's name; --help and --version are the caller's.
PhoneOptions parseCommandLine(const std::vector<std::string>& args);

extern const char* const usageText;

}  // namespace phone
