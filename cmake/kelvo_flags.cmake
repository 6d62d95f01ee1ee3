# cmake/: the configuration shared by every folder: these flags, the list of builds
# (build_list.cmake, read from builds/build_list.txt, which holds each build's own flags) and the
# test names (kelvo_testing.cmake).
#
# The 32-bit modules are limited to their build's processor by the flags in the list; everything
# else on 32-bit targets stays at plain i686 with x87 math.
set(KELVO_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")

if(KELVO_ARCH STREQUAL "linux64")
  set(KELVO_FLAGS_REFERENCE "")
else()
  # The reference engine used by tests carries the SSE build's rounding, so it needs SSE.
  set(KELVO_FLAGS_REFERENCE -march=pentium3 -mtune=generic)
endif()
if(KELVO_ARCH STREQUAL "linux32")
  add_compile_options(-m32 -march=i686)
  add_link_options(-m32)
endif()
if(KELVO_ARCH STREQUAL "windows")
  add_compile_options(-march=i686)
  # Everything static: programs and modules import only system DLLs.
  add_link_options(-static -static-libgcc -static-libstdc++)
  # No link time in the PE headers (the COFF header's time stamp, the export directory's and the
  # checksum over both): the modules and kelvo.exe are the same bytes wherever and whenever the
  # commit is built, so that the release's SHA256SUMS are anyone's.
  add_link_options(-Wl,--no-insert-timestamp)
  # Nor the folder the tree was cloned into: __FILE__ (an assertion's message) names a source file
  # from the top of the tree.
  add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
endif()
