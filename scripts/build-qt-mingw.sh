#!/usr/bin/env bash
# Builds the Windows Qt that the windows-cross preset needs, for a machine that has no
# ../shared/toolchains: Qt's base module (Core, Gui, Widgets, Network, Test) for 64-bit
# Windows, cross-compiled with MinGW-w64 (posix threads) from Debian's own qt6-base source
# package, of the same version as the native qt6-base-dev whose moc, rcc and uic it uses.
# Result: .qt-mingw/qt6-mingw-<version>/, where scripts/windows.sh looks for it.
# Takes 15-20 minutes on 16 cores and about 6 GB of disk; safe to run again.
# Usage: scripts/build-qt-mingw.sh [--keep-build]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/provision.sh

keep=0
[ "${1:-}" = "--keep-build" ] && keep=1

provision "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" dpkg-dev

# The host tools must be the very Qt release the Windows Qt is built from.
deb_version=$(dpkg-query -W -f='${Version}' qt6-base-dev)
qt_version=${deb_version%%+*}
qt_version=${qt_version#*:}
[ "$qt_version" = 6.4.2 ] \
    || say "note: the native Qt is $qt_version; the windows-cross preset expects 6.4.2 (CMakePresets.json)"
repo=$PWD
out=$repo/.qt-mingw/qt6-mingw-$qt_version
work=$repo/.qt-mingw/build-$qt_version
mkdir -p "$work"

# apt-get source needs deb-src entries; add ones mirroring the binary entries if there are none.
if ! apt-get source --print-uris "qt6-base=$deb_version" >/dev/null 2>&1; then
    [ "${SUDO[0]:-}" = "__no_sudo__" ] && die "need root or sudo to add deb-src entries to apt"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -n 's/^Types: deb$/Types: deb-src/; p' /etc/apt/sources.list.d/debian.sources \
            | "${SUDO[@]}" tee /etc/apt/sources.list.d/kargolan-deb-src.sources >/dev/null
    elif [ -f /etc/apt/sources.list ]; then
        grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
            | "${SUDO[@]}" tee /etc/apt/sources.list.d/kargolan-deb-src.list >/dev/null
    else
        die "no apt sources found to mirror as deb-src"
    fi
    "${SUDO[@]}" apt-get update -q >/dev/null
fi

cd "$work"
if [ ! -d src ]; then
    say "fetching Debian's qt6-base $deb_version source"
    apt-get source --download-only "qt6-base=$deb_version" >/dev/null
    # Upstream's sources as Debian ships them (without the Debian packaging patches, which
    # are for the Linux build).
    mkdir src
    tar -C src --strip-components=1 -xf qt6-base_"${deb_version%-*}".orig.tar.xz
fi

# The project's own toolchain file, so that Qt and Kargolan are built by the same compilers.
say "configuring Qt $qt_version for x86_64-w64-mingw32 (log: $work/configure.log)"
cmake -G Ninja -S src -B build \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$out" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_schannel=ON -DFEATURE_openssl=OFF \
    -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF \
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_tabletevent=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF \
    >configure.log 2>&1 || die "Qt configure failed; see $work/configure.log"
# (Debian's source drops the wintab header, hence no tablet events; no OpenGL keeps the
# Windows platform plugin free of ANGLE and of opengl32 for software rendering.)

say "building Qt (log: $work/build.log)"
cmake --build build --parallel "$(jobs)" >build.log 2>&1 || die "Qt build failed; see $work/build.log"
rm -rf "$out"
cmake --install build >install.log 2>&1 || die "Qt install failed; see $work/install.log"
rm -rf "$out/doc"
x86_64-w64-mingw32-strip --strip-unneeded "$out"/bin/*.dll "$out"/plugins/*/*.dll
echo "built by scripts/build-qt-mingw.sh from qt6-base $deb_version" >"$out/.built-from"

cd "$repo"
[ "$keep" -eq 1 ] || rm -rf "$work"
say "Windows Qt ready in $out; scripts/test now runs the Windows half"
