// Module kavu._core: initialisation, version and the library's location.
#include <dlfcn.h>

#define KAVU_CORE_IMPORTS_NUMPY
#include "core.h"
#include "kavu.h"

#ifndef KAVU_VERSION
#error "KAVU_VERSION (the library's version) comes from the build"
#endif

namespace {

// The file the dynamic loader mapped libkavu from, so that a ctypes handle
// opened on it reaches the same library instance (and its state).
PyObject *py_library_path(PyObject *, PyObject *) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&julday), &info) == 0 || info.dli_fname == nullptr) {
        PyErr_SetString(PyExc_OSError, "the loaded libkavu cannot be located");
        return nullptr;
    }
    return PyUnicode_DecodeFSDefault(info.dli_fname);
}

// The library's wording of a calibration result code.
PyObject *py_cal_strerror(PyObject *, PyObject *arg) {
    int overflow = 0;
    const long code = PyLong_AsLongAndOverflow(arg, &overflow);
    if (code == -1 && PyErr_Occurred()) return nullptr;
    // A code outside int32 is no code of the library's.
    const int32_t c = overflow != 0 || code < INT32_MIN || code > INT32_MAX ? INT32_MIN : static_cast<int32_t>(code);
    return PyUnicode_FromString(kavu_cal_strerror(c));
}

// kavu_cal_check_file: None when the file passes the structural check of a
// calibration table, else the library's words for what is wrong with it.
PyObject *py_check_file(PyObject *, PyObject *arg) {
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(arg, &bytes)) return nullptr;
    char *msg = nullptr;
    int32_t rc;
    const char *path = PyBytes_AS_STRING(bytes);
    Py_BEGIN_ALLOW_THREADS rc = kavu_cal_check_file(path, &msg);
    Py_END_ALLOW_THREADS Py_DECREF(bytes);
    if (rc == KAVU_CAL_OK) Py_RETURN_NONE;
    return PyUnicode_FromString(msg ? msg : "cannot be opened");
}

PyMethodDef kMethods[] = {
    {"cal_strerror", py_cal_strerror, METH_O,
     "cal_strerror(code) -> the library's meaning of a calibration result code "
     "(kavu_cal_strerror)."},
    {"library_path", py_library_path, METH_NOARGS,
     "library_path() -> path of the libkavu shared library this module uses."},
    {"check_file", py_check_file, METH_O,
     "check_file(path) -> None, or what is wrong with a calibration table file (kavu_cal_check_file)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "kavu._core",
    "Compiled part of the kavu package: universal functions and calibration.",
    -1,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) {
    import_array();
    import_umath();
    PyObject *module = PyModule_Create(&kModule);
    if (module == nullptr) return nullptr;
    if (PyModule_AddStringConstant(module, "version", KAVU_VERSION) < 0 || kavu::py::add_ufuncs(module) < 0 ||
        kavu::py::add_calibration(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
