"""The set-up on a machine that lacks what the project needs: scripts/deps.sh
(which scripts/run, scripts/test and scripts/viewer call first) run with
stand-ins for dpkg-query, apt-get and sudo on PATH. The stand-in package
database starts as given; apt-get update and install are logged, and an
install adds its packages to the database unless told to fail. The
stand-in apt-get takes the package manager's locks as Debian 12's apt 2.6
does: "update" the package lists' lock, failing at once when another
process holds it; "install" dpkg's lock, waiting for it as long as
DPkg::Lock::Timeout says. It keeps its lock while the test's file
"hold.update" or "hold.install" is there.

Usage: test_deps.py SOURCE_DIR"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.getcwd()

DPKG_QUERY = r"""#!/bin/bash
# dpkg-query -W -f=FORMAT PKG...: names the packages the database holds;
# exits 1 when any named one was never installed, as the real one does.
shift 2
rc=0
for p in "$@"; do
  if grep -qx "$p" "$STANDIN/db"; then printf '%s:installed ' "$p"; else
    echo "dpkg-query: no packages found matching $p" >&2; rc=1; fi
done
exit $rc
"""

APT_GET = r"""#!/bin/bash
echo "$*" >> "$STANDIN/apt.log"
timeout=0 words=()
while [ $# -gt 0 ]; do
  case "$1" in
    -o) case "$2" in DPkg::Lock::Timeout=*) timeout=${2#*=} ;; esac; shift 2 ;;
    -*) shift ;;
    *) words+=("$1"); shift ;;
  esac
done
kind=${words[0]}
if [ "$kind" = update ]; then
  exec 9>>"$STANDIN/lists.lock"
  flock -n 9 || { echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
                  echo "E: Unable to lock directory /var/lib/apt/lists/" >&2; exit 100; }
else
  exec 9>>"$STANDIN/dpkg.lock"
  flock -w "$timeout" 9 || {
    echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
    exit 100; }
fi
echo "$kind $$" >> "$STANDIN/holders.log"
while [ -e "$STANDIN/hold.$kind" ]; do sleep 0.05; done
if [ "$kind" = update ]; then
  [ -n "${APT_UPDATE_FAIL:-}" ] && { echo "E: $APT_UPDATE_FAIL" >&2; exit 100; }; exit 0
fi
[ -n "${APT_INSTALL_FAIL:-}" ] && { echo "E: $APT_INSTALL_FAIL" >&2; exit 100; }
for a in "${words[@]:1}"; do
  echo "$a" >> "$STANDIN/installed.log"
  [ -z "${APT_FORGET:-}" ] && echo "$a" >> "$STANDIN/db"
