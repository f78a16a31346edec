// Codec loaders.
#include "jrt/libjrt/codecs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/jrt_config.h"
#include "jrt/libjrt/rle.h"
#include "platform/dynload.h"

static const zyk::log vlog("jrt.codecs");

namespace zp = zyk::platform;

jrt_codec_table jrt_codecs;

namespace {

// Receiver sessions load again while other sessions decode through the table: loaders take turns,
// and a word is stored only when it changes (a repeated load finds the same values).
std::mutex g_loading;

template <class T>
void set(T& word, T value) {
  if (word != value) word = value;
}

// Loads a library by name; a failed load is tried once more when `attempts` is 2 (a file being
// replaced while we start). Prints the two failure lines; nullptr on failure.
void* load_named(const std::string& file, int attempts) {
  int first_error = 0;
  for (int i = 0; i < attempts; ++i) {
    errno = 0;
    if (void* handle = zp::load_library(file.c_str())) return handle;
    if (i == 0) first_error = errno;
  }
  const std::string why = zp::load_error();
  // The system's texts, word for word ("LoadLibrary" is dlopen here).
  vlog.always("HBQ: LoadLibrary of %s: error %d, ... \n", file.c_str(), first_error);
  vlog.always("HBQ: LoadLibrary of %s: %d, aborting \n", file.c_str(), errno);
  if (!why.empty()) vlog.always("HBQ: %s\n", why.c_str());
  return nullptr;
}

void* entry_point(void* handle, const char* name) {
  void* fn = zp::find_symbol(handle, name);
  if (!fn) {
    const std::string why = zp::load_error();
    vlog.always("error when accessing %s:: %s\n", name,
                why.empty() ? "symbol not found" : why.c_str());
  }
  return fn;
}

int fail(void*& module, jrt_load_failure on_failure) {
  if (module) zp::close_library(module);
  module = nullptr;
  vlog.always("HBQ: Error: Compression failed to initialize\n");
  if (on_failure == jrt_load_failure::exit_process) std::exit(1);
  return 0;
}

}  // namespace

int load_compression_lib(jrt_load_failure on_failure) {
  return jrt_load_patch_codec("zyk_patch", on_failure);
}

int load_tiles_compression_lib(jrt_load_failure on_failure) {
  return jrt_load_tiles_codec("zyk_tiles", on_failure);
}

int jrt_load_patch_codec(const char* library, jrt_load_failure on_failure) {
  // The choice of codec is a setting: make sure the settings have been read (a receiver session
  // builds its codecs before it reads them), or HBQ_USE_RLE would be missed the first time.
  jrt_init();
  std::lock_guard<std::mutex> hold(g_loading);
  jrt_codec_table& t = jrt_codecs;
  if (jrt_config_now()->HBQ_USE_RLE) {
    set<CompressPatch_fn>(t.CompressPatch, rle_compress);
    set<DecompressPatch_fn>(t.DecompressPatch, rle_decompress);
    return 1;
  }
  const std::string file = zp::library_file_name(library);
  void* module = load_named(file, 2);
  void* comp = module ? entry_point(module, "CompressPatch") : nullptr;
  void* decomp = comp ? entry_point(module, "DecompressPatch") : nullptr;
  if (!decomp) {
    set<CompressPatch_fn>(t.CompressPatch, nullptr);
    set<DecompressPatch_fn>(t.DecompressPatch, nullptr);
    set<void*>(t.patch_module, nullptr);
    return fail(module, on_failure);
  }
  set(t.CompressPatch, reinterpret_cast<CompressPatch_fn>(comp));
  set(t.DecompressPatch, reinterpret_cast<DecompressPatch_fn>(decomp));
  set(t.patch_module, module);
  vlog.trace("HBQ: using compression lib: %s comp=%p, decomp=%p \n", file.c_str(), comp, decomp);
  return 1;
}

int jrt_load_tiles_codec(const char* library, jrt_load_failure on_failure) {
  jrt_init();
  std::lock_guard<std::mutex> hold(g_loading);
  jrt_codec_table& t = jrt_codecs;
  const std::string file = zp::library_file_name(library);
  // With the run-length codec the first attempt is skipped; the tile codec is needed either way.
  void* module = load_named(file, jrt_config_now()->HBQ_USE_RLE ? 1 : 2);
  void* comp = module ? entry_point(module, "CompressTilesPatch") : nullptr;
  void* decomp = comp ? entry_point(module, "DecompressTilesPatch") : nullptr;
  if (!decomp) {
    set<CompressTilesPatch_fn>(t.CompressTilesPatch, nullptr);
    set<DecompressTilesPatch_fn>(t.DecompressTilesPatch, nullptr);
    set<void*>(t.tiles_module, nullptr);
    return fail(module, on_failure);
  }
  set(t.CompressTilesPatch, reinterpret_cast<CompressTilesPatch_fn>(comp));
  set(t.DecompressTilesPatch, reinterpret_cast<DecompressTilesPatch_fn>(decomp));
  set(t.tiles_module, module);
  vlog.trace("HBQ: using tiles compression lib: %s comp_tiles=%p, decomp_tiles=%p \n", file.c_str(),
             comp, decomp);
  return 1;
}

int call_compress_patch(const void* pixels, int bpp, int width, int height, void** out,
                        jrt_free_fn* free_out, int* size_out, int* codec_word,
                        const codec_params* params) {
  return jrt_codecs.CompressPatch(pixels, bpp, width, height, out, free_out, size_out, codec_word,
                                  params);
}

int call_compress_tiles_patch(const void* pixels, int bpp, int width, int height,
                              zyk::tiles::TileQueue* queue, void* unused, int* codec_word,
                              const codec_params* params, jrt_tile_emit_fn emit) {
  return jrt_codecs.CompressTilesPatch(pixels, bpp, width, height, queue, unused, codec_word,
                                       params, emit);
}
