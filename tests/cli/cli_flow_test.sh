#!/bin/bash
# tessera-cli end to end on a disk image with the real volume driver: create, status, open,
# a file copied in with mtools through the served volume, close, open read-only, passwd,
# delete; and the exit codes of wrong passwords, refusals and bad command lines.
set -u
CLI=$1
DAEMON=$2
ROOT=${TESSERA_TEST_TMP:-/tmp}
mkdir -p "$ROOT"
WORK=$(mktemp -d "$ROOT/cli-XXXXXX")
export TESSERA_DRIVER_PROGRAM=$DAEMON
export TESSERA_DRIVER_SOCKET=$WORK/orvcryptd.sock
export XDG_RUNTIME_DIR=$WORK
export MTOOLS_SKIP_CHECK=1
# English texts: a fresh profile and the C locale.
export XDG_CONFIG_HOME=$WORK/config LC_ALL=C LANG=C
IMG=$WORK/usb.img
DISK="--disk $IMG,serial=CLI0001"
FAILED=0

cleanup() {
    "$CLI" $DISK close --force >/dev/null 2>&1 </dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; FAILED=1; }
# expect CODE DESCRIPTION -- command...: runs the command, checks its exit code.
expect() {
    local code=$1 what=$2
    shift 3
    OUT=$("$@" 2>"$WORK/err")
    local rc=$?
    ERR=$(cat "$WORK/err")
    if [ "$rc" != "$code" ]; then
        fail "$what: exit $rc, expected $code"
        echo "  stdout: $OUT"
        echo "  stderr: $ERR"
    fi
}
cli() { "$CLI" $DISK "$@"; }

truncate -s 160M "$IMG"
printf 'first secret\n' >"$WORK/pw1"
printf 'second secret\n' >"$WORK/pw2"
printf 'not it\n' >"$WORK/bad"

# Bad command lines.
expect 2 "no command" -- "$CLI"
expect 2 "unknown command" -- "$CLI" frobnicate
expect 2 "option of another command" -- "$CLI" close --recover
expect 2 "both sizes" -- "$CLI" create --share-mib 10 --protected-mib 10
expect 2 "unknown file system" -- "$CLI" create --fs xfs
expect 2 "options without value" -- "$CLI" options --read-only maybe
expect 2 "half of the passwd descriptors" -- "$CLI" passwd --old-password-fd 3
expect 0 "help" -- "$CLI" --help

# Creation refused without --yes and without a terminal.
expect 4 "create without consent" -- cli create --password-fd 3 3<"$WORK/pw1" </dev/null
[ "$(head -c 512 "$IMG" | tr -d '\0' | wc -c)" = 0 ] || fail "disk written without consent"

expect 0 "create" -- cli create --yes --protected-mib 80 --reminder "first hint" \
    --password-fd 3 3<"$WORK/pw1" </dev/null
echo "$ERR" | grep -q "100%" || fail "create shows no finished progress bar: $ERR"
echo "$ERR" | grep -q "Protected area 80 MiB, share area 37 MiB, of 117 MiB (FAT)" || fail "create does not show the sizes: $ERR"

expect 0 "status" -- cli status
echo "$OUT" | grep -q "Serial number: *CLI0001" || fail "status serial: $OUT"
echo "$OUT" | grep -q "Protected area: *offset .*83886080 bytes (80 MiB)" || fail "status area: $OUT"
echo "$OUT" | grep -q "Read-only: *off" || fail "status read-only: $OUT"
echo "$OUT" | grep -q "Open: *nothing" || fail "status open: $OUT"
mdir -b -i "$IMG@@32256" :: | grep -q "tessera-cli" || fail "program not on the share area"

expect 3 "open with a wrong password" -- cli open --password-fd 3 3<"$WORK/bad" </dev/null
expect 0 "open" -- cli open --password-fd 3 3<"$WORK/pw1" </dev/null
ROOTDIR=$(echo "$OUT" | tail -n 1)
[ -d "$ROOTDIR" ] || fail "open printed no folder: $OUT"
expect 0 "status while open" -- cli status
echo "$OUT" | grep -q "Open: *S: at $ROOTDIR (read-write)" || fail "status open: $OUT"
VOLUME=$(echo "$OUT" | sed -n 's/^Volume file: *//p')
expect 0 "open again" -- cli open --password-fd 3 3<"$WORK/pw1" </dev/null
[ "$(echo "$OUT" | tail -n 1)" = "$ROOTDIR" ] || fail "second open: $OUT"

