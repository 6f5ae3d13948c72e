"""Exceptions and warnings of kavu."""

# The meaning of each result code of the calibration family, as the
# library's header states it.
CALIBRATION_CODES = {
    -1: "the file cannot be opened, is damaged or not a regular file",
    -2: "a table or field is missing or mis-typed",
    -3: "no entry covers the data time",
    -4: "scratch memory cannot be obtained",
    -5: "arguments outside their limits",
}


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
        self.message = CALIBRATION_CODES.get(self.code, "unknown result code")
        self.line = line
        self.path = path
        where = f"{path}: " if path is not None else ""
        at = f"line {line}: " if line is not None else ""
        super().__init__(f"{where}{at}{self.message} (code {self.code})")

    def __reduce__(self):
        return (type(self), (self.code, self.line, self.path))
