// Reading, bounding and writing back the page snapshot.
#include "src/diagnostics/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/json/value.h"
#include "src/diagnostics/snapshot_json.h"

namespace tolvenmark::diagnostics {
namespace {

using json::Value;

// Parses the fifteen keys every snapshot must carry. The four counters hold the distinct values 0
// to 3, so a field swapped on write-back would show.
Value required_only() {
  return Value::parse(R"({
    "loadingState":"ready","readyState":"complete","online":true,"focused":false,"hidden":false,
    "canvasWidth":1920,"canvasHeight":1080,"webgl2":true,"contextLost":false,"pointerLocked":false,
    "scriptErrors":0,"rejectedPromises":1,"pointerLockErrors":2,"contextLosses":3,"lastErrorType":"none"})");
}

// Adds every optional section to the required keys, each value inside its bound. mainThreadMsMax
// is already null, showing an inner number may be null. triangles is 2^64 − 1, the largest
// unsigned 64-bit value.
Value full() {
  Value v = required_only();
  v["map"] = "split";
  v["loadingPhase"] = 2;
  v["webglState"] = "available";
  v["viewport"] = Value::parse(R"({"width":1280,"height":720,"devicePixelRatio":1.25})");
  v["performance"] = Value::parse(R"({
    "sampling":"active","sampleAgeMs":12,"sampleWindowMs":5000,"frameCount":300,"fps":60,
    "frameMsP50":16.6,"frameMsP95":20,"frameMsP99":33.3,"frameMsMax":50,"mainThreadMsMean":4,
    "mainThreadMsP95":8,"mainThreadMsMax":null,"longFrameCount":3,"lowFpsSeconds":0,"quality":"balanced",
    "mode":"free-roam","renderPixelRatio":1,"drawCalls":120,"triangles":18446744073709551615,"geometries":40,
    "textures":12,"longTasks":{"count":2,"totalMs":120.5,"maxMs":80}})");
  v["graphics"] = Value::parse(R"({"vendor":"Vendor","renderer":"ANGLE","software":false,"maxTextureSize":16384})");
  v["hardware"] = Value::parse(R"({"logicalProcessors":8,"deviceMemoryGb":0.5,"jsHeapUsedBytes":1,
    "jsHeapTotalBytes":2,"jsHeapLimitBytes":3})");
  v["loadingTimings"] =
      Value::parse(R"([{"phase":"data-load","durationMs":12.5},{"phase":"total-load","durationMs":0}])");
  return v;
}

// Accepted: read and within every bound.
bool accepted(std::string_view text) {
  // Text counts as accepted only if it both parses and passes snapshot_is_valid. The cases do not
  // distinguish which of the two steps rejects them.
  auto snapshot = parse_snapshot(text);
  return snapshot && snapshot_is_valid(*snapshot);
}

// One case: a name for SCOPED_TRACE, an edit applied to a copy of full(), and whether the edited
// text should be accepted.
struct Change {
  std::string name;
  std::function<void(Value&)> apply;
  bool accepted;
};

// Builds count timing entries that all use mesh-assets with duration 1, so only the list length
// varies.
Value timings(std::size_t count) {
  Value list = Value::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back({{"phase", "mesh-assets"}, {"durationMs", 1}});
  return list;
}

