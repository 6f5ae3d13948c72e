# FindHDF4
# --------
# Finds the HDF4 C library (multi-file SD layer and low-level DF layer).
#
# Prefers Debian's "alt" build (libmfhdfalt / libdfalt, the one that coexists
# with netCDF), falls back to the plain build (libmfhdf / libdf).  Headers are
# looked for in <prefix>/include/hdf and <prefix>/include.
#
# Result: imported target HDF4::HDF4 and HDF4_FOUND, HDF4_INCLUDE_DIR,
# HDF4_LIBRARIES.  Set HDF4_USE_STATIC_LIBS=ON to link the static archives;
# HDF4's own dependencies (jpeg, zlib, and tirpc where present) are then
# added to the link interface, since archives do not record them.

find_path(HDF4_INCLUDE_DIR NAMES mfhdf.h PATH_SUFFIXES hdf)

if(HDF4_USE_STATIC_LIBS)
  set(_hdf4_saved_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()

find_library(HDF4_MFHDF_LIBRARY NAMES mfhdfalt mfhdf)
find_library(HDF4_DF_LIBRARY NAMES dfalt df)

if(HDF4_USE_STATIC_LIBS)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${_hdf4_saved_suffixes})
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(HDF4
  REQUIRED_VARS HDF4_MFHDF_LIBRARY HDF4_DF_LIBRARY HDF4_INCLUDE_DIR
  FAIL_MESSAGE "HDF4 not found: install Debian's libhdf4-alt-dev (or libhdf4-dev), e.g. by running scripts/install-deps")

if(HDF4_FOUND)
  # libmfhdf does not record its need of libdf, so both are named, mfhdf first.
  set(HDF4_LIBRARIES ${HDF4_MFHDF_LIBRARY} ${HDF4_DF_LIBRARY})
  if(HDF4_USE_STATIC_LIBS)
    find_package(JPEG REQUIRED)
    find_package(ZLIB REQUIRED)
    find_library(HDF4_TIRPC_LIBRARY NAMES tirpc)
    list(APPEND HDF4_LIBRARIES JPEG::JPEG ZLIB::ZLIB)
    if(HDF4_TIRPC_LIBRARY)
      list(APPEND HDF4_LIBRARIES ${HDF4_TIRPC_LIBRARY})
    endif()
  endif()
  if(NOT TARGET HDF4::HDF4)
    add_library(HDF4::HDF4 INTERFACE IMPORTED)
    set_target_properties(HDF4::HDF4 PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${HDF4_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES "${HDF4_LIBRARIES}")
  endif()
endif()

mark_as_advanced(HDF4_INCLUDE_DIR HDF4_MFHDF_LIBRARY HDF4_DF_LIBRARY HDF4_TIRPC_LIBRARY)
