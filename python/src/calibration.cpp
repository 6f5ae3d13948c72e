// Granule calibration and calibration-entry provenance for Python.
//
// calibrate() runs the loop over scan lines here, one library call per line,
// and reports the first failing line.  calibration_entry() loads the entry a
// data time selects and reads the rest of its CalTime record.
#include <cstdint>
#include <cstring>

#include <hdf.h>
#include <mfhdf.h>

#include "core.h"
#include "kavu.h"

namespace kavu::py {
namespace {

// The array checks of the private entry points: the Python layer passes
// arrays it made itself, so a mismatch is a bug, reported as TypeError.
bool check_array(PyObject *obj, int type, int ndim, const char *what) {
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a NumPy array", what);
        return false;
    }
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(obj);
    if (PyArray_TYPE(a) != type || PyArray_NDIM(a) != ndim || !PyArray_IS_C_CONTIGUOUS(a) ||
        !PyArray_ISALIGNED(a)) {
        PyErr_Format(PyExc_TypeError, "%s: wrong type, rank or layout", what);
        return false;
    }
    return true;
}

// The library addresses band b of a line's counts at b * npix + (spix - 1):
// its arrays begin spix - 1 values before the first pixel calibrated.  The
// binding's rows hold only the pixels calibrated, so it hands the library
// base addresses that many values earlier; the library adds the offset back
// and touches nothing outside the binding's rows.
template <class T>
T *shifted(T *row0, int32_t first) {
    return reinterpret_cast<T *>(reinterpret_cast<std::uintptr_t>(row0) -
                                 static_cast<std::uintptr_t>(first) * sizeof(T));
}

// _calibrate(path, syear, sday, smsec, eday, msec, det, temp, counts, spix, out)
//   -> (code, line): code 0 and line -1 when every line calibrated.
PyObject *py_calibrate(PyObject *, PyObject *args) {
    PyObject *path_obj, *eday_obj, *msec_obj, *det_obj, *temp_obj, *counts_obj, *out_obj;
    int syear, sday, spix;
    long smsec;
    if (!PyArg_ParseTuple(args, "O!iilOOOOOiO:_calibrate", &PyBytes_Type, &path_obj, &syear,
                          &sday, &smsec, &eday_obj, &msec_obj, &det_obj, &temp_obj, &counts_obj,
                          &spix, &out_obj))
        return nullptr;
    if (!check_array(eday_obj, NPY_INT16, 1, "eday") || !check_array(msec_obj, NPY_INT32, 1, "msec") ||
        !check_array(det_obj, NPY_INT32, 1, "det") || !check_array(temp_obj, NPY_INT32, 1, "temp") ||
        !check_array(counts_obj, NPY_INT16, 3, "counts") ||
        !check_array(out_obj, NPY_FLOAT32, 3, "out"))
        return nullptr;
    PyArrayObject *counts = reinterpret_cast<PyArrayObject *>(counts_obj);
    PyArrayObject *out = reinterpret_cast<PyArrayObject *>(out_obj);
    const npy_intp lines = PyArray_DIM(counts, 0);
    const npy_intp npix = PyArray_DIM(counts, 2);
    if (PyArray_DIM(counts, 1) != KAVU_NBANDS || !PyArray_SAMESHAPE(counts, out) ||
        npix > INT32_MAX) {
        PyErr_SetString(PyExc_TypeError, "counts and out must both be [lines, 8, npix]");
        return nullptr;
    }
    PyArrayObject *const per_line[4] = {reinterpret_cast<PyArrayObject *>(eday_obj),
                                        reinterpret_cast<PyArrayObject *>(msec_obj),
                                        reinterpret_cast<PyArrayObject *>(det_obj),
                                        reinterpret_cast<PyArrayObject *>(temp_obj)};
    for (PyArrayObject *a : per_line) {
        if (PyArray_DIM(a, 0) != lines) {
            PyErr_SetString(PyExc_TypeError, "per-line arrays must have one value per line");
            return nullptr;
        }
    }
    const char *path = PyBytes_AS_STRING(path_obj);
    const int16_t *eday = static_cast<const int16_t *>(PyArray_DATA(per_line[0]));
    const int32_t *msec = static_cast<const int32_t *>(PyArray_DATA(per_line[1]));
    const int32_t *det = static_cast<const int32_t *>(PyArray_DATA(per_line[2]));
    const int32_t *temp = static_cast<const int32_t *>(PyArray_DATA(per_line[3]));
    const int16_t *in = static_cast<const int16_t *>(PyArray_DATA(counts));
    float *res = static_cast<float *>(PyArray_DATA(out));
    const int32_t n = static_cast<int32_t>(npix);
    const int32_t first = spix < 1 ? 0 : spix - 1;
    const npy_intp line_values = KAVU_NBANDS * npix;

    int32_t code = 0;
    npy_intp failed = -1;
    // The library's calibration cache is process-wide and unguarded: the
    // GIL, held over the whole loop, keeps other Python threads out of it.
    for (npy_intp line = 0; line < lines; ++line) {
        code = calibrate_l1a_kavu(path, static_cast<int16_t>(syear), static_cast<int16_t>(sday),
                                  static_cast<int32_t>(smsec), eday[line], msec[line], 0, spix, n,
                                  det[line], 0, 0, temp[line],
                                  shifted(in + line * line_values, first),
                                  shifted(res + line * line_values, first));
        if (code != 0) {
            failed = line;
            break;
        }
    }
    return Py_BuildValue("(in)", static_cast<int>(code), failed);
}

// Reads one int16 or int32 field of one CalTime record.
bool read_caltime_field(int32 vdata, int32 record, const char *field, int32_t *value) {
    if (VSsetfields(vdata, field) == FAIL || VSseek(vdata, record) == FAIL) return false;
    const int32 size = VSsizeof(vdata, const_cast<char *>(field));
    uint8 buf[8] = {};
    if (size > static_cast<int32>(sizeof buf) || VSread(vdata, buf, 1, FULL_INTERLACE) != 1)
        return false;
    if (size == 2) {
        int16_t v;
        std::memcpy(&v, buf, sizeof v);
        *value = v;
    } else if (size == 4) {
        int32_t v;
        std::memcpy(&v, buf, sizeof v);
        *value = v;
    } else {
        return false;
    }
    return true;
}

PyObject *float_array(const float *values, int ndim, const npy_intp *dims) {
    PyObject *a = PyArray_SimpleNew(ndim, const_cast<npy_intp *>(dims), NPY_FLOAT32);
    if (a == nullptr) return nullptr;
    npy_intp n = 1;
    for (int k = 0; k < ndim; ++k) n *= dims[k];
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(a)), values,
                static_cast<std::size_t>(n) * sizeof(float));
    return a;
}

