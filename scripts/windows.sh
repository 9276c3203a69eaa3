#!/usr/bin/env bash
# The Windows half of scripts/test: cross-builds kargolan.exe and the Windows tests with
# MinGW-w64 against a Windows Qt, then runs them under wine64 on a virtual display (the
# windows-cross preset; ctest also builds the zip and starts kargolan.exe from it).
# The Windows Qt comes from ../shared/toolchains (unpacked into .qt-mingw/) or, on a machine
# without it, from scripts/build-qt-mingw.sh. Without either the Windows half is skipped.
# Exits non-zero when any Windows test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/provision.sh

QT_MINGW_VERSION=6.4.2
qt_dir=.qt-mingw/qt6-mingw-$QT_MINGW_VERSION
tarball=$(dirname "$PWD")/shared/toolchains/qt6-mingw-$QT_MINGW_VERSION.tar.xz

if [ ! -f "$tarball" ] && [ ! -f "$qt_dir/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    say "SKIPPING the Windows half: there is no $tarball and no $qt_dir."
    say "To build the Windows Qt here from Debian's qt6-base source (once, 15-20 minutes), run"
    say "    scripts/build-qt-mingw.sh"
    say "and run scripts/test again."
    exit 0
fi

# Everything below (tar's xz included) comes from these packages; the end-to-end runs of
# kargolan.exe drive the Linux Chromium.
provision "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${BROWSER_PACKAGES[@]}"

if [ -f "$tarball" ]; then
    # Unpacked once per tarball: its size and time are the stamp. shared/ itself is read-only.
    stamp="$(stat -c '%s %Y' "$tarball")"
    if [ "$(cat "$qt_dir/.unpacked-from" 2>/dev/null)" != "$stamp" ]; then
        say "unpacking the Windows Qt from $tarball into $qt_dir"
        rm -rf "$qt_dir"
        mkdir -p .qt-mingw
        tar -C .qt-mingw -xJf "$tarball"
        echo "$stamp" >"$qt_dir/.unpacked-from"
    fi
else
    say "using the Windows Qt in $qt_dir"
fi

say "cmake --preset windows-cross"
cmake --preset windows-cross >/dev/null
say "cmake --build --preset windows-cross"
cmake --build --preset windows-cross -j "$(jobs)"

# A fresh wine prefix for every run; the first test (wine_prefix) makes it.
rm -rf build/windows-cross/wineprefix
say "ctest --preset windows-cross (under wine64 and Xvfb, one test at a time)"
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
    ctest --preset windows-cross
# CTest shows a passing test's output only with -V.
cat build/windows-cross/tests/windows/end_to_end_*/timings.txt 2>/dev/null || true
