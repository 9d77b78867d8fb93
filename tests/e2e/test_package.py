"""The Debian package, built with CPack from this build: lintian finds no error in it, apt can
install it here, and once installed (into a scratch root with a dpkg database of its own, over
an older version of itself) the programs work from their installed paths: the agent answers
one-shot and as a server, loads its modules from beside itself, takes a screenshot of the
private desktop, the OCR tool reads a small image, and man finds both pages.

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_package.py --cpack-config build/dev/CPackConfig.cmake
"""

import base64
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Agent, agent_env  # noqa: E402


def cpack_config():
    for i, arg in enumerate(sys.argv):
        if arg == "--cpack-config" and i + 1 < len(sys.argv):
            path = sys.argv[i + 1]
            del sys.argv[i : i + 2]
            return path
    path = os.environ.get("VANTOR_CPACK_CONFIG")
    if not path:
        sys.exit("test_package: give the build's CPackConfig.cmake with --cpack-config PATH or VANTOR_CPACK_CONFIG")
    return path


CONFIG = cpack_config()


def run(argv, timeout=300, **kwargs):
    proc = subprocess.run(argv, capture_output=True, timeout=timeout, **kwargs)
    if proc.returncode != 0:
        raise AssertionError(f"{argv} failed ({proc.returncode}):\n{proc.stdout.decode(errors='replace')}"
                             f"\n{proc.stderr.decode(errors='replace')}")
    return proc.stdout.decode(errors="replace")


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).strip()


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vantor-package-")
        run(["cpack", "-G", "DEB", "--config", CONFIG, "-B", os.path.join(cls.work, "out")], timeout=600)
        debs = glob.glob(os.path.join(cls.work, "out", "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.version = field(cls.deb, "Version")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def older(self):
        """The same package as an older version that also held a module this one no longer
        ships, which the upgrade must take away."""
        tree = os.path.join(self.work, "older")
        run(["dpkg-deb", "-R", self.deb, tree])
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(text.replace(f"Version: {self.version}\n", "Version: 0.0.1\n"))
        with open(os.path.join(tree, "usr", "lib", "vantor-agent", "vantor-retired.so"), "wb") as f:
            f.write(b"not a module")
        out = os.path.join(self.work, "vantor_0.0.1_amd64.deb")
        run(["dpkg-deb", "--root-owner-group", "-b", tree, out])
        return out

    def install_into(self, root, deb):
        """dpkg -i into a scratch root with its own database. Dependencies are this machine's
        (apt's check below proves they resolve); the maintainer scripts run outside the root."""
        run(["dpkg", f"--root={root}", "--force-depends", "--force-script-chrootless", "--log=/dev/null",
             "-i", deb], env=dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin"))

    def test_lintian_reports_no_error(self):
        out = subprocess.run(["lintian", "--tag-display-limit", "0", self.deb], capture_output=True, timeout=300)
        text = out.stdout.decode(errors="replace")
        self.assertEqual([line for line in text.splitlines() if line.startswith("E:")], [], text)
        self.assertIn(out.returncode, (0, 1), out.stderr)  # 1: warnings only

    def test_dependencies_come_from_the_binaries_and_apt_can_install_it(self):
        depends = field(self.deb, "Depends")
        for library in ("libc6", "libstdc++6", "libx11-6", "libicu72", "libtesseract5", "libdbus-1-3"):
            self.assertIn(library, depends)
        out = run(["apt-get", "install", "--simulate", "--no-install-recommends", self.deb])
        self.assertRegex(out, rf"Inst vantor \(.*{self.version}")

    def test_installed_over_an_older_version_the_programs_work_from_their_paths(self):
        root = os.path.join(self.work, "root")
        for d in ("var/lib/dpkg/updates", "var/lib/dpkg/info"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        self.install_into(root, self.older())
        modules = os.path.join(root, "usr", "lib", "vantor-agent")
        self.assertTrue(os.path.exists(os.path.join(modules, "vantor-retired.so")))
        self.install_into(root, self.deb)
        status = run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "-f", "${Version} ${Status}", "vantor"])
        self.assertEqual(status, f"{self.version} install ok installed")
        self.assertFalse(os.path.exists(os.path.join(modules, "vantor-retired.so")))

        agent = os.path.join(root, "usr", "bin", "vantor-agent")
        reply = json.loads(run([agent, "hello"], env=agent_env()).splitlines()[-1])
        self.assertTrue(reply["ok"], reply)
        # A command that loads the session module, which must be the installed one.
        reply = json.loads(run([agent, "apps"], env=agent_env()).splitlines()[-1])
        self.assertTrue(reply["ok"], reply)

        with Agent(path=agent) as server:
            server.read_ready()
            shot = server.request({"id": 1, "cmd": "screenshot", "format": "png",
                                   "region": {"x": 0, "y": 0, "width": 64, "height": 48}})
            self.assertTrue(shot["ok"], shot)
            self.assertTrue(base64.b64decode(shot["data"]).startswith(b"\x89PNG\r\n\x1a\n"))
            self.assertEqual((shot["width"], shot["height"]), (64, 48))
            with open(f"/proc/{server.pid}/maps") as f:
                self.assertIn(os.path.realpath(agent), f.read())

        image = os.path.join(self.work, "words.png")
        run(["convert", "-size", "640x120", "xc:white", "-fill", "black", "-pointsize", "48",
             "-annotate", "+20+80", "Packaged words", image])
        result = json.loads(run([os.path.join(root, "usr", "bin", "vantor-ocr"), image]))
        self.assertTrue(result["ok"], result)
        self.assertIn("Packaged words", json.dumps(result))

        manpath = os.path.join(root, "usr", "share", "man")
        for page in ("vantor-agent", "vantor-ocr"):
            with self.subTest(page=page):
                found = run(["man", "-M", manpath, "-w", page]).strip()
                self.assertEqual(found, os.path.join(manpath, "man1", page + ".1.gz"))
                text = run(["man", "-M", manpath, page], env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
                self.assertIn(page, text)


if __name__ == "__main__":
    harness.agent_path()
    unittest.main()
