"""The Python bindings of libkavu, one row per Python function.

python/gen_bindings.py turns this table into the inner loops and the
registrations of the universal functions (the extension's ufunc_table.inc),
the Python functions of kavu (_functions.py) and their type stubs
(__init__.pyi), at build time.  The docstrings are the rows' Python notes
followed by the comment above the C function in include/kavu.h.  The test
python_binding_coverage fails when a function the library exports is in no
row, in none of HANDWRITTEN and not in UNBOUND.

A row:
  section  the heading it comes under (docstrings, stubs).
  sig      "name(arg: type, ...) -> out: type, ..." of the Python function.
           Types: int (a C int: any integer array; a value an int cannot hold
           raises OverflowError), f8 (float64), f8[3] (a vector of 3 on the
           last axis; [3,3] a matrix), M8 (datetime64 of any unit), M8[s]
           (datetime64[s]), text (str or bytes, one C string), str, float
           (Python scalars).  "-> None" for a function with no result.
  c        the C functions the binding calls; the first one's comment in
           kavu.h goes into the docstring.  Empty for conversions the
           extension computes itself.
  raw      the raw universal function, when its name or arguments differ
           from sig (types i4 and i8: intc and int64 as they come).
  call     the C call of a generated inner loop, in the raw names: inputs
           are values, outputs references to the element.
  loop     or the hand-written inner loop of python/src/ufuncs.cpp.
  impl     the NumPy-level implementation in python/kavu/_special.py, when
           it is more than the raw ufunc's call (warnings, datetime64).
  body     or the whole function there (sig's arguments, then out=).
  xr       xarray names of outputs' vector dimensions, where they are not
           the output's own name (an integer k: input k's vector dimension).
  summary  the first line of the docstring, after the signature.
  text     paragraphs after the summary line.
  args, returns  the Parameters and Returns entries, by name (arguments
           of one type without an entry are listed together).
  notes    Python notes, before the C function's description.
  ufunc_doc  the raw ufunc's docstring, where the default does not fit.
"""

