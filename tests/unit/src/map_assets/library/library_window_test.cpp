// The library commands' caller check: the label and the current URL, compared as parsed URLs.
#include <gtest/gtest.h>

#include "src/map_assets/library/library_window.h"

namespace tolvenmark::map_assets {
namespace {

TEST(LibraryWindow, OnlyTheLibraryWindowShowingTheLibraryPagePasses) {
  struct Case {
    const char* label;
    Result<std::string> url;
    bool passes;
  };
  const Case cases[] = {
      {"library", std::string("tolvenmark://localhost/library.html"), true},
      {"main", std::string("tolvenmark://localhost/library.html"), false},
      {"Library", std::string("tolvenmark://localhost/library.html"), false},
      {"library", std::string("tolvenmark://localhost/index.html"), false},
      {"library", std::string("tolvenmark://localhost/library.html?refresh=1"), false},
      {"library", std::string("tolvenmark://localhost/library.html#maps"), false},
      {"library", std::string("https://site.test/library.html"), false},
      {"library", std::string("not a url"), false},
      {"library", fail("window library is gone"), false},
  };
  for (const auto& c : cases) {
    auto checked = require_library_window(c.label, c.url);
    EXPECT_EQ(checked.has_value(), c.passes) << c.label << " " << (c.url ? *c.url : c.url.error());
    if (!checked) {
      EXPECT_EQ(checked.error(), kLibraryWindowOnly);
    }
  }
}

}  // namespace
}  // namespace tolvenmark::map_assets
