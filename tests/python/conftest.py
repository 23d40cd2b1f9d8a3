# The measurement program's system tests run on the board fixture of the
# norvale pytest plugin (loaded with -p pytest_norvale from the build tree).
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCENARIOS = ROOT / "scenarios"
