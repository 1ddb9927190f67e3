// Runs a fuzz target over files, as an ordinary program: every file named, and every file in every
// folder named (options starting with "-" are libFuzzer's and are ignored). Used where the target
// is not linked with libFuzzer, so the seed corpus and every input that ever crashed a target run
// in every build. Exits non-zero when a folder or file cannot be read; a crash is a crash.
#include <cstdio>
#include <filesystem>
#include <vector>

#include "Platform/FileSystem.hpp"
#include "fuzz/FuzzInput.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::size_t ran = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("-")) continue;
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& entry : fs::directory_iterator(arg, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.push_back(arg);
    }
    if (ec) {
      std::fprintf(stderr, "cannot read %s: %s\n", arg.c_str(), ec.message().c_str());
      return 2;
    }
    for (const auto& file : files) {
      auto bytes = platform::readFile(file);
      if (!bytes) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 2;
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
      ++ran;
    }
  }
  std::printf("ran %zu inputs\n", ran);
  return 0;
}
