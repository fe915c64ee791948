#include "input/content_sniffer.h"

#include <algorithm>

#include "compression/inflate.h"

namespace vexilor {

namespace {

bool starts_with_all(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Whether text begins with as much of prefix as it holds.
bool starts_with_part(std::string_view text, std::string_view prefix) {
  const size_t n = std::min(text.size(), prefix.size());
  return text.compare(0, n, prefix.substr(0, n)) == 0;
}

}  // namespace

bool ContentSniffer::feed(std::string_view bytes) {
  if (decided_) return true;
  seen_ += bytes.size();
  pending_.append(bytes.data(), bytes.size());
  walk(false);
  return decided_;
}

RunContent ContentSniffer::finish() {
  if (!decided_) walk(true);
  if (!decided_) decide(seen_ == 0 ? RunContent::kEmpty : RunContent::kUnknown);
  pending_.clear();
  return content_;
}

void ContentSniffer::decide(RunContent content) {
  content_ = content;
  decided_ = true;
}

void ContentSniffer::walk(bool at_end) {
  if (!gzip_checked_) {
    if (pending_.size() < 2 && !at_end) return;
    gzip_checked_ = true;
    if (looks_gzipped(pending_.data(), pending_.size())) {
      decide(RunContent::kGzip);
      pending_.clear();
      return;
    }
  }
  const std::string_view text = pending_;
  size_t at = 0;
  while (!decided_ && at < text.size()) {
    const size_t before = at;
    const State state = state_;
    if (!step(text, at, at_end)) break;  // waits for more bytes
    // The document type does not count toward the look, whatever its size.
    const bool counts = state == State::kText || state == State::kInstruction || state == State::kComment;
    if (!decided_ && counts) {
      looked_ += at - before;
      if (looked_ > kLookLength) decide(RunContent::kUnknown);
    }
  }
  if (decided_)
    pending_.clear();
  else
    pending_.erase(0, at);
}

bool ContentSniffer::step(std::string_view text, size_t& at, bool at_end) {
  switch (state_) {
    case State::kText:
      return step_text(text, at, at_end);
    case State::kInstruction:
      return pass_until(text, at, "?>", State::kText, at_end);
    case State::kComment:
      return pass_until(text, at, "-->", State::kText, at_end);
    case State::kDoctype:
      return step_doctype(text, at);
    case State::kSubset:
      return step_subset(text, at, at_end);
    case State::kSubsetInstruction:
      return pass_until(text, at, "?>", State::kSubset, at_end);
    case State::kSubsetComment:
      return pass_until(text, at, "-->", State::kSubset, at_end);
    case State::kQuoted: {
      const size_t close = text.find(quote_, at);
      if (close == std::string_view::npos) {
        at = text.size();
      } else {
        at = close + 1;
        state_ = after_quote_;
      }
      return true;
    }
  }
  return false;
}

bool ContentSniffer::step_text(std::string_view text, size_t& at, bool at_end) {
  const size_t open = text.find('<', at);
  if (open == std::string_view::npos) {
    at = text.size();
    return true;
  }
  // Counted up to the '<': a root must begin within the look.
  if (looked_ + (open - at) > kLookLength) {
    at = open;
    decide(RunContent::kUnknown);
    return true;
  }
  const std::string_view rest = text.substr(open);
  const struct {
    std::string_view opening;
    RunContent content;  // kUnknown: a construct to pass over
    State next;
  } openings[] = {{"<mzXML", RunContent::kMzXML, State::kText},
                  {"<msRun", RunContent::kMzXML, State::kText},
                  {"<mzML", RunContent::kMzML, State::kText},
                  {"<indexedmzML", RunContent::kMzML, State::kText},
                  {"<?", RunContent::kUnknown, State::kInstruction},
                  {"<!--", RunContent::kUnknown, State::kComment},
                  {"<!DOCTYPE", RunContent::kUnknown, State::kDoctype}};
  for (const auto& o : openings) {
    if (!starts_with_all(rest, o.opening)) continue;
    if (o.content != RunContent::kUnknown) {
      decide(o.content);
      return true;
    }
    at = open + o.opening.size();
    state_ = o.next;
    return true;
  }
  if (!at_end)
    for (const auto& o : openings)
      if (rest.size() < o.opening.size() && starts_with_part(rest, o.opening)) {
        at = open;
        return false;
      }
  at = open + 1;
  return true;
}

// Between "<!DOCTYPE" and its '>': quoted system and public ids, and the
// internal subset in brackets.
bool ContentSniffer::step_doctype(std::string_view text, size_t& at) {
  const size_t hit = text.find_first_of("\"'[>", at);
  if (hit == std::string_view::npos) {
    at = text.size();
    return true;
  }
  at = hit + 1;
  const char c = text[hit];
  if (c == '[') {
    state_ = State::kSubset;
  } else if (c == '>') {
    state_ = State::kText;
  } else {
    quote_ = c;
    after_quote_ = State::kDoctype;
    state_ = State::kQuoted;
  }
  return true;
}

// Inside the internal subset: a ']' outside quoted values, comments and
// processing instructions ends it.
bool ContentSniffer::step_subset(std::string_view text, size_t& at, bool at_end) {
  const size_t hit = text.find_first_of("\"'<]", at);
  if (hit == std::string_view::npos) {
    at = text.size();
    return true;
  }
  const char c = text[hit];
  if (c == ']') {
    at = hit + 1;
    state_ = State::kDoctype;
    return true;
  }
  if (c != '<') {
    at = hit + 1;
    quote_ = c;
    after_quote_ = State::kSubset;
    state_ = State::kQuoted;
    return true;
  }
  const std::string_view rest = text.substr(hit);
  if (!at_end && rest.size() < 4 && (starts_with_part(rest, "<!--") || starts_with_part(rest, "<?"))) {
    at = hit;
    return false;
  }
  if (starts_with_all(rest, "<!--")) {
    at = hit + 4;
    state_ = State::kSubsetComment;
  } else if (starts_with_all(rest, "<?")) {
    at = hit + 2;
    state_ = State::kSubsetInstruction;
  } else {
    at = hit + 1;  // a declaration: its quoted values are found above
  }
  return true;
}

// Passes to just after `end`, then goes to state `next`; keeps the bytes
// that may begin `end` for the next piece.
bool ContentSniffer::pass_until(std::string_view text, size_t& at, std::string_view end, State next, bool at_end) {
  const size_t hit = text.find(end, at);
  if (hit != std::string_view::npos) {
    at = hit + end.size();
    state_ = next;
    return true;
  }
  const size_t keep = at_end ? 0 : end.size() - 1;
  if (text.size() - at <= keep) return false;
  at = text.size() - keep;
  return true;
}

}  // namespace vexilor
