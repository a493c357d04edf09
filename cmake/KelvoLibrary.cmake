# kelvo_library(NAME <target> DIR <dir> [DEPS ...]): one static library from every .cpp in DIR.
# New units need no CMake edit: the glob is re-checked at build time.
function(kelvo_library)
  cmake_parse_arguments(K "" "NAME" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _hdr CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${K_NAME} STATIC ${_src} ${_hdr})
  target_include_directories(${K_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${K_NAME} PUBLIC ${K_DEPS})
  # A header added after the first build must re-run moc even when the earlier scan found nothing.
  set_property(TARGET ${K_NAME} APPEND PROPERTY AUTOGEN_TARGET_DEPENDS ${_hdr})
endfunction()

# kelvo_test(NAME <exe> DIR <dir> DEPS ...): one GoogleTest program from every .cpp in DIR,
# run by ctest under Qt's offscreen platform.
function(kelvo_test)
  cmake_parse_arguments(K "" "NAME" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _src)
    return()
  endif()
  add_executable(${K_NAME} ${_src})
  target_link_libraries(${K_NAME} PRIVATE kelvo_test_support ${K_DEPS})
  add_test(NAME ${K_NAME} COMMAND ${K_NAME})
  set_tests_properties(${K_NAME} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp;ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1"
    TIMEOUT 900)
endfunction()