FUNCTIONS = [
    # Calendar and Julian dates
    dict(
        section="Calendar and Julian dates",
        sig="daysInYear(year: int) -> days: int",
        c=["daysInYear"],
        call="days = daysInYear(year)",
        summary="366 for a leap year, else 365.",
    ),
    dict(
        section="Calendar and Julian dates",
        sig="daysInMonth(year: int, month: int) -> days: int",
        c=["daysInMonth"],
        call="days = daysInMonth(year, month)",
        summary="length of month 1-12 of the year.",
        returns={"days": "-1 for a month outside 1-12."},
    ),
    dict(
        section="Calendar and Julian dates",
        sig="getCalDay(year: int, yday: int) -> month: int, mday: int",
        c=["getCalDay"],
        call="getCalDay(year, yday, &month, &mday)",
        summary="month and day of a day of year.",
    ),
    dict(
        section="Calendar and Julian dates",
        sig="getJulianDay(year: int, month: int, mday: int) -> yday: int",
        c=["getJulianDay"],
        call="yday = getJulianDay(year, month, mday)",
        summary="day of year (1-366) of a date.",
        returns={"yday": "-1 when the month is outside 1-12 or the day outside the month."},
    ),
    dict(
        section="Calendar and Julian dates",
        sig="julday(year: int, month: int, mday: int) -> jdn: int",
        c=["julday"],
        call="jdn = julday(year, month, mday)",
        summary="Julian day number of a calendar date.",
        returns={"jdn": "The day number, or -1 for year 0 and for a date whose number does not "
                        "fit in an int (31 December 4714 BC also has the number -1)."},
    ),
    dict(
        section="Calendar and Julian dates",
        sig="caldat(jd: int) -> year: int, month: int, mday: int",
        c=["caldat"],
        call="caldat(jd, &year, &month, &mday)",
        summary="calendar date of a Julian day number.",
        args={"jd": "Julian day number; every int is one."},
    ),
    dict(
        section="Calendar and Julian dates",
        sig="itojul(date: int, time: int) -> rjd: f8",
        c=["itojul"],
        call="rjd = itojul(date, time)",
        summary="reduced Julian date of packed integers.",
        args={"date": "YYMMDD.", "time": "HHMMSSmmm."},
        returns={"rjd": "Julian date less 2,400,000, days."},
    ),
    dict(
        section="Calendar and Julian dates",
        sig="jultoi(rjd: f8) -> date: int, time: int",
        c=["jultoi"],
        call="jultoi(&date, &time, rjd)",
        summary="packed YYMMDD and HHMMSSmmm of a date.",
        args={"rjd": "Reduced Julian date, days."},
        returns={"date": "YYMMDD, -1 for a NaN, infinite or out-of-range rjd.",
                 "time": "HHMMSSmmm, -1 where date is."},
    ),
    dict(
        section="Calendar and Julian dates",
        sig="kavu_yday_to_rjd(year: int, yday: int, msec: int) -> rjd: f8",
        c=["kavu_yday_to_rjd"],
        call="rjd = kavu_yday_to_rjd(year, yday, msec)",
        summary="reduced Julian date of a scan line's time stamp.",
        args={"yday": "Day of year, 1 = 1 January.", "msec": "Milliseconds of day."},
        returns={"rjd": "Julian date less 2,400,000, days; always finite."},
    ),
    dict(
        section="Calendar and Julian dates",
        sig="tmtojul(t: M8) -> rjd: f8",
        c=["tmtojul"],
        raw="tmtojul(seconds: i8) -> rjd: f8",
        loop="loop_tmtojul",
        impl="tmtojul",
        summary="reduced Julian date of the broken-down time of t.",
        text="""
            t (datetime64, any unit; strings are parsed as datetime64) is broken
            into year, month, day, hour, minute and whole second as gmtime_r would
            (proleptic Gregorian, astronomical years; the fraction of the second is
            dropped, rounding down), and the C function tmtojul() computes the
            reduced Julian date of those fields.

            The C function reads the fields in its own calendar: before
            15 October 1582 as Julian-calendar dates, and year 0 (1 BC in
            astronomical numbering) as its invalid year 0, which gives
            s / 86400 - 2400001.5.  For the reduced Julian date of an instant use
            rjd_from_datetime64().""",
        returns={"rjd": "NaN for NaT, and where the year does not fit a struct tm."},
        ufunc_doc="tmtojul over int64 seconds since 1970-01-01 00:00 (datetime64[s] viewed "
                  "as int64).",
    ),
    dict(
        section="Calendar and Julian dates",
        sig="jultotm(rjd: f8) -> t: M8[s]",
        c=["jultotm"],
        raw="jultotm(rjd: f8) -> seconds: i8",
        loop="loop_jultotm",
        impl="jultotm",
        summary="the broken-down time of a reduced Julian date.",
        text="""
            The fields of the C function jultotm() (rjd rounded to the nearest
            millisecond, halves up, then truncated to the second) are composed
            into a datetime64[s] as timegm would (hour 24, for an instant less than
            half a millisecond before midnight, is the next midnight).  Before
            15 October 1582 the fields are Julian calendar dates read as proleptic
            Gregorian, the inverse of tmtojul(); for the instant of a reduced
            Julian date use rjd_to_datetime64().""",
        args={"rjd": "Reduced Julian date, days; floor(rjd + 0.5) + 2400000 must fit in an int."},
        returns={"t": "NaT for a NaN, infinite or out-of-range rjd (where the C function sets "
                      "every field to -1)."},
        ufunc_doc="jultotm to int64 seconds since 1970-01-01 00:00 (view as datetime64[s]); "
                  "NaT on failure.",
    ),
    dict(
        section="Calendar and Julian dates",
        sig="rjd_from_datetime64(t: M8) -> rjd: f8",
        c=[],
        raw="rjd_from_count(count: i8, per_day: i8) -> rjd: f8",
        loop="loop_rjd_from_count",
        impl="rjd_from_datetime64",
        summary="reduced Julian date of an instant.",
        text="""
            For t (datetime64, read as UTC without leap seconds, proleptic
            Gregorian; strings are parsed) with day number N of its date and r its
            units since that midnight: (r / units_per_day + (N - 2400000)) - 0.5, the
            order of tmtojul().  So a whole-second instant from 15 October 1582 on
            gives exactly tmtojul()'s value, in every unit.  Units s, ms, us, ns, m,
            h and D are used as they are; multiples and calendar units (Y, M, W) are
            converted exactly first, units below ns are floored to ns.""",
        returns={"rjd": "Julian date less 2,400,000, days (40587.5 is 1970-01-01 00:00); NaN "
                        "for NaT."},
        ufunc_doc="Reduced Julian date of a datetime64 count (int64) in units of which the "
                  "second argument make a day.",
    ),
    dict(
        section="Calendar and Julian dates",
        sig='rjd_to_datetime64(rjd: f8, unit: str = "us") -> t: M8[unit]',
        c=[],
        raw="rjd_to_count(rjd: f8, per_day: i8) -> count: i8",
        loop="loop_rjd_to_count",
        body="rjd_to_datetime64",
        summary="the instant of a reduced Julian date.",
        text="""
            The datetime64 of the given unit (s, ms, us, ns, m, h or D) nearest to
            rjd, halves up: the whole days of rjd are counted exactly and the
            fraction of its day is rounded once.  A double near the present resolves
            about 1 microsecond, hence the default unit.""",
        args={"rjd": "Reduced Julian date, days."},
        returns={"t": "NaT for a NaN or infinite rjd and outside the range of datetime64."},
        ufunc_doc="The datetime64 count (int64) nearest to a reduced Julian date, in units of "
                  "which the second argument make a day.",
    ),

    # Time scales, Earth rotation and the Sun
    dict(
        section="Time scales, Earth rotation and the Sun",
        sig="tconv(spec: text, t: f8) -> t_out: f8",
        c=["tconv"],
        raw="tconv(code: i4, t: f8) -> t_out: f8",
        loop="loop_tconv",
        body="tconv",
        summary="convert reduced Julian dates between UTC, UT1 and TDT.",
        args={"spec": '"<in>:<out>", each of "utc", "ut1", "tdt".  A spec the library refuses '
                      "raises ValueError with its message.",
              "t": "Reduced Julian date in the input scale, days."},
        returns={"t_out": "The reduced Julian date in the output scale."},
        notes="The offsets are process-wide: a call converts its whole array with one set of "
              "offsets (a tcset from another thread waits for it; conversions on several "
              "threads run at once).",
        ufunc_doc="tconv(code, t): code is the index of the conversion spec in "
                  "kavu._core.tconv_specs.",
    ),
    dict(
        section="Time scales, Earth rotation and the Sun",
        sig="tcset(identifier: text, offset: float) -> None",
        c=["tcset"],
        body="tcset",
        summary="set one process-wide time-scale offset.",
        args={"identifier": '"tdt-utc" or "ut1-utc" exactly; anything else raises ValueError '
                            "with the library's message and leaves both offsets unchanged.",
              "offset": "Seconds: TDT - UTC or UT1 - UTC."},
        notes="The offsets are shared with every other user of the library in the process.  "
              "tcset waits for the conversions in progress in other threads, so each call of "
              "tconv converts its whole array with one set of offsets.",
    ),
    dict(
        section="Time scales, Earth rotation and the Sun",
        sig="obliq(t: f8) -> eps: f8, epsdot: f8",
        c=["obliq"],
        call="obliq(&eps, &epsdot, t)",
        summary="mean obliquity of the ecliptic and its rate.",
        args={"t": "Reduced Julian date, days."},
        returns={"eps": "Radians.", "epsdot": "Radians per day."},
    ),
    dict(
        section="Time scales, Earth rotation and the Sun",
        sig="gmha(t: f8) -> angle: f8",
        c=["gmha"],
        call="angle = gmha(t)",
        summary="Greenwich mean hour angle, radians in [0, 2*pi).",
        args={"t": "Reduced Julian date, days (UT1 for sidereal time)."},
    ),
    dict(
        section="Time scales, Earth rotation and the Sun",
        sig="gmhadot(t: f8) -> rate: f8",
        c=["gmhadot"],
        call="rate = gmhadot(t)",
        summary="rate of the Greenwich mean hour angle, radians per day.",
        args={"t": "Reduced Julian date, days."},
    ),
    dict(
        section="Time scales, Earth rotation and the Sun",
        sig="sunpos(t: f8) -> sun: f8[3]",
        c=["sunpos"],
        raw="sunpos(t: f8) -> sun: f8[3], code: i4",
        loop="loop_sunpos",
        impl="sunpos",
        summary="the Earth-to-Sun vector, metres.",
        args={"t": "Reduced Julian date, days."},
        returns={"sun": "Metres.  Where the C function fails the vector is NaN, and one "
                        "KavuWarning per call says how many failed and why: the time is NaN, "
                        "the time is infinite, or the time lies outside about -20,674,415 .. "
                        "8,587,431, where the eccentricity polynomial leaves [0, 1] (the "
                        'library\'s "eanom - non-elliptic orbit").  xarray: the vector '
                        'dimension is named "sun".'},
        ufunc_doc="sunpos(t) -> (sun, code): NaN sun where the C function fails; code 0, or "
                  "the message code (kavu._core.message(code) gives the text).",
    ),
    dict(
        section="Time scales, Earth rotation and the Sun",
        sig="eanom(mean_anomaly: f8, eccentricity: f8) -> E: f8",
        c=["eanom"],
        raw="eanom(mean_anomaly: f8, eccentricity: f8) -> E: f8, code: i4",
        loop="loop_eanom",
        impl="eanom",
        summary="eccentric anomaly, radians.",
        args={"mean_anomaly": "M, radians.", "eccentricity": "e, in [0, 1]."},
        returns={"E": "NaN where the C function fails (it returns -1e-20 there), with one "
                      "KavuWarning per call naming how many failed and why: the mean anomaly "
                      "is NaN, the eccentricity is NaN, the mean anomaly is infinite, or the "
                      "library's message."},
        ufunc_doc="eanom(M, e) -> (E, code): E as the C function returns it; code 0, or the "
                  "message code.",
    ),

    # Earth-ellipsoid geometry
    dict(
        section="Earth-ellipsoid geometry",
        sig="ctogd(pos: f8[3], gha: f8 = 0.0) -> geod: f8[3]",
        c=["ctogd", "ctogd_n"],
        loop="loop_ctogd_any<false>",
        summary="geodetic coordinates of a position.",
        args={"pos": "Cartesian position x, y, z, metres.",
              "gha": "Radians: eastward angle from pos's x axis to the Greenwich meridian "
                     "(0 for Earth-fixed)."},
        returns={"geod": "Latitude, longitude (radians) and height (metres).  xarray: the "
                         'dimension is named "geod".'},
    ),
    dict(
        section="Earth-ellipsoid geometry",
        sig="ctogd_partials(pos: f8[3], gha: f8 = 0.0) -> geod: f8[3], partials: f8[3,3]",
        c=["ctogd", "ctogd_n"],
        loop="loop_ctogd_any<true>",
        xr={"partials": ("geod", 0)},
        summary="ctogd() with the partial derivatives.",
        args={"pos": "Cartesian position, metres.", "gha": "Radians, as in ctogd()."},
        returns={"geod": "Latitude, longitude (radians), height (metres), as ctogd().",
                 "partials": "Rows latitude, longitude, height; columns d/dx, d/dy, d/dz of "
                             'pos.  xarray: dimensions ("geod", <pos\'s vector dimension>).'},
    ),
    dict(
        section="Earth-ellipsoid geometry",
        sig="ctotc(pos: f8[3], station: f8[3], gha: f8 = 0.0) -> topo: f8[3]",
        c=["ctotc", "ctotc_n", "ctotc_stations_n"],
        loop="loop_ctotc_any<false>",
        summary="a target seen from a station.",
        args={"pos": "Target position, metres, in the frame described by gha.",
              "station": "Station latitude, longitude (radians) and height (metres).",
              "gha": "Radians, as in ctogd()."},
        returns={"topo": "Azimuth, elevation (radians) and range (metres).  xarray: the "
                         'dimension is named "topo".'},
    ),
    dict(
        section="Earth-ellipsoid geometry",
        sig="ctotc_partials(pos: f8[3], station: f8[3], gha: f8 = 0.0) -> topo: f8[3], "
            "partials: f8[3,3]",
        c=["ctotc", "ctotc_n", "ctotc_stations_n"],
        loop="loop_ctotc_any<true>",
        xr={"partials": ("topo", 0)},
        summary="ctotc() with the partial derivatives.",
        args={"pos": "As in ctotc().", "station": "As in ctotc().", "gha": "As in ctotc()."},
        returns={"topo": "Azimuth, elevation (radians), range (metres), as ctotc().",
                 "partials": "Rows azimuth, elevation, range; columns d/dx, d/dy, d/dz of pos.  "
                             'xarray: dimensions ("topo", <pos\'s vector dimension>).'},
    ),
    dict(
        section="Earth-ellipsoid geometry",
        sig="locate(state: f8[6], attitude: f8[3], look: f8[2]) -> ground: f8[3], status: int",
        c=["locate", "locate_n"],
        loop="loop_locate",
        summary="where a line of sight meets the Earth.",
        args={"state": "Sensor position (m) then velocity.",
              "attitude": "Pitch, roll, yaw, radians.",
              "look": "Along-track tilt, cross-track scan, radians."},
        returns={"ground": "The nearer intersection, metres; NaN where status is not 0.  "
                           'xarray: the dimension is named "ground".',
                 "status": "0 (KAVU_LOCATE_HIT), 1 (a miss) or 2 (the intersection lies "
                           "behind the sensor)."},
    ),
]

