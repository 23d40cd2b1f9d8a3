"""pytest plugin for firmware system tests on the simulated norvale board.

A test takes the ``board`` fixture: a ``norvale.Board`` running the image
given by ``--norvale-image`` (or the ``NORVALE_IMAGE`` environment variable),
with the scenario and options of its ``norvale`` marker::

    @pytest.mark.norvale(scenario="scenarios/ramp.json")
    def test_climb(board):
        line, t = board.run_until_line(r"value=\\d+ \\d+", timeout=1)

The marker takes ``image=``, ``scenario=`` (a file or a dict) and any option
of ``norvale.Board`` (``sample=``, ``fast_forward=`` ...). A failing test's
report carries the board's console (its last screen lines with their times)
and its summary; with ``--norvale-keep DIR`` the run's VCD and report page
are kept in DIR for each failing test. ``--norvale-coverage DIR`` writes one
lcov tracefile per test there (``lcov -a`` merges them).

Loaded by its ``pytest11`` entry point once installed; from the build tree
with ``PYTHONPATH=build/python pytest -p pytest_norvale``.
"""
import json
import os
import re
import shutil
from pathlib import Path

import pytest

import norvale

_TAIL = 30


def pytest_addoption(parser):
    group = parser.getgroup("norvale", "the simulated norvale board")
    group.addoption("--norvale-image", default=os.environ.get("NORVALE_IMAGE"),
                    help="firmware image for the board fixture (default: $NORVALE_IMAGE)")
    group.addoption("--norvale-keep", metavar="DIR", default=None,
                    help="keep the VCD and the report page of each failing test in DIR")
    group.addoption("--norvale-coverage", metavar="DIR", default=None,
                    help="write the firmware's coverage of each test to DIR/<test>.info (lcov)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "norvale(image=None, scenario=None, **options): the board fixture's image, scenario and Board options")


def _safe(nodeid):
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", nodeid).strip("_")[:150]


@pytest.fixture
def board(request, tmp_path):
    """A norvale.Board for this test, closed at its end."""
    config = request.config
    marker = request.node.get_closest_marker("norvale")
    kwargs = dict(marker.kwargs) if marker else {}
    image = kwargs.pop("image", None) or config.getoption("norvale_image")
    if not image:
        pytest.fail("no firmware image: give --norvale-image, $NORVALE_IMAGE or @pytest.mark.norvale(image=...)",
                    pytrace=False)
    scenario = kwargs.pop("scenario", None)
    if isinstance(scenario, (str, os.PathLike)) and not os.path.isabs(scenario):
        # Relative to the directory pytest was started in, as on a command line.
        scenario = str(Path(config.invocation_params.dir) / scenario)
    keep = config.getoption("norvale_keep")
    cover = config.getoption("norvale_coverage")
    if keep:
        kwargs.setdefault("vcd", str(tmp_path / "run.vcd"))
        kwargs.setdefault("report", str(tmp_path / "report.html"))
    if cover:
        kwargs["coverage"] = True
    b = norvale.Board(str(image), scenario, **kwargs)
    request.node._norvale_board = b
    yield b
    try:
        b.close()
    finally:
        if cover:
            Path(cover).mkdir(parents=True, exist_ok=True)
            b.write_coverage(str(Path(cover) / (_safe(request.node.nodeid) + ".info")))
        failed = getattr(request.node, "_norvale_failed", False)
        if keep and failed:
            dest = Path(keep) / _safe(request.node.nodeid)
            dest.mkdir(parents=True, exist_ok=True)
            for name in ("run.vcd", "report.html"):
                if (tmp_path / name).exists():
                    shutil.copy2(tmp_path / name, dest / name)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    b = getattr(item, "_norvale_board", None)
    if b is None or not rep.failed:
        return
    item._norvale_failed = True
    if rep.when != "call":
        return
    lines = b.lines[-_TAIL:]
    text = "".join(f"{t:.9f} {line}\n" for line, t in lines) or "(no screen line)\n"
    rep.sections.append((f"norvale console (virtual time {b.time:.9f} s)", text))
    try:
        summary = b.summary()
        summary.pop("per_second", None)
        rep.sections.append(("norvale summary", json.dumps(summary, indent=1, sort_keys=True)))
    except norvale.Error as e:  # the summary of a closed board, say
        rep.sections.append(("norvale summary", str(e)))
