// Where save dialogs open: the folder last chosen for the same title in this run, else the documents
// folder, else the home folder, passing over any that is no longer a directory.
#include "platform/shell/save_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tolvenmark::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDiagnostics = "导出诊断信息";
constexpr const char* kSettings = "导出 Tolvenmark 设置";

// Folders of the case, by name, under the case's directory; "" is none.
struct Answer {
  std::string title;
  std::string folder;    // the chosen file lies in this folder
  bool local = true;     // false: the dialog answered with a URL
  bool cancelled = false;
};

struct FolderCase {
  std::string name;
  std::optional<std::string> documents;  // none: the desktop names no documents folder
  std::vector<Answer> answers;
  std::vector<std::string> removed;      // folders gone before the next dialog opens
  std::string title;
  std::string opens_in;                  // "" : no folder at all
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class SaveFoldersTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(SaveFoldersTest, OpensWhereTheUserExpects) {
  const auto& c = GetParam();
  test::TempDir top("tm-save-folders-");
  for (const char* folder : {"home", "home/Documents", "elsewhere", "later"}) fs::create_directories(top / folder);
  auto at = [&](const std::string& name) { return name.empty() ? fs::path() : top / name; };

  SaveFolders folders(c.documents ? std::optional<fs::path>(at(*c.documents)) : std::nullopt, at("home"));
  for (const auto& answer : c.answers) {
    const fs::path file = at(answer.folder) / "chosen.json";
    SaveChoice choice = answer.cancelled ? SaveChoice(SaveCancelled{})
                        : answer.local   ? SaveChoice(file)
                                         : SaveChoice(SaveUrl{"sftp://host" + file.string()});
    folders.chosen(answer.title, choice);
  }
  for (const auto& folder : c.removed) fs::remove_all(at(folder));
  EXPECT_EQ(folders.start(c.title), at(c.opens_in));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFoldersTest,
    ::testing::Values(
        FolderCase{"first_in_documents", "home/Documents", {}, {}, kDiagnostics, "home/Documents"},
        FolderCase{"no_documents_folder_named", std::nullopt, {}, {}, kDiagnostics, "home"},
        FolderCase{"documents_folder_missing", "home/Documents", {}, {"home/Documents"}, kDiagnostics, "home"},
        FolderCase{"nothing_left", "home/Documents", {}, {"home"}, kDiagnostics, ""},
        FolderCase{"where_last_chosen", "home/Documents", {{kDiagnostics, "elsewhere"}}, {}, kDiagnostics,
                   "elsewhere"},
        FolderCase{"the_latest_choice", "home/Documents", {{kDiagnostics, "elsewhere"}, {kDiagnostics, "later"}}, {},
                   kDiagnostics, "later"},
        FolderCase{"each_title_its_own", "home/Documents", {{kDiagnostics, "elsewhere"}}, {}, kSettings,
                   "home/Documents"},
        FolderCase{"chosen_folder_gone", "home/Documents", {{kDiagnostics, "elsewhere"}}, {"elsewhere"}, kDiagnostics,
                   "home/Documents"},
        FolderCase{"cancel_keeps_the_last", "home/Documents",
                   {{kDiagnostics, "elsewhere"}, {kDiagnostics, "later", true, true}}, {}, kDiagnostics, "elsewhere"},
        FolderCase{"url_answer_keeps_the_last", "home/Documents",
                   {{kDiagnostics, "elsewhere"}, {kDiagnostics, "later", false}}, {}, kDiagnostics, "elsewhere"}),
    [](const auto& each) { return each.param.name; });

}  // namespace
}  // namespace tolvenmark::shell
