# kelvo_export_libraries(<target> <name> [<target> <name>]...): the libraries a program uses, as
# KelvoGIS::<name> both after add_subdirectory (an alias) and after find_package (the installed
# export). Installs each library, its headers (one folder, as the sources include them by bare
# name) and the Qt resource objects a static library carries, then the package files.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KELVO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/KelvoGIS)
set(KELVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KelvoGIS)

function(kelvo_export_libraries)
  set(_pairs ${ARGN})
  while(_pairs)
    list(POP_FRONT _pairs _target _name)
    set_target_properties(${_target} PROPERTIES EXPORT_NAME ${_name})
    add_library(KelvoGIS::${_name} ALIAS ${_target})
    get_target_property(_resources ${_target} KELVO_RESOURCE_TARGETS)
    if(NOT _resources)
      set(_resources "")
    endif()
    install(TARGETS ${_target} ${_resources} EXPORT KelvoGISTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      OBJECTS DESTINATION ${CMAKE_INSTALL_LIBDIR}/KelvoGIS-objects
      FILE_SET HEADERS DESTINATION ${KELVO_INSTALL_INCLUDEDIR})
  endwhile()
  install(EXPORT KelvoGISTargets NAMESPACE KelvoGIS:: DESTINATION ${KELVO_INSTALL_CMAKEDIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KelvoGISConfig.cmake.in
    ${PROJECT_BINARY_DIR}/KelvoGISConfig.cmake INSTALL_DESTINATION ${KELVO_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/KelvoGISConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/KelvoGISConfig.cmake ${PROJECT_BINARY_DIR}/KelvoGISConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/cmake/KelvoDependencies.cmake DESTINATION ${KELVO_INSTALL_CMAKEDIR})
endfunction()

# kelvo_add_resources(<target> <name> ...): qt_add_resources for a library, remembering the
# object libraries it makes so that they are installed with it.
function(kelvo_add_resources target name)
  qt_add_resources(${target} ${name} ${ARGN} OUTPUT_TARGETS _made)
  set_property(TARGET ${target} APPEND PROPERTY KELVO_RESOURCE_TARGETS ${_made})
endfunction()
