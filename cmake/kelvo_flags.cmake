# Instruction-set flags per build and platform.
#
# The 32-bit modules are limited to their build's processor: kelvo_3DNow to the Athlon (MMX,
# integer SSE extensions, 3DNow!, no SSE), Kelvo_SSE to the Pentium III (MMX, SSE, no SSE2);
# Kelvo_AVX2's kernels use AVX2 (never FMA, which rounds differently), the rest of it SSE.
# Everything else on 32-bit targets stays at plain i686 with x87 math.
set(KELVO_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")

if(KELVO_ARCH STREQUAL "linux64")
  set(KELVO_FLAGS_3DNOW -m3dnow)
  set(KELVO_FLAGS_SSE "")
  set(KELVO_FLAGS_AVX2 -mavx2)
  set(KELVO_FLAGS_REFERENCE "")
else()
  set(KELVO_FLAGS_3DNOW -march=athlon -mtune=generic)
  set(KELVO_FLAGS_SSE -march=pentium3 -mtune=generic)
  # Kelvo_AVX2: its kernels only; the rest of that module is compiled as the SSE build, so that
  # filter_init can refuse an older processor before any wider instruction runs.
  set(KELVO_FLAGS_AVX2 -march=pentium3 -mavx2 -mtune=generic)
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
endif()