# Exported functions bound by hand-written code, not by a row: the C
# function, the Python object that binds it and the file that calls it.
HANDWRITTEN = {
    "kavu_cal_session_new": ("kavu.CalSession", "python/src/calibration.cpp"),
    "kavu_cal_session_free": ("kavu.CalSession.close", "python/src/calibration.cpp"),
    "kavu_cal_session_reset": ("kavu.CalSession.reset", "python/src/calibration.cpp"),
    "kavu_cal_session_calibrate": ("kavu.calibrate", "python/src/calibration.cpp"),
    "kavu_cal_select_entry": ("kavu.calibration_entry", "python/src/calibration.cpp"),
    # The file's fault in CalibrationError.detail, and the code's meaning
    # in CalibrationError.message.
    "kavu_cal_check_file": ("kavu._core.check_file", "python/src/module.cpp"),
    "kavu_cal_strerror": ("kavu._core.cal_strerror", "python/src/module.cpp"),
}

# Exported functions deliberately without a Python binding, and why.
UNBOUND = {
    "kavu_version":
        "the package loads the libkavu.so.1 it carries beside the extension, built with it; "
        "kavu.__version__ is that build's version",
    "read_parm_data_kavu":
        "takes an HDF4 file id, which a Python program has no way to open through the package; "
        "kavu.calibration_entry gives the parameter set",
    "get_index_kavu":
        "takes an HDF4 file id; kavu.calibration_entry gives the entry selected",
    "get_cal_kavu":
        "kavu.calibration_entry gives the same selection and parameter set "
        "(kavu_cal_select_entry selects as get_cal_kavu does)",
    "calibrate_l1a_kavu":
        "calibrates through the thread's hidden default cache; kavu.calibrate goes through a "
        "session (kavu_cal_session_calibrate, the same bits) the caller controls",
    "kavu_cal_reset":
        "forgets the default cache of calibrate_l1a_kavu, which Python does not use; "
        "CalSession.reset() forgets a session's",
    "kavu_hdf4_lock":
        "serialises a C program's own HDF4 calls with the library's; the package makes no HDF4 "
        "call of its own",
    "kavu_hdf4_unlock": "the other half of kavu_hdf4_lock",
    "kavu_cal_read_entries":
        "listing a table's records is the kavu command's (kavu caltable list, trend); "
        "calibrating data needs only the entry kavu.calibration_entry names",
    "kavu_cal_read_params":
        "as kavu_cal_read_entries; kavu.calibration_entry gives the parameters of the entry "
        "a time selects",
    "kavu_cal_check_layout":
        "the layout report of the kavu command (kavu caltable list), for the person who "
        "made the table; a table that cannot be read raises CalibrationError",
}
