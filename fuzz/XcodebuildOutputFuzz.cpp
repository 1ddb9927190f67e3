// xcodebuild's output, line by line, and the result-bundle document the diagnostics read.
#include "LarkspireServer/Builds/BuildFailureDiagnostics.hpp"
#include "LarkspireServer/Builds/XcodebuildOutputParser.hpp"
#include "fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::text(data, size);
  lark::XcodebuildOutputParser parser;
  std::size_t start = 0;
  // With <= an empty input, or one ending in a newline, still feeds a last empty line. For "a"
  // plus newline, start goes 0, 2, 3 and the loop ends.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    parser.consume(line);
    start = end + 1;
  }
  (void)lark::parseBuildResults(text);
  return 0;
}
