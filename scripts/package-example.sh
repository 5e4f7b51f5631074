#!/usr/bin/env bash
# Packages the EXAMPLE backend (examples/tavisk-example/tavisk, not a scanner)
# as an app that tavisk-app can stage:
#
#   OUTDIR/www/tavisk-example.tar.gz   the archive, one member: bin/tavisk
#   OUTDIR/app/manifest.json           the pinned manifest (app_version)
#   OUTDIR/app/install.json            one asset for this machine's platform
#                                      (linux/amd64 on x86-64) pinned to the
#                                      archive's SHA-256, fetched from
#                                      BASEURL/tavisk-example.tar.gz
#
# The archive is built reproducibly (fixed owner, mode, mtime; gzip without a
# name or time stamp), so its digest only changes when the script does.
# The asset has an install step, `bin/tavisk tavisk version`, which tavisk-app
# runs after placing it on every start.
#
# Usage: scripts/package-example.sh OUTDIR BASEURL
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 OUTDIR BASEURL" >&2
  exit 2
fi
src="$(cd "$(dirname "$0")/.." && pwd)"
out=$1
base=${2%/}
case $base in
  *[\"\\[:cntrl:]]*) echo "package-example: BASEURL must not hold quotes, backslashes or control characters" >&2; exit 2 ;;
  http://* | https://*) ;;
  *) echo "package-example: BASEURL must start with http:// or https://" >&2; exit 2 ;;
esac

version=$(sed -n 's/^[[:space:]]*"app_version"[[:space:]]*:[[:space:]]*"\([^"\\]*\)".*/\1/p' \
  "$src/examples/app/manifest.json")
[ -n "$version" ] || { echo "package-example: no app_version in examples/app/manifest.json" >&2; exit 1; }

mkdir -p "$out/www" "$out/app"
tree=$(mktemp -d "${TMPDIR:-/tmp}/tavisk-package.XXXXXX")
trap 'rm -rf "$tree"' EXIT
mkdir "$tree/bin"
cp "$src/examples/tavisk-example/tavisk" "$tree/bin/tavisk"
chmod 0755 "$tree/bin" "$tree/bin/tavisk"

archive="$out/www/tavisk-example.tar.gz"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 --format=gnu \
  -C "$tree" -cf - bin/tavisk | gzip -n -9 >"$archive.tmp"
mv "$archive.tmp" "$archive"
sha=$(sha256sum "$archive" | cut -d' ' -f1)

# The adapter stages only the assets of the platform it was built for; on
# Debian's architectures that tavisk-app builds for (amd64, arm64, riscv64,
# s390x) dpkg's name is the install manifest's. EXAMPLE_ARCH names another
# (scripts/cross-test.sh sets it for a suite built for another processor).
arch=${EXAMPLE_ARCH:-$(dpkg --print-architecture)}
cp "$src/examples/app/manifest.json" "$out/app/manifest.json"
cat >"$out/app/install.json.tmp" <<JSON
{
  "schema": 1,
  "app": "io.lodray.tavisk",
  "version": "$version",
  "command": "tavisk",
  "assets": [
    {
      "role": "backend",
      "os": "linux",
      "arch": "$arch",
      "url": "$base/tavisk-example.tar.gz",
      "sha256": "$sha",
      "unpack": "tar.gz",
      "exec_path": "bin/tavisk",
      "order": 0,
      "args": ["tavisk", "version"]
    }
  ]
}
JSON
mv "$out/app/install.json.tmp" "$out/app/install.json"
echo "packaged $archive (sha256 $sha)"
