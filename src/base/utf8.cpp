/*
 * Validates and repairs UTF-8 by walking the text one sequence at a time. step_at decides, from a
 * lead byte and the bytes after it, how long the sequence or its maximal ill-formed prefix is;
 * first_invalid, repaired and sequence_length loop over it or call it once, passing ASCII bytes
 * inline.
 */
#include "base/utf8.h"

#include <cstdio>

namespace velmora::utf8 {

namespace {

struct Step {
  std::size_t length;  // at least 1
  bool well_formed;
};

// The sequence at `at`, or the maximal subpart of one that the bytes there begin.
Step step_at(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(at);
  if (c < 0x80) return {1, true};
  std::size_t need = 0;
  // The narrowed second-byte range for E0, ED, F0 and F4 is what rules out overlongs, surrogates
  // and code points past U+10FFFF; bytes after the second use the full 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else return {1, false};
  std::size_t k = 1;
  // Stops at the first out-of-range byte or at the end of the text, so k counts the lead plus the
  // continuations that fit: for E0 A0 41, k is 2 and the sequence is ill-formed.
  for (; k <= need && at + k < s.size(); ++k) {
    if (b(at + k) < lo || b(at + k) > hi) break;
    lo = 0x80, hi = 0xBF;
  }
  return {k, k == need + 1};
}

}  // namespace

std::optional<std::size_t> first_invalid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Step s = step_at(text, i);
    if (!s.well_formed) return i;
    i += s.length;
  }
  return std::nullopt;
}

std::string repaired(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Step s = step_at(text, i);
    if (!s.well_formed) {
      out.append(text, run, i - run);
      out += "\xEF\xBF\xBD";
      // Skipping s.length bytes makes one U+FFFD stand for the whole maximal subpart, so E0 A0 41
      // becomes U+FFFD followed by 'A'.
      run = i + s.length;
    }
    i += s.length;
  }
  out.append(text, run, text.size() - run);
  return out;
}

std::size_t sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  Step s = step_at(text, 0);
  return s.well_formed ? s.length : 0;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, gives E2 82 AC.
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

Result<void> check(std::string_view text) {
  if (auto at = first_invalid(text)) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "invalid utf-8 sequence of 1 bytes from index %zu", *at);
    return fail(buf);
  }
  return {};
}

Result<std::string> text(std::span<const std::uint8_t> bytes) {
  std::string out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto checked = check(out); !checked) return fail(checked.error());
  return out;
}

}  // namespace velmora::utf8
