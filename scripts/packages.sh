# The Debian packages that each task needs, in one place: scripts/demo, scripts/test,
# scripts/bench and .ci/run all take them from here. Sourced, not run:
#
#   source scripts/packages.sh
#   need_packages build test       # installs whatever of these groups is missing
#
# Installs with apt-get when run as root, through sudo otherwise, and says what it installs.
# Where neither can be done it prints the exact command to run and fails.

# The tree itself, robotsim and the demo.
packages_build=(cmake ninja-build g++ pkg-config libgpiod-dev libxml2-dev libcpp-httplib-dev)
# The test suite, the fuzz target and the sanitizer builds.
packages_test=(libgtest-dev libgmock-dev clang libclang-rt-14-dev librsvg2-bin zlib1g-dev)
# Cross builds for the Raspberry Pi and their tests under qemu (needs the Pi's architectures).
packages_cross=(qemu-user g++-aarch64-linux-gnu g++-arm-linux-gnueabihf
  libgpiod-dev:arm64 libxml2-dev:arm64 zlib1g-dev:arm64 libcpp-httplib-dev:arm64
  libgpiod-dev:armhf libxml2-dev:armhf zlib1g-dev:armhf libcpp-httplib-dev:armhf)
# The GPIO backend's test in amd64 and arm64 virtual machines (tests/gpiosim/run) and the
# emulated Pi (tests/vm/run): qemu, the kernel module's build tools and the backend's cross
# build. The kernel packages and the Pi's runtime packages change with every update; the tests
# fetch them themselves.
packages_vm=(qemu-system-x86 qemu-system-arm cpio xz-utils make gcc-12 libelf1 libssl3
  gcc-12-aarch64-linux-gnu g++-aarch64-linux-gnu libgpiod-dev:arm64)
# The browser tests of robotsim's page (tests/browser; npm brings puppeteer-core). The font shows
# the programs' Japanese lines in the screenshots.
packages_browser=(chromium fonts-ipafont-gothic)
# Node.js and npm for those tests, only where no Node.js is installed yet: one from elsewhere
# brings its own npm, which Debian's package would clash with.
packages_node=(nodejs npm)
# scripts/bench.
packages_bench=(libbenchmark-dev)
# The controller's firmware (AVR toolchain) and the emulated board it runs on in the tests.
packages_firmware=(gcc-avr avr-libc binutils-avr simavr libsimavr-dev libelf-dev)

# need_packages GROUP...: installs the packages of these groups that are not installed yet.
need_packages() {
  local group name missing=() arches=()
  for group in "$@"; do
    local -n list="packages_$group"
    for name in "${list[@]}"; do
      if [[ $name == *:* ]] && ! dpkg --print-foreign-architectures | grep -qx "${name#*:}"; then
        arches+=("${name#*:}")
      fi
      if ! dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$name")
      fi
    done
    unset -n list
  done
  ((${#missing[@]})) || return 0
  mapfile -t arches < <(printf '%s\n' "${arches[@]}" | sort -u | sed '/^$/d')

  local -a as_root
  if ((EUID == 0)); then
    as_root=()
  elif command -v sudo >/dev/null && { [[ -t 0 ]] || sudo -n true 2>/dev/null; }; then
    as_root=(sudo)
  else
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them as root, then run this again:" >&2
    local arch
    for arch in "${arches[@]}"; do echo "  dpkg --add-architecture $arch" >&2; done
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
  echo "== installing the missing Debian packages: ${missing[*]}" >&2
  local arch
  for arch in "${arches[@]}"; do "${as_root[@]}" dpkg --add-architecture "$arch"; done
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q update >&2
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get -q install -y --no-install-recommends "${missing[@]}" >&2
}
