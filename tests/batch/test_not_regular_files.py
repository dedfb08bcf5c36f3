"""Files the tool did not write are read without ever waiting on them: a
FIFO where a photograph, an annotated image or a detection log was is
refused at once, never waited on for a writer."""

import os

import pytest

from support.batch import result_files, run_tool, summary_by_name, write_picture
from support.fifos import returned_without_waiting
from talvaro_inspect.module import NETWORKS
from talvaro_inspect.errors import NotARegularFile
from talvaro_inspect.results import detections, metadata, thumbnails
from talvaro_inspect.running import footprint


@pytest.mark.parametrize("read, nothing", [
    (metadata.exif_of, None),
    (metadata.image_size, None),
    (thumbnails.from_file, thumbnails.UNREADABLE),
    (detections.read_records, NotARegularFile),
], ids=lambda value: getattr(value, "__qualname__", value))
def test_a_fifo_is_refused_not_waited_on(tmp_path, read, nothing):
    fifo = tmp_path / "photo.jpg"
    os.mkfifo(fifo)
    if not isinstance(nothing, type):
        assert returned_without_waiting(fifo, read, str(fifo)) == nothing
        return
    with pytest.raises(nothing, match="a FIFO, not a regular file"):
        returned_without_waiting(fifo, read, str(fifo))


def test_a_log_that_became_a_fifo_fails_its_photograph_under_skip_done(networks, tmp_path):
    site = tmp_path / "site"
    write_picture(site / "wall.jpg", "wall")
    write_picture(site / "yard.jpg", "yard")
    first = run_tool("--networks", networks, "--no-progress", site, cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    log = result_files(site / "wall.jpg")[1]
    os.unlink(log)
    os.mkfifo(log)
    again = run_tool("--networks", networks, "--no-progress", "--skip-done", "--summary", tmp_path / "summary", site,
                     cwd=tmp_path, timeout=100)
    assert again.returncode == 1, again.stderr
    assert "inspected 0 photographs, 1 already done, 1 failed\n" in again.stdout
    entries = summary_by_name(tmp_path / "summary")
    assert (entries["wall.jpg"]["status"], entries["yard.jpg"]["status"]) == ("failed", "skipped")
    assert entries["wall.jpg"]["error"]["message"] == "%s: a FIFO, not a regular file" % log
    assert os.path.exists(log) and not os.path.isfile(log)  # not the tool's to replace


def test_a_fifo_among_the_network_files_is_no_configuration_to_follow(tmp_path):
    for network in NETWORKS:
        (tmp_path / network.cfg).write_text("[net]\n")
    os.unlink(tmp_path / NETWORKS[0].cfg)
    os.mkfifo(tmp_path / NETWORKS[0].cfg)
    assert returned_without_waiting(tmp_path / NETWORKS[0].cfg, footprint.estimate, str(tmp_path)).shared > 0
