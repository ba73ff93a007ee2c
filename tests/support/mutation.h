#pragma once
// Mutated inputs for the readers of outside input. From a corpus of valid inputs and a fixed
// seed, every input is one to four edits of one corpus entry: bit flips, bytes set to values
// parsers care about, truncation, deleted and repeated runs, splices with another entry, a
// repeated object member, deep nesting, huge and odd numbers, escapes and invalid UTF-8.
// The same seed gives the same inputs on every run, so a failure names its round.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define VELMORA_SANITIZED 1
#endif

namespace velmora::testing {

// Every file of tests/corpus/<name>/, in name order.
inline std::vector<std::string> load_corpus(std::string_view name) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/corpus" / name))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

inline bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    for (std::size_t k = 1; k < n; ++k)
      if ((at(k) & 0xC0) != 0x80) return false;
    if ((c == 0xE0 && at(1) < 0xA0) || (c == 0xED && at(1) >= 0xA0) || (c == 0xF0 && at(1) < 0x90) ||
        (c == 0xF4 && at(1) >= 0x90))
      return false;
    i += n;
  }
  return true;
}

// The input as a C string literal, cut at `max` bytes, for failure messages.
inline std::string escaped(std::string_view s, std::size_t max = 400) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < max; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += '"';
  if (s.size() > max) out += " ... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

class Mutator {
 public:
  enum class Form { Text, Bytes };  // Text adds the edits that aim at JSON

  explicit Mutator(std::vector<std::string> corpus, Form form = Form::Text, std::uint64_t seed = 0x5eed)
      : corpus_(std::move(corpus)), form_(form), rng_(seed) {
    if (corpus_.empty()) corpus_.emplace_back();
  }

  const std::vector<std::string>& corpus() const { return corpus_; }

  // One mutated input; also noted as the input under test, which a sanitizer's report prints.
  std::string next() {
    std::string s = corpus_[below(corpus_.size())];
    for (std::size_t n = 1 + (below(3) == 0 ? below(4) : 0); n > 0; --n) edit(s);
    ++round_;
    current() = {round_, s};
    return s;
  }

  std::size_t round() const { return round_; }

  // A few corpus entries with their first or last value replaced by arrays, and by objects,
  // nested 100000 deep: deeper than a stack can follow, so that a reader that recurses is found
  // on every run, not only when the dice say so.
  std::vector<std::string> deep_variants() {
    std::vector<std::string> out;
    if (form_ != Form::Text) return out;
    const std::string arrays = std::string(100000, '[') + std::string(100000, ']');
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    for (std::size_t i = 0; i < corpus_.size() && i < 4; ++i) {
      auto starts = value_starts(corpus_[i]);
      if (starts.empty()) continue;
      for (const std::string* deep : {&arrays, static_cast<const std::string*>(&objects)}) {
        std::string s = corpus_[i];
        replace_value_at(s, i % 2 ? starts.back() : starts.front(), *deep);
        out.push_back(std::move(s));
      }
    }
    return out;
  }

  // Notes an input that did not come from next() as the one under test.
  void note(const std::string& input) {
    ++round_;
    current() = {round_, input};
  }

  struct Current {
    std::size_t round = 0;
    std::string input;
  };
  static Current& current() {
    static Current c;
    return c;
  }

