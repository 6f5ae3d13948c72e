// The compiled part of the Python package `kavu` (module kavu._core): NumPy
// universal functions over the library's numerical functions, and granule
// calibration.  Only the public header of libkavu is used.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL kavu_core_ARRAY_API
#define PY_UFUNC_UNIQUE_SYMBOL kavu_core_UFUNC_API
#ifndef KAVU_CORE_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#endif
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

namespace kavu::py {

// Adds the universal functions and their helpers to the module; -1 with a
// Python exception set on failure.
int add_ufuncs(PyObject *module);

// Adds the calibration functions and the CalSession type.
int add_calibration(PyObject *module);

}  // namespace kavu::py
