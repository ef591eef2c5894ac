// Data that an earlier version kept in another directory, taken into the one this version uses:
// moved, never removed, and never onto what is there already.
//
//   fs::move_earlier_entries(old_dir, new_dir, {"localstorage", "databases"});
#pragma once

#include <filesystem>
#include <initializer_list>
#include <span>
#include <string_view>

namespace tolvenmark::fs {

// Moves each entry of `from` that `names` lists and `to` does not hold yet into `to` (created,
// private to this user, when one is moved). Only a real directory of this user is read from, and
// only its entries of this user that are directories or plain files, none through a link. An entry
// is renamed; across file systems it is copied and stays where it was. What cannot be moved stays.
// The number of entries moved.
int move_earlier_entries(const std::filesystem::path& from, const std::filesystem::path& to,
                         std::span<const std::string_view> names);
inline int move_earlier_entries(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::initializer_list<std::string_view> names) {
  return move_earlier_entries(from, to, std::span<const std::string_view>(names.begin(), names.size()));
}

}  // namespace tolvenmark::fs
