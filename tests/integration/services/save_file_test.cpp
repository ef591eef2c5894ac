// The file saver against the simulated dialog service: what the dialog is asked, each answer of
// the user, and what the chosen directory holds afterwards.
#include "src/file_saver/save_file.h"

#include "src/windows/window_labels.h"
#include "tests/integration/services/harness.h"

namespace tolvenmark::services {
namespace {

using file_saver::SaveFileRequest;
using file_saver::SaveResult;

// Fixture that calls file_saver::save_file directly rather than through a page command; `dir`,
// `sim` and the helpers such as finish and wait_for_save_dialogs come from ServicesTest.
class SaveFile : public testing::ServicesTest {
 protected:
  // Builds the request every test uses. The title and default name are the same ones the settings
  // export command shows, and a null parent is what the owner test expects to yield an ownerless
  // dialog.
  SaveFileRequest request(std::string content, std::shared_ptr<shell::WebviewWindow> parent = nullptr) {
    return {.parent = std::move(parent), .default_file_name = "Tolvenmark-settings.json",
            .content = std::move(content), .app = sim.get(), .title = "导出 Tolvenmark 设置"};
  }

  // The user's answer is queued before the call, so the simulated dialog is answered as soon as it
  // opens, and finish gives back the task's SaveResult. Content defaults to "{}" for tests that
  // only look at the result.
  SaveResult save_with(shell::SaveChoice choice, std::string content = "{}") {
    sim->queue_save_choice(std::move(choice));
    return finish(file_saver::save_file(request(std::move(content))));
  }

