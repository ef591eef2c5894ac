// The form of the diagnostics document, built from fixed copies of the client's state.
#include "src/diagnostics/export_document.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/architecture.h"
#include "src/diagnostics/diagnostics_export.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::diagnostics {
namespace {

// A compact snapshot that the page check accepts. Its map "split" matches the journal entries, and
// its canvasHeight of 2 is searched for in the exported page section.
const std::string kSnapshot =
    R"({"loadingState":"ready","readyState":"complete","online":true,"focused":true,"hidden":false,)"
    R"("canvasWidth":1,"canvasHeight":2,"webgl2":true,"contextLost":false,"pointerLocked":false,"scriptErrors":0,)"
    R"("rejectedPromises":0,"pointerLockErrors":0,"contextLosses":0,"lastErrorType":"none","map":"split"})";

// Builds the full input: two journal entries that differ only in phase and in the second lacking
// an HTTP status, one current log entry whose details are JSON text, and one previous-session
// entry.
ExportInputs inputs() {
  ExportInputs in;
  in.created_at_unix = 1700000000;
  in.app_id = "com.tolvenmark.desktop";
  in.version = "0.0.3";
  in.webview_version = "2.44.0";
  in.phase = "timeout";
  in.snapshot_text = kSnapshot;
  map_assets::JournalEntry entry;
  // request_id holds a marker string so the test can prove the exporter leaves this field out.
  entry.request_id = "not exported";
  entry.map = "split";
  entry.hash = std::string(64, 'a');
  entry.source = "download";
  entry.phase = "http";
  entry.elapsedMs = 1200;
  entry.total = 700;
  entry.received = 10;
  entry.httpStatus = 503;
  in.journal = {entry};
  in.journal.push_back(entry);
  // Resetting the optional makes the second entry take the path that writes httpStatus as null.
  in.journal[1].httpStatus.reset();
  in.journal[1].phase = "loading";
  in.log.persisted = true;
  // The details arrive as text with b before a. The exported document holds them as a parsed
  // object with sorted keys.
  in.log.entries = {{1700000000001, 5, "native", "startup", R"({"b":1,"a":"x"})"}};
  in.log.previous = {{1600000000000, 0, std::string(windows::kMainWindow), "window-created", "{}"}};
  return in;
}

TEST(DiagnosticsDocument, TheWholeFileForm) {
  // As the expected text shows, the pretty writer indents by two spaces and orders every object's
  // keys alphabetically. All the string comparisons below depend on both.
  const std::string text = json::write_pretty(build_diagnostics_document(inputs()));
  const std::string expected_start =
      "{\n"
      "  \"app\": {\n"
      "    \"id\": \"com.tolvenmark.desktop\",\n"
      "    \"version\": \"0.0.3\"\n"
      "  },\n"
      "  \"connection\": {\n"
      "    \"phase\": \"timeout\"\n"
      "  },\n"
      "  \"createdAtUnix\": 1700000000,\n"
      "  \"mapRequests\": [\n"
      "    {\n"
      "      \"elapsedMs\": 1200,\n"
      "      \"hash\": \"" + std::string(64, 'a') + "\",\n"
      "      \"httpStatus\": 503,\n"
      "      \"map\": \"split\",\n"
      "      \"phase\": \"http\",\n"
      "      \"received\": 10,\n"
      "      \"source\": \"download\",\n"
      "      \"total\": 700\n"
      "    },\n"
      "    {\n"
      "      \"elapsedMs\": 1200,\n"
      "      \"hash\": \"" + std::string(64, 'a') + "\",\n"
      "      \"httpStatus\": null,\n";
  // Only the prefix up to the second entry's null httpStatus is pinned. The rest of that entry is
  // not compared here.
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  // The marker must appear nowhere, so the request id is dropped outright, not renamed.
  EXPECT_EQ(text.find("not exported"), std::string::npos);
  const std::string expected_end =
      "  \"native\": {\n"
      "    \"events\": [\n"
      "      {\n"
      "        \"atUnixMs\": 1700000000001,\n"
      "        \"details\": {\n"
      "          \"a\": \"x\",\n"
      "          \"b\": 1\n"
      "        },\n"
      "        \"elapsedMs\": 5,\n"
      "        \"event\": \"startup\",\n"
      "        \"window\": \"native\"\n"
      "      }\n"
      "    ],\n"
      "    \"persisted\": true,\n"
      "    \"previousSession\": [\n"
      "      {\n"
      "        \"atUnixMs\": 1600000000000,\n"
      "        \"details\": {},\n"
      "        \"elapsedMs\": 0,\n"
      "        \"event\": \"window-created\",\n"
      "        \"window\": \"main\"\n"
      "      }\n"
      "    ]\n"
      "  },\n";
  // The native section is searched for rather than placed, because the unpinned rest of the second
  // map request comes before it. Streaming text prints the whole document on failure.
  EXPECT_NE(text.find(expected_end), std::string::npos) << text;
  // The tail fixes schemaVersion at 3 and expects os "linux". arch comes from
  // build_architecture(), so it follows the build target.
  const std::string expected_tail =
      "  \"privacy\": \"" + std::string(kPrivacyNote) + "\",\n"
      "  \"schemaVersion\": 3,\n"
      "  \"system\": {\n"
      "    \"arch\": \"" + std::string(build_architecture()) + "\",\n"
      "    \"os\": \"linux\",\n"
      "    \"webview\": \"2.44.0\"\n"
      "  }\n"
      "}";
  // Guards substr against a document shorter than the tail, which would otherwise throw
  // out_of_range.
  ASSERT_GE(text.size(), expected_tail.size());
  EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);
  // canvasHeight sorts first among the page keys, so the page object must open with the snapshot's
  // value 2.
  EXPECT_NE(text.find("  \"page\": {\n    \"canvasHeight\": 2,"), std::string::npos);
}

