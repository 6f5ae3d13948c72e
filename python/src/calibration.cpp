// Granule calibration and calibration-entry provenance for Python.
//
// calibrate() runs the loop over scan lines here, one library call per line
// through a calibration session, with the GIL released, and reports the
// first failing line.  calibration_entry() gives the entry a data time
// selects, with its CalTime record and parameter set.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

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
    if (PyArray_TYPE(a) != type || PyArray_NDIM(a) != ndim || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) {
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

// ---------------------------------------------------------------------------
// kavu._core.CalSession: one kavu_cal_session.  The library lets one thread
// at a time use a session; the object's mutex, taken with the GIL released,
// makes other Python threads wait their turn.

struct SessionObject {
    PyObject_HEAD kavu_cal_session *session;
    std::mutex *busy;
};

PyObject *session_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0)) {
        PyErr_SetString(PyExc_TypeError, "CalSession() takes no arguments");
        return nullptr;
    }
    SessionObject *self = reinterpret_cast<SessionObject *>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->session = kavu_cal_session_new();
    self->busy = self->session != nullptr ? new (std::nothrow) std::mutex : nullptr;
    if (self->busy == nullptr) {
        kavu_cal_session_free(self->session);
        self->session = nullptr;
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(self);
}

// Frees the library's session, waiting for a calibration in progress.
void session_close(SessionObject *self) {
    if (self->session == nullptr) return;
    Py_BEGIN_ALLOW_THREADS {
        std::lock_guard<std::mutex> hold(*self->busy);
        kavu_cal_session_free(self->session);
        self->session = nullptr;
    }
    Py_END_ALLOW_THREADS
}

