# The decoder tests compare against libjpeg-turbo (an independent codec; tests only).
find_library(ZYK_TURBOJPEG_LIB turbojpeg)
find_library(ZYK_JPEG_LIB jpeg)
foreach(t dec_tile_test dec_markers_test dec_hostile_test dec_threads_test dec_coef_test)
  target_link_libraries(${t} PRIVATE ${ZYK_TURBOJPEG_LIB} ${ZYK_JPEG_LIB})
endforeach()

# The export tests go through the shared library itself (and look its names up with dlopen).
target_link_libraries(exports_tiles_test PRIVATE zyk_tiles ${ZYK_TURBOJPEG_LIB} ${CMAKE_DL_LIBS})
target_compile_definitions(exports_tiles_test PRIVATE ZYK_TILES_SO="$<TARGET_FILE:zyk_tiles>")
