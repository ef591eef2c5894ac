// save_movement_log through the page command road: who may save, and where the log is stored.
#include "src/movement_logs/movement_log.h"

#include "platform/runtime/runtime.h"
#include "src/windows/window_labels.h"
#include "tests/integration/services/harness.h"

namespace tolvenmark::services {
namespace {

using testing::answer_of;

const std::string kId = "0123abcd-0000-4000-8000-00000000abcd";
const std::string kLog = R"({"id":")" + kId +
                         R"(","format":"tolvenmark-movement-log","schemaVersion":1,"complete":true,)"
                         R"("context":{"map":"split"},"marker":{"frame":1,"time":2},)"
                         R"("samples":[{"grounded":false,"footY":0,"epoch":1,"position":{"x":0,"y":0,"z":0}}]})";

std::string content_args(std::string_view document) { return "{\"content\":" + shell::json_string(document) + "}"; }

class MovementLogCommand : public testing::ServicesTest {
 protected:
  std::filesystem::path stored() const { return dir / "data" / "logs" / "movement" / ("movement-" + kId + ".json"); }
};

TEST_F(MovementLogCommand, StoresTheLogInTheLogDirectoryAndAnswersItsPath) {
  auto outcome = invoke(windows::kMainWindow, "save_movement_log", content_args(kLog));
  EXPECT_EQ(answer_of(*outcome), "resolved " + shell::json_string(stored().string()));
  EXPECT_EQ(test::read_text(stored()), kLog);
}

// From another window the command table refuses the call (the app's dispatch test); a main window
// that has left the trainer site since is refused here.
TEST_F(MovementLogCommand, OnlyTheMainWindowOnTheTrainerSite) {
  sim->page_navigates(windows::kMainWindow, "https://elsewhere.test/trainer/");
  sim->pump();
  auto elsewhere = invoke(windows::kMainWindow, "save_movement_log", content_args(kLog));
  EXPECT_EQ(answer_of(*elsewhere), "rejected \"此操作只用于训练器窗口\"");
  EXPECT_FALSE(std::filesystem::exists(stored().parent_path()));
}

TEST_F(MovementLogCommand, RefusedDocumentsAndArguments) {
  EXPECT_EQ(answer_of(*invoke(windows::kMainWindow, "save_movement_log", content_args("{}"))), "rejected \"日志编号无效\"");
  EXPECT_EQ(answer_of(*invoke(windows::kMainWindow, "save_movement_log", R"({"content":1})")).substr(0, 8), "rejected");
}

}  // namespace
}  // namespace tolvenmark::services