  // Prints the input under test when a sanitizer ends the process.
  static void report_on_death() {
#ifdef VELMORA_SANITIZED
    __sanitizer_set_death_callback(+[] {
      std::fprintf(stderr, "mutation round %zu, input %s\n", current().round, escaped(current().input).c_str());
    });
#endif
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::size_t at(const std::string& s) { return below(s.size() + 1); }

  void edit(std::string& s) {
    const std::size_t kinds = form_ == Form::Text ? 14 : 7;
    switch (below(kinds)) {
      case 0:  // flip bits
        for (std::size_t n = 1 + below(8); n > 0 && !s.empty(); --n) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1: {  // a byte parsers care about
        static constexpr char kBytes[] = "\x00\x01\x1f \"\\{}[],:0-9.eE+\x7f\x80\xbf\xc0\xc3\xed\xf4\xff";
        if (!s.empty()) s[below(s.size())] = kBytes[below(sizeof kBytes - 1)];
        break;
      }
      case 2:  // cut short
        s.resize(below(s.size() + 1));
        break;
      case 3: {  // a run removed
        std::size_t from = at(s), len = 1 + below(below(2) ? 8 : s.size() + 1);
        s.erase(from, len);
        break;
      }
      case 4: {  // a run repeated
        std::size_t from = at(s), len = std::min(s.size() - std::min(from, s.size()), 1 + below(64));
        std::string run = s.substr(from, len);
        for (std::size_t n = below(4) == 0 ? 1 + below(64) : 1; n > 0; --n) s.insert(at(s), run);
        break;
      }
      case 5: {  // spliced with another entry
        const std::string& other = corpus_[below(corpus_.size())];
        s = s.substr(0, at(s)) + other.substr(below(other.size() + 1));
        break;
      }
      case 6: {  // random bytes
        std::string junk(1 + below(16), '\0');
        for (char& c : junk) c = static_cast<char>(below(256));
        s.insert(at(s), junk);
        break;
      }
      case 7:
        repeat_member(s);
        break;
      case 8:
        nest(s);
        break;
      case 9:
        odd_number(s);
        break;
      case 10: {  // invalid UTF-8 (and some valid sequences near the edges)
        static constexpr std::array<std::string_view, 12> kSequences{
            "\xff", "\x80", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
            "\xf5\x80\x80\x80", "\xe2\x82", "\xf0\x9f\x98", "\xef\xbb\xbf", "\xf4\x8f\xbf\xbf"};
        s.insert(at_string(s), kSequences[below(kSequences.size())]);
        break;
      }
      case 11: {  // escapes, good and bad
        static constexpr std::array<std::string_view, 12> kEscapes{
            "\\u0000", "\\ud800", "\\udfff", "\\ud83d\\ude00", "\\ud83d", "\\u00e9", "\\x41", "\\", "\\u12",
            "\\uZZZZ", "\\/", "\\\""};
        s.insert(at_string(s), kEscapes[below(kEscapes.size())]);
        break;
      }
      case 12: {  // a value replaced by another kind
        static constexpr std::array<std::string_view, 9> kValues{"null", "true", "false", "\"\"", "[]", "{}", "0",
                                                                 "\"x\"", "-1"};
        replace_value(s, kValues[below(kValues.size())]);
        break;
      }
      default: {  // around the value: byte order mark, blanks, trailing content
        static constexpr std::array<std::string_view, 6> kEdges{"\xef\xbb\xbf", " \t\r\n", "\n", "x", "{}",
                                                                std::string_view("\0", 1)};
        auto edge = kEdges[below(kEdges.size())];
        if (below(2)) s.insert(0, edge);
        else s.append(edge.data(), edge.size());
      }
    }
  }

  // A position inside a string where one is found, else anywhere.
  std::size_t at_string(const std::string& s) {
    std::size_t p = at(s), q = s.find('"', p);
    return q == std::string::npos ? p : q + 1;
  }

  // Calls `f(i)` at each position from `from` on that lies outside the contents of strings
  // (opening quotes included) until it answers true; answers that position, or the size.
  template <class F>
  static std::size_t scan(const std::string& s, std::size_t from, F f) {
    bool in_string = false;
    for (std::size_t i = from; i < s.size(); ++i) {
      if (in_string) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') in_string = false;
        continue;
      }
      if (f(i)) return i;
      in_string = s[i] == '"';
    }
    return s.size();
  }

  // Positions where a member of an object starts: a quote right after '{' or ','.
  static std::vector<std::size_t> member_starts(const std::string& s) {
    std::vector<std::size_t> out;
    char prev = 0;
    scan(s, 0, [&](std::size_t i) {
      if (s[i] == '"' && (prev == '{' || prev == ',')) out.push_back(i);
      if (s[i] != ' ' && s[i] != '\n' && s[i] != '\t' && s[i] != '\r') prev = s[i];
      return false;
    });
    return out;
  }

