// The checks and the export form of the settings document.
#include "src/settings_export/settings_export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvenmark::settings_export {
namespace {

// The error constants are copied into strings so each case compares error() by value.
const std::string kFormat = std::string(kSettingsFormatInvalid);
const std::string kContent = std::string(kSettingsContentInvalid);

// Schema and settings go in as raw JSON text, so cases can write versions like 1.0, 1e0 or "1"
// exactly.
std::string document(std::string_view settings, std::string_view schema = "1") {
  return R"({"format":"tolvenmark-settings","schemaVersion":)" + std::string(schema) + R"(,"settings":)" +
         std::string(settings) + "}";
}

// Anything that is not one JSON object with format exactly "tolvenmark-settings", schemaVersion
// written as the plain integer 1 and an object for settings is a format error, as is trailing
// text; a wrongly cased or unknown section, or a section that is not an object, is a content
// error.
TEST(SettingsExport, RefusesDocumentsOutsideTheFrame) {
  struct Case {
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not json", kFormat},
      {"", kFormat},
      {"[1]", kFormat},
      {R"("tolvenmark-settings")", kFormat},
      {R"({"schemaVersion":1,"settings":{}})", kFormat},
      {R"({"format":"Tolvenmark-settings","schemaVersion":1,"settings":{}})", kFormat},
      {R"({"format":1,"schemaVersion":1,"settings":{}})", kFormat},
      {document("{}", "1.0"), kFormat},
      {document("{}", "1e0"), kFormat},
      {document("{}", "2"), kFormat},
      {document("{}", "\"1\""), kFormat},
      {document("{}", "-1"), kFormat},
      {R"({"format":"tolvenmark-settings","schemaVersion":1})", kFormat},
      {document("[]"), kFormat},
      {document("null"), kFormat},
      {document(R"({"Audio":{}})"), kContent},
      {document(R"({"audio":[]})"), kContent},
      {document(R"({"audio":{},"graphics":null})"), kContent},
      {document(R"({"audio":{},"unknown":{}})"), kContent},
      {document(R"({"audio":{}})") + " x", kFormat},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the input text.
    SCOPED_TRACE(c.content);
    auto formatted = format_settings_export(c.content);
    ASSERT_FALSE(formatted);
    EXPECT_EQ(formatted.error(), c.expected);
  }
}

TEST(SettingsExport, TheSizeLimitIsInBytes) {
  // Padding in an extra root member brings the text to an exact length.
  auto padded = [](std::size_t length) {
    std::string text = R"({"format":"tolvenmark-settings","schemaVersion":1,"settings":{},"pad":"")";
    // The x's go before the closing quote: for a base text of L bytes, length − L − 1 of them plus
    // the final "}" give exactly `length` bytes.
    text.insert(text.size() - 1, std::string(length - text.size() - 1, 'x'));
    text += "}";
    return text;
  };
  // Exactly kMaxSettingsBytes passes; one byte more is refused as kSettingsTooLarge.
  EXPECT_EQ(padded(kMaxSettingsBytes).size(), kMaxSettingsBytes);
  EXPECT_TRUE(format_settings_export(padded(kMaxSettingsBytes)));
  auto over = format_settings_export(padded(kMaxSettingsBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kSettingsTooLarge);
}

// Keys are sorted by their bytes, so "Alpha" comes before "format", with two spaces of indentation
// for each level and an empty object written as {}.
TEST(SettingsExport, WritesTheDocumentAgainInTheExportForm) {
  struct Case {
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"settings":{},"schemaVersion":1,"format":"tolvenmark-settings"})",
       "{\n  \"format\": \"tolvenmark-settings\",\n  \"schemaVersion\": 1,\n  \"settings\": {}\n}"},
      // Every section, extra root members in their sorted place, nested keys sorted, numbers in
      // the shortest form, Chinese text unescaped, the last of a repeated key kept.
      {R"({"format":"tolvenmark-settings","zeta":[],"Alpha":true,"schemaVersion":1,"settings":{)"
       R"("keyBindings":{},"audio":{"volume":1.50,"mute":false},"graphics":{},"combat":{},"viewport":{},)"
       R"("controls":{},"movement":{},"minimap":{"label":"小地图","label":"地图"},"crosshair":{"b":1,"a":2},)"
       R"("abilityTraining":{}}})",
       "{\n"
       "  \"Alpha\": true,\n"
       "  \"format\": \"tolvenmark-settings\",\n"
       "  \"schemaVersion\": 1,\n"
       "  \"settings\": {\n"
       "    \"abilityTraining\": {},\n"
       "    \"audio\": {\n"
       "      \"mute\": false,\n"
       "      \"volume\": 1.5\n"
       "    },\n"
       "    \"combat\": {},\n"
       "    \"controls\": {},\n"
       "    \"crosshair\": {\n"
       "      \"a\": 2,\n"
       "      \"b\": 1\n"
       "    },\n"
       "    \"graphics\": {},\n"
       "    \"keyBindings\": {},\n"
       "    \"minimap\": {\n"
       "      \"label\": \"地图\"\n"
       "    },\n"
       "    \"movement\": {},\n"
       "    \"viewport\": {}\n"
       "  },\n"
       "  \"zeta\": []\n"
       "}"},
  };
  for (const auto& c : cases) {
    auto formatted = format_settings_export(c.content);
    // On failure, the error text is printed with the assertion.
    ASSERT_TRUE(formatted) << formatted.error();
    EXPECT_EQ(*formatted, c.expected);
  }
}

}  // namespace
}  // namespace tolvenmark::settings_export
