# kelvo_library(NAME <target> [DEPS ...] [PRIVATE ...]): one static library from every .cpp in the
# folder. DEPS are the libraries its headers expose to users (public), PRIVATE those only its
# sources use. New units need no CMake edit: the glob is re-checked at build time.
function(kelvo_library)
  cmake_parse_arguments(K "" "NAME" "DEPS;PRIVATE" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _hdr CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${K_NAME} STATIC ${_src})
  # The headers are the library's public file set: included from here while building, from the
  # installed include folder after installation.
  target_sources(${K_NAME} PUBLIC FILE_SET HEADERS BASE_DIRS ${CMAKE_CURRENT_SOURCE_DIR} FILES ${_hdr})
  target_include_directories(${K_NAME} PUBLIC $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
  target_link_libraries(${K_NAME} PUBLIC ${K_DEPS} PRIVATE ${K_PRIVATE})
  # A header added after the first build must re-run moc even when the earlier scan found nothing.
  set_property(TARGET ${K_NAME} APPEND PROPERTY AUTOGEN_TARGET_DEPENDS ${_hdr})
  kelvo_precompile(${K_NAME})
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

# kelvo_forbid_widgets(<target>...): the model libraries must build without Qt Widgets. Fails the
# configuration when such a library links Qt6::Widgets or receives it from a public dependency,
# and registers a test that no source or header of theirs includes a Qt Widgets header.
function(kelvo_forbid_widgets)
  set(_dirs "")
  foreach(_t ${ARGN})
    kelvo_usage_libraries(${_t} _usage)
    get_target_property(_own ${_t} LINK_LIBRARIES)
    if(Qt6::Widgets IN_LIST _usage OR Qt6::Widgets IN_LIST _own)
      message(FATAL_ERROR "${_t} is a model library and must not link Qt6::Widgets")
    endif()
    get_target_property(_dir ${_t} SOURCE_DIR)
    list(APPEND _dirs ${_dir})
  endforeach()
  if(KELVO_TESTS)
    get_target_property(_widgets_includes Qt6::Widgets INTERFACE_INCLUDE_DIRECTORIES)
    string(REPLACE ";" "|" _dirs_arg "${_dirs}")
    string(REPLACE ";" "|" _inc_arg "${_widgets_includes}")
    add_test(NAME layering.model_includes_no_widgets
             COMMAND ${CMAKE_COMMAND} "-DDIRS=${_dirs_arg}" "-DWIDGETS_INCLUDES=${_inc_arg}"
                     -P ${PROJECT_SOURCE_DIR}/cmake/CheckNoWidgets.cmake)
  endif()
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
      <QtCore/QVariant> <QtGui/QColor> <QtGui/QImage> <QtGui/QPainter>)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # Lets ccache reuse the precompiled header (with sloppiness pch_defines,time_macros).
      target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
endfunction()
