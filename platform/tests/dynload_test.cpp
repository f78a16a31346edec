/*
 * Checks the dynamic-loading layer: how library names map to shared-object file names, which
 * directory the running program's own module lies in, and that loading, symbol lookup and failure
 * each report as expected.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/dynload.h"

namespace {

namespace p = zyk::platform;

TEST(Dynload, LibraryNamesMapToSharedObjects) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"zyk_patch.dll", "libzyk_patch.so"}, {"zyk_tiles.DLL", "libzyk_tiles.so"},
               {"zyk_tiles", "libzyk_tiles.so"},     {"libGL.so.1", "libGL.so.1"},
               {"libfoo.so", "libfoo.so"},           {"/opt/x/liby.so", "/opt/x/liby.so"}};
  // Names ending in .dll in either case, or bare, become lib<name>.so; names already naming a
  // shared object, or a path, pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(p::library_file_name(c.in), c.out) << c.in;
}

TEST(Dynload, OwnModuleIsTheTestProgram) {
  std::string dir = p::own_module_dir();
  ASSERT_FALSE(dir.empty());
  // The last path part, after the final slash, must be tests.
  EXPECT_EQ(dir.substr(dir.rfind('/') + 1), "tests");
}

// Test programs sit in tests/ beside lib/: the library is found through ../lib.
TEST(Dynload, FindsALibraryBesideTheCallerOrInLib) {
  void* h = p::load_library("zyk_common.dll");
  ASSERT_NE(h, nullptr) << p::load_error();
  EXPECT_NE(p::find_symbol(h, "zyk_env_get_int"), nullptr);
  EXPECT_EQ(p::find_symbol(h, "no_such_symbol"), nullptr);
  p::close_library(h);
}

TEST(Dynload, MissingLibraryFailsWithAReason) {
  EXPECT_EQ(p::load_library("zyk_no_such_library.dll"), nullptr);
  EXPECT_NE(p::load_error(), "");
  EXPECT_EQ(p::load_library("/nonexistent/libx.so"), nullptr);
}

}  // namespace
