#!/usr/bin/env bash
# The README and docs/ as a reader meets them: every fenced block is a
# recipe, byte-equal to the file in the tree that a test runs
# ("<!-- recipe: FILE -->"), commands that a named script runs as written
# ("<!-- commands: SCRIPT... -->"), or marked as output or an excerpt
# ("<!-- output: ... -->", "<!-- example: ... -->"); every relative link
# resolves, to a heading where it names one; the front page stays under
# 200 lines; and the changelog's top release is the version CMake and
# Meson declare.
# usage: docs_test.sh SOURCE_DIR
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1
command -v python3 >/dev/null || { echo "SKIP: no python3 here"; exit 77; }
python3 - "$src" <<'PY'
import os, re, sys
src = sys.argv[1]
pages = ["README.md", "CHANGELOG.md"] + sorted("docs/" + f for f in os.listdir(os.path.join(src, "docs")) if f.endswith(".md"))
failures = []
def fail(msg): failures.append(msg)
# What runs a recipe: a test, the Makefile's targets or CI.
tests_text = open(os.path.join(src, "Makefile")).read() + open(os.path.join(src, ".ci/run")).read()
for root, _, files in os.walk(os.path.join(src, "tests")):
    for f in files:
        if f.endswith((".sh", ".cpp", ".txt", ".py")):
            tests_text += open(os.path.join(root, f), errors="replace").read()
recipes = 0
def slug(title):
    t = title.strip().lower()
    t = re.sub(r"[^\w\- ]", "", t)
    return t.replace(" ", "-")
anchors = {}
for page in pages:
    text = open(os.path.join(src, page)).read()
    fence = False
    heads = set()
    for line in text.split("\n"):
        if line.startswith("```"):
            fence = not fence
        elif not fence and re.match(r"^#+ ", line):
            heads.add(slug(re.sub(r"^#+ ", "", line)))
    anchors[page] = heads
for page in pages:
    lines = open(os.path.join(src, page)).read().split("\n")
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            marker = lines[i - 1] if i > 0 else ""
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            block = "\n".join(lines[i + 1:j])
            m = re.match(r"<!-- recipe: (\S+) -->$", marker)
            c = re.match(r"<!-- commands: (.+) -->$", marker)
            if m:
                path = m.group(1)
                full = os.path.join(src, path)
                if not os.path.isfile(full):
                    fail(f"{page}:{i + 1}: the recipe {path} is no file")
                elif open(full).read() != block + "\n":
                    fail(f"{page}:{i + 1}: the block differs from {path}")
                elif path not in tests_text and os.path.dirname(path) not in tests_text:
                    fail(f"{page}:{i + 1}: no test runs {path}")
                recipes += 1
            elif c:
                scripts = c.group(1).split()
                runs = "".join(open(os.path.join(src, s)).read() for s in scripts if os.path.isfile(os.path.join(src, s)))
                for line in block.split("\n"):
                    command = line.split("#")[0].strip()
                    if command and command not in runs:
                        fail(f"{page}:{i + 1}: '{command}' is run by none of {scripts}")
            elif not re.match(r"<!-- (output|example): .+ -->$", marker):
                fail(f"{page}:{i + 1}: a block that is no recipe, no commands and not marked as output")
            i = j + 1
            continue
        for target in re.findall(r"\]\(([^)\s]+)\)", lines[i]):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(os.path.join(src, resolved)):
                fail(f"{page}:{i + 1}: the link {target} resolves to nothing")
            elif anchor and resolved in anchors and anchor not in anchors[resolved]:
                fail(f"{page}:{i + 1}: the link {target} names no heading of {resolved}")
        i += 1
readme = open(os.path.join(src, "README.md")).read().split("\n")
if len(readme) > 200:
    fail(f"README.md: {len(readme)} lines, more than 200")
# The front page's count of the suite's packages is the list's.
deps = open(os.path.join(src, "scripts/install-deps")).read()
listed = len(re.search(r"^    test\) echo (.*?) ;;$", deps, re.M | re.S).group(1).replace("\\\n", " ").split())
said_count = re.search(r"whichever of the suite's (\d+) Debian 12 packages", " ".join(readme))
if not said_count or int(said_count.group(1)) != listed:
    fail(f"README.md: says {said_count.group(1) if said_count else 'no count of'} packages for make test; scripts/install-deps lists {listed}")
cmake = re.search(r"project\(stamptag VERSION ([0-9.]+)", open(os.path.join(src, "CMakeLists.txt")).read()).group(1)
meson = re.search(r"project\('stamptag', version: '([0-9.]+)'", open(os.path.join(src, "meson.build")).read()).group(1)
changelog = open(os.path.join(src, "CHANGELOG.md")).read()
if "## [Unreleased]" not in changelog.split("\n## [")[0] + "\n## [" + changelog.split("\n## [")[1][:20]:
    fail("CHANGELOG.md: no Unreleased section on top")
released = re.findall(r"^## \[([0-9][0-9.]*)\] - \d{4}-\d{2}-\d{2}$", changelog, re.M)
if not released or released[0] != cmake or cmake != meson:
    fail(f"versions: changelog {released[:1]}, CMake {cmake}, Meson {meson}")
# One version, one content: what the tree holds beyond its version's
# release is released (docs/development.md#releases) before it is listed.
unreleased = changelog.split("## [Unreleased]", 1)[1].split("\n## [", 1)[0]
if unreleased.strip():
    fail("CHANGELOG.md: changes under [Unreleased] while the tree says " + cmake + ": release them, as docs/development.md says")
def first(path, pattern):
    m = re.search(pattern, open(os.path.join(src, path)).read(), re.M)
    return m.group(1) if m else None
for path, pattern in [("man/stamptag.1", r'^\.TH STAMPTAG 1 "[0-9-]+" "stamptag ([0-9.]+)"'),
                      ("cmake/changelog", r"^stamptag \(([0-9.]+)\)"),
                      ("cmake/rpm-changelog", r"^\* .* - ([0-9.]+)-1$"),
                      ("examples/cmake/fetchcontent/CMakeLists.txt", r"GIT_TAG v([0-9.]+)"),
                      ("examples/meson/subprojects/stamptag.wrap", r"^revision = v([0-9.]+)$"),
                      ("docs/development.md", r"^git tag -a v([0-9.]+) "),
                      ("tests/recipes/release_lib.sh", r"git tag -a v([0-9.]+) ")]:
    if first(path, pattern) != cmake:
        fail(f"versions: {path} says {first(path, pattern)}, CMake {cmake}")
for f in failures:
    print("FAIL:", f)
if failures:
    sys.exit(1)
print(f"docs: {len(pages)} pages, {recipes} recipe blocks, every block accounted for and every link resolved; version {cmake}")
PY
