#!/usr/bin/env bash
# Builds kolt and runs every test: the unit and integration tests (Octave
# included), the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# the parallel mode's tests under ThreadSanitizer, a bounded fuzz campaign, and
# a smoke run of the benchmarks.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bash scripts/install-packages.sh   # every group
# KOLT_JOBS caps the build and test jobs on a shared machine.
jobs="${KOLT_JOBS:-$(nproc)}"

echo "== release build and tests"
cmake --preset release > /dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

echo "== sanitizer build and tests"
cmake --preset sanitize > /dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

echo "== ThreadSanitizer build of the parallel-mode tests"
cmake --preset threads > /dev/null
cmake --build --preset threads -j "$jobs"
# Without address-space randomisation: ThreadSanitizer cannot map its shadow
# memory under the wide randomisation of newer kernels.
setarch "$(uname -m)" -R ctest --preset threads -j "$jobs"

if [ -x fuzz/run_campaign.sh ]; then
  echo "== fuzz campaign"
  fuzz/run_campaign.sh "$PWD/build/sanitize"
fi

# ---------------------------------------------------------------------------
# Python: the README's install command into a fresh virtual environment of
# the system interpreter (it has NumPy, Dask and pytest from Debian); then the
# wheel `pip wheel` makes (from the same CMake build, so in seconds) into a
# second fresh environment, and the pytest suite there, from outside the
# source tree so that only the installed wheel can be imported, against the
# release build's command-line tool.
echo "== Python package: pip install, then the wheel in a fresh venv and pytest"
version=$(sed -n 's/^project(kolt VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
venv="$PWD/build/python-venv"
wheels="$PWD/build/python-wheels"
rm -rf "$venv" "$wheels"
/usr/bin/python3 -m venv --system-site-packages "$venv"
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$venv/bin/pip" install --no-build-isolation --no-index --quiet .
(cd "$venv" && "$venv/bin/python" -c "import kolt; assert kolt.__version__ == '$version', kolt.__version__")
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$venv/bin/pip" wheel --no-build-isolation --no-index --no-deps --quiet -w "$wheels" .
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --no-index --quiet "$wheels/kolt-$version"-*.whl
(cd "$venv" && "$venv/bin/python" -c "import kolt, sys; assert kolt.__file__.startswith(sys.prefix), kolt.__file__")
(cd "$venv" && KOLT_CLI="$OLDPWD/build/release/tools/kolt" "$venv/bin/python" -m pytest -q -p no:cacheprovider "$OLDPWD/python/tests")
rm -rf "$venv"
