# The codec loaders' test runs from a folder of its own, beside a fake tile codec library, so
# "found beside the loading module" is exercised without putting a fake beside other tests.
set(loader_dir ${CMAKE_BINARY_DIR}/tests/codec_loader)
add_library(jrt_fake_tiles SHARED ${CMAKE_CURRENT_LIST_DIR}/loader/fake_tiles.cpp)
target_include_directories(jrt_fake_tiles PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(jrt_fake_tiles PROPERTIES OUTPUT_NAME zyk_tiles LIBRARY_OUTPUT_DIRECTORY ${loader_dir})
add_library(jrt_fake_patch_nodecomp SHARED ${CMAKE_CURRENT_LIST_DIR}/loader/fake_patch_nodecomp.cpp)
target_include_directories(jrt_fake_patch_nodecomp PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(jrt_fake_patch_nodecomp PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${loader_dir})

# Verbose: which library was loaded is a trace.
zyk_add_test(codec_loader_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader/codec_loader_test.cpp
             LIBS jrt zyk_common zyk_platform PROPERTIES ENVIRONMENT HBQ_VERBOSE=1)
# Both libraries sit beside the program: the fake tile codec, and a link to the real patch
# codec (a search through RUNPATH would not do: under ASan dlopen is called from the sanitizer's
# runtime, whose RUNPATH is not ours).
set_target_properties(codec_loader_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${loader_dir}
                      INSTALL_RPATH "$ORIGIN;${CMAKE_BINARY_DIR}/lib")
add_dependencies(codec_loader_test zyk_patch jrt_fake_tiles jrt_fake_patch_nodecomp)
add_custom_command(TARGET codec_loader_test POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:zyk_patch> ${loader_dir}/libzyk_patch.so)
target_compile_definitions(codec_loader_test PRIVATE
  FAKE_PATCH_NODECOMP="$<TARGET_FILE:jrt_fake_patch_nodecomp>")
