"""The install step: after `cmake --install`, `import Talvaro` and the
talvaro-inspect command work from any directory. Installed into a staging
directory (DESTDIR), so the machine's own site-packages stay untouched."""

import os
import subprocess
import sys

from talvaro_dev import demo_networks

from support import paths


def test_an_installed_module_and_command_work_from_anywhere(tmp_path):
    stage = tmp_path / "stage"
    done = subprocess.run(["cmake", "--install", paths.BUILD], env=dict(os.environ, DESTDIR=str(stage)),
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    installed = {os.path.relpath(os.path.join(d, f), stage) for d, _, files in os.walk(stage) for f in files}
    site = {os.path.dirname(p) for p in installed if os.path.basename(p).startswith("Talvaro.")}
    assert len(site) == 1, installed
    site = stage / site.pop()
    assert {"Talvaro.pyi", "talvaro_inspect/cli.py"} <= {os.path.relpath(p, site) for p in
                                                         (str(stage / q) for q in installed)}
    launcher = [stage / p for p in installed if p.endswith(os.path.join("bin", "talvaro-inspect"))]
    assert len(launcher) == 1

    networks = tmp_path / "networks"
    demo_networks.write_networks(str(networks))
    photo = tmp_path / "photos"
    photo.mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    # A fresh process with only the installed site directory on its path.
    env = dict(os.environ, PYTHONPATH=str(site))
    imported = subprocess.run([sys.executable, "-c", "import Talvaro; print(Talvaro.__file__)"],
                              cwd=str(networks), env=env, capture_output=True, text=True)
    assert imported.returncode == 0, imported.stderr
    assert imported.stdout.strip().startswith(str(site))
    helped = subprocess.run([str(launcher[0]), "--help"], cwd=str(elsewhere), env=env,
                            capture_output=True, text=True)
    assert helped.returncode == 0, helped.stderr
    assert "talvaro-inspect" in helped.stdout
