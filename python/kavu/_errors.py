"""Exceptions and warnings of kavu."""

from . import _core

# The meaning of each result code of the calibration family, in the
# library's own words (kavu_cal_strerror).
CALIBRATION_CODES = {code: _core.cal_strerror(code) for code in (-1, -2, -3, -4, -5)}


class KavuWarning(UserWarning):
    """A library function failed for some elements of an array.

    Their results are NaN; the message says how many failed and the
    library's reason for each kind of failure.
    """


class CalibrationError(Exception):
    """A calibration call failed.

    Attributes
    ----------
    code : int
        The library's result code, -1 to -5 (KAVU_CAL_NO_FILE ...
        KAVU_CAL_BAD_ARGS).
    message : str
        The library's meaning of the code.
    line : int or None
        Index of the scan line whose call failed (None where no line is
        involved, as in calibration_entry).
    path : str or None
        The calibration table file.
    detail : str or None
        What exactly is wrong, in words: for -1 what is wrong with the file
        ("no such file", "permission denied", "is a directory", "not an
        HDF4 file (no HDF4 signature)", "damaged: ..."), for -5 the argument
        with its value and limits ("line 3: detector 200 is outside 0-95"),
        for -3 the line whose time no entry covers.  The exception's text is
        "PATH: DETAIL (code N)", or the meaning where there is no detail.
    """

    def __init__(self, code, line=None, path=None, detail=None):
        self.code = int(code)
        self.message = _core.cal_strerror(self.code)
        self.line = line
        self.path = path
        self.detail = detail
        where = f"{path}: " if path is not None else ""
        super().__init__(f"{where}{detail or self.message} (code {self.code})")

    def __reduce__(self):
        return (type(self), (self.code, self.line, self.path, self.detail))
