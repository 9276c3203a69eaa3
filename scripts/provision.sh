# Sourced by scripts/run and scripts/test: installs what is missing with apt-get.
# Usage: provision <package>...   (packages that have no candidate are reported, not fatal,
# when listed after "--optional").

say() { printf '\033[1m==> %s\033[0m\n' "$*"; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then
    SUDO=()
elif command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
else
    SUDO=(__no_sudo__)
fi

require_debian_like() {
    command -v apt-get >/dev/null 2>&1 \
        || die "this script provisions Debian or Ubuntu with apt-get, and there is no apt-get here; install the packages named in README.md by hand"
    local ids
    ids=$(. /etc/os-release 2>/dev/null; echo "${ID:-} ${ID_LIKE:-}")
    case " $ids " in
        *" debian "* | *" ubuntu "*) ;;
        *) die "this system ($ids) is not Debian-like; install the packages named in README.md by hand" ;;
    esac
}

is_installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

APT_UPDATED=0
apt_install() {
    [ "${SUDO[0]:-}" = "__no_sudo__" ] && die "need root or sudo to install: $*"
    if [ "$APT_UPDATED" -eq 0 ]; then
        say "apt-get update"
        "${SUDO[@]}" apt-get update -q || die "apt-get update failed"
        APT_UPDATED=1
    fi
    say "apt-get install $*"
    DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -q --no-install-recommends "$@" \
        || die "apt-get install failed for: $*"
}

# Whether apt has a version of $1 to install. The policy is read whole before it is matched:
# piped into "grep -q", which leaves at the first match, apt-cache dies of SIGPIPE and under
# pipefail the check fails even when there is a candidate.
has_candidate() {
    local policy
    policy=$(apt-cache policy "$1" 2>/dev/null) || return 1
    case $policy in
        *"Candidate: "[0-9]*) return 0 ;;
        *) return 1 ;;
    esac
}

# What an optional package is for and what to do without it, by the list that names it.
what_for() {
    local q
    for q in "${FONT_PACKAGES[@]}"; do
        if [ "$q" = "$1" ]; then
            echo "it is a font for the window's symbols (▶ ⏹) and the log's signs, which show as empty boxes without one; install a font that has them by hand"
            return
        fi
    done
    for q in "${BROWSER_PACKAGES[@]}"; do
        if [ "$q" = "$1" ]; then
            echo "it is part of the browser that the program drives; install Chrome or Chromium and its ChromeDriver by hand"
            return
        fi
    done
    echo "the program runs without it"
}

# provision required... [--optional optional...]
provision() {
    require_debian_like
    local missing=() optional=() opt=0 p
    for p in "$@"; do
        if [ "$p" = "--optional" ]; then opt=1; continue; fi
        is_installed "$p" && continue
        if [ "$opt" -eq 1 ]; then optional+=("$p"); else missing+=("$p"); fi
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        apt_install "${missing[@]}"
    fi
    for p in "${optional[@]}"; do
        if [ "$APT_UPDATED" -eq 0 ]; then
            "${SUDO[@]}" apt-get update -q >/dev/null || true
            APT_UPDATED=1
        fi
        if has_candidate "$p"; then
            apt_install "$p"
        else
            say "note: package $p is not available here: $(what_for "$p")"
        fi
    done
    if [ "${#missing[@]}" -eq 0 ]; then say "all packages are present"; fi
}

BUILD_PACKAGES=(g++ cmake ninja-build qt6-base-dev qt6-translations-l10n zlib1g-dev)
BROWSER_PACKAGES=(chromium chromium-driver)
# The window's ▶ ⏹ and the log's emoji need fonts that have them.
FONT_PACKAGES=(fonts-dejavu-core fonts-symbola fonts-noto-color-emoji)
TEST_PACKAGES=(xvfb xauth x11-utils xdotool libx11-dev fonts-dejavu-core openssl imagemagick unzip python3)
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
    wine64 wine xz-utils nsis libnss3-tools iproute2)
# wine64 alone brings neither wineboot nor wineserver on Debian 12; they come with wine.

jobs() { nproc 2>/dev/null || echo 2; }
