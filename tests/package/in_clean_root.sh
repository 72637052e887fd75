# Run by scripts/test-package.sh inside a clean Debian 12 root where only
# the package has been installed: the service layout is there, and
# pbxhost's demo runs as the service user, writing its database in
# /var/lib/pbxhost and its trace files in /var/log/pbxhost.
fail() {
  echo "in the clean root: $*" >&2
  exit 1
}
getent passwd pbxhost >/dev/null || fail "no user pbxhost"
for expected in "/var/lib/pbxhost pbxhost:pbxhost 700" "/var/log/pbxhost pbxhost:pbxhost 750"; do
  directory=${expected%% *}
  layout=$(stat -c '%n %U:%G %a' "$directory")
  [ "$layout" = "$expected" ] || fail "$layout, not $expected"
done

install -d -o pbxhost -g pbxhost -m 0750 /var/log/pbxhost/demo
cd /var/lib/pbxhost
setpriv --reuid=pbxhost --regid=pbxhost --init-groups \
  pbxhost demo --trace-dir /var/log/pbxhost/demo >/tmp/demo.out 2>&1 || {
  cat /tmp/demo.out >&2
  fail "pbxhost demo failed"
}
tail -n 12 /tmp/demo.out
grep -q 'Nije uspjelo zapisivanje' /tmp/demo.out && fail "the demo could not write its trace files"
ls /var/log/pbxhost/demo/*-comm.trace >/dev/null || fail "no trace file in /var/log/pbxhost/demo"
test -s /var/lib/pbxhost/pbxhost-demo.db || fail "no database in /var/lib/pbxhost"
echo "the demo ran as the user pbxhost"
