"""The set-up on a machine that lacks what the project needs: scripts/deps.sh
(which scripts/run, scripts/test and scripts/viewer call first) run with
stand-ins for dpkg-query, apt-get and sudo on PATH. The stand-in package
database starts as given; apt-get update and install are logged, and an
install adds its packages to the database unless told to fail.

Usage: test_deps.py SOURCE_DIR"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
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
case "$*" in
  *update*) [ -n "${APT_UPDATE_FAIL:-}" ] && { echo "E: $APT_UPDATE_FAIL" >&2; exit 100; }; exit 0 ;;
esac
[ -n "${APT_INSTALL_FAIL:-}" ] && { echo "E: $APT_INSTALL_FAIL" >&2; exit 100; }
for a in "$@"; do case "$a" in -*|install) ;; *) [ -z "${APT_FORGET:-}" ] && echo "$a" >> "$STANDIN/db" ;; esac; done
exit 0
"""

SUDO = """#!/bin/bash
exec "$@"
"""

# Records that the build was reached (scripts/test must stop before it).
CMAKE = """#!/bin/bash
echo cmake >> "$STANDIN/build.log"
exit 1
"""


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
        for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET), ("sudo", SUDO), ("cmake", CMAKE)):
            path = os.path.join(bindir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.env = dict(os.environ, STANDIN=self.dir, PATH=bindir + ":" + os.environ["PATH"],
                        KIV_DPKG_STATUS=os.path.join(self.dir, "db"))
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

    def installed_by_apt(self):
        got = []
        for line in self.log("apt.log"):
            if " install " in " " + line + " ":
                got += [w for w in line.split() if not w.startswith("-") and w != "install"]
        return got

    def test_what_is_missing_is_installed_and_named(self):
        cases = [
            ("fresh machine", []),
            ("half there", self.all[::2]),
        ]
        for what, known in cases:
            with self.subTest(what):
                self.database(known)
                if os.path.exists(os.path.join(self.dir, "apt.log")):
                    os.unlink(os.path.join(self.dir, "apt.log"))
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
