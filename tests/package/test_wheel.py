"""The wheel for the interpreter running these tests: built by pip from a
copy of the source tree, offline (pyenv interpreters borrow Debian's
setuptools and wheel, as tools/run-tests lends them), tagged for this
CPython, holding the module with its listing, the stub package, the batch
inspector and its command; installed by pip into a fresh venv, where the
module imports on the recording stand-in of the binding."""

import json
import os
import subprocess
import sys

import pytest

from talvaro_dev.build import supported_pythons
from talvaro_inspect import __version__

from support import packaging, paths


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    return tmp_path_factory.mktemp("home")


@pytest.fixture(scope="module")
def wheel(tmp_path_factory, home):
    sources = packaging.copy_sources(tmp_path_factory.mktemp("sources"))
    lent = {"PYTHONPATH": os.environ["PYTHONPATH"]} if os.environ.get("PYTHONPATH") else {}
    return packaging.build_wheel(sys.executable, sources, tmp_path_factory.mktemp("wheel"),
                                 packaging.user_env(home, **lent))


@pytest.fixture(scope="module")
def members(wheel):
    return packaging.wheel_members(wheel)


def test_the_wheel_is_tagged_for_this_interpreter(wheel, members):
    assert os.path.basename(wheel) == "talvaro-%s-%s.whl" % (__version__, packaging.wheel_tag())
    fields = packaging.metadata_fields(members["talvaro-%s.dist-info/WHEEL" % __version__].decode())
    assert (fields["Root-Is-Purelib"], fields["Tag"]) == (["false"], [packaging.wheel_tag()])


def test_the_wheel_holds_the_module_its_listing_the_stub_package_and_the_inspector(members):
    assert set(members) == packaging.expected_members(__version__)
    copies = {"Talvaro.py": packaging.LISTING, packaging.STUB_PACKAGE + "/__init__.pyi": packaging.STUB}
    copies.update({name: os.path.join(packaging.PACKAGE, name[len("talvaro_inspect/"):])
                   for name in members if name.startswith("talvaro_inspect/")})
    for name, source in copies.items():
        with open(source, "rb") as original:
            assert members[name] == original.read(), name
    assert members[packaging.module_name()].startswith(b"\x7fELF")


def test_the_metadata_names_the_version_the_pythons_the_dependencies_and_the_command(members):
    info = "talvaro-%s.dist-info/" % __version__
    (oldest_major, oldest_minor), (newest_major, newest_minor) = supported_pythons()
    requires_python = ">=%d.%d,<%d.%d" % (oldest_major, oldest_minor, newest_major, newest_minor + 1)
    fields = packaging.metadata_fields(members[info + "METADATA"].decode())
    assert {name: fields.get(name) for name in ("Name", "Version", "Requires-Python", "Requires-Dist",
                                                "Provides-Extra")} == {
        "Name": ["talvaro"], "Version": [__version__], "Requires-Python": [requires_python],
        "Requires-Dist": ["Pillow", "tqdm", "distributed ; extra == 'dask'",
                          "opencv-python-headless ; extra == 'opencv'", "psycopg ; extra == 'review'",
                          "starlette ; extra == 'review'", "uvicorn ; extra == 'review'"],
        "Provides-Extra": ["dask", "opencv", "review"]}
    assert fields["License"] and fields["Summary"]
    entry_points = members[info + "entry_points.txt"].decode().split()
    assert entry_points == ["[console_scripts]", "talvaro-inspect", "=", "talvaro_inspect.cli:main",
                            "talvaro-review", "=", "talvaro_inspect.review.command:main"]


def test_a_fresh_venv_installs_the_wheel_and_imports_the_module_on_the_standin(wheel, tmp_path, home):
    env = packaging.user_env(home)
    python = packaging.make_venv(sys.executable, tmp_path / "venv", env)
    installed = packaging.pip_install(python, wheel, env, "--no-deps")
    assert "rror" not in installed.stdout + installed.stderr
    site = packaging.site_packages(tmp_path / "venv")
    # pip byte-compiles what it installs; the listing does not compile, and
    # that is no failure of the install
    assert not [name for name in os.listdir(os.path.join(site, "talvaro_inspect", "__pycache__"))
                if not name.endswith(".pyc")]
    assert not os.path.exists(os.path.join(site, "__pycache__"))
    networks = tmp_path / "networks"
    networks.mkdir()
    paths.write_empty_networks(networks)
    done = subprocess.run([python, "-c", """if True:
        import json, cv2, Talvaro, talvaro_inspect.module
        print(json.dumps([Talvaro.__file__, cv2.__file__, talvaro_inspect.module.__file__, cv2.journal[0].args]))
        """], cwd=str(networks), env=packaging.user_env(home, PYTHONPATH=paths.STANDIN),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    module, binding, package, first_call = json.loads(done.stdout)
    assert (module, binding, package) == (os.path.join(site, packaging.module_name()),
                                          os.path.join(paths.STANDIN, "cv2.py"),
                                          os.path.join(site, "talvaro_inspect", "module.py"))
    assert first_call == ["yolov4-breaker.cfg", "yolov4-breaker_10000.weights"]
    with open(os.path.join(site, "Talvaro.py"), "rb") as installed_listing, open(packaging.LISTING, "rb") as listing:
        assert installed_listing.read() == listing.read()
    assert os.access(os.path.join(str(tmp_path / "venv"), "bin", packaging.COMMAND), os.X_OK)
