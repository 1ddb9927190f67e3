#pragma once
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lark {

// A list of log lines read as views. A build's output joins it without a copy: runs of lines of
// the batch that a read gave, shared with the batch. Other lines are copied one by one; such a
// line may itself hold a line feed (an error's text), so it stays one line.
class LogLines {
  struct Segment {
    std::shared_ptr<const std::string> owner;  // holds `text`
    std::string_view text;                     // lines each ended by a line feed
    bool single;                               // one line, which may hold line feeds
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const {
      const auto text = (*segments_)[segment_].text;
      return text.substr(at_, lineEnd() - at_);
    }
    const_iterator& operator++() {
      at_ = lineEnd() + 1;
      if (at_ == (*segments_)[segment_].text.size()) {
        ++segment_;
        at_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.segment_ == b.segment_ && a.at_ == b.at_;
    }

   private:
    friend class LogLines;
    const_iterator(const std::vector<Segment>* segments, std::size_t segment)
        : segments_(segments), segment_(segment) {}
    std::size_t lineEnd() const {
      const auto& s = (*segments_)[segment_];
      return s.single ? s.text.size() - 1 : s.text.find('\n', at_);
    }

    const std::vector<Segment>* segments_ = nullptr;
    std::size_t segment_ = 0;
    std::size_t at_ = 0;  // where the current line starts in its segment
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  LogLines() = default;
  LogLines(std::initializer_list<std::string_view> lines) {
    for (auto line : lines) append(line);
  }
  explicit LogLines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) append(line);
  }

  // A copy of `line`.
  void append(std::string_view line) {
    auto owner = std::make_shared<std::string>();
    owner->reserve(line.size() + 1);
    owner->append(line).push_back('\n');
    segments_.push_back({owner, *owner, true});
    ++count_;
  }
  // `count` lines of `owner`'s text, each ended by a line feed and holding none; a run that goes
  // on where the last one ended joins it.
  void appendShared(const std::shared_ptr<const std::string>& owner, std::string_view lines, std::size_t count) {
    if (count == 0) return;
    count_ += count;
    if (!segments_.empty()) {
      auto& last = segments_.back();
      if (!last.single && last.owner == owner && last.text.data() + last.text.size() == lines.data()) {
        last.text = std::string_view(last.text.data(), last.text.size() + lines.size());
        return;
      }
    }
    segments_.push_back({owner, lines, false});
  }
  void clear() {
    segments_.clear();
    count_ = 0;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return {&segments_, 0}; }
  const_iterator end() const { return {&segments_, segments_.size()}; }
  std::vector<std::string> lines() const { return {begin(), end()}; }

  friend bool operator==(const LogLines& a, const LogLines& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const LogLines& a, const std::vector<std::string>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::vector<Segment> segments_;
  std::size_t count_ = 0;
};

}  // namespace lark
