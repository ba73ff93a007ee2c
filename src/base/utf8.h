#pragma once
// The one UTF-8 reader: what is well-formed (no overlongs, no surrogates, nothing past U+10FFFF)
// and how ill-formed bytes are replaced.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::utf8 {

// The index of the first byte that does not start a well-formed sequence; none when all of the
// text is UTF-8.
std::optional<std::size_t> first_invalid(std::string_view text);

// The text with each maximal ill-formed subsequence replaced by U+FFFD, the Unicode recommended
// practice that the page's TextDecoder follows too.
std::string repaired(std::string_view text);

}  // namespace velmora::utf8