void session_dealloc(PyObject *obj) {
    SessionObject *self = reinterpret_cast<SessionObject *>(obj);
    // No calibration can be running: each holds a reference.
    kavu_cal_session_free(self->session);
    delete self->busy;
    PyTypeObject *type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyObject *session_reset(PyObject *obj, PyObject *) {
    SessionObject *self = reinterpret_cast<SessionObject *>(obj);
    if (self->session != nullptr) {
        Py_BEGIN_ALLOW_THREADS {
            std::lock_guard<std::mutex> hold(*self->busy);
            kavu_cal_session_reset(self->session);
        }
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyObject *session_close_method(PyObject *obj, PyObject *) {
    session_close(reinterpret_cast<SessionObject *>(obj));
    Py_RETURN_NONE;
}

PyObject *session_enter(PyObject *obj, PyObject *) {
    Py_INCREF(obj);
    return obj;
}

PyObject *session_exit(PyObject *obj, PyObject *) {
    session_close(reinterpret_cast<SessionObject *>(obj));
    Py_RETURN_NONE;
}

PyObject *session_closed(PyObject *obj, void *) {
    return PyBool_FromLong(reinterpret_cast<SessionObject *>(obj)->session == nullptr);
}

PyMethodDef kSessionMethods[] = {
    {"reset", session_reset, METH_NOARGS,
     "reset(): forget the cached parameter set; the next calibration reloads the table "
     "whatever its key (call it when a table may have been rewritten at the same path)."},
    {"close", session_close_method, METH_NOARGS,
     "close(): release the session and its parameter set now (a later calibration with it "
     "raises ValueError).  Called on leaving a with block."},
    {"__enter__", session_enter, METH_NOARGS, nullptr},
    {"__exit__", session_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSessionGetSet[] = {
    {"closed", session_closed, nullptr, "True once close() has released the session.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type, made from a spec at import.
PyTypeObject *g_session_type = nullptr;

// _calibrate(session, path, syear, sday, smsec, eday, msec, det, temp, counts,
//            spix, out) -> (code, line): code 0 and line -1 when every line
// calibrated.  session is a CalSession or None (a new session for this call).
PyObject *py_calibrate(PyObject *, PyObject *args) {
    PyObject *session_obj, *path_obj, *eday_obj, *msec_obj, *det_obj, *temp_obj, *counts_obj, *out_obj;
    int syear, sday, spix;
    long smsec;
    if (!PyArg_ParseTuple(args, "OO!iilOOOOOiO:_calibrate", &session_obj, &PyBytes_Type, &path_obj, &syear, &sday,
                          &smsec, &eday_obj, &msec_obj, &det_obj, &temp_obj, &counts_obj, &spix, &out_obj))
        return nullptr;
    SessionObject *given = nullptr;
    if (session_obj != Py_None) {
        if (!PyObject_TypeCheck(session_obj, g_session_type)) {
            PyErr_Format(PyExc_TypeError, "session must be a CalSession or None, not %.100s",
                         Py_TYPE(session_obj)->tp_name);
            return nullptr;
        }
        given = reinterpret_cast<SessionObject *>(session_obj);
        if (given->session == nullptr) {
            PyErr_SetString(PyExc_ValueError, "the CalSession is closed");
            return nullptr;
        }
    }
    if (!check_array(eday_obj, NPY_INT16, 1, "eday") || !check_array(msec_obj, NPY_INT32, 1, "msec") ||
        !check_array(det_obj, NPY_INT32, 1, "det") || !check_array(temp_obj, NPY_INT32, 1, "temp") ||
        !check_array(counts_obj, NPY_INT16, 3, "counts") || !check_array(out_obj, NPY_FLOAT32, 3, "out"))
        return nullptr;
    PyArrayObject *counts = reinterpret_cast<PyArrayObject *>(counts_obj);
    PyArrayObject *out = reinterpret_cast<PyArrayObject *>(out_obj);
    const npy_intp lines = PyArray_DIM(counts, 0);
    const npy_intp npix = PyArray_DIM(counts, 2);
    if (PyArray_DIM(counts, 1) != KAVU_NBANDS || !PyArray_SAMESHAPE(counts, out) || npix > INT32_MAX ||
        !PyArray_ISWRITEABLE(out)) {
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
    // The arrays stay referenced by the argument tuple while the GIL is away.
    Py_BEGIN_ALLOW_THREADS kavu_cal_session *temporary = given == nullptr ? kavu_cal_session_new() : nullptr;
    std::unique_lock<std::mutex> hold;
    if (given != nullptr) hold = std::unique_lock<std::mutex>(*given->busy);
    kavu_cal_session *session = given != nullptr ? given->session : temporary;
    if (session == nullptr) {
        // No memory for a temporary session (the library's -4); or the
        // caller's was closed while this call waited for it (1, which no
        // library call returns).
        code = given == nullptr ? KAVU_CAL_NO_MEMORY : 1;
        failed = 0;
    }
    for (npy_intp line = 0; session != nullptr && line < lines; ++line) {
        code = kavu_cal_session_calibrate(session, path, static_cast<int16_t>(syear), static_cast<int16_t>(sday),
                                          static_cast<int32_t>(smsec), eday[line], msec[line], 0, spix, n, det[line], 0,
                                          0, temp[line], shifted(in + line * line_values, first),
                                          shifted(res + line * line_values, first));
        if (code != 0) {
            failed = line;
            break;
        }
    }
    kavu_cal_session_free(temporary);
    Py_END_ALLOW_THREADS return Py_BuildValue("(in)", static_cast<int>(code), failed);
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

// What calibration_entry() finds, in plain C storage so that it is found
// with the GIL released: the library's choice, as its calibration makes it,
// with the entry's CalTime record and parameter set.
struct EntryRecord {
    int32_t code = 0;
    kavu_cal_entry entry;
    kavu_cal_params p;
};

// _calibration_entry(path, year, day, msec)
//   -> (code, index, start, end, entry_date, parameters)
// code is the library's result (0 or -1 ... -4); on failure the rest is None.
PyObject *py_calibration_entry(PyObject *, PyObject *args) {
    const char *path;
    int year, day;
    long msec;
    if (!PyArg_ParseTuple(args, "yiil:_calibration_entry", &path, &year, &day, &msec)) return nullptr;
    EntryRecord *e = new (std::nothrow) EntryRecord;
    if (e == nullptr) return PyErr_NoMemory();
    Py_BEGIN_ALLOW_THREADS e->code =
        kavu_cal_select_entry(path, static_cast<int16_t>(year), static_cast<int16_t>(day), static_cast<int16_t>(day),
                              static_cast<int32_t>(msec), &e->entry, &e->p);
    Py_END_ALLOW_THREADS if (e->code != 0) {
        const int code = e->code;
        delete e;
        return Py_BuildValue("(iOOOOO)", code, Py_None, Py_None, Py_None, Py_None, Py_None);
    }

    PyObject *params = PyDict_New();
    if (params == nullptr) {
        delete e;
        return nullptr;
    }
    const npy_intp one = 1, bands = KAVU_NBANDS, positions = KAVU_SCAN_POSITIONS;
    const npy_intp table[2] = {KAVU_NBANDS, KAVU_NDETECTORS};
    struct Item {
        const char *name;
        const float *values;
        int ndim;
        const npy_intp *dims;
    } const items[] = {
        {"eoffset", &e->p.eoffset, 0, &one},
        {"egain", e->p.egain, 1, &bands},
        {"tempcorr", e->p.tempcorr, 1, &bands},
        {"mirror", e->p.mirror, 1, &bands},
        {"t_const", e->p.t_const, 1, &bands},
        {"t_linear", e->p.t_linear, 1, &bands},
        {"t_quadratic", e->p.t_quadratic, 1, &bands},
        {"slopes", e->p.slopes, 2, table},
        {"dcs", e->p.dcs, 2, table},
        {"scan_mod", e->p.scan_mod, 1, &positions},
    };
    for (const Item &item : items) {
        PyObject *a = float_array(item.values, item.ndim, item.dims);
        if (a == nullptr || PyDict_SetItemString(params, item.name, a) < 0) {
            Py_XDECREF(a);
            Py_DECREF(params);
            delete e;
            return nullptr;
        }
        Py_DECREF(a);
    }
    const kavu_cal_entry &r = e->entry;
    PyObject *end =
        r.end_year == 0 ? (Py_INCREF(Py_None), Py_None) : Py_BuildValue("(iii)", r.end_year, r.end_day, r.end_msec);
    PyObject *result = Py_BuildValue("(ii(iii)N(ii)N)", 0, r.index, r.start_year, r.start_day, r.start_msec, end,
                                     r.entry_year, r.entry_day, params);
    delete e;
    return result;
}

PyMethodDef kMethods[] = {
    {"_calibrate", py_calibrate, METH_VARARGS,
     "_calibrate(session, path, syear, sday, smsec, eday, msec, det, temp, counts, spix, out) "
     "-> (code, line).  Private: kavu.calibrate prepares the arrays."},
    {"_calibration_entry", py_calibration_entry, METH_VARARGS,
     "_calibration_entry(path, year, day, msec) -> (code, index, start, end, entry_date, "
     "parameters).  Private: see kavu.calibration_entry."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_calibration(PyObject *module) {
    static const char doc[] =
        "CalSession(): a calibration session, one cached parameter set of its own.\n\n"
        "Pass it to kavu.calibrate(..., session=s) to keep the table's parameters\n"
        "from call to call: the session reloads only when the path or the granule's\n"
        "start time changes (or after reset()).  Without a session, each\n"
        "kavu.calibrate call reads the table afresh.  A session serves one\n"
        "calibration at a time; calls from other threads wait for it, and calls\n"
        "with different sessions run in parallel.  Use it as a context manager, or\n"
        "close() it, to release it at a known time.";
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char *>(doc)},
        {Py_tp_new, reinterpret_cast<void *>(session_new)},
        {Py_tp_dealloc, reinterpret_cast<void *>(session_dealloc)},
        {Py_tp_methods, kSessionMethods},
        {Py_tp_getset, kSessionGetSet},
        {0, nullptr},
    };
    static PyType_Spec spec = {"kavu.CalSession", sizeof(SessionObject), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject *type = PyType_FromSpec(&spec);
    if (type == nullptr) return -1;
    g_session_type = reinterpret_cast<PyTypeObject *>(type);
    Py_INCREF(type);  // the module's reference below; g_session_type keeps the other
    if (PyModule_AddObject(module, "CalSession", type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return PyModule_AddFunctions(module, kMethods);
}

}  // namespace kavu::py
