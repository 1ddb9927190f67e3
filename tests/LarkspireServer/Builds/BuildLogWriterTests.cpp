/*
 * Pins how BuildLogWriter treats its file: old content is replaced, header and appended lines each
 * end in a line feed, a path that cannot be opened leaves a closed writer that accepts appends
 * without failing, and parallel appends stay whole. The tests read the file back while the writer
 * is still open, so lines must have reached the file by the time append returns.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "LarkspireServer/Builds/BuildLogWriter.hpp"
#include "tests/support/TestSupport.hpp"

namespace lark {
namespace {

TEST(BuildLogWriter, WritesHeaderAndLinesEachEndedByLineFeed) {
  larktest::TempDir dir;
  auto url = dir / "a.log";
  larktest::writeText(url, "old content that must go\n");
  BuildLogWriter w(url, {"Larkspire log", ""});
  EXPECT_EQ(larktest::readText(url), "Larkspire log\n\n");
  w.append({});
  EXPECT_EQ(larktest::readText(url), "Larkspire log\n\n");
  w.append({""});
  w.append({"one", "two"});
  EXPECT_EQ(larktest::readText(url), "Larkspire log\n\n\none\ntwo\n");
  w.close();
  w.close();
  w.append({"after close"});
  EXPECT_FALSE(w.isOpen());
  EXPECT_EQ(larktest::readText(url), "Larkspire log\n\n\none\ntwo\n");
}

TEST(BuildLogWriter, UnopenableFileWritesNothingAndDoesNotFail) {
  larktest::TempDir dir;
  BuildLogWriter w(dir / "missing" / "folder" / "a.log", {"header"});
  EXPECT_FALSE(w.isOpen());
  w.append({"x"});
  EXPECT_EQ(w.url(), dir / "missing" / "folder" / "a.log");
}

TEST(BuildLogWriter, ConcurrentAppendsNeverInterleave) {
  larktest::TempDir dir;
  auto url = dir / "a.log";
  BuildLogWriter w(url, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::string line(200, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) w.append({line, line});
    });
  for (auto& t : threads) t.join();
  auto text = larktest::readText(url);
  std::size_t pos = 0, lines = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    auto line = text.substr(pos, end - pos);
    ASSERT_EQ(line.size(), 200u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    // The two lines of one append stay together.
    if (lines % 2 == 1) {
      // pos - 1 is the line feed that ended the previous line, so pos - 2 is that line's last
      // character. An odd count means that line came from the same append.
      EXPECT_EQ(line[0], text[pos - 2]);
    }
    pos = end + 1;
    ++lines;
  }
  // 4 threads times 200 appends times 2 lines.
  EXPECT_EQ(lines, 1600u);
}

}  // namespace
}  // namespace lark
