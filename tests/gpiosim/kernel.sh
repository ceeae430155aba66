# What the virtual machines of the tests share (sourced by tests/gpiosim/run and tests/vm/run):
# Debian's kernel of the day and other packages, fetched with apt-get download into a cache,
# unpacked once per package version, and the GPIO simulator's module built for that kernel from
# its own sources. The sourcing script sets `work` (its work folder, with debs/ and x/ in it),
# `name` (its name in messages) and `started` ($SECONDS at its start).

skip() {
  echo "SKIPPED: $*"
  exit 77
}
step() { echo "$name: $* (+$((SECONDS - started)) s)"; }

declare -A triplet=([amd64]=x86_64-linux-gnu [arm64]=aarch64-linux-gnu)
declare -A cross_make=([amd64]="" [arm64]="ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-")

# kernel_releases ARCH...: release[ARCH], the kernel Debian ships now (6.1.0-NN-ARCH), and
# series, its version (6.1), which names the source, kbuild and headers packages. The package
# name changes with every update and the archive keeps only the newest, so it is looked up
# through the metapackage every time.
declare -A release
kernel_releases() {
  local arch depends
  depends=$(apt-cache depends "${@/#/linux-image-}" 2>/dev/null || true)
  for arch in "$@"; do
    release[$arch]=$(sed -n "s/^ *Depends: linux-image-\([0-9][^:]*-$arch\)\(:.*\)\?$/\1/p" \
      <<<"$depends" | head -1)
    [[ -n ${release[$arch]} ]] ||
      skip "apt knows no linux-image-$arch (for arm64: dpkg --add-architecture arm64; apt-get update)"
  done
  series=$(cut -d. -f1,2 <<<"${release[$1]}")
}

# module_packages ARCH...: the packages that the module's build needs for these kernels.
module_packages() {
  local arch
  echo "linux-source-$series:all" "linux-kbuild-$series:amd64"
  for arch in "$@"; do
    echo "linux-image-${release[$arch]}:$arch" "linux-headers-${release[$arch]}:$arch" \
      "linux-headers-${release[$arch]%-*}-common:all"
  done
}

