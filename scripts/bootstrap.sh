#!/usr/bin/env bash
# Installs every build, test and run dependency from Debian's packages and the npm registry.
# Idempotent: when everything is present it changes nothing and asks no registry.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

debian_packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format clang-tidy
  # libraries
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libmodest-dev libc-ares-dev libsqlite3-dev
  zlib1g-dev libssl-dev libsodium-dev libwebkit2gtk-4.1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth python3 python3-xlib chromium ripgrep strace
  # writes the MaxMind DB fixtures of the geolocation tests
  libmaxmind-db-writer-perl
  # the icon sizes rendered at build time, the Debian package and its checks
  librsvg2-bin dpkg-dev file desktop-file-utils appstream lintian man-db
  # shrinks the user guide's screenshots (scripts/guide_screenshots.sh)
  pngquant
  # the network lab (tests/lab): proxy daemons, its resolver, namespaces and its certificate authority;
  # the "-bin"/"-base" packages carry the programs without a system service
  tinyproxy-bin squid microsocks dante-server dnsmasq-base iproute2 openssl ca-certificates
  # the lab's FTP server for the automation sinks
  proftpd-core
)
# With --bench also what only the benchmarks use (bench/run.sh): a load generator, the web server the
# service's catalogue route is compared with (bench/service_compare.py starts its own), and the gateways the
# endpoint is compared with (npm, in bench/gateways, never installed for the build or the tests).
bench=0
[[ "${1:-}" == "--bench" ]] && bench=1
if ((bench)); then
  debian_packages+=(wrk nginx)
fi
# Packages above that come with a system service; the lab starts its own instances, never these.
lab_services=(squid danted proftpd)
if ((bench)); then
  lab_services+=(nginx)
fi

missing=()
for pkg in "${debian_packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
# Node.js may come from another Debian-format build that bundles npm; take Debian's own only when absent.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "bootstrap: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  # Daemons installed for the tests must never start system-wide instances.
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    created_policy=1
  fi
  trap '[[ $created_policy == 1 ]] && rm -f "$policy"' EXIT
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Nor at the next boot.
  for service in "${lab_services[@]}"; do
    if command -v systemctl >/dev/null 2>&1; then systemctl disable "$service" >/dev/null 2>&1 || true; fi
    if command -v update-rc.d >/dev/null 2>&1; then update-rc.d "$service" disable >/dev/null 2>&1 || true; fi
  done
fi

# Front-end and test tooling from the npm registry, pinned by package-lock.json.
if [[ -f "$root/package.json" ]]; then
  if [[ ! -d "$root/node_modules" || "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]]; then
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
if ((bench)); then
  gateways="$root/bench/gateways"
  if [[ ! -d "$gateways/node_modules" || "$gateways/package-lock.json" -nt "$gateways/node_modules/.package-lock.json" ]]; then
    (cd "$gateways" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
