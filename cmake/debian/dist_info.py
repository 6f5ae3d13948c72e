"""Writes what pip would install besides the modules, for the Debian package
python3-kavu: the distribution's metadata (kavu-VERSION.dist-info, with the
entry points through which satpy finds the package's reader and composites)
and a launcher in bin/ for each console script, all from pyproject.toml.

    dist_info.py PYPROJECT VERSION OUTDIR
"""
import pathlib
import sys
import tomllib


def main(pyproject, version, outdir):
    project = tomllib.loads(pathlib.Path(pyproject).read_text())["project"]
    name = project["name"]
    out = pathlib.Path(outdir)
    info = out / f"{name}-{version}.dist-info"
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(
        "Metadata-Version: 2.1\n"
        f"Name: {name}\nVersion: {version}\nSummary: {project['description']}\n")
    (info / "INSTALLER").write_text("debian\n")
    groups = dict(project.get("entry-points", {}))
    groups["console_scripts"] = project.get("scripts", {})
    lines = []
    for group, entries in sorted(groups.items()):
        lines.append(f"[{group}]")
        lines.extend(f"{key} = {value}" for key, value in sorted(entries.items()))
        lines.append("")
    (info / "entry_points.txt").write_text("\n".join(lines))

    bindir = out / "bin"
    bindir.mkdir(exist_ok=True)
    for script, target in project.get("scripts", {}).items():
        module, function = target.split(":")
        (bindir / script).write_text(
            "#!/usr/bin/python3\n"
            f"# The command {script} of the Python package {name}.\n"
            "import sys\n\n"
            f"from {module} import {function}\n\n"
            f"sys.exit({function}())\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
