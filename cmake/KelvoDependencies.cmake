# The libraries KelvoGIS builds on, found once for the build and again by KelvoGISConfig.cmake for
# the programs that use an installed KelvoGIS (its static libraries hand these on to the link).
# KELVO_IMPORTS_GLOBAL makes the imported targets visible beyond the calling directory, so a
# parent project that adds KelvoGIS with add_subdirectory links them too.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Sql PrintSupport)
find_package(ZLIB REQUIRED)
find_package(JPEG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PNG REQUIRED)
find_package(TIFF REQUIRED)
find_package(GIF REQUIRED)
find_package(PkgConfig REQUIRED)
if(KELVO_IMPORTS_GLOBAL)
  set(_kelvo_global GLOBAL)
else()
  set(_kelvo_global "")
endif()
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET ${_kelvo_global} pugixml)
# libgsf gives the compound-file layer its memory and file inputs and outputs.
pkg_check_modules(GSF REQUIRED IMPORTED_TARGET ${_kelvo_global} libgsf-1)
# PostgreSQL's rows are read with its client library on the connection Qt's driver opened.
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET ${_kelvo_global} libpq)
# The event loop's pending-event probe asks glib's main context.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET ${_kelvo_global} glib-2.0)
# Network computers are browsed through the discovery daemon's client library.
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET ${_kelvo_global} avahi-client)
# dBASE and Paradox tables are read (and dBASE written) through shapelib and pxlib.
pkg_check_modules(SHAPELIB REQUIRED IMPORTED_TARGET ${_kelvo_global} shapelib)
pkg_check_modules(PXLIB REQUIRED IMPORTED_TARGET ${_kelvo_global} pxlib)
unset(_kelvo_global)
