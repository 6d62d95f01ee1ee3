# Test names: every test's name starts with its platform (linux64/, linux64-asan/, linux64-tsan/,
# linux32/, windows/), so that the runs of several configurations are told apart and `ctest -R` can pick one.
# kelvo_add_test(name ...) is add_test with that prefix; set_tests_properties then names
# ${KELVO_TEST_PREFIX}<name>. tests/CMakeLists.txt adds the build after it for programs of one build.
if(KELVO_SANITIZE)
  set(KELVO_TEST_PREFIX "${KELVO_ARCH}-asan/")
elseif(KELVO_TSAN)
  set(KELVO_TEST_PREFIX "${KELVO_ARCH}-tsan/")
else()
  set(KELVO_TEST_PREFIX "${KELVO_ARCH}/")
endif()

function(kelvo_add_test name)
  add_test(NAME ${KELVO_TEST_PREFIX}${name} ${ARGN})
endfunction()

# At the end of a folder's tests: a test added with add_test alone would run unnamed by platform.
function(kelvo_check_test_names)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    string(FIND "${test}" "${KELVO_TEST_PREFIX}" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "test ${test}: add it with kelvo_add_test, so that its name starts with ${KELVO_TEST_PREFIX}")
    endif()
  endforeach()
endfunction()
