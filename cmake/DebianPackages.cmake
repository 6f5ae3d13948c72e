# The Debian packages of the project, made by CPack's DEB generator (`make
# package`, which configures a tree of its own with KAVU_DEB_PACKAGES=ON):
#
#   libkavu1      libkavu.so.1, libkavu_l1b.so.1 and libkavu_sample.so.1
#   libkavu-dev   headers, the .so links, the CMake package, the pkg-config
#                 files, the Fortran module (module file, source, archive)
#   kavu-tools    the kavu command
#   python3-kavu  the Python package in Debian's dist-packages, its
#                 metadata and entry points (satpy's reader), and its
#                 commands (kavu-reprocess, kavu-report, kavu-map)
#
# Each install() rule of the project names its component (runtime, dev,
# tools, python); this file maps them to packages.  Depends come from
# dpkg-shlibdeps for the binaries, and between the packages from the
# components' dependencies (the same version throughout).  The version is the
# project's, read from kavu.h.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "KAVU_DEB_PACKAGES needs CMAKE_INSTALL_PREFIX=/usr")
endif()
if(KAVU_BUILD_PYTHON AND KAVU_PYTHON_BUNDLE_LIBS)
  message(FATAL_ERROR "KAVU_DEB_PACKAGES needs KAVU_PYTHON_BUNDLE_LIBS=OFF: python3-kavu uses libkavu1's libraries")
endif()

set(KAVU_DEB_MAINTAINER "libkavu maintainers <maintainers@users.noreply.c-seed-f7dfd613.example>"
  CACHE STRING "Maintainer field of the Debian packages")
set(deb_dir ${CMAKE_CURRENT_LIST_DIR}/debian)
set(deb_out ${PROJECT_BINARY_DIR}/debian)

# Directories the packages create are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Every package carries the copyright file and the changelog (a native
# package's changelog.gz, compressed without name or time, as policy asks).
# The changelog's date is SOURCE_DATE_EPOCH's when that is set.
string(TIMESTAMP KAVU_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${deb_dir}/changelog.in ${deb_out}/changelog @ONLY)
add_custom_command(OUTPUT ${deb_out}/changelog.gz
  COMMAND gzip -9nc changelog > changelog.gz
  WORKING_DIRECTORY ${deb_out}
  DEPENDS ${deb_out}/changelog VERBATIM)
add_custom_target(kavu_deb_changelog ALL DEPENDS ${deb_out}/changelog.gz)

set(KAVU_DEB_COMPONENTS runtime dev)
set(deb_runtime libkavu1)
set(deb_dev libkavu-dev)
set(deb_tools kavu-tools)
set(deb_python python3-kavu)
if(TARGET kavu_cli)
  list(APPEND KAVU_DEB_COMPONENTS tools)
