// tidewell-phone: a device that speaks the device protocol with a Mac through the relay.
// See --help for the commands.
#include <BuildConfig.hpp>
#include <csignal>
#include <cstdio>
#include <exception>

#include "Standins/phone/Phone.hpp"
#include "TidewellKit/Support/CommandLine.hpp"
#include "TidewellKit/Support/Log.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const tw::ProgramInfo program{
      .name = "tidewell-phone", .usage = phone::usageText, .version = std::string(build_config::shortVersion)};
  if (auto status = tw::handleStandardOptions(program, argc, argv)) return *status;
  phone::PhoneOptions options;
  try {
    options = phone::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const phone::UsageError& e) {
    return tw::usageError(program, e.what());
  }
  phone::PhoneOutput output(options.output);
  // A log line must not be glued onto the live progress line.
  auto ender = output.progressLineEnder();
  tw::log::addSinkFirst(ender);
  int status = 1;
  {
    tw::Runtime runtime;
    phone::Phone phone(options, output, runtime);
    tw::asio::co_spawn(
        runtime.main(),
        [&]() -> tw::Task<void> {
          auto running = phone.run();
          status = co_await std::move(running);
          runtime.mainLoop().stop();
        },
        tw::asio::detached);
    runtime.mainLoop().run();
  }
  tw::log::removeSink(ender);
  if (status == 2) std::fprintf(stderr, "%s", phone::usageText);
  return status;
}
