# The list of builds, read from builds/build_list.txt (the one place it is written).
#
#   KELVO_BUILDS                   the build names, fastest first
#   KELVO_BUILD_<name>_ISA         its instruction set: engine/kernels_<isa>.cpp
#   KELVO_BUILD_<name>_NAMESPACE   the namespace of its kernels
#   KELVO_BUILD_<name>_FLAGS       compiler flags of the whole module on this configuration's target
#   KELVO_BUILD_<name>_KERNEL_FLAGS  those and the flags added for its kernels
#
# and, for C++, ${PROJECT_BINARY_DIR}/generated/kelvo/build_list.h (kelvo::builds::all).
set(KELVO_BUILD_LIST ${PROJECT_SOURCE_DIR}/builds/build_list.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KELVO_BUILD_LIST})

function(kelvo_build_list_flags out field)
  if(field STREQUAL "-")
    set(${out} "" PARENT_SCOPE)
  else()
    string(REPLACE "," ";" field "${field}")
    set(${out} "${field}" PARENT_SCOPE)
  endif()
endfunction()

file(STRINGS ${KELVO_BUILD_LIST} kelvo_build_lines REGEX "^[^#]")
set(KELVO_BUILDS "")
set(kelvo_build_entries "")
foreach(line IN LISTS kelvo_build_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(LENGTH fields count)
  if(NOT count EQUAL 6)
    message(FATAL_ERROR "${KELVO_BUILD_LIST}: \"${line}\" has ${count} fields, not 6")
  endif()
  list(GET fields 0 name)
  list(GET fields 1 isa)
  list(GET fields 2 namespace)
  if(KELVO_ARCH STREQUAL "linux64")
    list(GET fields 4 flags)
  else()
    list(GET fields 3 flags)
  endif()
  list(GET fields 5 kernel_flags)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/engine/kernels_${isa}.cpp)
    message(FATAL_ERROR "${KELVO_BUILD_LIST}: ${name}: no engine/kernels_${isa}.cpp")
  endif()
  kelvo_build_list_flags(flags "${flags}")
  kelvo_build_list_flags(kernel_flags "${kernel_flags}")
  list(APPEND KELVO_BUILDS ${name})
  set(KELVO_BUILD_${name}_ISA ${isa})
  set(KELVO_BUILD_${name}_NAMESPACE ${namespace})
  set(KELVO_BUILD_${name}_FLAGS ${flags})
  set(KELVO_BUILD_${name}_KERNEL_FLAGS ${flags} ${kernel_flags})
  string(APPEND kelvo_build_entries "    {\"${name}\", \"${isa}\"},\n")
endforeach()

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/kelvo/build_list.h @ONLY CONTENT
"// Written by cmake/build_list.cmake from builds/build_list.txt: edit that list, not this file.
#pragma once

#include <string_view>

namespace kelvo::builds {

struct build {
    std::string_view name; // the module's file name without its suffix
    std::string_view isa;  // its instruction set
};

// Fastest first.
inline constexpr build all[] = {
@kelvo_build_entries@};

} // namespace kelvo::builds
")