endif()
if(KAVU_BUILD_PYTHON)
  list(APPEND KAVU_DEB_COMPONENTS python)
  # The distribution's metadata and entry points, and the console scripts,
  # as pip would install them (from pyproject.toml).
  set(dist_out ${deb_out}/python3-kavu/files)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${deb_dir}/dist_info.py ${PROJECT_SOURCE_DIR}/pyproject.toml
            ${PROJECT_VERSION} ${dist_out}
    RESULT_VARIABLE dist_status)
  if(NOT dist_status EQUAL 0)
    message(FATAL_ERROR "the Python package's metadata cannot be written from pyproject.toml")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pyproject.toml)
  install(DIRECTORY ${dist_out}/kavu-${PROJECT_VERSION}.dist-info
    DESTINATION ${KAVU_PYTHON_INSTALL_DIR} COMPONENT python)
  file(GLOB console_scripts ${dist_out}/bin/*)
  install(PROGRAMS ${console_scripts} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT python)
endif()
foreach(component ${KAVU_DEB_COMPONENTS})
  install(FILES ${deb_dir}/copyright ${deb_out}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb_${component}} COMPONENT ${component})
endforeach()

# Control files of the packages, under the names dpkg gives them.
configure_file(${deb_dir}/libkavu1.triggers ${deb_out}/libkavu1/triggers COPYONLY)
configure_file(${deb_dir}/python3-kavu.postinst ${deb_out}/python3-kavu/postinst COPYONLY)
configure_file(${deb_dir}/python3-kavu.prerm ${deb_out}/python3-kavu/prerm COPYONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavu)
set(CPACK_PACKAGE_VENDOR "The libkavu developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KAVU_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kavu)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KAVU_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the project's own libraries in the build tree; the
# Depends on libkavu1 come from the components' dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/l1b ${PROJECT_BINARY_DIR}/sample)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file for every package with a versioned library (libkavu1's two),
# so that programs built against them depend on this version or later.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkavu1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${deb_out}/libkavu1/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"processing libraries of the KAVU imager
libkavu turns the counts of the KAVU imager's eight bands and 96 detectors
into calibrated values from an HDF4 calibration table, and holds the
calendar, time-scale, celestial and Earth-ellipsoid geometry routines of its
processing, with a C interface.  libkavu_l1b is its Level-1B processor:
Level-1A granules (HDF4) in, calibrated and located CF NetCDF-4 products out;
libkavu_sample makes synthetic Level-1A granules for demonstrations and
tests.

This package holds the three shared libraries.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkavu-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
"processing libraries of the KAVU imager (development files)
libkavu calibrates the counts of the KAVU imager and holds the time and
geometry routines of its processing; libkavu_l1b is its Level-1B processor.

This package holds the headers (kavu.h, kavu.hpp, kavu_l1b.h,
kavu_sample.h), the CMake package (find_package(kavu): kavu::kavu,
kavu::l1b, kavu::sample, kavu::fortran), the pkg-config files (kavu,
kavu_l1b, kavu_fortran) and the Fortran 2008 module
kavu: its gfortran module file, its source and the archive
libkavu_fortran.a.")
if(CMAKE_Fortran_COMPILER_ID STREQUAL "GNU")
  # Programs use the module file with the gfortran that wrote it.
  set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS gfortran)
endif()

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kavu-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"KAVU imager processing from the shell
The kavu command writes and inspects calibration tables, calibrates counts,
converts dates and time scales, processes Level-1A granules (HDF4) to
Level-1B products (CF NetCDF-4), draws quicklooks and swath maps, and runs a
demonstration from synthetic data.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kavu)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${deb_out}/python3-kavu/postinst ${deb_out}/python3-kavu/prerm)
# The extension is built for one interpreter version and NumPy's ABI.
set(py ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})
math(EXPR py_next "${Python3_VERSION_MINOR} + 1")
execute_process(COMMAND dpkg-query -W -f=\${Provides} python3-numpy
  OUTPUT_VARIABLE numpy_provides ERROR_QUIET)
string(REGEX MATCH "python3-numpy-abi[0-9]+" numpy_abi "${numpy_provides}")
set(python_depends "python3 (>= ${py}~), python3 (<< ${Python3_VERSION_MAJOR}.${py_next}), python3-numpy (>= 1:${Python3_NumPy_VERSION})")
if(numpy_abi)
  string(APPEND python_depends ", ${numpy_abi}")
endif()
string(APPEND python_depends ", python3-xarray, python3-netcdf4, python3-dask, python3-distributed, python3-tqdm")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${python_depends}")
# The satpy reader, the maps and the campaign's page (kavu-report).
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS
  "python3-satpy, python3-pyresample, python3-rasterio, python3-trollimage, python3-matplotlib, python3-cartopy, python-cartopy-data, python3-pil")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"KAVU imager processing for Python: NumPy ufuncs, xarray, Dask
The package kavu offers libkavu's functions as NumPy ufuncs, calibrates
granules, reads Level-1A granules and Level-1B products as xarray Datasets,
runs the Level-1B processor, reprocesses archives on Dask (kavu-reprocess)
and makes a page of each campaign (kavu-report), draws maps (kavu-map) and
gives satpy a reader of Level-1B products.")

include(CPack)
cpack_add_component(runtime)
cpack_add_component(dev DEPENDS runtime)
cpack_add_component(tools DEPENDS runtime)
cpack_add_component(python DEPENDS runtime)
