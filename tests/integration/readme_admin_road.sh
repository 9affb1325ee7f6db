#!/usr/bin/env bash
# Runs the shell blocks of README.md's "Run the extender instance and its supervisor" section
# and its "An ordinary user of the instance" part as written, as root: the installation, the
# administrator's block up to the request server's start, the administrator's steps for a user,
# the user's steps (as an account "alice" made for the run), then the take-down. The blocks name
# fixed places (/opt/kmx, /srv/kmxdata, the default registry and pipe root): they run in a mount
# namespace of their own, with /opt, /srv, /var/lib/rql and /tmp private and empty, so nothing of
# the machine's is touched. Afterwards nothing of the dropped owner's account is left.
# Arguments: the source tree and the build tree. Exit 77 (skipped) when not run as root.
set -euo pipefail
src="$1"
build="$2"
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null; then
  echo "readme_admin_road: needs root, unshare and setpriv" >&2
  exit 77
fi
if id alice >/dev/null 2>&1 || id rql_demo >/dev/null 2>&1; then
  echo "readme_admin_road: the accounts alice or rql_demo exist on this machine already" >&2
  exit 77
fi

# The blocks, by section: "admin" the two blocks of the administrator's section, "user" the two
# of the ordinary user's part.
blocks() {
  /usr/bin/python3 - "$src/README.md" "$1" "$2" <<'EOF'
import sys
text = open(sys.argv[1]).read().split("\n")
heading, index = sys.argv[2], int(sys.argv[3])
start = text.index(heading)
found, inside, block = [], False, []
for line in text[start + 1:]:
    if not inside and line.startswith("#") and line.lstrip("#").startswith(" "):
        break
    if line.startswith("```"):
        if inside:
            found.append("\n".join(block) + "\n")
            block = []
        inside = not inside
        continue
    if inside:
        block.append(line)
sys.stdout.write(found[index])
EOF
}
install="$(blocks '## Run the extender instance and its supervisor' 0)"
admin="$(blocks '## Run the extender instance and its supervisor' 1)"
forUser="$(blocks '### An ordinary user of the instance' 0)"
asUser="$(blocks '### An ordinary user of the instance' 1)"
# The administrator's block up to and with the request server's start, and its take-down.
upTo="kmxc enable SAMPLE"
start="$(printf '%s' "$admin" | sed -n "1,/^$upTo/p")"
takeDown="$(printf '%s' "$admin" | sed "1,/^$upTo/d")"
[ -n "$start" ] && [ -n "$takeDown" ] || { echo "readme_admin_road: no line '$upTo' in the block" >&2; exit 1; }

# The build as README.md's build/release, from a working directory of the run's own (outside
# the directories the namespace makes private), which also keeps the blocks and their output.
work="$(mktemp -d "$build/readmeroad.XXXXXX")"
mkdir -p "$work/build"
ln -s "$build" "$work/build/release"
printf '%s' "$install" >"$work/install"
printf '%s' "$start" >"$work/start"
printf '%s' "$forUser" >"$work/forUser"
printf '%s' "$asUser" >"$work/asUser"
printf '%s' "$takeDown" >"$work/takeDown"
madeVarLibRql=0
[ -d /var/lib/rql ] || { mkdir -p /var/lib/rql; madeVarLibRql=1; }
cleanup() {
  userdel alice >/dev/null 2>&1 || true
  if [ "$madeVarLibRql" = 1 ]; then rmdir /var/lib/rql 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
useradd --no-create-home --shell /usr/sbin/nologin alice

# Inside the namespace: each block in a shell of its own (set -e) with what the blocks before it
# exported; what a failed run left is taken down by the same steps.
cat >"$work/road.sh" <<'EOF'
set -uo pipefail
work="$1"
src="$2"
build="$3"
for dir in /opt /srv /var/lib/rql; do mount -t tmpfs -o mode=0755 tmpfs "$dir"; done
# The source and build trees (and the work directory in the build tree) may lie under /tmp, as
# in a clone made by mktemp: they are mounted again at their own paths in the private /tmp,
# reached through descriptors opened before it hid them (mount must not make the descriptor's
# link a path again: that path now names the private /tmp).
exec 8<"$src" 9<"$build"
mount -t tmpfs -o mode=1777 tmpfs /tmp
for tree in "$src:8" "$build:9"; do
  case "${tree%:*}" in
    /tmp/*) mkdir -p "${tree%:*}" && mount --no-canonicalize --bind "/proc/self/fd/${tree##*:}" "${tree%:*}" ;;
  esac
done
exec 8<&- 9<&-
cd "$work"
unset RQLINSTANCE RQLREGISTRY KMXPIPEROOT KMXPATH RQLCLP XDG_RUNTIME_DIR RQLDBDFT
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
status=0
fail() {
  echo "readme_admin_road: $*" >&2
  status=1
}
run() {  # block name, what the earlier blocks exported
  if ! bash -ec "$2"$'\n'"$(cat "$work/$1")" >"$work/$1.out" 2>&1; then
    fail "the block '$1' failed: $(cat "$work/$1.out")"
    return 1
  fi
}
installed="export KMXPATH=/opt/kmx"
env="export KMXPATH=/opt/kmx RQLINSTANCE=DEMO PATH=/opt/kmx/bin:\$PATH"
if run install "" && run start "$installed"; then
  # The request server of SAMPLE is what "kmxc status" shows.
  bash -c "$env; kmxc status" >"$work/status.out" 2>&1
  grep -q SAMPLE "$work/status.out" || fail "kmxc status does not show SAMPLE: $(cat "$work/status.out")"
  if run forUser "$env"; then
    for m in KMX0027I KMX0028I KMX0029I; do
      grep -q "$m" "$work/forUser.out" || fail "the steps for a user did not answer $m: $(cat "$work/forUser.out")"
    done
    # The user's block, as the account after its new login; its back end is ended after it.
    if setpriv --reuid alice --regid alice --init-groups env -i HOME=/ PATH=/usr/bin:/bin \
      bash -ec "$(cat "$work/asUser")"$'\n'"rqlext terminate" >"$work/asUser.out" 2>&1; then
      for m in KMX0028I KMX0029I; do
        grep -q "$m" "$work/asUser.out" || fail "the user's block did not answer $m: $(cat "$work/asUser.out")"
      done
    else
      fail "the user's block failed: $(cat "$work/asUser.out")"
    fi
  fi
  uid="$(id -u rql_demo)"
  if run takeDown "$env"; then
    # Nothing of the dropped owner's account stays where the blocks put things.
    left="$(find /opt /srv /var/lib/rql /tmp -uid "$uid" 2>/dev/null || true)"
    [ -z "$left" ] || fail "files of the dropped owner's account stay: $left"
    [ ! -e /srv/kmxdata ] || fail "the data path stays"
    ! id rql_demo >/dev/null 2>&1 || fail "the owner's account stays"
  fi
fi
# What a run that failed half-way left: root's back ends (by the process ids their session
# files hold), the supervisors, the extender instance and the RQL instance.
for p in /tmp/kmx-0/*.kmx; do
  if [ -f "$p" ]; then kill "$(sed -n 's/^pid=//p' "$p")" 2>/dev/null; fi
done
bash -c "$env; kmxstop; kmxidrop DEMO; rql instance stop DEMO; rql instance drop DEMO" >/dev/null 2>&1
exit $status
EOF
unshare --mount --propagation private bash "$work/road.sh" "$work" "$src" "$build"
