#!/usr/bin/env python3
"""Every file `cmake --install` takes that a build step makes comes from the
target `installable` or what it depends on, so that an install right after
`./dev try` (which builds that target alone) finds it. Read, without building,
from CMake's file-based API reply (its codemodel) of a scratch tree configured
from SOURCE_DIR with the tests left out.
    installable_test.py SOURCE_DIR
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

source = sys.argv[1]
build = tempfile.mkdtemp(prefix="installable-")
os.makedirs(os.path.join(build, ".cmake/api/v1/query"))
open(os.path.join(build, ".cmake/api/v1/query/codemodel-v2"), "w").close()
configured = subprocess.run(["cmake", "-S", source, "-B", build, "-DBUILD_TESTING=OFF"],
                            capture_output=True, text=True)
if configured.returncode != 0:
    sys.exit(f"cmake could not configure {source}:\n{configured.stdout}{configured.stderr}")
reply = os.path.join(build, ".cmake/api/v1/reply")


def reply_file(name):
    """One JSON file of the reply."""
    with open(os.path.join(reply, name)) as f:
        return json.load(f)


indexes = sorted(glob.glob(os.path.join(reply, "index-*.json")))
if not indexes:
    sys.exit(f"cmake wrote no file API reply in {reply}")
index = reply_file(os.path.basename(indexes[-1]))
codemodel = reply_file(next(o["jsonFile"] for o in index["objects"] if o["kind"] == "codemodel"))
configuration = codemodel["configurations"][0]

targets = {}
for entry in configuration["targets"]:
    target = reply_file(entry["jsonFile"])
    targets[target["id"]] = target
by_name = {t["name"]: t["id"] for t in targets.values()}
if "installable" not in by_name:
    sys.exit("no target installable")


def absolute(path):
    """A path of the reply, which are relative to the source folder."""
    return os.path.normpath(os.path.join(source, path))


# What `installable` builds: its targets and theirs, and the files their
# custom commands make (each such command is a source FILE.rule of its target).
built, pending = set(), [by_name["installable"]]
while pending:
    target_id = pending.pop()
    if target_id in built:
        continue
    built.add(target_id)
    pending.extend(d["id"] for d in targets[target_id].get("dependencies", []))
made_by = {}
for target in targets.values():
    for source_file in target.get("sources", []):
        if source_file["path"].endswith(".rule"):
            made_by[absolute(source_file["path"][: -len(".rule")])] = target["id"]

failures = []
for directory in configuration["directories"]:
    for installer in reply_file(directory["jsonFile"]).get("installers", []):
        if installer["type"] == "target" and installer["targetId"] not in built:
            failures.append(f"target {targets[installer['targetId']]['name']}")
        if installer["type"] == "file":
            for path in installer["paths"]:
                path = absolute(path if isinstance(path, str) else path["from"])
                if path in made_by and made_by[path] not in built:
                    failures.append(f"{path}, made by {targets[made_by[path]]['name']}")

for failure in failures:
    print(f"FAIL: cmake --install takes {failure}, which the target installable does not build")
shutil.rmtree(build)
if failures:
    sys.exit(1)
print(f"installable: builds every file an install takes ({len(built)} targets)")