done
exit 0
"""

SUDO = """#!/bin/bash
exec "$@"
"""

# Records that the build was reached (scripts/test must stop before it);
# BUILD_OK lets it pass.
CMAKE = """#!/bin/bash
echo "$(basename "$0")" >> "$STANDIN/build.log"
[ -n "${BUILD_OK:-}" ]
"""

WAITS = "deps: another process holds the package manager's lock"


def packages():
    out = subprocess.run(["bash", "-c", ". scripts/deps.sh; echo $KIV_PACKAGES"], cwd=SRC, capture_output=True,
                         text=True, check=True).stdout
    return out.split()


class DepsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kivdeps.")
        self.addCleanup(shutil.rmtree, self.dir)
        bindir = os.path.join(self.dir, "bin")
        os.mkdir(bindir)
        for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET), ("sudo", SUDO), ("cmake", CMAKE),
                           ("ninja", CMAKE)):
            path = os.path.join(bindir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.env = dict(os.environ, STANDIN=self.dir, PATH=bindir + ":" + os.environ["PATH"],
                        KIV_DPKG_STATUS=os.path.join(self.dir, "db"), KIV_APT_LOCK_POLL="0.2")
        self.all = packages()

    def database(self, names):
        with open(os.path.join(self.dir, "db"), "w") as f:
            f.write("".join(n + "\n" for n in names))

    def log(self, name):
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def setup(self, **env):
        return subprocess.run(["bash", "-c", "set -euo pipefail; . scripts/deps.sh; kiv_install_deps"], cwd=SRC,
                              env=dict(self.env, **env), capture_output=True, text=True, timeout=60)

    def start(self, args, cwd=SRC, **env):
        p = subprocess.Popen(args, cwd=cwd, env=dict(self.env, **env), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        return p

    def start_setup(self, **env):
        return self.start(["bash", "-c", "set -euo pipefail; . scripts/deps.sh; kiv_install_deps"], **env)

    def installed_by_apt(self):
        return self.log("installed.log")

    def attempts(self, kind):
        """The apt-get runs of a kind ("update", "install") so far."""
        return sum(1 for line in self.log("apt.log") if kind in line.split())

    def wait_for(self, what, check, runs=()):
        """Waits until check() holds (a set-up of `runs` that ended first
        fails the test with what it said)."""
        deadline = time.monotonic() + 120
        while not check():
            for p in runs:
                if p.poll() is not None:
                    out, err = p.communicate()
                    self.fail("waiting for %s, a set-up ended (%d): %s%s" % (what, p.returncode, out, err))
            self.assertLess(time.monotonic(), deadline, "waiting for " + what)
            time.sleep(0.05)

    def hold_lock(self, name):
        """Another process holds lock `name` ("lists.lock", "dpkg.lock")
        from the moment this returns until its stdin is closed."""
        holder = subprocess.Popen(["flock", os.path.join(self.dir, name), "-c", "echo held; read _"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), "held\n")
        return holder

    def test_what_is_missing_is_installed_and_named(self):
        cases = [
            ("fresh machine", []),
            ("half there", self.all[::2]),
        ]
        for what, known in cases:
            with self.subTest(what):
                self.database(known)
                for log in ("apt.log", "installed.log"):
                    if os.path.exists(os.path.join(self.dir, log)):
                        os.unlink(os.path.join(self.dir, log))
                r = self.setup()
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                missing = [p for p in self.all if p not in known]
                self.assertEqual(sorted(self.installed_by_apt()), sorted(missing))
                named = re.search(r"^installing: (.*)$", r.stdout, re.M)
                self.assertIsNotNone(named, r.stdout)
                self.assertEqual(named.group(1).split(), missing)
                self.assertIn("update", self.log("apt.log")[0].split())

    def test_nothing_missing_asks_apt_for_nothing(self):
        self.database(self.all)
        r = self.setup()
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(self.log("apt.log"), [])

    def test_a_failing_apt_get_fails_the_setup_with_its_reason(self):
        cases = [
            ("update", dict(APT_UPDATE_FAIL="Could not resolve deb.debian.org"), "apt-get update failed",
             "Could not resolve deb.debian.org"),
            ("install", dict(APT_INSTALL_FAIL="Unable to locate package sox"), "apt-get install failed",
             "Unable to locate package sox"),
            ("silent", dict(APT_FORGET="1"), "still not installed", "ffmpeg"),
        ]
        for what, env, says, reason in cases:
            with self.subTest(what):
                self.database([])
                r = self.setup(**env)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(says, r.stderr)
                self.assertIn(reason, r.stderr)

    def test_a_held_lock_is_waited_for_and_said_then_the_build_goes_on(self):
        # "update" is tried again until the lists' lock is free; "install"
        # is refused once (said at once), then waits in apt-get itself.
        for kind, lock in (("update", "lists.lock"), ("install", "dpkg.lock")):
            with self.subTest(kind):
                # A copy of the scripts: the run's stamp and build folder are
                # the test's own.
                tree = os.path.join(self.dir, "tree-" + kind)
                shutil.copytree(os.path.join(SRC, "scripts"), os.path.join(tree, "scripts"))
                self.database([])
                for log in ("apt.log", "installed.log", "build.log"):
                    if os.path.exists(os.path.join(self.dir, log)):
                        os.unlink(os.path.join(self.dir, log))
                holder = self.hold_lock(lock)
                run = self.start([os.path.join(tree, "scripts", "run"), "--build-only"], cwd=tree, BUILD_OK="1")
                self.wait_for("a second %s" % kind, lambda: self.attempts(kind) >= 2, [run])
                self.assertEqual(self.installed_by_apt(), [])
                holder.stdin.close()
                out, err = run.communicate(timeout=120)
                self.assertEqual(run.returncode, 0, out + err)
                self.assertEqual(out.count(WAITS), 1, out)
                self.assertRegex(out, r"deps: the package manager's lock is free after \d+ s; going on")
                self.assertIn("built: ", out)
                self.assertEqual(sorted(self.installed_by_apt()), sorted(self.all))
                self.assertEqual(self.log("build.log")[-1], "ninja")

    def test_two_setups_at_once_take_turns(self):
        self.database([])
        hold = {k: os.path.join(self.dir, "hold." + k) for k in ("update", "install")}
        for path in hold.values():
            open(path, "w").close()
        first = self.start_setup()
        self.wait_for("the first's update", lambda: len(self.log("holders.log")) == 1, [first])
        second = self.start_setup()
        # The second is refused the lists' lock while the first updates...
        self.wait_for("the second's update tried again", lambda: self.attempts("update") >= 3, [first, second])
        os.unlink(hold["update"])
        # ... and one of them dpkg's lock while the other installs.
        self.wait_for("an install refused", lambda: self.attempts("install") >= 3, [first, second])
        os.unlink(hold["install"])
        outs = []
        for p in (first, second):
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, out + err)
            outs.append(out)
        self.assertIn(WAITS, outs[1])
        self.assertEqual((outs[0] + outs[1]).count(WAITS), 2)
        self.assertEqual(sorted(h.split()[0] for h in self.log("holders.log")),
                         ["install", "install", "update", "update"])

    def test_a_lock_held_too_long_fails_the_setup_with_its_reason(self):
        self.database([])
        self.hold_lock("lists.lock")
        r = self.setup(KIV_APT_LOCK_WAIT="1")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(WAITS, r.stdout)
        self.assertIn("deps: the package manager's lock was not released within 1 s", r.stderr)
        self.assertIn("deps: apt-get update failed", r.stderr)
        self.assertIn("Could not get lock /var/lib/apt/lists/lock", r.stderr)
        self.assertEqual(self.installed_by_apt(), [])

    def test_the_commands_stop_before_building_when_the_setup_fails(self):
        self.database([])
        for script in ("scripts/test", "scripts/run", "scripts/viewer"):
            with self.subTest(script):
                r = subprocess.run([script], cwd=SRC, capture_output=True, text=True, timeout=60,
                                   env=dict(self.env, APT_INSTALL_FAIL="Unable to locate package sox",
                                            KIV_ROOT=os.path.join(self.dir, "root"),
                                            KIV_VIEWER_ROOT=os.path.join(self.dir, "viewer")),
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("installing: ", r.stdout)
                self.assertIn("Unable to locate package sox", r.stderr)
                self.assertEqual(self.log("build.log"), [])


if __name__ == "__main__":
    unittest.main()
