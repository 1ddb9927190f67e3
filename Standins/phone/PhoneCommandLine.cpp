/*
 * Turns the words after the program's name into a PhoneOptions: leading options fill its fields,
 * the first word without "--" becomes the command, and the rest is passed on untouched for the
 * command to read. An option therefore counts as global only ahead of the command. Whatever cannot
 * be used throws UsageError. No path, address or id is tried out here, so a returned PhoneOptions
 * says only that the words were well formed.
 */
#include "Standins/phone/PhoneCommandLine.hpp"

#include <cmath>

namespace phone {

const char* const usageText =
    "usage: tidewell-phone [options] <command> [arguments]\n"
    "options:\n"
    "  --relay URL               the relay's WebSocket address (wss://...)\n"
    "  --ca-file FILE            also trust this PEM certificate authority (repeatable)\n"
    "  --keychain DIR            the folder of this phone's own keys\n"
    "  --cloud-dir DIR           the root folder of the local iCloud database\n"
    "  --container ID            the iCloud container (default: the build setting)\n"
    "  --mac ID                  the Mac's peer id (its Peer record must be in iCloud)\n"
    "  --name NAME               this phone's name (default \"Test iPhone\")\n"
    "  --model MODEL             the model sent in hello (default iPhone15,2)\n"
    "  --os-version V            the OS version sent in hello (default 17.4)\n"
    "  --installation-id ID      the installation id sent in hello\n"
    "  --notification-token T    the notification token sent in hello\n"
    "  --timeout SECONDS         the longest any single wait may take (default 30)\n"
    "  --json | --plain          JSON lines, or plain lines even on a terminal\n"
    "  --help, --version\n"
    "commands:\n"
    "  id                        print this phone's peer id\n"
    "  pair | unpair             write (remove) this phone's Peer record in iCloud\n"
    "  hello                     connect and print the Mac's answer\n"
    "  projects                  list the Mac's projects\n"
    "  resolve                   ask the Mac which device this phone is\n"
    "  select UDID               choose the device\n"
    "  build PROJECT SCHEME [--configuration C] [--mode auto|local|remote] [--udid UDID]\n"
    "        [--activity-token T] [--cancel-after-phase PHASE] [--no-follow]\n"
    "                            start a build (PROJECT is a name or an id) and follow it;\n"
    "                            --udid selects that device first\n"
    "  builds                    list the builds this Mac knows\n"
    "  watch BUILD               follow a build to its end (also one another device started)\n"
    "  cancel BUILD              cancel a build\n"
    "  delete-app BUILD          delete a build's uploaded app\n"
    "  pushes PUSHLOG            open the sealed pushes for this phone in the relay's push log\n"
    "exit status: 0 done, 1 failed (a build too), 2 a wrong command line, 3 not paired with the Mac,\n"
    "  4 the relay or the Mac cannot be reached, or a wait timed out\n";

namespace {

// Reads a decimal number of seconds and gives whole milliseconds: "2.5" becomes 2.5 * 1000 = 2500.
// The bound of 86400 is one day, which also keeps the product far inside the range of long long.
std::chrono::milliseconds parseSeconds(const std::string& text) {
  std::size_t used = 0;
  double seconds = 0;
  try {
    seconds = std::stod(text, &used);
  } catch (...) {
    // stod throws for text that does not start with a number and for one outside double's range;
    // both end in the UsageError below.
    used = 0;
  }
  // `used` is how far stod read, so "30s" stops at 2 of 3 characters and is refused. An empty text
  // passes that comparison (0 == 0) and is caught by seconds still being 0; "inf" and "nan" are
  // numbers to stod and need the isfinite check.
  if (used != text.size() || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
    throw UsageError("--timeout needs a number of seconds, not \"" + text + "\"");
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

}  // namespace

PhoneOptions parseCommandLine(const std::vector<std::string>& args) {
  PhoneOptions o;
  std::size_t i = 0;
  // Steps i onto the value, and the loop's own ++i then moves past it. The next word is taken as
  // it is, so `--name --json` names the phone "--json".
  auto value = [&](const std::string& name) -> std::string {
    if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const auto& a = args[i];
    // Only "--" marks an option; a word such as "-x" ends the options and becomes the command.
    if (a.rfind("--", 0) != 0) break;
    if (a == "--relay")
      o.relayURL = value(a);
    else if (a == "--ca-file")
      o.certificateAuthorities.emplace_back(value(a));
    else if (a == "--keychain")
      o.keychainFolder = value(a);
    else if (a == "--cloud-dir")
      o.cloudFolder = value(a);
    else if (a == "--container")
      o.containerID = value(a);
    else if (a == "--mac")
      o.macID = value(a);
    else if (a == "--name")
      o.name = value(a);
    else if (a == "--model")
      o.model = value(a);
    else if (a == "--os-version")
      o.osVersion = value(a);
    else if (a == "--installation-id")
      o.installationID = value(a);
    else if (a == "--notification-token")
      o.notificationToken = value(a);
    else if (a == "--timeout")
      o.timeout = parseSeconds(value(a));
    else if (a == "--json")
      o.output = PhoneOutput::Mode::json;
    else if (a == "--plain")
      o.output = PhoneOutput::Mode::plain;
    else
      throw UsageError("unknown option " + a);
  }
  if (i >= args.size()) throw UsageError("no command given");
  o.command = args[i++];
  o.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

}  // namespace phone
