// tidewell-phone: a device that speaks the device protocol with a Mac through the relay.
// See --help for the commands.
#include <BuildConfig.hpp>
#include <csignal>
#include <cstdio>
#include <exception>

#include "Standins/phone/Phone.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  phone::ParsedCommandLine parsed;
  try {
    parsed = phone::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const phone::UsageError& e) {
    std::fprintf(stderr, "tidewell-phone: %s\n%s", e.what(), phone::usageText);
    return 2;
  }
  if (parsed.action == phone::ParsedCommandLine::Action::help) {
    std::printf("%s", phone::usageText);
    return 0;
  }
  if (parsed.action == phone::ParsedCommandLine::Action::version) {
    std::printf("tidewell-phone %s (%s)\n", std::string(build_config::shortVersion).c_str(),
                std::string(build_config::buildNumber).c_str());
    return 0;
  }
  phone::PhoneOutput output(parsed.options.output);
  int status = 1;
  {
    tw::Runtime runtime;
    {
      phone::Phone phone(parsed.options, output, runtime);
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
  }
  if (status == 2) std::fprintf(stderr, "%s", phone::usageText);
  return status;
}