// _calibration_entry(path, year, day, msec)
//   -> (code, index, start, end, entry_date, parameters)
// code is the library's result (0 or -1 ... -4); on failure the rest is None.
PyObject *py_calibration_entry(PyObject *, PyObject *args) {
    const char *path;
    int year, day;
    long msec;
    if (!PyArg_ParseTuple(args, "yiil:_calibration_entry", &path, &year, &day, &msec)) return nullptr;

    int16_t cal_year = 0, cal_day = 0;
    int32_t cal_msec = 0;
    float eoffset, egain[KAVU_NBANDS], tempcorr[KAVU_NBANDS], mirror[KAVU_NBANDS];
    float t_const[KAVU_NBANDS], t_linear[KAVU_NBANDS], t_quadratic[KAVU_NBANDS];
    float slopes[KAVU_NBANDS * KAVU_NDETECTORS], dcs[KAVU_NBANDS * KAVU_NDETECTORS];
    float scan_mod[KAVU_SCAN_POSITIONS];
    const int16_t y = static_cast<int16_t>(year), d = static_cast<int16_t>(day);
    const int32_t ms = static_cast<int32_t>(msec);

    // First the library's own load: it checks the file's structure before
    // HDF4 reads it, selects the entry and reads its parameters.
    int32_t code = get_cal_kavu(path, y, d, d, ms, &cal_year, &cal_day, &cal_msec, &eoffset, egain,
                                tempcorr, mirror, t_const, t_linear, t_quadratic, slopes, dcs,
                                scan_mod);
    if (code != 0) return Py_BuildValue("(iOOOOO)", code, Py_None, Py_None, Py_None, Py_None, Py_None);

    // Then the file once more, now known to be sound, for what the load
    // does not return: the entry's index and the rest of its CalTime record.
    int32_t index = -1, eyear = 0, eday = 0, emsec = 0, entry_year = 0, entry_day = 0;
    bool read = false;
    const int32 file_id = Hopen(path, DFACC_READ, 0);
    if (file_id != FAIL) {
        if (Vstart(file_id) != FAIL) {
            int16_t cy, cd;
            int32_t cm;
            index = get_index_kavu(file_id, y, d, d, ms, &cy, &cd, &cm);
            if (index >= 0) {
                const int32 ref = VSfind(file_id, "CalTime");
                const int32 vdata = ref > 0 ? VSattach(file_id, ref, "r") : FAIL;
                if (vdata != FAIL) {
                    read = read_caltime_field(vdata, index, "eyear", &eyear) &&
                           read_caltime_field(vdata, index, "eday", &eday) &&
                           read_caltime_field(vdata, index, "emsec", &emsec) &&
                           read_caltime_field(vdata, index, "entry_year", &entry_year) &&
                           read_caltime_field(vdata, index, "entry_day", &entry_day);
                    VSdetach(vdata);
                }
            } else {
                code = index;
            }
            Vend(file_id);
        }
        Hclose(file_id);
    }
    if (code != 0) return Py_BuildValue("(iOOOOO)", code, Py_None, Py_None, Py_None, Py_None, Py_None);
    if (!read) {
        // The file changed between the two opens.
        return Py_BuildValue("(iOOOOO)", KAVU_CAL_BAD_TABLE, Py_None, Py_None, Py_None, Py_None,
                             Py_None);
    }

    PyObject *params = PyDict_New();
    if (params == nullptr) return nullptr;
    const npy_intp one = 1, bands = KAVU_NBANDS, positions = KAVU_SCAN_POSITIONS;
    const npy_intp table[2] = {KAVU_NBANDS, KAVU_NDETECTORS};
    struct Item {
        const char *name;
        const float *values;
        int ndim;
        const npy_intp *dims;
    } const items[] = {
        {"eoffset", &eoffset, 0, &one},        {"egain", egain, 1, &bands},
        {"tempcorr", tempcorr, 1, &bands},     {"mirror", mirror, 1, &bands},
        {"t_const", t_const, 1, &bands},       {"t_linear", t_linear, 1, &bands},
        {"t_quadratic", t_quadratic, 1, &bands}, {"slopes", slopes, 2, table},
        {"dcs", dcs, 2, table},                {"scan_mod", scan_mod, 1, &positions},
    };
    for (const Item &item : items) {
        PyObject *a = float_array(item.values, item.ndim, item.dims);
        if (a == nullptr || PyDict_SetItemString(params, item.name, a) < 0) {
            Py_XDECREF(a);
            Py_DECREF(params);
            return nullptr;
        }
        Py_DECREF(a);
    }
    PyObject *end = eyear == 0 ? (Py_INCREF(Py_None), Py_None)
                               : Py_BuildValue("(iii)", eyear, eday, emsec);
    return Py_BuildValue("(ii(iii)N(ii)N)", 0, index, cal_year, cal_day, cal_msec, end, entry_year,
                         entry_day, params);
}

PyMethodDef kMethods[] = {
    {"_calibrate", py_calibrate, METH_VARARGS,
     "_calibrate(path, syear, sday, smsec, eday, msec, det, temp, counts, spix, out) -> (code, "
     "line).  Private: kavu.calibrate prepares the arrays."},
    {"_calibration_entry", py_calibration_entry, METH_VARARGS,
     "_calibration_entry(path, year, day, msec) -> (code, index, start, end, entry_date, "
     "parameters).  Private: see kavu.calibration_entry."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_calibration(PyObject *module) { return PyModule_AddFunctions(module, kMethods); }

}  // namespace kavu::py
