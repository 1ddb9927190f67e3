// tidewell-relay: the development relay server.
//   tidewell-relay [--host 127.0.0.1] [--port 8765] [--cert chain.pem --key key.pem]
//                  [--push-log pushes.jsonl] [--push-status 200] [--push-reason TEXT]
//                  [--drop-nonce] [--refuse-logins] [--ignore-pings] [--silent] [--ignore-pushes]
//                  [--max-queued-bytes N] [--login-deadline-ms N]
// Prints "listening on <url>" on standard output once it accepts connections.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>

#include "BuildConfig.hpp"
#include "Standins/relay/RelayServer.hpp"
#include "TidewellKit/Support/CommandLine.hpp"

namespace {

// Both handleStandardOptions and usageError are given this one record, so the option list in the
// text has to be kept in step by hand with what parseCommandLine accepts.
const tw::ProgramInfo program{
    .name = "tidewell-relay",
    .usage =
        "usage: tidewell-relay [--host H] [--port P] [--cert F --key F] [--push-log F]\n"
        "                      [--push-status N] [--push-reason T] [--drop-nonce] [--refuse-logins]\n"
        "                      [--ignore-pings] [--silent] [--ignore-pushes]\n"
        "                      [--max-queued-bytes N] [--login-deadline-ms N]\n"
        "The development relay: forwards sealed packets between peers that logged in with their keys,\n"
        "reports presence and records pushes. Loopback and port 8765 unless told otherwise; TLS with\n"
        "--cert and --key. Prints \"listening on <url>\" once it accepts connections. A client is closed\n"
        "when it falls --max-queued-bytes behind in reading (16 MiB) or has not logged in after\n"
        "--login-deadline-ms (30000).\n"
        "  --help       this text\n"
        "  --version    the version\n",
    .version = std::string(build_config::shortVersion),
};

}  // namespace

int main(int argc, char** argv) {
  // By default, writing to a socket whose peer has gone raises SIGPIPE and ends the process;
  // ignored, the write fails with an error that the code can handle.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto status = tw::handleStandardOptions(program, argc, argv)) return *status;
  relay::RelayServerOptions options;
  // Parsing has a try block of its own, so a bad argument is answered through usageError, while a
  // failure to bind or run ends below with a plain message and status 1.
  try {
    options = relay::parseCommandLine(argc, argv);
  } catch (const std::exception& e) {
    return tw::usageError(program, e.what());
  }
  try {
    // The server and the signal set both use io, so it is declared first and destroyed last.
    boost::asio::io_context io;
    relay::RelayServer server(io, options);
    server.start();
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // The captured references stay valid because the handler runs only inside io.run() below,
    // while server and io are in scope. This pending wait also counts as work, which keeps run()
    // from returning early.
    signals.async_wait([&](const boost::system::error_code&, int) {
      server.stop();
      io.stop();
    });
    std::printf("listening on %s\n", server.url().c_str());
    // Output to a pipe is buffered in full, so without the flush a program waiting for this line
    // would not see it while io.run() blocks.
    std::fflush(stdout);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tidewell-relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
