#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need. Idempotent: it only
# calls apt-get when a package is missing, and refreshes the package lists first in that case.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3 lld
  clang-16 libclang-rt-16-dev clang-format
  libssl-dev libargon2-dev nlohmann-json3-dev libre2-dev libidn2-dev libcurl4-openssl-dev
  libcpp-httplib-dev libasio-dev libsqlite3-dev libpq-dev libicu-dev zlib1g-dev
  postgresql
  libgtest-dev libgmock-dev libbenchmark-dev
  oathtool zbar-tools
  nodejs
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth x11-utils imagemagick chromium
  libxss-dev libsystemd-dev libxcb1-dev xdotool libglib2.0-dev shared-mime-info
  fonts-noto-cjk fonts-noto-color-emoji
  libsecret-1-dev gnome-keyring dbus-daemon dbus-bin
)
# npm comes with some builds of nodejs; Debian's own package only where it is missing.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# PostgreSQL refuses to run as root: the sync server's tests run their throwaway cluster as this
# unprivileged system user when they are run as root (testing/pg_cluster.cpp).
if [ "$(id -u)" -eq 0 ] && ! id -u velmora-pgtest >/dev/null 2>&1; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin velmora-pgtest
fi

# The browser tests' driver (playwright-core, which uses Debian's chromium; it downloads nothing).
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -d "$root/tests/e2e/node_modules/playwright-core" ]; then
  if [ -f "$root/tests/e2e/package-lock.json" ]; then
    (cd "$root/tests/e2e" && npm ci --no-audit --no-fund)
  else
    (cd "$root/tests/e2e" && npm install --no-audit --no-fund)
  fi
fi

# The official provider clients for tests/sdk, pinned by its package-lock.json. Their "engines"
# must accept the Node.js of Debian 12 (18) and the one installed; a mismatch stops set-up here.
if [ ! -f "$root/tests/sdk/node_modules/.package-lock.json" ] ||
  [ "$root/tests/sdk/package-lock.json" -nt "$root/tests/sdk/node_modules/.package-lock.json" ]; then
  (cd "$root/tests/sdk" && npm ci --no-audit --no-fund)
fi
(cd "$root/tests/sdk" && node -e '
  const fs = require("fs");
  const have = Number(process.versions.node.split(".")[0]);
  const deps = Object.keys(JSON.parse(fs.readFileSync("package.json")).dependencies);
  let bad = false;
  for (const d of deps) {
    const want = (JSON.parse(fs.readFileSync(`node_modules/${d}/package.json`)).engines || {}).node;
    if (!want) continue;
    const m = /^>=\s*(\d+)(\.\d+)*$/.exec(want.trim());
    for (const major of [18, have]) {
      if (!m || Number(m[1]) > major) {
        console.error(`setup: ${d} wants node ${want}, which Node.js ${major} does not satisfy`);
        bad = true;
      }
    }
  }
  process.exit(bad ? 1 : 0);
') || { echo "setup: the provider client versions in tests/sdk do not fit this Node.js" >&2; exit 1; }

# Front-end libraries (jsQR), pinned by the root package-lock.json; reinstalled when the lock changes.
if [ ! -f "$root/node_modules/.package-lock.json" ] ||
  [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
  (cd "$root" && npm ci --no-audit --no-fund)
fi
