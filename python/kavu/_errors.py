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
    """

    def __init__(self, code, line=None, path=None):
        self.code = int(code)
        self.message = _core.cal_strerror(self.code)
        self.line = line
        self.path = path
        where = f"{path}: " if path is not None else ""
        at = f"line {line}: " if line is not None else ""
        super().__init__(f"{where}{at}{self.message} (code {self.code})")

    def __reduce__(self):
        return (type(self), (self.code, self.line, self.path))
