// Codec loaders: the patch codec (libzyk_patch.so, or the built-in run-length codec with
// HBQ_USE_RLE) and the tile codec (libzyk_tiles.so), both looked up by name beside the module that
// loads them. Each deliverable has its own jrt_codecs; the loaders fill it once (sender start-up,
// each receiver session) and it is read without locks afterwards.
#pragma once

#include <cstdint>
#include <type_traits>

#include "patch/zyk_patch.h"
#include "tiles/zyk_tiles.h"

// The tile codec's callback: one finished express packet, valid only during the call.
using jrt_tile_emit_fn = zyk_tile_emit_fn;

// The entry points' types are those the libraries declare.
using CompressTilesPatch_fn = decltype(&::CompressTilesPatch);
using DecompressTilesPatch_fn = decltype(&::DecompressTilesPatch);
static_assert(std::is_same_v<CompressPatch_fn, decltype(&::CompressPatch)>);
static_assert(std::is_same_v<DecompressPatch_fn, decltype(&::DecompressPatch)>);

struct jrt_codec_table {
  CompressPatch_fn CompressPatch;
  DecompressPatch_fn DecompressPatch;
  void* patch_module;  // dlopen handle; always null with the run-length codec
  CompressTilesPatch_fn CompressTilesPatch;
  DecompressTilesPatch_fn DecompressTilesPatch;
  void* tiles_module;
};

extern jrt_codec_table jrt_codecs;

// What the loaders do when a library or an entry point is missing: the sender and remoteseat end
// the process (status 1); the viewer plug-in must not, so it asks for a 0 result instead.
enum class jrt_load_failure { exit_process, return_zero };

// Fill words 1-3 / 4-6 of jrt_codecs. Both run jrt_init first, since HBQ_USE_RLE decides.
// Result 1 on success; on failure the messages are printed, the table's words are cleared and,
// by default, the process ends with status 1. Loading again is harmless (the library stays
// loaded; the same pointers are found).
int load_compression_lib(jrt_load_failure on_failure = jrt_load_failure::exit_process);
int load_tiles_compression_lib(jrt_load_failure on_failure = jrt_load_failure::exit_process);

// The loaders with another library name or path (tests load fake codec libraries this way).
int jrt_load_patch_codec(const char* library, jrt_load_failure on_failure);
int jrt_load_tiles_codec(const char* library, jrt_load_failure on_failure);

// The sender compresses only through these; they forward to the current pointers.
int call_compress_patch(const void* pixels, int bpp, int width, int height, void** out,
                        jrt_free_fn* free_out, int* size_out, int* codec_word,
                        const codec_params* params);
int call_compress_tiles_patch(const void* pixels, int bpp, int width, int height,
                              zyk::tiles::TileQueue* queue, void* unused, int* codec_word,
                              const codec_params* params, jrt_tile_emit_fn emit);