TEST(Snapshot, ReadingAndBounds) {
  // "图" is three bytes in UTF-8, so 256 of them are 768 bytes. The vendor bound accepts this and
  // rejects 257 characters, so it counts characters, not bytes. map is probed only with ASCII.
  const std::string chinese_256 = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "图";
    return s;
  }();
  // Bounds the cases establish: integers must be whole, non-negative and fit in u32. loadingPhase
  // stays below 3, and map may be empty but must be lower case and at most 64 bytes.
  // devicePixelRatio lies in (0, 16], down to 5e-324. frameCount caps at 4096 and longTasks.count
  // at 256, and longFrameCount cannot exceed frameCount. Negative zero passes. Tab, DEL and U+0085
  // are refused while U+00A0 passes. At most nine timings are allowed, and the list cannot be
  // null. performance.mode is required.
  const std::vector<Change> changes = {
      {"the full snapshot", [](Value&) {}, true},
      {"no optional keys", [](Value& v) { v = required_only(); }, true},
      {"optional values null",
       [](Value& v) {
         // Optional sections may be present as null and are still accepted.
         for (auto key : {"map", "loadingPhase", "webglState", "viewport", "performance", "graphics", "hardware"})
           v[key] = nullptr;
       },
       true},
      {"an unknown key",
       [](Value& v) {
         // Unknown keys are tolerated, even with array values.
         v["extra"] = {1, 2};
       },
       true},
      {"a required key missing", [](Value& v) { v.erase("online"); }, false},
      {"a required key null", [](Value& v) { v["readyState"] = nullptr; }, false},
      {"a wrong type", [](Value& v) { v["canvasWidth"] = "1920"; }, false},
      {"a negative integer", [](Value& v) { v["scriptErrors"] = -1; }, false},
      {"an integer with a fraction", [](Value& v) { v["scriptErrors"] = 1.5; }, false},
      {"an integer beyond u32", [](Value& v) { v["canvasWidth"] = 4294967296u; }, false},
      {"loadingPhase 3", [](Value& v) { v["loadingPhase"] = 3; }, false},
      {"loadingPhase 300", [](Value& v) { v["loadingPhase"] = 300; }, false},
      {"map empty", [](Value& v) { v["map"] = ""; }, true},
      {"map with a capital", [](Value& v) { v["map"] = "Split"; }, false},
      {"map of 64 bytes", [](Value& v) { v["map"] = std::string(64, 'a'); }, true},
      {"map of 65 bytes", [](Value& v) { v["map"] = std::string(65, 'a'); }, false},
      {"loadingState unknown", [](Value& v) { v["loadingState"] = "done"; }, false},
      {"lastErrorType lower case", [](Value& v) { v["lastErrorType"] = "typeerror"; }, false},
      {"lastErrorType TypeError", [](Value& v) { v["lastErrorType"] = "TypeError"; }, true},
      {"webglState unknown", [](Value& v) { v["webglState"] = "gone"; }, false},
      {"viewport width 65536", [](Value& v) { v["viewport"]["width"] = 65536; }, true},
      {"viewport width 65537", [](Value& v) { v["viewport"]["width"] = 65537; }, false},
      {"devicePixelRatio 16", [](Value& v) { v["viewport"]["devicePixelRatio"] = 16; }, true},
      {"devicePixelRatio 0", [](Value& v) { v["viewport"]["devicePixelRatio"] = 0; }, false},
      {"devicePixelRatio 16.5", [](Value& v) { v["viewport"]["devicePixelRatio"] = 16.5; }, false},
      {"devicePixelRatio tiny", [](Value& v) { v["viewport"]["devicePixelRatio"] = 5e-324; }, true},
      {"frameCount 4096",
       [](Value& v) {
         // longFrameCount is raised with frameCount so both sit at 4096 together, showing the two
         // may be equal.
         v["performance"]["frameCount"] = 4096;
         v["performance"]["longFrameCount"] = 4096;
       },
       true},
      {"frameCount 4097", [](Value& v) { v["performance"]["frameCount"] = 4097; }, false},
      {"longFrameCount above frameCount", [](Value& v) { v["performance"]["longFrameCount"] = 301; }, false},
      {"renderPixelRatio 8", [](Value& v) { v["performance"]["renderPixelRatio"] = 8; }, true},
      {"renderPixelRatio 0", [](Value& v) { v["performance"]["renderPixelRatio"] = 0; }, false},
      {"a negative fps", [](Value& v) { v["performance"]["fps"] = -1; }, false},
      {"negative zero fps", [](Value& v) { v["performance"]["fps"] = -0.0; }, true},
      {"an infinite duration",
       [](Value& v) { v["performance"]["sampleWindowMs"] = std::numeric_limits<double>::infinity(); }, false},
      {"sampling unknown", [](Value& v) { v["performance"]["sampling"] = "done"; }, false},
      {"mode missing", [](Value& v) { v["performance"].erase("mode"); }, false},
      {"longTasks count 256", [](Value& v) { v["performance"]["longTasks"]["count"] = 256; }, true},
      {"longTasks count 257", [](Value& v) { v["performance"]["longTasks"]["count"] = 257; }, false},
      {"longTasks null", [](Value& v) { v["performance"]["longTasks"] = nullptr; }, true},
      {"vendor of 256 Chinese characters", [&](Value& v) { v["graphics"]["vendor"] = chinese_256; }, true},
      {"vendor of 257 characters", [&](Value& v) { v["graphics"]["vendor"] = chinese_256 + "a"; }, false},
      {"renderer with a tab", [](Value& v) { v["graphics"]["renderer"] = "ANGLE\t"; }, false},
      {"renderer with U+0085", [](Value& v) { v["graphics"]["renderer"] = "ANGLE\u0085"; }, false},
      {"renderer with DEL", [](Value& v) { v["graphics"]["renderer"] = "ANGLE\x7f"; }, false},
      {"renderer with U+00A0", [](Value& v) { v["graphics"]["renderer"] = "ANGLE\u00a0"; }, true},
      {"logicalProcessors 1024", [](Value& v) { v["hardware"]["logicalProcessors"] = 1024; }, true},
      {"logicalProcessors 1025", [](Value& v) { v["hardware"]["logicalProcessors"] = 1025; }, false},
      {"deviceMemoryGb 65536.5", [](Value& v) { v["hardware"]["deviceMemoryGb"] = 65536.5; }, false},
      {"nine timings", [](Value& v) { v["loadingTimings"] = timings(9); }, true},
      {"ten timings", [](Value& v) { v["loadingTimings"] = timings(10); }, false},
      {"timings null", [](Value& v) { v["loadingTimings"] = nullptr; }, false},
      {"a timing phase outside the nine", [](Value& v) { v["loadingTimings"][0]["phase"] = "other"; }, false},
      {"a negative timing", [](Value& v) { v["loadingTimings"][0]["durationMs"] = -0.5; }, false},
      {"an array instead of the object",
       [](Value& v) {
         // Replacing the whole value with an array or with null must be refused, because a
         // snapshot has to be an object.
         v = Value::array({1, 2});
       },
       false},
      {"null", [](Value& v) { v = nullptr; }, false},
  };
  // Each case starts from a fresh full(), so edits never accumulate between cases.
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    Value v = full();
    change.apply(v);
    // dump() writes 1e999 as null; the case means the literal, so it is spliced in as text.
    std::string text = v.dump();
    // "\"sampleWindowMs\":null" is 21 characters, so replace swaps exactly that member for the
    // literal 1e999. It overflows to infinity and must be rejected as not finite.
    if (change.name == "an infinite duration")
      text.replace(text.find("\"sampleWindowMs\":null"), 21, "\"sampleWindowMs\":1e999");
    EXPECT_EQ(accepted(text), change.accepted);
  }
}

