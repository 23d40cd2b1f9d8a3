"""The requirement the campaign checks in every case: after boot the value
line shows the sensor's latest sample, with the faults of the plan over."""
import re

import norvale
from conftest import FAULT_PLANS


def expected_line(altitude, temperature):
    # Sixteenths, as the sensor measures; times 10000, as the firmware prints.
    return f"value={round(temperature * 16) * 625} {round(altitude * 16) * 625} "


def test_value_line_after_the_faults(case):
    image, scenario, altitude, temperature, plan = case
    s = {"faults": FAULT_PLANS[plan], "temperature": temperature, "sample_period": "10 ms"}
    if scenario == "climb":
        s["altitude"] = {"type": "ramp", "from": altitude - 10, "to": altitude, "start": 0.05, "end": 0.35}
    else:
        s["altitude"] = altitude
    b = norvale.Board(image, s)
    b.run_until(0.4)
    line, _ = b.run_until_line(re.escape(expected_line(altitude, temperature)) + "$", timeout=0.2)
    assert line.endswith(expected_line(altitude, temperature))
