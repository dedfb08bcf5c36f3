"""A file the tool writes whole: its data is on disk before it replaces the
earlier file, and the folder's entry after; a disk that fails either is an
error, and one that fails before the rename leaves the earlier file as it
was. A file system that cannot make a folder durable is no error."""

import errno
import json

import pytest

from support.preload import FAILING_FSYNC, build_preload, failing_fsync, preloading
from support.python import run_result

EARLIER, NEW = "the earlier summary\n", "the new summary\n"

WRITER = r"""
import json, os
from talvaro_inspect.atomic_file import replace_atomically
from support.python import result

outcomes = {}
for case, switches in json.loads(CASES):
    os.mkdir(case)
    path = os.path.join(case, "summary.json")
    with open(path, "w") as earlier:
        earlier.write(EARLIER)
    os.environ.update(switches)
    try:
        with replace_atomically(path) as out:
            out.write(NEW)
        failed = None
    except OSError as exc:
        failed = exc.errno
    finally:
        for name in switches:
            del os.environ[name]
    with open(path) as written:
        outcomes[case] = {"failed": failed, "content": written.read(), "names": sorted(os.listdir(case))}
result(outcomes)
"""

# (case, the preloaded library's switches, the error raised, what the file holds after)
CASES = [
    ("written", {}, None, NEW),
    ("the data not on disk", failing_fsync("file", errno.EIO), errno.EIO, EARLIER),
    ("the folder's entry not on disk", failing_fsync("directory", errno.EIO), errno.EIO, NEW),
] + [("a folder that cannot be made durable: %s" % errno.errorcode[number], failing_fsync("directory", number),
      None, NEW) for number in (errno.EINVAL, errno.ENOTSUP, errno.EROFS, errno.EACCES, errno.EBADF)]


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    library = build_preload(tmp_path_factory.mktemp("preload"), "failing_fsync", FAILING_FSYNC)
    with pytest.MonkeyPatch.context() as monkeypatch:
        preloading(monkeypatch, library)
        code = "CASES = %r\nEARLIER = %r\nNEW = %r\n" % (json.dumps([c[:2] for c in CASES]), EARLIER, NEW) + WRITER
        return run_result(code, cwd=tmp_path_factory.mktemp("writes"), standin=False)


@pytest.mark.parametrize("case, switches, failed, content", CASES, ids=[c[0] for c in CASES])
def test_a_file_is_on_disk_before_and_after_it_replaces_the_earlier_one(outcomes, case, switches, failed,
                                                                         content):
    assert outcomes[case] == {"failed": failed, "content": content, "names": ["summary.json"]}
