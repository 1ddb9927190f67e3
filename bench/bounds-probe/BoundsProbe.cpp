// What another party can make this process hold or write: each scenario feeds one path more than
// its bound, in a process of its own, and prints the peak resident memory (or the most that was on
// the disk at once) beside what it took in.
//
//   bounds-probe                 every scenario, one process each
//   bounds-probe <scenario>      one: line, stall, relay, download, unpack-bytes, unpack-entries
#include <archive.h>
#include <archive_entry.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "LarkspireServer/Host/ProcessRunner.hpp"
#include "LarkspireServer/Update/UpdateArchive.hpp"
#include "LarkspireServer/Update/UpdateHTTPClient.hpp"
#include "TidewellKit/Relay/RelayConnection.hpp"
#include "TidewellKit/Support/Runtime.hpp"
#include "tests/LarkspireServer/Update/UpdateTestSupport.hpp"
#include "tests/support/RelayProcess.hpp"
#include "tests/support/TestSupport.hpp"

// Without a single argument, main starts this same program once per entry of the scenario map and
// counts the children that did not end with status 0; with one argument it runs that scenario in
// place. A scenario builds its own server, runtime or temporary folder, pushes the load through
// the real code and prints one line. Memory comes from /proc/self/status, disk use from a thread
// that samples while the work runs. The figures are printed and not compared with a limit, so the
// exit status tells only whether the scenarios ran to their end.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// A field of /proc/self/status in bytes: VmRSS now, VmHWM the peak.
double status(const std::string& field) {
  // The kernel gives these fields in kB after padding, which stod skips, stopping at the unit:
  // "VmRSS:   2048 kB" becomes 2048 * 1024 = 2097152. A field that is not there gives 0.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) * 1024.0;
  return 0;
}

// The most `measure` gave while `work` ran, sampled every few milliseconds.
template <class Measure>
std::uintmax_t peakWhile(Measure measure, const std::function<void()>& work) {
  // The work must not throw: leaving here with the sampler still joinable would terminate the
  // process, so callers catch inside their lambda.
  std::atomic<bool> done = false;
  std::atomic<std::uintmax_t> peak = 0;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<std::uintmax_t>(peak, measure());
      std::this_thread::sleep_for(2ms);
    }
  });
  work();
  done = true;
  sampler.join();
  // One more reading after the join catches what was written since the last sample. Measure
  // therefore never runs on two threads at once, and may keep plain state of its own. A peak
  // shorter than the gap between samples can be missed.
  return std::max<std::uintmax_t>(peak, measure());
}

// Blocks taken on the disk by a tree, and its entries.
std::pair<std::uintmax_t, std::size_t> usage(const fs::path& root) {
  std::uintmax_t bytes = 0;
  std::size_t entries = 0;
  std::error_code ec;
  // The tree may change under the walk while an archive is being unpacked, so errors are not
  // thrown: a failed step ends the walk and the totals so far are returned. The root itself is not
  // counted.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are
    // 4096 bytes. lstat measures a link itself, not its target.
    if (::lstat(it->path().c_str(), &st) == 0) bytes += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    ++entries;
  }
  return {bytes, entries};
}

template <class T>
T wait(tw::Runtime& runtime, tw::Task<T> task) {
  // Blocks the calling thread until the task has finished on the runtime's executor; get()
  // rethrows what the task threw, which is how the scenarios below learn of a refusal.
  return asio::co_spawn(runtime.background(), std::move(task), asio::use_future).get();
}

lark::Command sh(const std::string& script) { return lark::Command{"/bin/sh", {"-c", script}}; }

tw::Task<std::pair<std::size_t, std::size_t>> drain(tw::AsyncStream<lark::ProcessOutput> stream) {
  std::size_t bytes = 0, longest = 0;
  while (auto o = co_await stream.next()) {
    bytes += o->text.size();
    // Only the first line feed of a piece is looked at: "abc", a line feed and "de" add 6 to bytes
    // and offer 3 as longest. A piece without one counts towards bytes alone.
    auto lf = o->text.find('\n');
    if (lf != std::string::npos) longest = std::max(longest, lf);
  }
  co_return std::pair(bytes, longest);
}

