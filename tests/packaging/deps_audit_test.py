#!/usr/bin/env python3
"""scripts/deps-audit catches the fault it exists for: a build that reads a
header (and loads a library) of a package that scripts/deps does not install.

    deps_audit_test.py SOURCE_DIR BUILD_DIR

With the project's own list the audit of this build passes; with the same list
less one package the build uses, it fails and names that package and a file
of it. Each row leaves out one package the product includes from."""
import os
import re
import subprocess
import sys
import tempfile

source, build = sys.argv[1], sys.argv[2]
audit = os.path.join(source, "scripts/deps-audit")
deps = open(os.path.join(source, "scripts/deps")).read()

def run(deps_file):
    return subprocess.run([audit, "--deps", deps_file, build], capture_output=True, text=True)

failures = []
ok = run(os.path.join(source, "scripts/deps"))
if ok.returncode != 0:
    failures.append("the project's own list fails the audit:\n" + ok.stderr)

# package left out -> where the file named for it must lie
rows = [("libc-ares-dev", "/usr/include/ares"),
        ("nlohmann-json3-dev", "/usr/include/nlohmann/")]
for package, file in rows:
    if not re.search(r"(^|\s)" + re.escape(package) + r"(\s|$)", deps, re.M):
        failures.append(f"{package} is no longer in scripts/deps: pick another row")
        continue
    with tempfile.NamedTemporaryFile("w", suffix="-deps", delete=False) as f:
        f.write(re.sub(r"(^|\s)" + re.escape(package) + r"(?=\s|$)", r"\1", deps, flags=re.M))
    try:
        r = run(f.name)
    finally:
        os.unlink(f.name)
    said = r.stdout + r.stderr
    if r.returncode != 1:
        failures.append(f"without {package}: exit {r.returncode}, expected 1\n{said}")
    elif not re.search(re.escape(package) + r" is not installed by .* uses " + re.escape(file), said):
        failures.append(f"without {package}: the report does not name it and a file under {file}:\n{said}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
