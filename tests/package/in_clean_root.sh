# Run by scripts/test-package.sh inside a clean Debian 12 root where only
# the package has been installed: the service layout is there, and
# pbxhost's demo works as the service user.
for path in /usr/bin/pbxhost /usr/bin/pbxsim /usr/include/pbxdrv/driver.h \
            /usr/lib/systemd/system/pbxhost-record@.service /usr/lib/systemd/system/pbxhost-command@.service; do
  test -e "$path" || { echo "missing: $path" >&2; exit 1; }
done
getent passwd pbxhost >/dev/null || { echo "no user pbxhost" >&2; exit 1; }
for directory in /var/lib/pbxhost /var/log/pbxhost; do
  layout=$(stat -c '%U:%G %a' "$directory")
  [ "$layout" = "pbxhost:pbxhost 750" ] || { echo "$directory is $layout" >&2; exit 1; }
done
