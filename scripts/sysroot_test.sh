#!/bin/sh
# scripts/sysroot.sh run from a copy of it in a tree whose path has blanks,
# with stand-ins of apt-get and mmdebstrap: a sysroot is made once and kept
# while its package list is the script's, made again when it is of other
# packages, and a run that fails or is killed leaves nothing a later run
# takes for a made sysroot.
#   sysroot_test.sh <work-dir>
set -u
WORK=$1
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

rm -rf "$WORK"
TREE="$WORK/a tree"
BASE="$TREE/build/sysroot"
STAMP="$BASE/i386/.vako-sysroot"
mkdir -p "$TREE/scripts" "$WORK/bin"
cp "$(dirname "$0")/sysroot.sh" "$TREE/scripts/"
cat >"$WORK/bin/apt-get" <<'EOF'
#!/bin/sh
echo "deb http://deb.example/debian bookworm main"
EOF
# Records each call; makes a root with a link to an absolute name, then
# ends as VAKO_FAKE_MMDEBSTRAP says: "fail", "hang" (its pid in hung), or
# well.
cat >"$WORK/bin/mmdebstrap" <<'EOF'
#!/bin/sh
echo "$*" >>"$(dirname "$0")/calls"
mkdir -p "$5/usr/lib/i386-linux-gnu" "$5/lib" && echo libc >"$5/usr/lib/i386-linux-gnu/libc.so.6" &&
    ln -s /usr/lib/i386-linux-gnu/libc.so.6 "$5/lib/libc.so" || exit 1
case ${VAKO_FAKE_MMDEBSTRAP-} in
fail) exit 1 ;;
hang) echo $$ >"$(dirname "$0")/hung" && exec sleep 600 ;;
esac
EOF
chmod +x "$WORK/bin/apt-get" "$WORK/bin/mmdebstrap"
PATH="$WORK/bin:$PATH"
export PATH
calls() { wc -l <"$WORK/bin/calls" 2>/dev/null || echo 0; }
leftovers() { (cd "$BASE" && ls -d .i386.* 2>/dev/null); }

[ "$("$TREE/scripts/sysroot.sh" --dir i386)" = "$BASE/i386" ] || fail "--dir i386 names another folder"

# Made once, then left as it is.
"$TREE/scripts/sysroot.sh" i386 >/dev/null || fail "the first run failed"
made=$(cat "$STAMP" 2>/dev/null)
case $made in
"arch=i386 packages="*) ;;
*) fail "made without its stamp: [$made]" ;;
esac
[ "$(calls)" -eq 1 ] || fail "the first run made it $(calls) times"
link=$(readlink "$BASE/i386/lib/libc.so")
case $link in
/*) fail "a link names this machine's file: $link" ;;
esac
[ "$(cat "$BASE/i386/lib/libc.so" 2>/dev/null)" = libc ] || fail "the link made relative names nothing: $link"
"$TREE/scripts/sysroot.sh" i386 >/dev/null || fail "the second run failed"
[ "$(calls)" -eq 1 ] || fail "a made sysroot was made again"

# A sysroot of other packages is made again.
echo "arch=i386 packages=libold-dev links=relative" >"$STAMP"
"$TREE/scripts/sysroot.sh" i386 >/dev/null || fail "the run over other packages failed"
[ "$(calls)" -eq 2 ] || fail "a sysroot of other packages was kept"
[ "$(cat "$STAMP" 2>/dev/null)" = "$made" ] || fail "remade with the stamp [$(cat "$STAMP")], want [$made]"

# A failed run keeps what was there and leaves no half-made one.
echo "arch=i386 packages=libold-dev links=relative" >"$STAMP"
VAKO_FAKE_MMDEBSTRAP=fail "$TREE/scripts/sysroot.sh" i386 >/dev/null 2>&1 && fail "a failed run reported success"
[ "$(cat "$STAMP" 2>/dev/null)" = "arch=i386 packages=libold-dev links=relative" ] ||
    fail "a failed run changed the sysroot: [$(cat "$STAMP" 2>/dev/null)]"
[ -z "$(leftovers)" ] || fail "a failed run left $(leftovers)"

# A run killed while it makes one: the next run makes it and sweeps what the
# killed one left.  (The waits are guards against a hang, never measures.)
VAKO_FAKE_MMDEBSTRAP=hang "$TREE/scripts/sysroot.sh" i386 >/dev/null 2>&1 &
runner=$!
i=0
while [ ! -s "$WORK/bin/hung" ] && [ $i -lt 600 ]; do
    i=$((i + 1))
    sleep 0.1
done
[ -s "$WORK/bin/hung" ] || fail "the stand-in never started"
kill -9 $runner
wait $runner 2>/dev/null
[ -s "$WORK/bin/hung" ] && kill -9 "$(cat "$WORK/bin/hung")"
[ "$(cat "$STAMP" 2>/dev/null)" = "arch=i386 packages=libold-dev links=relative" ] ||
    fail "a killed run changed the sysroot: [$(cat "$STAMP" 2>/dev/null)]"
[ -n "$(leftovers)" ] || fail "the killed run left nothing (test is void)"
"$TREE/scripts/sysroot.sh" i386 >/dev/null || fail "the run after a killed one failed"
[ "$(cat "$STAMP" 2>/dev/null)" = "$made" ] || fail "not remade after a killed run: [$(cat "$STAMP")]"
[ -z "$(leftovers)" ] || fail "the killed run's $(leftovers) not swept"

rm -rf "$WORK"
[ $fails -eq 0 ] && echo "all sysroot checks passed"
exit $fails