# fetch NAME:ARCH...: each package's current .deb in $work/debs, downloaded unless it is there
# already; the files of versions gone by are removed.
fetch() {
  local debs=$work/debs uris file bytes arch
  mkdir -p "$debs"
  mapfile -t packages < <(printf '%s\n' "$@" | sort -u)
  uris=$(apt-get download --print-uris "${packages[@]}" 2>&1) || skip "apt cannot fetch: $uris"
  local -A size
  local missing=()
  while read -r _ file bytes _; do
    size[$file]=$bytes
    if [[ ! -f $debs/$file || $(stat -c %s "$debs/$file") != "$bytes" ]]; then
      rm -f "$debs/$file"
      arch=${file##*_}
      missing+=("${file%%_*}:${arch%.deb}")
    fi
  done <<<"$uris"
  for file in "$debs"/*.deb; do
    [[ ! -e $file || -n ${size[${file##*/}]-} ]] || rm -f "$file"
  done
  if ((${#missing[@]})); then
    local sandbox=()
    ((EUID != 0)) || sandbox=(-o APT::Sandbox::User=root) # _apt may not write into $debs
    (cd "$debs" && apt-get download -q "${sandbox[@]}" "${missing[@]}") >"$work/download.log" 2>&1 ||
      skip "apt-get download failed (no network, or apt-get update due?):" \
        "$(tail -1 "$work/download.log")"
  fi
}

deb() { # NAME ARCH: the cached .deb of that package
  local found=("$work/debs/$1"_*_"$2".deb)
  [[ -f ${found[0]} ]] || {
    echo "$name: no $1 ($2) among the downloads" >&2
    exit 1
  }
  echo "${found[0]}"
}
version() { dpkg-deb -f "$1" Version; }

# The module is built from the kernel's own sources: the image and the source must be one version.
same_kernel_sources() { # ARCH...
  local arch image_version
  for arch in "$@"; do
    image_version=$(version "$(deb "linux-image-${release[$arch]}" "$arch")")
    [[ $image_version == $(version "$(deb "linux-source-$series" all)") ]] ||
      skip "linux-image-${release[$arch]} is $image_version but linux-source-$series is" \
        "$(version "$(deb "linux-source-$series" all)"): the module must be built from the" \
        "kernel's own sources"
  done
}

# unpacked NAME KEY COMMAND...: fills the folder x/NAME by COMMAND, which gets the folder as its
# last word, unless an earlier run filled it from the same KEY (the package files it comes from).
unpacked() {
  local dir=$work/x/$1 key=$2
  shift 2
  [[ -f $dir.key && $(<"$dir.key") == "$key" ]] && return 0
  rm -rf "$dir" "$dir.key" && mkdir -p "$dir"
  "$@" "$dir"
  echo "$key" >"$dir.key"
}
headers_tree() { # RELEASE DEB... DIR: the headers and the build tools they link to, in one tree
  local release=$1 deb_file
  shift
  for deb_file in "${@:1:$#-1}"; do dpkg-deb -x "$deb_file" "${!#}"; done
  # The headers' Makefile includes their common part by its installed path.
  sed -i "s|^include /usr/src/|include ${!#}/usr/src/|" \
    "${!#}/usr/src/linux-headers-$release/Makefile"
}
module_sources() { # DEB DIR
  dpkg-deb --fsys-tarfile "$1" | tar -xO "./usr/src/linux-source-$series.tar.xz" | xz -dc -T0 |
    tar -x -C "$2" --transform 's|.*/gpio-sim\.c$|gpio_sim_core.c|;s|.*/||' \
      "linux-source-$series/drivers/gpio/gpio-sim.c" "linux-source-$series/drivers/gpio/gpiolib.h" \
      "linux-source-$series/kernel/irq/irq_sim.c"
  # irq_to_desc() is not exported to modules: hand the interrupt on by its number instead.
  sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' "$2/irq_sim.c"
  grep -q 'generic_handle_irq(irqnum);' "$2/irq_sim.c" || {
    echo "$name: irq_sim.c of $series no longer has the line to change" >&2
    exit 1
  }
}

# module_trees ARCH...: unpacks what build_module needs.
module_trees() {
  local arch rel headers
  unpacked sources "$(deb "linux-source-$series" all)" module_sources "$(deb "linux-source-$series" all)"
  for arch in "$@"; do
    rel=${release[$arch]}
    headers=("$(deb "linux-headers-$rel" "$arch")" "$(deb "linux-headers-${rel%-*}-common" all)"
      "$(deb "linux-kbuild-$series" amd64)")
    unpacked "headers-$arch" "${headers[*]}" headers_tree "$rel" "${headers[@]}"
  done
}

build_module() { # ARCH: x/module-ARCH/gpio-sim.ko
  local rel=${release[$1]} dir=$work/x/module-$1
  # Made again from nothing for another kernel; else with the files' times kept, so that make
  # builds again only what changed.
  [[ -f $dir/release && $(<"$dir/release") == "$rel" ]] || rm -rf "$dir"
  mkdir -p "$dir"
  echo "$rel" >"$dir/release"
  cp -p "$work/x/sources"/* "$(dirname "${BASH_SOURCE[0]}")/Kbuild" "$dir/"
  # shellcheck disable=SC2086 # the cross options are words
  make -C "$work/x/headers-$1/usr/src/linux-headers-$rel" M="$dir" ${cross_make[$1]} modules
}

# together JOB...: runs each "function arch" job in the background, its output in $work/JOB.log;
# shows the log of each job that fails, and fails then.
together() {
  local job pids=() failed=0
  for job in "$@"; do
    # shellcheck disable=SC2086 # "function arch"
    $job >"$work/${job// /-}.log" 2>&1 &
    pids+=($!)
  done
  for job in "$@"; do
    if ! wait "${pids[0]}"; then
      echo "$name: $job failed:"
      cat "$work/${job// /-}.log"
      failed=1
    fi
    pids=("${pids[@]:1}")
  done
  return "$failed"
}
