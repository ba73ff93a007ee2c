#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/os_error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace velmora::files {

// Replaces `path` as a whole or not at all: a temporary file in the same folder is written,
// synced and renamed over the target, then the folder is synced. A crash at any point leaves
// either the previous file or the new one. The folder must exist.
Result<void> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode = 0600);
Result<void> write_atomic(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);

// Removes what writes cut short (a crash, a kill) left in `dir`: their temporary files, which
// nothing reads. For start-up only, while no write of this process can be under way. Answers
// how many were removed; a folder that cannot be read is left as it is.
std::size_t remove_interrupted_writes(const std::filesystem::path& dir);

// The whole file, refusing anything larger than `limit` bytes; the file system's text on failure.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace velmora::files