TEST(Snapshot, TextLevelRules) {
  // The compact dump starts with "{", so substr(1) drops the brace and lets a key be prepended as
  // the object's first member.
  const std::string base = required_only().dump();
  // Whitespace around the object is allowed, but a further value after it is not.
  EXPECT_TRUE(accepted("  " + base + "\n"));
  EXPECT_FALSE(accepted(base + " {}"));
  // A known key twice fails; an unknown one may repeat.
  EXPECT_FALSE(accepted(R"({"online":true,)" + base.substr(1)));
  EXPECT_TRUE(accepted(R"({"x":1,"x":2,)" + base.substr(1)));
  // This text is not valid JSON, because the open array runs into the next member's key. Parsing
  // fails.
  EXPECT_FALSE(accepted(R"({"x":[1,)" + base.substr(1)));
  // An array with one element per field is no object.
  EXPECT_FALSE(accepted("[" + std::string(23, '1') + "]"));
  // A NaN duration marks the timing list invalid. Finite non-negative durations, zero included, do
  // not.
  EXPECT_TRUE(has_invalid_loading_timing({{"viewer-init", std::nan("")}}));
  EXPECT_FALSE(has_invalid_loading_timing({{"viewer-init", 0}, {"scene-build", 1}}));
}

TEST(Snapshot, WritesBackEveryFieldWithAbsentOnesAsNull) {
  // With only the required keys parsed, every optional field is written back as null, except
  // loadingTimings, which becomes an empty array.
  auto minimal = parse_snapshot(required_only().dump());
  ASSERT_TRUE(minimal) << minimal.error();
  // Output keys come out alphabetically, and all 23 appear.
  EXPECT_EQ(json::write_compact(snapshot_to_json(*minimal)),
            R"({"canvasHeight":1080,"canvasWidth":1920,"contextLosses":3,"contextLost":false,"focused":false,)"
            R"("graphics":null,"hardware":null,"hidden":false,"lastErrorType":"none","loadingPhase":null,)"
            R"("loadingState":"ready","loadingTimings":[],"map":null,"online":true,"performance":null,)"
            R"("pointerLockErrors":2,"pointerLocked":false,"readyState":"complete","rejectedPromises":1,)"
            R"("scriptErrors":0,"viewport":null,"webgl2":true,"webglState":null})");

  // Edits the full snapshot: it adds an unknown key, nulls two performance fields, removes
  // graphics.software and empties hardware. The parser treats each of these as absent members.
  Value page = full();
  page["extra"] = "dropped";
  page["performance"]["mainThreadMsP95"] = nullptr;
  page["performance"]["longTasks"] = nullptr;
  page["graphics"].erase("software");
  page["hardware"] = Value::object();
  auto snapshot = parse_snapshot(page.dump());
  ASSERT_TRUE(snapshot) << snapshot.error();
  const Value written = snapshot_to_json(*snapshot);
  // The 23 fields are the 15 required plus map, loadingPhase, webglState, viewport, performance,
  // graphics, hardware and loadingTimings. "extra" is not kept.
  EXPECT_EQ(written.size(), 23u);
  EXPECT_FALSE(written.contains("extra"));
  // Duration and rate fields are written with a fraction, so 60 becomes 60.0, while counts stay
  // integers. triangles keeps all 20 digits of 2^64 − 1.
  EXPECT_EQ(json::write_compact(written["performance"]),
            R"({"drawCalls":120,"fps":60.0,"frameCount":300,"frameMsMax":50.0,"frameMsP50":16.6,"frameMsP95":20.0,)"
            R"("frameMsP99":33.3,"geometries":40,"longFrameCount":3,"longTasks":null,"lowFpsSeconds":0.0,)"
            R"("mainThreadMsMax":null,"mainThreadMsMean":4.0,"mainThreadMsP95":null,"mode":"free-roam",)"
            R"("quality":"balanced","renderPixelRatio":1.0,"sampleAgeMs":12.0,"sampleWindowMs":5000.0,)"
            R"("sampling":"active","textures":12,"triangles":18446744073709551615})");
  EXPECT_EQ(json::write_compact(written["graphics"]),
            R"({"maxTextureSize":16384,"renderer":"ANGLE","software":null,"vendor":"Vendor"})");
  // An empty hardware object writes back with each of its five fields as null.
  EXPECT_EQ(json::write_compact(written["hardware"]),
            R"({"deviceMemoryGb":null,"jsHeapLimitBytes":null,"jsHeapTotalBytes":null,"jsHeapUsedBytes":null,)"
            R"("logicalProcessors":null})");
  EXPECT_EQ(json::write_compact(written["viewport"]), R"({"devicePixelRatio":1.25,"height":720,"width":1280})");
  EXPECT_EQ(json::write_compact(written["loadingTimings"]),
            R"([{"durationMs":12.5,"phase":"data-load"},{"durationMs":0.0,"phase":"total-load"}])");
  // loadingPhase is held and written back as an unsigned integer.
  EXPECT_EQ(written["loadingPhase"], Value(2u));

  // The second pass restores longTasks with an integral totalMs. Both durations are written as
  // floats, so 120 comes back as 120.0.
  page["performance"]["longTasks"] = Value::parse(R"({"count":2,"totalMs":120,"maxMs":80.5})");
  auto with_tasks = parse_snapshot(page.dump());
  ASSERT_TRUE(with_tasks);
  EXPECT_EQ(json::write_compact(snapshot_to_json(*with_tasks)["performance"]["longTasks"]),
            R"({"count":2,"maxMs":80.5,"totalMs":120.0})");
}

}  // namespace
}  // namespace tolvenmark::diagnostics
