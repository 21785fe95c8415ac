"""Helpers for the preference tests: korvane-defaults under a temporary home and root."""

import hashlib
import json
import os
import plistlib
import shutil
import subprocess
import tempfile

import korvane

DOMAIN = "com.dunmere.korvane6.extras"
LEGACY = "com.dunmere.korvane5.extras"
BUILTIN_SERIAL = "C02ZK4XYMD6T"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Home:
    """A temporary user: its home folder, a platform root, and no desktop unless a test adds one."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="korvane-prefs-")
        self.root = korvane.Root()
        self.runtime = os.path.join(self.path, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.extra = {}

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)
        self.root.cleanup()

    def preferences(self, domain=DOMAIN):
        return os.path.join(self.path, "Library", "Preferences", domain + ".plist")

    def env(self, **extra):
        env = self.root.env()
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.update({"HOME": self.path, "XDG_RUNTIME_DIR": self.runtime, "GSETTINGS_BACKEND": "memory",
                    "XDG_CONFIG_HOME": os.path.join(self.path, ".config"), "LANG": "en_US.UTF-8"})
        for name in ("LC_ALL", "LC_TIME", "LC_MEASUREMENT"):
            env.pop(name, None)
        env.update(self.extra)
        env.update(extra)
        return env

    def defaults(self, *args, env=None, check=None, timeout=60):
        """Runs korvane-defaults; answers (exit status, parsed JSON lines)."""
        done = subprocess.run([korvane.program("korvane-defaults"), *args], env=env or self.env(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        lines = [json.loads(line) for line in done.stdout.decode().splitlines() if line.strip()]
        if check is not None and done.returncode != check:
            raise AssertionError("korvane-defaults %s exited %d: %s" % (" ".join(args), done.returncode,
                                                                       done.stderr.decode(errors="replace")))
        return done.returncode, lines

    def value(self, *args, **kw):
        status, lines = self.defaults(*args, **kw)
        return lines[0] if status == 0 and lines else None

    def stored(self, domain=DOMAIN):
        """The domain as plistutil reads it."""
        path = self.preferences(domain)
        if not os.path.exists(path):
            return {}
        xml = subprocess.run(["plistutil", "-i", path, "-f", "xml", "-o", "-"], check=True,
                             capture_output=True).stdout
        return plistlib.loads(xml)

    def write_domain(self, domain, contents, fmt=plistlib.FMT_XML):
        folder = os.path.join(self.path, "Library", "Preferences")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        with open(self.preferences(domain), "wb") as f:
            plistlib.dump(contents, f, fmt=fmt)

    def machine(self, name, serial=None, model=None, os_version=None):
        """A copy of the built-in machine with another serial, model or system version."""
        with open(os.path.join(korvane.SOURCE_DIR, "Machines", "BuiltIn.plist"), "rb") as f:
            description = plistlib.load(f)
        if serial is not None:
            description["IORegistry"]["IORegistryEntryChildren"][0]["IOPlatformSerialNumber"] = serial
        if model is not None:
            description["ModelIdentifier"] = model
        if os_version is not None:
            description["OSVersion"] = os_version
        path = os.path.join(self.path, name + ".plist")
        with open(path, "wb") as f:
            plistlib.dump(description, f)
        return path
