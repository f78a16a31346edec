# The encoder tests check tiles against libjpeg-turbo (a test-only oracle, never linked into a
# deliverable).
pkg_check_modules(ZYK_ENC_ORACLE REQUIRED IMPORTED_TARGET libjpeg libturbojpeg)
foreach(t enc_tiles_test enc_psnr_test)
  target_link_libraries(${t} PRIVATE PkgConfig::ZYK_ENC_ORACLE)
endforeach()
