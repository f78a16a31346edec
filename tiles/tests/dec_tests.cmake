# The decoder tests compare against libjpeg-turbo (an independent codec; tests only).
find_library(ZYK_TURBOJPEG_LIB turbojpeg)
find_library(ZYK_JPEG_LIB jpeg)
foreach(t dec_tile_test dec_markers_test dec_hostile_test dec_threads_test dec_coef_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE ${ZYK_TURBOJPEG_LIB} ${ZYK_JPEG_LIB})
  endif()
endforeach()
