# kelvo_unity_apart(<unit>...): units of the current folder that the unity build (KELVO_UNITY_BUILD)
# compiles on their own, because a file-local name of theirs is also defined by another unit of the
# same target.
function(kelvo_unity_apart)
  foreach(_u ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_u}.cpp)
      message(FATAL_ERROR "kelvo_unity_apart: no ${_u}.cpp in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${_u}.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# kelvo_library(NAME <target> [UNITS ...] [DEPS ...] [PRIVATE ...]): one static library from every
# .cpp in the folder, or, with UNITS, from the named units' .cpp and .h files only (a folder that
# holds several libraries). DEPS are the libraries its headers expose to users (public), PRIVATE
# those only its sources use. New units need no CMake edit without UNITS: the glob is re-checked at
# build time.
function(kelvo_library)
  cmake_parse_arguments(K "" "NAME" "UNITS;DEPS;PRIVATE" ${ARGN})
  if(K_UNITS)
    set(_src "")
    set(_hdr "")
    foreach(_u ${K_UNITS})
      set(_found FALSE)
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_u}.cpp)
        list(APPEND _src ${CMAKE_CURRENT_SOURCE_DIR}/${_u}.cpp)
        set(_found TRUE)
      endif()
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_u}.h)
        list(APPEND _hdr ${CMAKE_CURRENT_SOURCE_DIR}/${_u}.h)
        set(_found TRUE)
      endif()
      if(NOT _found)
        message(FATAL_ERROR "${K_NAME}: no unit ${_u} in ${CMAKE_CURRENT_SOURCE_DIR}")
      endif()
    endforeach()
  else()
    file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB _hdr CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  # Headers named *Parts.h are private: shared by the library's own units (and its tests, which
  # include from the source folder), never installed.
  set(_private_hdr ${_hdr})
  list(FILTER _private_hdr INCLUDE REGEX "Parts\\.h$")
  list(FILTER _hdr EXCLUDE REGEX "Parts\\.h$")
  add_library(${K_NAME} STATIC ${_src} ${_private_hdr})
  # The other headers are the library's public file set: included from here while building, from
  # the installed include folder after installation.
  target_sources(${K_NAME} PUBLIC FILE_SET HEADERS BASE_DIRS ${CMAKE_CURRENT_SOURCE_DIR} FILES ${_hdr})
  target_include_directories(${K_NAME} PUBLIC $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
  target_link_libraries(${K_NAME} PUBLIC ${K_DEPS} PRIVATE ${K_PRIVATE})
  # A header added after the first build must re-run moc even when the earlier scan found nothing.
  set_property(TARGET ${K_NAME} APPEND PROPERTY AUTOGEN_TARGET_DEPENDS ${_hdr} ${_private_hdr})
  kelvo_precompile(${K_NAME})
  if(K_UNITS)
    # Libraries sharing a folder are fenced by unit (kelvo_forbid_widgets).
    set_property(TARGET ${K_NAME} PROPERTY KELVO_UNITS ${K_UNITS})
    set_property(GLOBAL APPEND PROPERTY KELVO_UNIT_LIBRARIES ${K_NAME})
  endif()
endfunction()

# The libraries a target hands on to its users (through PUBLIC and INTERFACE links), recursively;
# the link-only entries of a static library's private dependencies hand on nothing to compile with.
function(kelvo_usage_libraries target out)
  set(_seen "")
  set(_todo ${target})
  while(_todo)
    list(POP_FRONT _todo _t)
    if(NOT TARGET ${_t} OR _t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    get_target_property(_links ${_t} INTERFACE_LINK_LIBRARIES)
    if(_links)
      foreach(_l ${_links})
        if(NOT _l MATCHES "^\\$<LINK_ONLY:")
          list(APPEND _todo ${_l})
        endif()
      endforeach()
    endif()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# The libraries a target's link takes in: its own, those its dependencies hand on, and the private
# dependencies of static libraries (linked into every user), recursively; aliases resolved.
function(kelvo_link_closure target out)
  set(_seen "")
  get_target_property(_own ${target} LINK_LIBRARIES)
  set(_todo ${target})
  if(_own)
    list(APPEND _todo ${_own})
  endif()
  while(_todo)
    list(POP_FRONT _todo _t)
    if(_t MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
      set(_t ${CMAKE_MATCH_1})
    endif()
    if(_t MATCHES "^\\$<" OR _t IN_LIST _seen)
      continue()
    endif()
    if(TARGET ${_t})
      get_target_property(_aliased ${_t} ALIASED_TARGET)
      if(_aliased)
        set(_t ${_aliased})
        if(_t IN_LIST _seen)
          continue()
        endif()
      endif()
      get_target_property(_links ${_t} INTERFACE_LINK_LIBRARIES)
      if(_links)
        list(APPEND _todo ${_links})
      endif()
    endif()
    list(APPEND _seen ${_t})
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# kelvo_model_program(<target>...): programs that must link no widget library, like the model
# libraries (fuzz targets); checked by kelvo_forbid_widgets.
function(kelvo_model_program)
  set_property(GLOBAL APPEND PROPERTY KELVO_MODEL_PROGRAMS ${ARGN})
endfunction()

# What the model layer must never link: Qt Widgets, PrintSupport (built on Widgets) and the
# platform's GUI library.
set(KELVO_WIDGET_LIBRARIES Qt6::Widgets Qt6::PrintSupport TqPlatformGui)

# kelvo_forbid_widgets(<target>...): the model libraries, and the programs named with
# kelvo_model_program, must build and link without Qt Widgets. Fails the configuration when the
# link of one takes in a widget library, and registers a test that checks the same at link level
# (the link closures CMake computed, and ldd over the built programs) and that no source or header
# of the libraries includes a Qt Widgets header.
function(kelvo_forbid_widgets)
  set(_dirs "")
  set(_closures "")
  get_property(_programs GLOBAL PROPERTY KELVO_MODEL_PROGRAMS)
  foreach(_t ${ARGN} ${_programs})
    kelvo_link_closure(${_t} _links)
    foreach(_w ${KELVO_WIDGET_LIBRARIES})
      if(_w IN_LIST _links)
        message(FATAL_ERROR "${_t} belongs to the model layer and must not link ${_w}")
      endif()
    endforeach()
    string(REPLACE ";" "," _links_text "${_links}")
    list(APPEND _closures "${_t}=${_links_text}")
  endforeach()
  foreach(_t ${ARGN})
    get_target_property(_dir ${_t} SOURCE_DIR)
    list(APPEND _dirs ${_dir})
  endforeach()
  if(KELVO_TESTS)
    get_target_property(_widgets_includes Qt6::Widgets INTERFACE_INCLUDE_DIRECTORIES)
    string(REPLACE ";" "|" _dirs_arg "${_dirs}")
    string(REPLACE ";" "|" _inc_arg "${_widgets_includes}")
    string(REPLACE ";" "|" _closures_arg "${_closures}")
    string(REPLACE ";" "," _forbidden_arg "${KELVO_WIDGET_LIBRARIES}")
    set(_files "")
    foreach(_p ${_programs})
      list(APPEND _files "$<TARGET_FILE:${_p}>")
    endforeach()
    string(REPLACE ";" "|" _files_arg "${_files}")
    add_test(NAME layering.model_includes_no_widgets
             COMMAND ${CMAKE_COMMAND} "-DDIRS=${_dirs_arg}" "-DWIDGETS_INCLUDES=${_inc_arg}"
                     "-DLINKS=${_closures_arg}" "-DFORBIDDEN=${_forbidden_arg}" "-DPROGRAMS=${_files_arg}"
                     -P ${PROJECT_SOURCE_DIR}/cmake/CheckNoWidgets.cmake)
    kelvo_fence_libraries(${ARGN})
  endif()
endfunction()

# The libraries that share one folder (the platform's four) are fenced from each other by unit: a
# unit of one includes no header of another that its library does not link (Base none of Graphics,
# Data or Gui; Graphics none of Data or Gui; Data none of Graphics or Gui; Gui none of Data). The
# model libraries given here include no header of such a library they do not link (the GUI one).
# Registers the test layering.libraries_include_only_what_they_link, and one that shows the check
# catches an include across a fence.
function(kelvo_fence_libraries)
  get_property(_fenced GLOBAL PROPERTY KELVO_UNIT_LIBRARIES)
  set(_fences "")
  foreach(_t ${_fenced} ${ARGN})
    kelvo_link_closure(${_t} _links)
    set(_headers "")
    foreach(_other ${_fenced})
      if(NOT _other STREQUAL _t AND NOT _other IN_LIST _links)
        get_target_property(_units ${_other} KELVO_UNITS)
        list(APPEND _headers ${_units})
      endif()
    endforeach()
    if(NOT _headers)
      continue()
    endif()
    get_target_property(_dir ${_t} SOURCE_DIR)
    set(_own "")
    if(_t IN_LIST _fenced)
      get_target_property(_own ${_t} KELVO_UNITS)
    endif()
    string(REPLACE ";" "," _own "${_own}")
    string(REPLACE ";" "," _headers "${_headers}")
    list(APPEND _fences "${_t}=${_dir}=${_own}=${_headers}")
  endforeach()
  string(REPLACE ";" "|" _fences_arg "${_fences}")
  add_test(NAME layering.libraries_include_only_what_they_link
           COMMAND ${CMAKE_COMMAND} "-DFENCES=${_fences_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/CheckNoWidgets.cmake)
  # A unit that includes a header across a fence must fail the check.
  set(_fixture ${PROJECT_BINARY_DIR}/layering-fixture)
  file(WRITE ${_fixture}/Low.cpp "#include \"Low.h\"\n#include \"High.h\"\n")
  add_test(NAME layering.fence_check_finds_a_crossing_include
           COMMAND ${CMAKE_COMMAND} "-DFENCES=Low=${_fixture}=Low=Mid,High" -P ${PROJECT_SOURCE_DIR}/cmake/CheckNoWidgets.cmake)
  set_tests_properties(layering.fence_check_finds_a_crossing_include PROPERTIES
                       PASS_REGULAR_EXPRESSION "Low.cpp: High.h")
endfunction()

# kelvo_test(NAME <exe> DEPS ...): one GoogleTest program from every .cpp in the folder. Each
# test is its own ctest entry (listed when ctest first runs the program, so the build stays
# quick) under Qt's offscreen platform; the sanitizers' defaults are built into the test main.
function(kelvo_test)
  cmake_parse_arguments(K "" "NAME" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _src)
    return()
  endif()
  add_executable(${K_NAME} ${_src})
  target_link_libraries(${K_NAME} PRIVATE kelvo_test_support ${K_DEPS})
  kelvo_precompile(${K_NAME})
  if(KELVO_PCH)
    # Every test unit includes GoogleTest, a large header.
    target_precompile_headers(${K_NAME} PRIVATE <gtest/gtest.h>)
  endif()
  if(KELVO_TEST_PER_PROGRAM)
    # One process runs the whole program: no start-up per test and no discovery run.
    add_test(NAME ${K_NAME} COMMAND ${K_NAME})
    set_tests_properties(${K_NAME} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 3000)
  else()
    include(GoogleTest)
    gtest_discover_tests(${K_NAME}
      TEST_PREFIX "${K_NAME}."
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
  endif()
endfunction()

# The Qt and standard headers nearly every unit includes, compiled once per target.
option(KELVO_PCH "Precompile the common Qt and standard headers" ON)
function(kelvo_precompile target)
  if(KELVO_PCH)
    target_precompile_headers(${target} PRIVATE
      <algorithm> <cstdint> <functional> <map> <memory> <optional> <string> <vector>
      <QtCore/QByteArray> <QtCore/QList> <QtCore/QObject> <QtCore/QString> <QtCore/QStringList>
      <QtCore/QVariant>)
    # Qt Gui's headers only where Qt Gui is there to compile with (not in the platform's base).
    get_target_property(_own ${target} LINK_LIBRARIES)
    set(_usage "")
    foreach(_l ${target} ${_own})
      kelvo_usage_libraries(${_l} _more)
      list(APPEND _usage ${_more})
    endforeach()
    if(Qt6::Gui IN_LIST _usage)
      target_precompile_headers(${target} PRIVATE <QtGui/QColor> <QtGui/QImage> <QtGui/QPainter>)
    endif()
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # Lets ccache reuse the precompiled header (with sloppiness pch_defines,time_macros).
      target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
endfunction()
