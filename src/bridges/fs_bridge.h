#pragma once
#include <filesystem>

namespace velmora::files {

// The page may write only where the user chose to save: the save dialogs record each chosen
// path here, and "fs.write_file" refuses any other. Thread-safe.
void allow_user_chosen_path(const std::filesystem::path& path);
bool user_chosen_path_allowed(const std::filesystem::path& path);

}  // namespace velmora::files