// A child prints a line of 400 MB without a line feed, then one more line.
void line() {
  tw::Runtime runtime(2);
  lark::ProcessRunner runner(runtime.background());
  // The input is 400,000,000 bytes, about 381.5 MiB, which is what the amount handed on and the
  // peak are to be read against. The doubled backslash leaves \0 for tr, which turns the zero
  // bytes into letters.
  auto [bytes, longest] =
      wait(runtime, drain(runner.streamOutput(sh("head -c 400000000 /dev/zero | tr '\\0' a; echo; echo after"))));
  std::printf("line: a 400 MB line; %.1f MiB handed on, first line %.2f MiB; peak RSS %.1f MiB\n", mib(double(bytes)),
              mib(double(longest)), mib(status("VmHWM")));
}

// A child prints without end while its consumer takes nothing for 3 s.
void stall() {
  tw::Runtime runtime(2);
  lark::ProcessRunner runner(runtime.background());
  const double before = status("VmRSS");
  // Each line is 99 letters and a line feed, 100 bytes. Nobody calls next() on the stream, so
  // growth in resident memory during the sleep is output held for a consumer that is not reading.
  auto stream = runner.streamOutput(sh("yes " + std::string(99, 'x')));
  std::this_thread::sleep_for(3s);
  // Read before cancel(), so that giving up the stream cannot lower the figure.
  const double held = status("VmRSS");
  stream.cancel();
  std::printf("stall: 3 s without taking; RSS %.1f MiB before, %.1f MiB after the stall; peak RSS %.1f MiB\n",
              mib(before), mib(held), mib(status("VmHWM")));
}

// 3,000 sends of 64 KiB to a relay that stops reading after the login.
void relay() {
  relay::RelayProcess server({"--ignore-pings"});
  tw::Runtime runtime(2);
  auto connection =
      tw::RelayConnection::create(runtime.background(), server.url(), tw::RelayIdentity(), tw::makeWebSocketSession());
  // Connecting first puts the cost of the session and the login into the baseline instead of the
  // growth.
  wait(runtime, connection->waitUntilConnected(10s));
  const double before = status("VmRSS");
  const tw::Bytes data(64 * 1024, 7);
  int accepted = 0, refused = 0;
  std::string refusal;
  // Together the sends carry 3000 * 64 KiB = 187.5 MiB. Any exception counts as a refusal and the
  // loop goes on, so the count shows how many were turned away; only the first message is kept.
  for (int i = 0; i < 3000; ++i) {
    try {
      wait(runtime, connection->send(std::string(64, 'a'), "ref", data));
      ++accepted;
    } catch (const std::exception& e) {
      if (refusal.empty()) refusal = e.what();
      ++refused;
    }
  }
  // Taken before stop(), while whatever the connection has queued is still held.
  const double after = status("VmRSS");
  wait(runtime, connection->stop());
  std::printf(
      "relay: 3000 sends of 64 KiB; %d queued, %d refused (first: %s); RSS %.1f MiB before, %.1f MiB after; "
      "peak RSS %.1f MiB\n",
      accepted, refused, refusal.empty() ? "none" : refusal.c_str(), mib(before), mib(after), mib(status("VmHWM")));
}

// A download that does not say its length, larger than an update may be.
void download() {
  larktest::TempDir dir;
  updatetest::TestUpdateServer server(dir / "tls");
  ::setenv("SSL_CERT_FILE", server.authorityFile().c_str(), 1);
  // 20 MB over the limit of 500,000,000 passed to download(). With a chunked body no length is
  // announced, so the excess can show only as the bytes arrive. The body is built in this
  // process's own memory, which is why the file's size is reported here and not the resident peak.
  constexpr std::size_t size = 520'000'000;
  server.set("/big", {.body = std::string(size, 'z'), .chunked = true});
  tw::Runtime runtime(2);
  lark::UpdateHTTPClient client(runtime.background());
  const auto file = dir / "update.zip.part";
  std::string outcome = "downloaded";
  auto peak = peakWhile(
      [&] {
        // Sampling starts before the file exists and may go on after it is removed; the error code
        // turns both into 0 instead of an exception on the sampler thread.
        std::error_code ec;
        auto n = fs::file_size(file, ec);
        return ec ? std::uintmax_t(0) : n;
      },
      [&] {
        try {
          lark::UpdateHTTPClient::Request request{*boost::urls::parse_uri(server.url("/big")), "probe", 60s};
          wait(runtime, client.download(request, file, std::uint64_t{500'000'000}));
        } catch (const std::exception& e) {
          outcome = e.what();
        }
      });
  std::printf("download: a %.0f MB body without its length; %s; at most %.1f MB on the disk, %s after\n", size / 1e6,
              outcome.c_str(), double(peak) / 1e6, fs::exists(file) ? "kept" : "removed");
}