TEST(DiagnosticsDocument, TopLevelKeysAndEmptyParts) {
  // Starts from the full inputs and empties every optional part.
  ExportInputs in = inputs();
  in.journal.clear();
  in.webview_version.reset();
  in.snapshot_text.reset();
  in.log = {};
  const json::Value document = build_diagnostics_document(in);
  std::vector<std::string> keys;
  // items() yields keys in stored order, which here is alphabetical. All nine top-level keys stay
  // present even when their parts are empty.
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "connection", "createdAtUnix", "mapRequests", "native", "page",
                                            "privacy", "schemaVersion", "system"}));
  // An empty journal still gives an array, not null. The pretty form keeps it on one line as "[]".
  EXPECT_EQ(json::write_compact(document["mapRequests"]), "[]");
  // Without snapshot text the page is null. A missing webview version is written as null rather
  // than omitted.
  EXPECT_TRUE(document["page"].is_null());
  EXPECT_TRUE(document["system"]["webview"].is_null());
  // A default log gives two empty lists and persisted false.
  EXPECT_EQ(json::write_compact(document["native"]), R"({"events":[],"persisted":false,"previousSession":[]})");
  EXPECT_NE(json::write_pretty(document).find("\"mapRequests\": [],"), std::string::npos);
}

TEST(DiagnosticsDocument, PageIsNullUnlessTheTextIsAValidSnapshotWithinTheLimit) {
  // Pads the valid snapshot with spaces to exactly kMaxSnapshotBytes, and it is still accepted.
  // One more byte makes the page null, so the limit is inclusive and counts the raw text,
  // whitespace included.
  const std::string padded_8192 = kSnapshot + std::string(kMaxSnapshotBytes - kSnapshot.size(), ' ');
  EXPECT_FALSE(page_from_snapshot_text(padded_8192).is_null());
  EXPECT_TRUE(page_from_snapshot_text(padded_8192 + " ").is_null());
  // The literal null parses but is no snapshot object, so the page is null as well.
  EXPECT_TRUE(page_from_snapshot_text("null").is_null());
  EXPECT_TRUE(page_from_snapshot_text(std::nullopt).is_null());
  std::string bad_bound = kSnapshot;
  // Capitalising the map name makes an otherwise valid snapshot fail its bounds. The page then
  // reports null rather than partial data.
  bad_bound.replace(bad_bound.find("split"), 5, "Split");
  EXPECT_TRUE(page_from_snapshot_text(bad_bound).is_null());
}

TEST(DiagnosticsDocument, FileNameAndPrivacyNote) {
  // The name embeds the Unix seconds in decimal with no padding, so zero gives "0".
  EXPECT_EQ(diagnostics_file_name(1700000000), "Tolvenmark-diagnostics-1700000000.json");
  EXPECT_EQ(diagnostics_file_name(0), "Tolvenmark-diagnostics-0.json");
  // Pins the privacy note at 356 bytes, so any change to its wording must update this test.
  EXPECT_EQ(kPrivacyNote.size(), 356u);
}

}  // namespace
}  // namespace tolvenmark::diagnostics
