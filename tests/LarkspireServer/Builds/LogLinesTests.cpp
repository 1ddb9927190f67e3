#include "LarkspireServer/Builds/LogLines.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using lark::LogLines;

// Lines built from copied lines and from runs shared with batches, in every mix the reporter
// makes: runs of one batch that go on where the last ended join it, anything between keeps them
// apart, and a copied line stays one line whatever it holds.
TEST(LogLines, CopiedLinesAndSharedRunsReadBackInOrder) {
  const auto a = std::make_shared<const std::string>("a1\na2\n\na4\n");
  const auto b = std::make_shared<const std::string>("b1\nb2\n");
  const std::string_view av = *a, bv = *b;
  struct Case {
    const char* name;
    std::function<void(LogLines&)> build;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty", [](LogLines&) {}, {}},
      {"copied, with an empty line and one that holds a line feed",
       [](LogLines& l) {
         l.append("one");
         l.append("");
         l.append("two\nlines");
       },
       {"one", "", "two\nlines"}},
      {"a whole batch in one run", [&](LogLines& l) { l.appendShared(a, av, 4); }, {"a1", "a2", "", "a4"}},
      {"a batch in runs that join",
       [&](LogLines& l) {
         l.appendShared(a, av.substr(0, 3), 1);
         l.appendShared(a, av.substr(3, 4), 2);
         l.appendShared(a, av.substr(7), 1);
       },
       {"a1", "a2", "", "a4"}},
      {"a copied line between two runs of one batch",
       [&](LogLines& l) {
         l.appendShared(a, av.substr(0, 3), 1);
         l.append("between");
         l.appendShared(a, av.substr(3), 3);
       },
       {"a1", "between", "a2", "", "a4"}},
      {"runs of two batches, then the first again where it had ended",
       [&](LogLines& l) {
         l.appendShared(a, av.substr(0, 6), 2);
         l.appendShared(b, bv, 2);
         l.appendShared(a, av.substr(6), 2);
       },
       {"a1", "a2", "b1", "b2", "", "a4"}},
      {"a run that does not go on where the last ended",
       [&](LogLines& l) {
         l.appendShared(a, av.substr(0, 3), 1);
         l.appendShared(a, av.substr(6), 2);
       },
       {"a1", "", "a4"}},
      {"no lines", [&](LogLines& l) { l.appendShared(a, av.substr(0, 0), 0); }, {}},
  };
  for (const auto& c : cases) {
    LogLines lines;
    c.build(lines);
    EXPECT_EQ(lines.lines(), c.lines) << c.name;
    EXPECT_EQ(lines.size(), c.lines.size()) << c.name;
    EXPECT_EQ(lines.empty(), c.lines.empty()) << c.name;
    EXPECT_TRUE(lines == c.lines) << c.name;
    EXPECT_TRUE(lines == LogLines(c.lines)) << c.name;  // however the lines are held
    auto copy = lines;
    lines.clear();
    EXPECT_EQ(copy.lines(), c.lines) << c.name;  // the copy shares the batches, not the list
    EXPECT_TRUE(lines.empty()) << c.name;
  }
}

TEST(LogLines, Equality) {
  EXPECT_EQ((LogLines{"a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE((LogLines{"a", "b"}) == (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE((LogLines{"a", "b"}) == (std::vector<std::string>{"a"}));
  EXPECT_FALSE((LogLines{"a"}) == (LogLines{"a", ""}));
  EXPECT_FALSE((LogLines{"a\nb"}) == (LogLines{"a", "b"}));  // one line is not two
  EXPECT_EQ(LogLines{}, LogLines());
}

}  // namespace
