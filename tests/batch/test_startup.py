"""What a start of the tool imports: OpenCV only when it inspects, Dask's
distributed (most of a second to import) only for a run on a cluster."""

import pytest

from support.batch import write_picture
from support.python import run_result

CODE = """
import sys
from talvaro_inspect import cli
from support.python import result
try:
    cli.main(%(args)r)
except SystemExit:
    pass
result(sorted({name.split(".")[0] for name in sys.modules} & {"cv2", "numpy", "distributed", "dask", "tornado"}))
"""


@pytest.mark.parametrize("args, imported", [
    (["--help"], []),
    (["--networks", "{networks}", "--no-progress", "{photograph}"], ["cv2", "numpy"]),
], ids=["help", "local run"])
def test_a_start_imports_only_what_it_needs(networks, tmp_path, args, imported):
    photograph = write_picture(tmp_path / "wall.jpg", "wall")
    args = [arg.format(networks=networks, photograph=photograph) for arg in args]
    assert run_result(CODE % {"args": args}, standin=False, cwd=tmp_path) == imported
