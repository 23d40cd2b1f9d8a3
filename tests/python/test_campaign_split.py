"""A campaign's verdicts do not depend on how pytest-xdist splits it: the
same JUnit verdict for every case with one worker and with four."""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

CAMPAIGN = Path(__file__).resolve().parents[1] / "campaign"


def verdicts(tmp_path, image, workers):
    xml = tmp_path / f"n{workers}.xml"
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "pytest_norvale", "-p", "no:cacheprovider",
                        "--rootdir", str(CAMPAIGN), "--norvale-image", image, "-n", str(workers),
                        "--junitxml", str(xml), str(CAMPAIGN)],
                       cwd=CAMPAIGN, capture_output=True, text=True, timeout=1200)
    assert r.returncode in (0, 1), r.stdout + r.stderr
    out = {}
    for case in ET.parse(xml).getroot().iter("testcase"):
        kind = "passed"
        for child in case:
            if child.tag in ("failure", "error", "skipped"):
                kind = child.tag
        out[case.get("name")] = kind
    return out


def test_one_worker_and_four_give_the_same_verdicts(tmp_path, request):
    image = os.path.abspath(request.config.getoption("norvale_image"))
    one = verdicts(tmp_path, image, 1)
    four = verdicts(tmp_path, image, 4)
    assert len(one) == 42
    assert one == four
    # The campaign finds what it is for: the plans the firmware does not ride out.
    failed = {name for name, v in one.items() if v != "passed"}
    assert failed and len(failed) < len(one)
    assert all("stuck_sda" in n or "arbitration_lost" in n for n in failed), sorted(failed)
