"""satpy support of the KAVU Level-1B product: the reader ``kavu_l1b`` and
the composites of the sensor ``kavu``.

    from satpy import Scene
    scn = Scene(filenames=["a-l1b.nc", "b-l1b.nc"], reader="kavu_l1b")
    scn.load(["true_color", "band5"])

satpy finds this package's configuration (``etc/readers/kavu_l1b.yaml``,
``etc/composites/kavu.yaml``) through the entry points ``satpy.readers``
and ``satpy.composites`` of an installed package; for a package used from a
directory, set ``SATPY_CONFIG_PATH`` to ``config_dir()`` or call
``use_config()``.
"""
import os

__all__ = ["config_dir", "use_config"]


def config_dir():
    """The directory holding readers/kavu_l1b.yaml and composites/kavu.yaml,
    for SATPY_CONFIG_PATH."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "etc")


def use_config():
    """Adds config_dir() to satpy's configuration path of this process (a
    no-op when it is there already)."""
    import satpy

    paths = list(satpy.config.get("config_path", []))
    if config_dir() not in paths:
        satpy.config.set(config_path=paths + [config_dir()])
