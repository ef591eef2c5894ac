# Shared settings for the project's own targets.

# tm_warnings(<target>): the warning set of our own code; -Werror where TOLVENMARK_WERROR is on.
function(tm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor)
  # GCC 12 at -O2 and above warns of overlapping copies inside std::string's own operator+
  # (a false positive fixed in GCC 13), so that check is off there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(TOLVENMARK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tm_javascriptcore_program(<target>): for a program that runs WebKit. JavaScriptCore binds to the
# program's own copy of std::shared_ptr's release code; the sanitiser's type check there cannot see
# JSC's types and reports every release, so that one check is off in such programs.
function(tm_javascriptcore_program target)
  if(TOLVENMARK_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()

# tm_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...]): a static library of the project,
# reachable as tolvenmark::<name>, with include paths rooted at the repository top
# (#include "platform/json/reader.h").
function(tm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(tm_${name} STATIC ${ARG_SOURCES})
  add_library(tolvenmark::${name} ALIAS tm_${name})
  target_include_directories(tm_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(tm_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  tm_warnings(tm_${name})
endfunction()

# tm_test(<name> SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest executable registered with ctest.
# The program is among the programs of each label (tm_label_programs). With RUN_BY_OTHER_TESTS the
# program is not registered as a test of its own: tests added beside it run it (under a display,
# with a filter).
function(tm_test name)
  cmake_parse_arguments(ARG "RUN_BY_OTHER_TESTS" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE TOLVENMARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  tm_warnings(${name})
  if(NOT ARG_RUN_BY_OTHER_TESTS)
    add_test(NAME ${name} COMMAND ${name})
    if(ARG_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
  endif()
  foreach(label IN LISTS ARG_LABELS)
    tm_label_programs(${label} ${name})
  endforeach()
endfunction()

# tm_label_programs(<label> <target>...): the programs the tests of <label> run. A build preset
# that runs one label's tests builds the target <label>_programs (made by tm_label_targets), which
# depends on all of them.
function(tm_label_programs label)
  set_property(GLOBAL APPEND PROPERTY TM_PROGRAMS_${label} ${ARGN})
endfunction()

# tm_label_targets(<target> <label>...): the target <target>, depending on the programs of every
# named label; made only when there are any.
function(tm_label_targets target)
  set(programs)
  foreach(label IN LISTS ARGN)
    get_property(labelled GLOBAL PROPERTY TM_PROGRAMS_${label})
    list(APPEND programs ${labelled})
  endforeach()
  if(programs)
    list(REMOVE_DUPLICATES programs)
    add_custom_target(${target})
    add_dependencies(${target} ${programs})
  endif()
endfunction()

# tm_subdirs(): adds every direct subdirectory that has a CMakeLists.txt, so that areas can
# land one at a time without touching their parent.
macro(tm_subdirs)
  file(GLOB _tm_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _tm_children)
  foreach(_tm_child IN LISTS _tm_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_tm_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_tm_child}/CMakeLists.txt)
      add_subdirectory(${_tm_child})
    endif()
  endforeach()
endmacro()
