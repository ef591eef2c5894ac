// Leftovers of writes that a kill interrupted: the temporary files that a finished write renames
// away or removes. Each store clears its own at start, so that they neither pile up nor escape
// the limits that count only finished files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace tolvenmark::fs {

// A name that TempFile::create draws with this prefix and suffix: the prefix, six ASCII letters
// or digits, the suffix.
bool is_temp_file_name(std::string_view name, std::string_view prefix, std::string_view suffix = {});

// Removes the plain files directly in `directory` whose names `is_leftover` accepts. Links (to
// anything), directories and every other kind of entry are left alone, as are all other names.
// A missing directory removes nothing. Returns how many files were removed.
std::size_t remove_stale_files(const std::filesystem::path& directory,
                               const std::function<bool(std::string_view name)>& is_leftover);

}  // namespace tolvenmark::fs
