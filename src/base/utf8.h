#pragma once
// The one UTF-8 reader: what is well-formed (no overlongs, no surrogates, nothing past U+10FFFF)
// and how ill-formed bytes are replaced.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::utf8 {

// The index of the first byte that does not start a well-formed sequence; none when all of the
// text is UTF-8.
std::optional<std::size_t> first_invalid(std::string_view text);

// The text with each maximal ill-formed subsequence replaced by U+FFFD, the Unicode recommended
// practice that the page's TextDecoder follows too.
std::string repaired(std::string_view text);

// The length of the well-formed sequence that `text` begins with; 0 when it begins with none (or
// is empty).
std::size_t sequence_length(std::string_view text);

// Appends the UTF-8 form of a code point below U+110000 that is no surrogate.
void append(std::string& out, char32_t cp);

// Fails, naming the first byte that starts no well-formed sequence, when the text is not UTF-8.
Result<void> check(std::string_view text);

// The bytes as text; fails, naming the first byte that starts no well-formed sequence, when they
// are not UTF-8.
Result<std::string> text(std::span<const std::uint8_t> bytes);

}  // namespace velmora::utf8
