"""What can go wrong, said once: the exceptions of the package (all of them
InspectError, each also the built-in exception its callers catch, such as
OSError), the kinds of failure the tool itself gives a photograph, and the
exit statuses of talvaro-inspect.

Standard library only.
"""

from __future__ import annotations

import enum
import os
from typing import ClassVar


class ExitStatus(enum.IntEnum):
    """How talvaro-inspect ends."""

    OK = 0             # every photograph inspected or already done
    SOME_FAILED = 1    # some failed, or the summary or the export could not be written
    USAGE = 2          # a wrong command line, no photograph found, a summary folder that cannot be used
    NO_NETWORKS = 3    # the networks do not load, the Dask scheduler cannot be reached or was lost
    INTERRUPTED = 130  # Ctrl-C


class FailureKind(str, enum.Enum):
    """The type of a failure the tool itself gives a photograph, as every
    output writes it (the type of a failure from an exception is that
    exception's name instead: see results.records.describe)."""

    MISSING = "FileNotFoundError"            # no such file or folder
    PERMISSION_DENIED = "PermissionError"    # this user may not read it
    FOLDER_NOT_ENTERED = "FolderNotEntered"  # a folder on its way may not be entered
    LINK_LOOP = "SymbolicLinkLoop"           # its name leads through a loop of symbolic links
    NOT_LOCAL = "NotALocalFile"              # a URL
    NO_EXTENSION = "NoExtension"             # a name the module cannot name results after
    NOT_A_REGULAR_FILE = "NotARegularFile"   # a FIFO, device, folder, ... where a photograph was
    DAMAGED = "DamagedPhotograph"            # the check finds it damaged (--accept-damaged lets it through)
    MEMORY = "MemoryError"                   # its decode takes more memory than there is
    TOO_LARGE = "PhotographTooLarge"         # larger than OpenCV decodes
    NAME_CLASH = "NameClash"                 # its results or frames would take another's names
    OUTPUT_CLASH = "OutputClash"             # its place in the output folder is another file's
    UNREADABLE_VIDEO = "UnreadableVideo"     # a video that cannot be sampled
    OS_ERROR = "OSError"                     # what it needs written cannot be (frames, links, results)
    PHOTOGRAPH_CHANGED = "PhotographChanged"  # written to while it was inspected
    RESULTS_REPLACED = "ResultsReplaced"     # its results are not those this batch made
    WORKER_DIED = "ChildProcessError"        # the worker process that held it died
    # Not a failure: a photograph the damage check had not come to when the
    # batch was asked to stop.
    NOT_CHECKED = "NotChecked"

    def __str__(self) -> str:
        return self.value


class InspectError(Exception):
    """The base of every exception of the package."""

    # The type that a failure made of this exception names instead of its
    # module and name (results.records.describe): those that can reach a
    # summary keep the one summaries have always given them.
    failure_type: ClassVar[str | None] = None


# -- a photograph ---------------------------------------------------------

class NotARegularFile(InspectError, OSError):
    """A path that names something other than a regular file; `kind` says
    what ("a FIFO"), `strerror` says it in a sentence ("a FIFO, not a
    regular file"), `filename` is the path."""

    failure_type = "talvaro_inspect.regular_file.NotARegularFile"

    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], kind: str):
        super().__init__(None, "%s, not a regular file" % kind, os.fspath(path))
        self.kind = kind

    def __str__(self) -> str:
        return "%s: %s" % (self.filename, self.strerror)


class Refused(InspectError):
    """A photograph the tool itself will not inspect, and why: a failure of
    that kind with no traceback entry (the reason is the tool's own words)."""

    def __init__(self, kind: FailureKind, message: str):
        super().__init__(message)
        self.kind = kind
        self.message = message


class OutputClash(InspectError):
    """The output folder holds, at a photograph's place, something else."""


class VideoError(InspectError):
    """A video that cannot be sampled: why, in plain words."""


class LogError(InspectError, ValueError):
    """A line of a detection log that is no detection record."""

    failure_type = "talvaro_inspect.detections.LogError"


class MalformedRecord(InspectError, ValueError):
    """A record beside a photograph's results that holds no record this
    version can read: what is wrong with it, in plain words."""


class OtherFormat(MalformedRecord):
    """A record of another layout (an earlier version's)."""


class FolderBusy(InspectError, OSError):
    """A results folder whose lock another process has held for longer than
    results.commit.LOCK_TIMEOUT."""

    failure_type = "talvaro_inspect.commit.FolderBusy"


# -- a batch --------------------------------------------------------------

class NetworksError(InspectError):
    """The module could not be imported: the whole batch stops."""


class UnknownLayout(InspectError, ValueError):
    """A network configuration that the weights' reader cannot follow: the
    size of its weights is not checked."""


class CannotFit(InspectError):
    """A set-up that does not fit in the memory available; `asked` when the
    command line asked for it (--workers N)."""

    def __init__(self, message: str, asked: bool):
        super().__init__(message)
        self.asked = asked


class RunnerLost(InspectError):
    """The runner went away in the middle of the batch (a Dask scheduler
    that closed the connection or stopped answering): no more inspection
    comes from it. Its text says what happened, as one sentence without
    the end of it: "the Dask scheduler tcp://10.0.0.5:8786 closed the
    connection"."""


class FolderInUse(InspectError, OSError):
    """Another batch holds the folder of the summary and the exports."""


class ExportError(InspectError):
    """An export that cannot be written where it is to go."""


class BatchEnded(InspectError):
    """The command ends here, with `status`, having said why."""

    def __init__(self, status: ExitStatus):
        super().__init__(status.name)
        self.status = status
