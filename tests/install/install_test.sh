#!/usr/bin/env bash
# The ways of installing kolt, each run as a user would and checked:
#   install_test.sh prefix   BUILD PREFIX SOURCE          cmake --install into PREFIX
#   install_test.sh consumer BUILD PREFIX WORK SOURCE     find_package(kolt) from a consumer project
#   install_test.sh tool     BUILD PREFIX WORK            the installed kolt, man page and completion
#   install_test.sh octave   BUILD PREFIX WORK SOURCE     the installed Octave folder alone
#   install_test.sh octave-package BUILD WORK SOURCE      pkg install of the package tarball
#   install_test.sh deb      BUILD WORK                   apt-get install of the .deb, then removal
#   install_test.sh python-missing WORK SOURCE            pip install without pybind11 or Python headers
# BUILD is the release build folder; VERSION (environment) the project's version.
# Exit status 77: skipped, with the reason printed.
set -euo pipefail
case_name="$1"
shift

fail() { echo "FAILED: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }
fresh() { rm -rf "$1" && mkdir -p "$1"; }
octave_run() {
  # A throw-away HOME: nothing is read from or written to the user's Octave.
  mkdir -p "$work/home"
  HOME="$work/home" "$KOLT_OCTAVE" --no-gui --no-history --norc --quiet --no-window-system "$@"
}
# The Octave check on a fixed image; the build tree's results saved first.
octave_reference() {
  octave_run --path "$source/tests/gateway" --path "$source/tests/install" \
    --path "$build/mex/octave" --path "$source/matlab" \
    --eval "kolt_install_check('$work/reference.bin')"
}

case "$case_name" in
  prefix)
    build="$1" prefix="$2" source="$3"
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" > /dev/null
    # Nothing installed refers back to the build or the source folder (a run
    # path, an include folder, a module path), so the prefix stands alone.
    for folder in "$build" "$source"; do
      named=$(grep -rlF "$folder" "$prefix" || true)
      [ -z "$named" ] || fail "installed files name $folder: $named"
    done
    ;;

  consumer)
    build="$1" prefix="$2" work="$3" source="$4"
    fresh "$work"
    cmake -S "$source/tests/install/consumer" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$prefix" -DKOLT_EXPECTED_VERSION="$VERSION" > "$work/configure.log" ||
      { cat "$work/configure.log"; fail "the consumer project did not configure against $prefix"; }
    cmake --build "$work" > "$work/build.log" || { cat "$work/build.log"; fail "the consumer did not build"; }
    "$work/consumer"
    # A version the package is not compatible with is refused.
    if cmake -S "$source/tests/install/consumer" -B "$work/wrong" -DCMAKE_PREFIX_PATH="$prefix" \
         -DKOLT_EXPECTED_VERSION=99.0 > "$work/wrong.log" 2>&1; then
      fail "find_package(kolt 99.0 EXACT) accepted version $VERSION"
    fi
    ;;

  tool)
    build="$1" prefix="$2" work="$3"
    fresh "$work"
    kolt="$prefix/bin/kolt"
    [ "$("$kolt" --version)" = "kolt $VERSION" ] || fail "'kolt --version' printed '$("$kolt" --version)'"
    (cd "$work" && "$kolt" demo --out demo > demo.log) || { cat "$work/demo.log"; fail "kolt demo failed"; }
    for picture in clean noisy denoised comparison; do
      [ -s "$work/demo/$picture.png" ] || fail "kolt demo wrote no $picture.png"
    done
    # The man page and the completion describe every command the tool has.
    man_page="$prefix/share/man/man1/kolt.1"
    completion="$prefix/share/bash-completion/completions/kolt"
    grep -q "^\.TH KOLT 1 .*kolt $VERSION" "$man_page" || fail "$man_page has no title line for kolt $VERSION"
    commands=$("$kolt" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z]*\) .*/\1/p')
    [ -n "$commands" ] || fail "no commands in 'kolt --help'"
    for command in $commands; do
      grep -q "^\.SS \"kolt $command " "$man_page" || fail "$man_page has no section for 'kolt $command'"
    done
    complete_words() {
      bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kolt; echo "${COMPREPLY[*]}"' \
        _ "$completion" "$@"
    }
    # Words typed so far, then what completion must offer.
    while IFS='|' read -r typed expected; do
      read -ra words <<< "$typed"
      [ "${typed: -1}" = " " ] && words+=("")
      got=$(complete_words "${words[@]}")
      [ "$got" = "$expected" ] || fail "completing '$typed' gave '$got', expected '$expected'"
    done <<'CASES'
