#pragma once
#include <filesystem>

namespace velmora::files {

// The page may write only where the user chose to save: the save dialogs record each chosen
// path here, and "fs.write_file" refuses any other. Thread-safe.
void allow_user_chosen_path(const std::filesystem::path& path);
bool user_chosen_path_allowed(const std::filesystem::path& path);

// The folder a save dialog opens in: the one the user last saved to in this process while it
// is still a folder, else `documents` (the user's documents folder; empty when the system names
// none), else `home`. Thread-safe.
std::filesystem::path save_dialog_folder(const std::filesystem::path& documents, const std::filesystem::path& home);

}  // namespace velmora::files
