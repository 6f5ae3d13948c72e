# FindHDF4
# --------
# Finds the HDF4 C library (multi-file SD layer and low-level DF layer).
#
# Prefers Debian's "alt" build (libmfhdfalt / libdfalt, the one that coexists
# with netCDF), falls back to the plain build (libmfhdf / libdf).  The two
# libraries are always taken from the same build: an alt SD layer on a plain
# DF layer (or the reverse) would link but mismatch at run time.  Headers are
# looked for in <prefix>/include/hdf and <prefix>/include.
#
# Result: imported target HDF4::HDF4 and HDF4_FOUND, HDF4_INCLUDE_DIR,
# HDF4_LIBRARIES, HDF4_FLAVOUR ("alt" or "plain").  Set HDF4_USE_STATIC_LIBS=ON
# to link the static archives; HDF4's own dependencies (jpeg, zlib, and tirpc
# where present) are then added to the link interface, since archives do not
# record them.  The shared case (the default) is what libkavu.so links.  The
# static case serves static consumers (the internal test library and
# executables); it cannot go into libkavu.so when the archives are not
# position-independent, which Debian's are not (the link then stops with a
# relocation error naming libdfalt.a).

find_path(HDF4_INCLUDE_DIR NAMES mfhdf.h PATH_SUFFIXES hdf)

if(HDF4_USE_STATIC_LIBS)
  set(_hdf4_saved_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()

find_library(HDF4_MFHDFALT_LIBRARY NAMES mfhdfalt)
find_library(HDF4_DFALT_LIBRARY NAMES dfalt)
find_library(HDF4_MFHDFPLAIN_LIBRARY NAMES mfhdf)
find_library(HDF4_DFPLAIN_LIBRARY NAMES df)

if(HDF4_USE_STATIC_LIBS)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${_hdf4_saved_suffixes})
endif()

if(HDF4_MFHDFALT_LIBRARY AND HDF4_DFALT_LIBRARY)
  set(HDF4_MFHDF_LIBRARY ${HDF4_MFHDFALT_LIBRARY})
  set(HDF4_DF_LIBRARY ${HDF4_DFALT_LIBRARY})
  set(HDF4_FLAVOUR alt)
elseif(HDF4_MFHDFPLAIN_LIBRARY AND HDF4_DFPLAIN_LIBRARY)
  set(HDF4_MFHDF_LIBRARY ${HDF4_MFHDFPLAIN_LIBRARY})
  set(HDF4_DF_LIBRARY ${HDF4_DFPLAIN_LIBRARY})
  set(HDF4_FLAVOUR plain)
else()
  set(HDF4_MFHDF_LIBRARY HDF4_MFHDF_LIBRARY-NOTFOUND)
  set(HDF4_DF_LIBRARY HDF4_DF_LIBRARY-NOTFOUND)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(HDF4
  REQUIRED_VARS HDF4_MFHDF_LIBRARY HDF4_DF_LIBRARY HDF4_INCLUDE_DIR
  FAIL_MESSAGE "HDF4 not found (neither libmfhdfalt+libdfalt nor libmfhdf+libdf with hdf/mfhdf.h): install Debian's libhdf4-alt-dev (or libhdf4-dev), e.g. by running scripts/install-deps")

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

mark_as_advanced(HDF4_INCLUDE_DIR HDF4_MFHDFALT_LIBRARY HDF4_DFALT_LIBRARY
  HDF4_MFHDFPLAIN_LIBRARY HDF4_DFPLAIN_LIBRARY HDF4_TIRPC_LIBRARY)
