#!/usr/bin/env python3
"""The README's example alerts are rules Prometheus loads and that fire when
they say they do.

    readme_alerts_test.py SOURCE_DIR

Takes the yaml block that follows the "<!-- example alerts -->" line of
README.md, checks it with `promtool check rules`, runs the cases of
readme_alerts_tests.yml against it with `promtool test rules`, and checks
that every ipsnare_ or process_ metric the rules read is one the trap
exposes (a renamed metric would leave an alert that never fires)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

source = sys.argv[1]
readme = open(os.path.join(source, "README.md")).read()
marker = readme.find("<!-- example alerts -->")
if marker < 0:
    sys.exit("README.md has no <!-- example alerts --> line")
block = re.search(r"```yaml\n(.*?)```", readme[marker:], re.S)
if not block:
    sys.exit("no yaml block follows <!-- example alerts --> in README.md")
rules = block.group(1)

failures = []
exposition = open(os.path.join(source, "src/metrics/exposition.cpp")).read()
for name in sorted(set(re.findall(r"\b((?:ipsnare|process)_[a-z_]+)", rules))):
    if '"' + name + '"' not in exposition:
        failures.append("the rules read " + name + ", which the trap does not expose")

with tempfile.TemporaryDirectory() as folder:
    with open(os.path.join(folder, "alerts.yml"), "w") as out:
        out.write(rules)
    shutil.copy(os.path.join(source, "tests/metrics/readme_alerts_tests.yml"), folder)
    for args in (["check", "rules", "alerts.yml"], ["test", "rules", "readme_alerts_tests.yml"]):
        run = subprocess.run(["promtool"] + args, cwd=folder, capture_output=True, text=True)
        if run.returncode != 0:
            failures.append("promtool " + " ".join(args) + ":\n" + run.stdout + run.stderr)

if failures:
    sys.exit("\n".join(failures))
