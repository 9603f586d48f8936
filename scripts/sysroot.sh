#!/bin/sh
# Makes the sysroot of each foreign build that needs Debian's libraries of
# its processor (i386, s390x) under build/sysroot/<arch>:
#
#   scripts/sysroot.sh i386 s390x     (scripts/install-deps.sh test runs it)
#   scripts/sysroot.sh --dir i386     prints where that sysroot is
#
# A sysroot is Debian's packages of that processor unpacked, never installed
# on this machine (mmdebstrap --variant=extract): the foreign builds compile
# and link against it with --sysroot and their programs load its own dynamic
# loader and libraries, so they never depend on the versions of this
# machine's packages (the security archive updates this machine's libc but
# not every other processor's, and multiarch packages of one library must
# all carry the same version).
#
# It is made in a temporary folder and renamed into place only when whole,
# so an interrupted run is never reused; it is made again when the package
# list below changes, and left as it is otherwise.  The packages come from
# the Debian 12 suites of this machine's own apt configuration.
set -eu
cd "$(dirname "$0")/.."
PKGS="libc6-dev libstdc++-12-dev libicu-dev libdb5.3-dev libcrypt-dev libgtest-dev libgmock-dev"
BASE=$PWD/build/sysroot

if [ "${1-}" = --dir ]; then
    [ $# -eq 2 ] || { echo "usage: $0 --dir ARCH" >&2; exit 2; }
    echo "$BASE/$2"
    exit 0
fi
[ $# -gt 0 ] || { echo "usage: $0 ARCH... | --dir ARCH" >&2; exit 2; }

# The one-line apt entries of this machine's Debian 12 suites (bookworm, its
# updates and its security suite), as apt itself reads its configuration.
sources() {
    apt-get indextargets --no-release-info --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' \
        'Created-By: Packages' | sort -u |
        awk '$1 == "deb" && $3 ~ /^bookworm(-updates|-security)?$/ {
                 key = $2 " " $3
                 if (!(key in comps)) order[n++] = key
                 if (index(" " comps[key] " ", " " $4 " ") == 0) comps[key] = comps[key] " " $4
             }
             END { for (i = 0; i < n; i++) print "deb " order[i] comps[order[i]] }'
}

mkdir -p "$BASE"
exec 9>"$BASE/.lock"
flock 9
archs=$*
for arch in $archs; do
    case $arch in
    i386 | s390x) ;;
    *) echo "$0: no sysroot for $arch" >&2; exit 2 ;;
    esac
    dir=$BASE/$arch
    stamp="arch=$arch packages=$PKGS links=relative"
    if [ "$(cat "$dir/.vako-sysroot" 2>/dev/null)" = "$stamp" ]; then
        echo "sysroot $arch: $dir"
        continue
    fi
    rm -rf "$BASE/.$arch".*
    new=$(mktemp -d "$BASE/.$arch.new.XXXXXX")
    list=$(sources)
    [ -n "$list" ] || { echo "$0: no Debian 12 (bookworm) suite in this machine's apt sources" >&2; exit 1; }
    echo "sysroot $arch: making it from $(echo "$list" | sed 's/^deb //' | paste -sd ';' | sed 's/;/; /g')"
    set --
    while IFS= read -r line; do set -- "$@" "$line"; done <<EOF
$list
EOF
    if ! mmdebstrap --variant=extract --arch="$arch" --include="$(echo $PKGS | tr ' ' ,)" \
        bookworm "$new/root" "$@" >"$new/mmdebstrap.log" 2>&1; then
        tail -n 20 "$new/mmdebstrap.log" >&2
        rm -rf "$new"
        echo "$0: the $arch sysroot could not be made" >&2
        exit 1
    fi
    # Links to absolute names (libcrypt.so -> /lib/<multiarch>/libcrypt.so.1)
    # would name this machine's files: made relative, inside the sysroot.
    (cd "$new/root" && find . -path ./dev -prune -o -type l -lname '/*' -print) | while IFS= read -r link; do
        ln -sfnr "$new/root$(readlink "$new/root/$link")" "$new/root/$link"
    done
    echo "$stamp" >"$new/root/.vako-sysroot"
    [ ! -e "$dir" ] || mv "$dir" "$BASE/.$arch.old"
    mv "$new/root" "$dir"
    rm -rf "$new" "$BASE/.$arch.old"
    echo "sysroot $arch: $dir ($(du -sh "$dir" | cut -f1))"
done
