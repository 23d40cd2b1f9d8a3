"""The pytest plugin as a test suite meets it: a failing test's report
carries the console and the summary, --norvale-keep keeps the run's VCD and
report page for failures only, and pytest's JUnit report carries it all."""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

SUITE = '''
import pytest

def test_passes(board):
    board.run_until_line(r"value=232500 1235000", timeout=1)

@pytest.mark.norvale(sample="FF F6 40 17 40")
def test_fails(board):
    board.run_until_line(r"value=232500 1235000", timeout=0.3)
'''


def run_pytest(tmp_path, request, *args):
    env = dict(os.environ)
    image = request.config.getoption("norvale_image")
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "pytest_norvale", "-p", "no:cacheprovider",
                           "--rootdir", str(tmp_path), "--norvale-image", image, *args], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)


def test_a_failing_test_carries_the_console_and_the_summary(tmp_path, request):
    (tmp_path / "test_suite.py").write_text(SUITE)
    keep = tmp_path / "kept"
    r = run_pytest(tmp_path, request, "-q", "--norvale-keep", str(keep), "--junitxml", str(tmp_path / "j.xml"),
                   "test_suite.py")
    assert r.returncode == 1, r.stdout + r.stderr
    out = r.stdout
    assert "1 failed, 1 passed" in out
    assert "norvale console (virtual time 0.3" in out
    assert "value=232500 -97500" in out  # the sample's line, with its time
    assert "norvale summary" in out and '"virtual_seconds"' in out
    assert 'no screen line matched "value=232500 1235000" by 0.3' in out
    # The failing test's VCD and report page are kept; the passing one's are not.
    kept = sorted(p.relative_to(keep).as_posix() for p in keep.rglob("*") if p.is_file())
    assert kept == ["test_suite.py_test_fails/report.html", "test_suite.py_test_fails/run.vcd"], kept
    assert (keep / "test_suite.py_test_fails" / "run.vcd").read_text().startswith("$date") or \
        "$var" in (keep / "test_suite.py_test_fails" / "run.vcd").read_text()
    cases = {c.get("name"): c for c in ET.parse(tmp_path / "j.xml").getroot().iter("testcase")}
    assert cases["test_passes"].find("failure") is None
    failure = cases["test_fails"].find("failure")
    assert failure is not None and "Timeout" in failure.get("message")


def test_without_an_image_the_fixture_says_how_to_give_one(tmp_path):
    (tmp_path / "test_none.py").write_text("def test_x(board):\n    pass\n")
    env = {k: v for k, v in os.environ.items() if k != "NORVALE_IMAGE"}
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "pytest_norvale", "-p", "no:cacheprovider",
                        "test_none.py"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert r.returncode == 1
    assert "no firmware image: give --norvale-image" in r.stdout
