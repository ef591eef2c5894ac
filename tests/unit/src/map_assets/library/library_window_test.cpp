// The library commands' caller check: the label and the current URL, compared as parsed URLs.
#include <gtest/gtest.h>

#include "src/map_assets/library/library_window.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::map_assets {
namespace {

TEST(LibraryWindow, OnlyTheLibraryWindowShowingTheLibraryPagePasses) {
  struct Case {
    std::string_view label;
    Result<std::string> url;
    bool passes;
  };
  const Case cases[] = {
      {windows::kLibraryWindow, std::string("tolvenmark://localhost/library.html"), true},
      {windows::kMainWindow, std::string("tolvenmark://localhost/library.html"), false},
      {"Library", std::string("tolvenmark://localhost/library.html"), false},
      {windows::kLibraryWindow, std::string("tolvenmark://localhost/index.html"), false},
      {windows::kLibraryWindow, std::string("tolvenmark://localhost/library.html?refresh=1"), false},
      {windows::kLibraryWindow, std::string("tolvenmark://localhost/library.html#maps"), false},
      {windows::kLibraryWindow, std::string("https://site.test/library.html"), false},
      {windows::kLibraryWindow, std::string("not a url"), false},
      {windows::kLibraryWindow, fail("window library is gone"), false},
  };
  for (const auto& c : cases) {
    auto checked = require_library_window(c.label, c.url);
    // The failure message shows the label and either the URL or the lookup error.
    EXPECT_EQ(checked.has_value(), c.passes) << c.label << " " << (c.url ? *c.url : c.url.error());
    if (!checked) {
      // Every refusal returns the same kLibraryWindowOnly message, whatever the reason.
      EXPECT_EQ(checked.error(), kLibraryWindowOnly);
    }
  }
}

}  // namespace
}  // namespace tolvenmark::map_assets