kolt de|denoise demo denoise-frames
kolt denoise --si|--sigma
kolt demo --o|--out
kolt profiles --p|--profile
kolt --ver|--version
CASES
    ;;

  octave)
    build="$1" prefix="$2" work="$3" source="$4"
    fresh "$work"
    octave_reference
    folder="$prefix/share/kolt/octave"
    octave_run --path "$source/tests/gateway" --path "$source/tests/install" --path "$folder" \
      --eval "kolt_install_check('$work/reference.bin', '$folder')"
    ;;

  octave-package)
    build="$1" work="$2" source="$3"
    fresh "$work"
    tarball="$build/kolt-$VERSION.tar.gz"
    [ -s "$tarball" ] || fail "no Octave package $tarball (target kolt_octave_package)"
    octave_reference
    # A private package prefix and package lists; make runs with 2 jobs (the
    # test's PROCESSORS), as pkg takes them from OMP_NUM_THREADS.
    mkdir -p "$work/pkg"
    pkg_setup="pkg prefix $work/pkg/share $work/pkg/lib; pkg local_list $work/pkg/local; pkg global_list $work/pkg/global;"
    OMP_NUM_THREADS=2 octave_run --eval "$pkg_setup pkg install -local $tarball" > "$work/install.log" 2>&1 ||
      { cat "$work/install.log"; fail "pkg install $tarball failed"; }
    # A new session, as a user's: the package loads from its list alone.
    octave_run --path "$source/tests/gateway" --path "$source/tests/install" --eval "$pkg_setup
      pkg load kolt;
      installed = pkg('list', 'kolt');
      if ~strcmp(installed{1}.version, '$VERSION')
        error('kolt_test:version', 'the package says version %s', installed{1}.version);
      end
      kolt_install_check('$work/reference.bin', '$work/pkg/');"
    ;;

  deb)
    build="$1" work="$2"
    [ "$(id -u)" -eq 0 ] || skip "installing a Debian package needs root (CI runs as root)"
    command -v apt-get > /dev/null || skip "no apt-get: not a Debian system"
    command -v dpkg-shlibdeps > /dev/null || skip "dpkg-shlibdeps (Debian package dpkg-dev) not found"
    # One install at a time on this machine: other checkouts may run this test too.
    exec 9> /tmp/kolt-deb-test.lock
    flock -w 600 9 || fail "another kolt package test held /tmp/kolt-deb-test.lock for 10 minutes"
    if dpkg-query -W -f='${Status}' kolt 2> /dev/null | grep -q 'install ok installed'; then
      skip "a kolt package is installed on this machine already; it is left alone"
    fi
    fresh "$work"
    (cd "$build" && cpack -G DEB -B "$work" > "$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
    deb=$(ls "$work"/kolt_"$VERSION"_*.deb)
    depends=$(dpkg-deb -f "$deb" Depends)
    for library in libpng libtiff libc6 libstdc++; do
      grep -q "$library" <<< "$depends" || fail "$deb does not depend on $library: Depends: $depends"
    done
    trap 'apt-get purge -y -qq kolt > /dev/null 2>&1 || true' EXIT
    apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "$deb" > "$work/apt.log" 2>&1 ||
      { cat "$work/apt.log"; fail "apt-get install $deb failed"; }
    [ "$(/usr/bin/kolt --version)" = "kolt $VERSION" ] || fail "/usr/bin/kolt --version printed '$(/usr/bin/kolt --version)'"
    (cd "$work" && /usr/bin/kolt demo --out demo > demo.log) || { cat "$work/demo.log"; fail "kolt demo failed"; }
    [ -s "$work/demo/denoised.png" ] || fail "kolt demo wrote no denoised.png"
    mapfile -t files < <(dpkg-query -L kolt | while read -r f; do [ -d "$f" ] || echo "$f"; done)
    for wanted in /usr/bin/kolt /usr/share/man/man1/kolt.1 /usr/lib/cmake/kolt/kolt-config.cmake \
                  /usr/include/kolt/kolt.h /usr/share/kolt/octave/kolt_thr_double.mex; do
      printf '%s\n' "${files[@]}" | grep -qx "$wanted" || fail "the package has no $wanted"
    done
    apt-get purge -y -qq -o DPkg::Lock::Timeout=300 kolt > "$work/purge.log" 2>&1 ||
      { cat "$work/purge.log"; fail "apt-get purge kolt failed"; }
    trap - EXIT
    for f in "${files[@]}"; do
      [ ! -e "$f" ] || fail "$f is left behind after removing the package"
    done
    ;;

  python-missing)
    work="$1" source="$2"
    fresh "$work"
    # What a fresh clone holds: the tracked and the new, not ignored, files.
    tree="$work/kolt"
    mkdir -p "$tree"
    if git -C "$source" rev-parse --git-dir > /dev/null 2>&1; then
      (cd "$source" && git ls-files -z -co --exclude-standard | tar --null --ignore-failed-read -T - -cf -) |
        tar -xf - -C "$tree"
    else
      (cd "$source" && tar --exclude=./build -cf - .) | tar -xf - -C "$tree"
    fi
    /usr/bin/python3 -m venv --system-site-packages "$work/venv"
    # The CMake option that hides a dependency, then the Debian package the
    # message must name.
    while read -r hide package; do
      rm -rf "$tree/build"
      status=0
      (cd "$tree" && KOLT_CMAKE_ARGS="-DCMAKE_DISABLE_FIND_PACKAGE_$hide=ON" \
         "$work/venv/bin/pip" install --no-build-isolation --no-index . > "$work/pip.log" 2>&1) || status=$?
      [ "$status" -ne 0 ] || fail "pip install succeeded with $hide hidden"
      grep -q "missing Debian packages.*$package" "$work/pip.log" ||
        { cat "$work/pip.log"; fail "with $hide hidden, pip's output does not name $package"; }
      grep -q "scripts/install-packages.sh build python" "$work/pip.log" ||
        { cat "$work/pip.log"; fail "with $hide hidden, pip's output does not give the command that installs it"; }
      ! grep -q "Building CXX" "$work/pip.log" || fail "with $hide hidden, the build compiled before it failed"
    done <<'CASES'
pybind11 pybind11-dev
Python python3-dev
CASES
    ;;

  *)
    fail "unknown case '$case_name'"
    ;;
esac