  // The directory the tests save into. EachAnswerOfTheUser wipes and recreates it for every case.
  std::filesystem::path out() const { return dir / "out"; }
};

TEST_F(SaveFile, AsksTheDialogForTitleNameJsonFilterAndTheCallersWindow) {
  auto main = sim->get_webview_window(windows::kMainWindow);
  // The task is spawned instead of finished, because nothing is queued: the dialog must stay open
  // so its fields can be read before it is answered.
  auto handle = runtime->spawn(file_saver::save_file(request("{}", main)));
  ASSERT_TRUE(wait_for_save_dialogs(1));
  const shell::SaveDialog shown = sim->open_save_dialogs()[0].dialog;
  EXPECT_EQ(shown.title, "导出 Tolvenmark 设置");
  EXPECT_EQ(shown.default_name, "Tolvenmark-settings.json");
  ASSERT_EQ(shown.filters.size(), 1u);
  EXPECT_EQ(shown.filters[0].name, "JSON");
  EXPECT_EQ(shown.filters[0].extensions, std::vector<std::string>{"json"});
  ASSERT_TRUE(shown.owner);
  EXPECT_EQ(shown.owner->label, windows::kMainWindow);
  // Cancelling is what lets the spawned task end, and a cancel comes back as SaveResult(false),
  // not as a failure.
  sim->answer_save_dialog(0, shell::SaveCancelled{});
  ASSERT_TRUE(sim->pump_until([&] { return handle.finished(); }));
  EXPECT_EQ(handle.wait().value(), SaveResult(false));
}

TEST_F(SaveFile, WithoutAParentOrWithAClosedOneTheDialogHasNoOwner) {
  auto library = sim->get_webview_window(windows::kLibraryWindow);
  // The pump lets the close take effect before save_file looks at the window it was given.
  sim->user_closes(windows::kLibraryWindow);
  sim->pump();
  // An empty pointer and a closed window both lead to an ownerless dialog. Each round cancels its
  // dialog, so the next wait_for_save_dialogs(1) sees only the new one.
  for (auto parent : {std::shared_ptr<shell::WebviewWindow>{}, library}) {
    auto handle = runtime->spawn(file_saver::save_file(request("{}", parent)));
    ASSERT_TRUE(wait_for_save_dialogs(1));
    EXPECT_FALSE(sim->open_save_dialogs()[0].dialog.owner);
    sim->answer_save_dialog(0, shell::SaveCancelled{});
    ASSERT_TRUE(sim->pump_until([&] { return handle.finished(); }));
  }
}

TEST_F(SaveFile, EachAnswerOfTheUser) {
  struct Case {
    std::string name;
    // Takes the fresh out directory because each chosen path has to point inside it. The cases
    // show the rules: the extension check ignores case and the name is kept as typed; a file URL
    // is percent-decoded ("d%20e.json" is written as "d e.json"); a localhost host is accepted and
    // any other host is refused; ".json", "json", ".jsonl" and "k.json." are refused; a bare
    // relative name has no parent and is an invalid location.
    std::function<shell::SaveChoice(const std::filesystem::path& out)> choice;
    SaveResult expected;
    std::vector<std::string> files_after;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](auto&) { return shell::SaveCancelled{}; }, false, {}},
      {"json path", [](auto& out) { return out / "a.json"; }, true, {"a.json"}},
      {"upper-case extension kept", [](auto& out) { return out / "b.JSON"; }, true, {"b.JSON"}},
      {"mixed-case extension", [](auto& out) { return out / "c.Json"; }, true, {"c.Json"}},
      {"file URL",
       [](auto& out) { return shell::SaveUrl{"file://" + (out / "d%20e.json").string()}; },
       true,
       {"d e.json"}},
      {"file URL on localhost",
       [](auto& out) { return shell::SaveUrl{"file://localhost" + (out / "f.json").string()}; },
       true,
       {"f.json"}},
      {"file URL of another host",
       [](auto& out) { return shell::SaveUrl{"file://server" + (out / "g.json").string()}; },
       fail(std::string(file_saver::kNotLocalFile)),
       {}},
      {"web URL",
       [](auto&) { return shell::SaveUrl{"https://example.com/h.json"}; },
       fail(std::string(file_saver::kNotLocalFile)),
       {}},
      {"not a URL", [](auto&) { return shell::SaveUrl{"::"}; }, fail(std::string(file_saver::kNotLocalFile)), {}},
      {"txt extension", [](auto& out) { return out / "i.txt"; }, fail(std::string(file_saver::kNotJsonFile)), {}},
      {"only a dot name", [](auto& out) { return out / ".json"; }, fail(std::string(file_saver::kNotJsonFile)), {}},
      {"no extension", [](auto& out) { return out / "json"; }, fail(std::string(file_saver::kNotJsonFile)), {}},
      {"longer extension", [](auto& out) { return out / "j.jsonl"; }, fail(std::string(file_saver::kNotJsonFile)), {}},
      {"trailing dot", [](auto& out) { return out / "k.json."; }, fail(std::string(file_saver::kNotJsonFile)), {}},
      {"no parent directory",
       [](auto&) { return std::filesystem::path("l.json"); },
       fail(std::string(file_saver::kInvalidLocation)),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty directory in every case means files_after lists only what this case
    // wrote, and a refused case must leave nothing behind, not even a temporary file.
    std::filesystem::remove_all(out());
    std::filesystem::create_directories(out());
    EXPECT_EQ(save_with(c.choice(out()), "{\"a\": 1}"), c.expected);
    EXPECT_EQ(test::names_in(out()), c.files_after);
    // Each file that was written must hold exactly the content that was passed in.
    for (const auto& name : c.files_after) EXPECT_EQ(test::read_text(out() / name), "{\"a\": 1}");
  }
}

// Replacing an existing file counts as success, and empty content is still saved as an empty file
// rather than refused; the single name left in the directory shows that no temporary file remains.
TEST_F(SaveFile, ReplacesAnExistingFileAndWritesEmptyContent) {
  test::write_text(out() / "x.json", "old content");
  EXPECT_EQ(save_with(out() / "x.json", ""), SaveResult(true));
  EXPECT_EQ(test::read_text(out() / "x.json"), "");
  EXPECT_EQ(test::names_in(out()), std::vector<std::string>{"x.json"});
}

// A missing parent ("gone") and a parent that is a regular file ("plain") both come back as
// kDirectoryNotWritable, and neither creates anything.
TEST_F(SaveFile, DirectoriesThatCannotTakeTheFile) {
  test::write_text(out() / "plain", "a file, not a directory");
  EXPECT_EQ(save_with(out() / "gone" / "x.json"), fail(std::string(file_saver::kDirectoryNotWritable)));
  EXPECT_EQ(save_with(out() / "plain" / "x.json"), fail(std::string(file_saver::kDirectoryNotWritable)));
  EXPECT_EQ(test::names_in(out()), std::vector<std::string>{"plain"});
}

TEST_F(SaveFile, AFailedMoveLeavesTheTargetAsItWasAndNoTemporaryFile) {
  // A non-empty directory under the chosen name cannot be replaced by a file.
  test::write_text(out() / "taken.json" / "inside", "kept");
  // This path reaches the final move and fails there, which is reported as kSaveFailed rather than
  // as a directory error.
  EXPECT_EQ(save_with(out() / "taken.json"), fail(std::string(file_saver::kSaveFailed)));
  // Only the blocking directory remains, with its inner file unchanged, so the failed save left no
  // temporary file beside it.
  EXPECT_EQ(test::names_in(out()), std::vector<std::string>{"taken.json"});
  EXPECT_EQ(test::read_text(out() / "taken.json" / "inside"), "kept");
}

}  // namespace
}  // namespace tolvenmark::services
