/*
 * Tests the loader that fills the process-wide jrt_codecs table from shared libraries. A normal
 * load finds the patch and tile codecs, and the test then compresses through them. Setting
 * HBQ_USE_RLE makes the loader use the built-in run length functions and leave the patch library
 * unloaded. A failed load either ends the process or returns zero with the table cleared. Tests
 * that need a process where nothing is loaded yet run in EXPECT_EXIT children. The fake tile codec
 * hands its output to record_tile, which stores it in g_tiles so the test can count what was
 * emitted.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/tests/log_capture.h"
#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/jrt_config.h"
#include "jrt/libjrt/rle.h"

namespace {

// Collects each tile pointer the tile codec emits; it is cleared before use, and the fake library
// emits one tile per call.
std::vector<const void*> g_tiles;
void record_tile(unsigned char* tile, int32_t) { g_tiles.push_back(tile); }

// RTLD_NOLOAD makes dlopen only report whether the library is already mapped, without loading it,
// so this tells whether the patch library was pulled in.
bool patch_library_loaded() { return dlopen("libzyk_patch.so", RTLD_NOW | RTLD_NOLOAD) != nullptr; }

class CodecLoader : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // children start afresh: nothing loaded
    // Cleared so that a value left in the environment cannot switch the parent's loads over to run
    // length coding.
    unsetenv("HBQ_USE_RLE");
  }
};

TEST_F(CodecLoader, LoadsBothLibrariesAndCompressesThroughThem) {
  zyk::test::log_capture capture;
  // Both loaders return 1 on success, and their announcement lines on stderr name the library they
  // found.
  EXPECT_EQ(load_compression_lib(), 1);
  EXPECT_EQ(load_tiles_compression_lib(), 1);
  const std::string err = capture.text();
  EXPECT_NE(err.find("HBQ: using compression lib: libzyk_patch.so comp="), std::string::npos) << err;
  EXPECT_NE(err.find("HBQ: using tiles compression lib: libzyk_tiles.so comp_tiles="),
            std::string::npos)
      << err;
  ASSERT_NE(jrt_codecs.patch_module, nullptr);
  ASSERT_NE(jrt_codecs.tiles_module, nullptr);

  // The patch codec is the real one: a stripe survives the trip.
  std::vector<uint8_t> px(7 * 3 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7);
  void* out = nullptr;
  jrt_free_fn release = nullptr;
  int size = 0, word = 0;
  // Compresses a 7 by 3 stripe of 4-byte pixels (84 bytes); out, release, size and word come back
  // filled, and word is passed on unchanged to the decoder.
  ASSERT_EQ(call_compress_patch(px.data(), 4, 7, 3, &out, &release, &size, &word, nullptr), 1);
  std::vector<uint8_t> back(px.size());
  EXPECT_EQ(jrt_codecs.DecompressPatch(out, 4, 7, 0, 0, 7, 3, size, back.data(), word), 1);
  // The buffer is freed through the function the codec handed back, not by the test itself.
  release(out);
  EXPECT_EQ(back, px);

  // The tile codec is the fake one beside this program.
  int flag = 0;
  g_tiles.clear();
  // The fake library sets the flag to 1 and emits one three-byte tile through record_tile, so
  // g_tiles ends up with exactly one entry.
  EXPECT_EQ(call_compress_tiles_patch(px.data(), 4, 7, 3, nullptr, nullptr, &flag, nullptr,
                                      record_tile),
            1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(g_tiles.size(), 1u);
  // 7 is the constant the fake decoder returns, which shows the call reached the fake library.
  EXPECT_EQ(jrt_codecs.DecompressTilesPatch(nullptr, 4, 0, 0, 0, 0, 0, nullptr), 7);
  Dl_info info{};
  // dladdr maps the function pointer to the file that defines it, so the test can check the path
  // of the tile library that was actually loaded.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(jrt_codecs.CompressTilesPatch), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("/codec_loader/libzyk_tiles.so"), std::string::npos)
      << info.dli_fname;
}

TEST_F(CodecLoader, RunLengthChoiceLoadsNoPatchLibrary) {
  // Runs in a child so the patch library cannot already be mapped. The patch entries must be the
  // built-in rle functions, patch_module must stay null, no "using compression lib" line may
  // appear, and the tile library must still load; exit code 3 reports any failed condition.
  EXPECT_EXIT(
      {
        setenv("HBQ_USE_RLE", "1", 1);  // read by the loader itself: no jrt_init ran here
        zyk::test::log_capture capture;
        const bool loaded = load_compression_lib() == 1 && load_tiles_compression_lib() == 1;
        const std::string err = capture.text();
        const bool ok = loaded && jrt_codecs.CompressPatch == rle_compress &&
                        jrt_codecs.DecompressPatch == rle_decompress &&
                        jrt_codecs.patch_module == nullptr && !patch_library_loaded() &&
                        jrt_codecs.tiles_module != nullptr &&
                        err.find("using compression lib") == std::string::npos;
        std::exit(ok ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(CodecLoader, MissingLibraryEndsTheProcess) {
  // With exit_process, a library that cannot be opened prints two LoadLibrary lines and then the
  // initialisation error, and the process exits with status 1.
  EXPECT_EXIT(jrt_load_tiles_codec("zyk_no_such_codec", jrt_load_failure::exit_process),
              testing::ExitedWithCode(1),
              "HBQ: LoadLibrary of libzyk_no_such_codec.so: error [0-9]+, ... \n"
              "HBQ: LoadLibrary of libzyk_no_such_codec.so: [0-9]+, aborting \n"
              "(.|\n)*HBQ: Error: Compression failed to initialize\n");
}

TEST_F(CodecLoader, MissingEntryPointLeavesNoHalfFilledTable) {
  zyk::test::log_capture capture;
  // FAKE_PATCH_NODECOMP exports only CompressPatch. With return_zero the loader returns 0 and
  // leaves both entries and the module handle null, even though CompressPatch itself was resolved.
  EXPECT_EQ(jrt_load_patch_codec(FAKE_PATCH_NODECOMP, jrt_load_failure::return_zero), 0);
  const std::string err = capture.text();
  EXPECT_NE(err.find("error when accessing DecompressPatch:"), std::string::npos) << err;
  EXPECT_NE(err.find("HBQ: Error: Compression failed to initialize\n"), std::string::npos) << err;
  EXPECT_EQ(jrt_codecs.CompressPatch, nullptr);
  EXPECT_EQ(jrt_codecs.DecompressPatch, nullptr);
  EXPECT_EQ(jrt_codecs.patch_module, nullptr);
  // The plug-in's form returns instead of ending the process; the library was released.
  EXPECT_EQ(dlopen(FAKE_PATCH_NODECOMP, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