// Writes a zip: `files` entries, each of `size` zero bytes (deflated).
void writeZip(const fs::path& zip, std::size_t files, std::uint64_t size) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, zip.c_str());
  const std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < files; ++i) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, ("Larkspire.app/Contents/Resources/f" + std::to_string(i)).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_write_header(a, e);
    // One block of 1 MiB is written again and again, so memory does not grow with the entry:
    // 100,000,000 bytes take 95 full blocks and a last one of 385,280. A size of 0 skips the loop
    // and leaves an empty file.
    for (std::uint64_t left = size; left > 0;) {
      auto n = std::min<std::uint64_t>(left, block.size());
      archive_write_data(a, block.data(), n);
      left -= n;
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

void unpack(const char* name, std::size_t files, std::uint64_t size) {
  larktest::TempDir dir;
  const auto zip = dir / "update.zip";
  writeZip(zip, files, size);
  const auto folder = dir / "unpacked";
  fs::create_directories(folder);
  std::string outcome = "unpacked";
  std::size_t mostEntries = 0;
  const auto start = std::chrono::steady_clock::now();
  auto peak = peakWhile(
      [&] {
        auto [bytes, entries] = usage(folder);
        // Written by the sampler and, after its join, by the calling thread, so it needs no lock.
        // Folders count as entries too, so it can exceed the number of files in the zip.
        mostEntries = std::max(mostEntries, entries);
        return bytes;
      },
      [&] {
        try {
          lark::UpdateArchive::extract(zip, folder);
        } catch (const std::exception& e) {
          outcome = e.what();
        }
      });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Counted again once extract() has returned or thrown, to show what a refused archive leaves
  // behind.
  const auto leftEntries = usage(folder).second;
  std::printf(
      "%s: a %.1f MB zip of %zu entries, %.0f MB unpacked; %s; at most %.1f MB and %zu entries on the disk; "
      "%.1f s; %zu entries left\n",
      name, double(fs::file_size(zip)) / 1e6, files, double(files) * double(size) / 1e6, outcome.c_str(),
      double(peak) / 1e6, mostEntries, seconds, leftEntries);
}

// The keys are both the command line names and the order of a full run, which is alphabetical:
// download comes first. The unpack pair strains one bound each: 15 files of 100 MB make 1,500 MB
// in few entries, 20,000 empty files make many entries without content.
const std::map<std::string, std::function<void()>> scenarios = {
    {"line", line},
    {"stall", stall},
    {"relay", relay},
    {"download", download},
    {"unpack-bytes", [] { unpack("unpack-bytes", 15, 100'000'000); }},
    {"unpack-entries", [] { unpack("unpack-entries", 20'000, 0); }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    auto it = scenarios.find(argv[1]);
    if (it == scenarios.end()) {
      std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
      return 2;
    }
    it->second();
    return 0;
  }
  // Each scenario in a fresh process, so one's peak is not another's.
  int failures = 0;
  for (const auto& [name, run] : scenarios) {
    std::fflush(stdout);
    // This link leads to the running program whatever argv[0] or the working directory is. The
    // scenario's name as the sole argument makes the child take the branch above, so it does not
    // spawn further children.
    std::string self = "/proc/self/exe";
    std::vector<char*> args{argv[0], const_cast<char*>(name.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, args.data(), environ) != 0) return 1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal, as after an uncaught exception, counts as a failure too, and the
    // remaining scenarios still run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