  // The end of the member or value starting at `from`: the ',' or closing bracket at its level.
  static std::size_t end_at_level(const std::string& s, std::size_t from) {
    int depth = 0;
    return scan(s, from, [&](std::size_t i) {
      if (s[i] == '{' || s[i] == '[') ++depth;
      else if (s[i] == '}' || s[i] == ']') return depth-- == 0;
      else if (s[i] == ',') return depth == 0;
      return false;
    });
  }

  void repeat_member(std::string& s) {
    auto starts = member_starts(s);
    if (starts.empty()) return;
    std::size_t from = starts[below(starts.size())], to = end_at_level(s, from);
    std::string member = s.substr(from, to - from);
    s.insert(to, "," + member);
  }

  // Value positions: right after ':' or '[' outside strings.
  static std::vector<std::size_t> value_starts(const std::string& s) {
    std::vector<std::size_t> out;
    scan(s, 0, [&](std::size_t i) {
      if (s[i] == ':' || s[i] == '[') out.push_back(i + 1);
      return false;
    });
    return out;
  }

  void replace_value(std::string& s, std::string_view with) {
    auto starts = value_starts(s);
    if (!starts.empty()) replace_value_at(s, starts[below(starts.size())], with);
  }

  static void replace_value_at(std::string& s, std::size_t from, std::string_view with) {
    while (from < s.size() && s[from] == ' ') ++from;
    std::size_t to = end_at_level(s, from);
    s.replace(from, to - from, with);
  }

  void nest(std::string& s) {
    // Mostly around the limits the readers set; now and then as deep as a stack cannot follow.
    static constexpr std::array<std::size_t, 5> kDepths{15, 16, 17, 64, 1000};
    std::size_t depth = below(128) == 0 ? 100000 : kDepths[below(kDepths.size())];
    std::string deep;
    switch (below(3)) {
      case 0:
        deep = std::string(depth, '[') + "0" + std::string(depth, ']');
        break;
      case 1: {
        std::string open;
        for (std::size_t i = 0; i < depth; ++i) open += "{\"a\":";
        deep = open + "1" + std::string(depth, '}');
        break;
      }
      default:
        deep = std::string(depth, '[');  // never closed
    }
    if (below(3) == 0) s = deep;
    else replace_value(s, deep);
  }

  void odd_number(std::string& s) {
    static constexpr std::array<std::string_view, 20> kNumbers{
        "18446744073709551615", "18446744073709551616", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "4294967295", "4294967296", "-0", "0.0", "1.0", "1e999",
        "-1e999", "1e-999", "1E400", "01", "-", "1.", "100000000000000000000000000000000000000000000000000", "2e308"};
    auto number = kNumbers[below(kNumbers.size())];
    std::size_t p = s.find_first_of("0123456789", at(s));
    if (p == std::string::npos) return replace_value(s, number);
    std::size_t q = s.find_first_not_of("0123456789", p);
    s.replace(p, (q == std::string::npos ? s.size() : q) - p, number);
  }

  std::vector<std::string> corpus_;
  Form form_;
  std::mt19937_64 rng_;
  std::size_t round_ = 0;
};

// Collects the first few failures of a mutation run with their inputs, and stops the run after
// them: one fault tends to fail thousands of rounds.
class MutationFailures {
 public:
  explicit MutationFailures(std::size_t max = 5) : max_(max) {}
  // True while the run should go on.
  bool check(bool ok, const Mutator& m, const std::string& input, const std::string& what) {
    if (ok) return true;
    ADD_FAILURE() << "mutation round " << m.round() << ": " << what << "\n  input " << escaped(input);
    return ++count_ < max_;
  }
  bool ok() const { return count_ < max_; }

 private:
  std::size_t max_;
  std::size_t count_ = 0;
};

// Runs `check(input, failures)` on the deep variants, then on `rounds` mutated inputs, until it
// has failed five times. `check` answers false to stop the run early.
template <class Check>
void run_mutations(Mutator& m, int rounds, Check check) {
  Mutator::report_on_death();
  MutationFailures failures;
  for (const std::string& input : m.deep_variants()) {
    m.note(input);
    if (!check(input, failures) || !failures.ok()) return;
  }
  for (int i = 0; i < rounds; ++i) {
    const std::string input = m.next();
    if (!check(input, failures) || !failures.ok()) return;
  }
}

}  // namespace velmora::testing