head -c 300000 /dev/urandom >"$WORK/data.bin"
mcopy -i "$VOLUME" "$WORK/data.bin" ::DATA.BIN || fail "mcopy into the served volume"
fsck.fat -n "$VOLUME" >/dev/null || fail "fsck.fat on the served volume"

exec 7<"$VOLUME"
expect 1 "close with a file open" -- cli close
echo "$ERR" | grep -q -- "--force" || fail "close does not tell about --force: $ERR"
exec 7<&-
expect 0 "close" -- cli close
expect 0 "close when closed" -- cli close

expect 0 "read-only option" -- cli options --read-only on
expect 0 "open read-only" -- cli open --password-fd 3 3<"$WORK/pw1" </dev/null
expect 0 "status read-only" -- cli status
echo "$OUT" | grep -q "Open: .*(read-only)" || fail "not read-only: $OUT"
mtype -i "$VOLUME" ::DATA.BIN >"$WORK/back.bin" || fail "mtype from the read-only volume"
cmp -s "$WORK/data.bin" "$WORK/back.bin" || fail "file changed on its way through the volume"
mcopy -i "$VOLUME" "$WORK/pw1" ::PW1 2>/dev/null && fail "wrote to a read-only volume"
expect 0 "close read-only" -- cli close
expect 0 "read-only option off" -- cli options --read-only off
expect 0 "open --read-only" -- cli open --read-only --password-fd 3 3<"$WORK/pw1" </dev/null
expect 0 "status --read-only" -- cli status
echo "$OUT" | grep -q "Open: .*(read-only)" || fail "--read-only ignored: $OUT"

expect 3 "passwd with a wrong old password" -- cli passwd --old-password-fd 3 \
    --new-password-fd 4 3<"$WORK/bad" 4<"$WORK/pw2" </dev/null
expect 0 "passwd" -- cli passwd --reminder "second hint" --old-password-fd 3 \
    --new-password-fd 4 3<"$WORK/pw1" 4<"$WORK/pw2" </dev/null
expect 0 "status after passwd" -- cli status
echo "$OUT" | grep -q "Open: *nothing" || fail "passwd left the area open: $OUT"
expect 3 "old password after passwd" -- cli open --password-fd 3 3<"$WORK/pw1" </dev/null
expect 0 "new password after passwd" -- cli open --password-fd 3 3<"$WORK/pw2" </dev/null
mtype -i "$VOLUME" ::DATA.BIN | cmp -s - "$WORK/data.bin" || fail "data lost by passwd"

expect 4 "delete without consent" -- cli delete </dev/null
expect 0 "delete" -- cli delete --yes </dev/null
expect 0 "status after delete" -- cli status
echo "$OUT" | grep -q "Protected area: *(none)" || fail "area still there: $OUT"
LAST=$(( $(stat -c %s "$IMG") / 512 - 1 ))
echo "$OUT" | grep -q "LBA 63 to $LAST" || fail "share area does not cover the disk: $OUT"
mdir -b -i "$IMG@@32256" :: | grep -q "tessera-cli" || fail "program not on the disk after delete"
expect 1 "open after delete" -- cli open --password-fd 3 3<"$WORK/pw2" </dev/null

# NTFS: formatted through the driver; once opened, the drive's folder is the file system itself.
expect 0 "create ntfs" -- cli create --yes --fs ntfs --protected-mib 80 --password-fd 3 3<"$WORK/pw1" </dev/null
expect 0 "open ntfs" -- cli open --password-fd 3 3<"$WORK/pw1" </dev/null
NTFSROOT=$(echo "$OUT" | tail -n 1)
cp "$WORK/data.bin" "$NTFSROOT/data.bin" || fail "copy into the NTFS area at $NTFSROOT"
expect 0 "close ntfs" -- cli close
expect 0 "open ntfs again" -- cli open --password-fd 3 3<"$WORK/pw1" </dev/null
cmp -s "$WORK/data.bin" "$(echo "$OUT" | tail -n 1)/data.bin" || fail "file lost on the NTFS area"
expect 0 "close ntfs again" -- cli close

exit $FAILED
