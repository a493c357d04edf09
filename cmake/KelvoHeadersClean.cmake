# kelvo_headers_clean(<target>...): every installed header of the libraries compiled alone, one
# translation unit each with nothing before it, the way a program that includes it first sees it.
# The object library kelvo_headersclean stays out of the normal build: it only gives those units
# their flags (in compile_commands.json). The ctest entry headersclean runs scripts/headers-clean.py
# over them, which parses each header after the precompiled form of a header it includes anyway.
function(kelvo_headers_clean)
  set(_sources "")
  set(_libs "")
  foreach(_t ${ARGN})
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(_headers ${_t} HEADER_SET)
    foreach(_h ${_headers})
      get_filename_component(_name ${_h} NAME)
      get_filename_component(_stem ${_h} NAME_WE)
      set(_tu ${CMAKE_CURRENT_BINARY_DIR}/headersclean/${_t}/${_stem}.cpp)
      file(CONFIGURE OUTPUT ${_tu} CONTENT "#include \"${_name}\"\n")
      list(APPEND _sources ${_tu})
    endforeach()
    list(APPEND _libs ${_t})
  endforeach()
  add_library(kelvo_headersclean OBJECT EXCLUDE_FROM_ALL ${_sources})
  target_link_libraries(kelvo_headersclean PRIVATE ${_libs})
  set_target_properties(kelvo_headersclean PROPERTIES DISABLE_PRECOMPILE_HEADERS ON UNITY_BUILD OFF AUTOMOC OFF
                                                      AUTOUIC OFF AUTORCC OFF)
  if(NOT CMAKE_EXPORT_COMPILE_COMMANDS)
    message(FATAL_ERROR "kelvo_headers_clean needs CMAKE_EXPORT_COMPILE_COMMANDS")
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME headersclean COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/headers-clean.py
                                     ${CMAKE_BINARY_DIR} --jobs 2)
  set_tests_properties(headersclean PROPERTIES TIMEOUT 1800)
endfunction()
