"""summary.json read back: what the review and the evaluation start from."""

import json

import pytest

from support.batch import run_tool
from talvaro_inspect.results import summary
from talvaro_inspect.results.summary_reader import SummaryError, read_summary


@pytest.fixture()
def batch(networks, site):
    """The site's summary, then one of the same site again with
    --skip-done and a photograph that fails."""
    done = run_tool("--networks", networks, "-r", "--summary", site.parent / "first", site)
    assert done.returncode == 0, done.stderr
    (site / "broken.jpg").write_bytes(b"\xff\xd8 not really")
    again = run_tool("--networks", networks, "-r", "--skip-done", "--summary", site.parent / "second", site)
    assert again.returncode == 1, again.stderr
    return site, site.parent / "first", site.parent / "second"


def test_a_summary_reads_back_as_it_was_written(batch):
    """summary.json read back gives the summary that wrote it: every
    photograph, detection, failure and the provenance."""
    _, first, second = batch
    for folder in (first, second):
        written = json.loads((folder / "summary.json").read_text())
        assert json.loads(json.dumps(summary.to_json(read_summary(str(folder))))) == written


@pytest.mark.parametrize("content", [
    b"", b"not json", b"[]", b'{"photographs": [{"path": "a.jpg"}]}',
    b'{"photographs": [{"path": "a.jpg", "status": "inspected", "detections": [{"label": "fan", "score_text": "x",'
    b' "box": [1, 2, 3, 4]}]}]}',
    b'{"photographs": [{"path": "a.jpg", "status": "inspected", "detections": [{"label": "fan", "score_text": "0.5",'
    b' "box": [1, 2, 3]}]}]}',
])
def test_a_summary_json_the_tool_did_not_write_is_refused(tmp_path, content):
    (tmp_path / "summary.json").write_bytes(content)
    with pytest.raises(SummaryError, match="summary.json is not a summary"):
        read_summary(str(tmp_path))


