# Sourced by the cross-building scripts: `cross_prepare ARCH` installs
# Debian's cross toolchain and ARCH's multiarch libraries (missing ones
# only) and sets `cross_cmake_args` for CMake (cmake/debian-cross.cmake).
#
# APR's and Apache's development packages are not Multi-Arch: same, so they
# cannot be installed for ARCH beside the build machine's own. Their files
# are unpacked into build-cross/ARCH-headers instead; the libraries they link
# to (libapr1:ARCH, libaprutil1:ARCH) are ordinary multiarch packages, and
# so are the picture libraries' (libavcodec, libswscale, libturbojpeg), whose
# pkg-config files the cross pkg-config finds for ARCH, so that the pictures
# are built there as on the build machine.
#
# A multiarch library has one version for every architecture, so installing
# ARCH's may upgrade the build machine's own (libc6, openssl, ...). Those
# upgrades are listed first and made only with LUMBREL_CROSS_UPGRADE=1 or in
# CI (CI=true).

# Every apt-get waits for a lock another one holds instead of failing.
cross_apt=(apt-get -o DPkg::Lock::Timeout=600)

# The build machine's own packages that installing "$@" would upgrade, one
# "name old -> new" a line, from apt's simulation.
cross_host_upgrades() {
  "${cross_apt[@]}" install -s -q --no-install-recommends "$@" |
    awk -v host=":$(dpkg --print-architecture)" '
      $1 == "Inst" && $3 ~ /^\[/ {
        name = $2
        if (name ~ /:/ && substr(name, length(name) - length(host) + 1) != host) next
        gsub(/[][]/, "", $3); gsub(/[()]/, "", $4)
        print name " " $3 " -> " $4
      }'
}

cross_install() {
  local missing=() p upgrades
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "cross: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${cross_apt[@]}" update -q
  upgrades=$(cross_host_upgrades "${missing[@]}")
  if [ -n "$upgrades" ]; then
    echo "cross: this also upgrades packages of the build machine itself:" >&2
    sed 's/^/  /' <<<"$upgrades" >&2
    if [ "${LUMBREL_CROSS_UPGRADE:-}" != 1 ] && [ "${CI:-}" != true ]; then
      echo "cross: refused; LUMBREL_CROSS_UPGRADE=1 allows these upgrades" >&2
      return 1
    fi
  fi
  "${cross_apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
}

cross_prepare() {
  local arch=$1
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  [ "$(id -u)" -eq 0 ] || { echo "cross: run as root (installs packages for $arch)" >&2; return 1; }
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
  cross_triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  cross_install "crossbuild-essential-$arch" qemu-user \
    "libconfig-dev:$arch" "libldap-dev:$arch" "libapr1:$arch" "libaprutil1:$arch" \
    "libgtest-dev:$arch" "libgmock-dev:$arch" "libc6:$arch" "libstdc++6:$arch" \
    "libavcodec-dev:$arch" "libavutil-dev:$arch" "libswscale-dev:$arch" "libturbojpeg0-dev:$arch"

  local headers=$root/build-cross/$arch-headers
  rm -rf "$headers" && mkdir -p "$headers/debs"
  (cd "$headers/debs" && "${cross_apt[@]}" download -q -o APT::Sandbox::User=root \
    "libapr1-dev:$arch" "libaprutil1-dev:$arch" "apache2-dev:$arch" >/dev/null)
  local deb link
  for deb in "$headers"/debs/*.deb; do dpkg-deb -x "$deb" "$headers"; done
  # The unpacked pkg-config files and link-time names point into the folder,
  # the libraries themselves are the installed ARCH packages.
  sed -i -e "s|^libdir=/|libdir=$headers/|" -e "s|^includedir=/|includedir=$headers/|" \
    "$headers/usr/lib/$cross_triplet"/pkgconfig/*.pc
  for link in "$headers/usr/lib/$cross_triplet"/*.so; do
    ln -sf "/usr/lib/$cross_triplet/$(readlink "$link")" "$link"
  done
  # The two questions the module's build asks apxs, answered for ARCH.
  cat > "$headers/apxs" <<APXS
#!/bin/sh
case "\$2" in
  INCLUDEDIR) echo "$headers/usr/include/apache2" ;;
  LIBEXECDIR) echo /usr/lib/apache2/modules ;;
  *) echo "apxs for $arch: only -q INCLUDEDIR and -q LIBEXECDIR" >&2; exit 1 ;;
esac
APXS
  chmod +x "$headers/apxs"
  cross_cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/debian-cross.cmake"
                    -DLUMBREL_CROSS_TRIPLET="$cross_triplet" -DLUMBREL_CROSS_HEADERS="$headers")
}
