"""talvaro-inspect: inspect every photograph of a site with the Talvaro module.

The command line is parsed (arguments), the batch planned (plan), run (run)
and reported (closing); what it says goes through its printer (printer),
and its state as it goes is the Batch (batch).

Exit status (errors.ExitStatus): 0 when every photograph was inspected (or
already done), 1 when some failed (or the summary or the export could not
be written), 2 for a wrong command line or no photograph found, 3 when the
networks cannot be loaded (or the cluster cannot be reached, or was lost
during the batch), 130 when interrupted with Ctrl-C.

`talvaro-inspect evaluate ...` (the word first) judges a finished batch
against labelled truth instead (evaluate); a photograph or folder named
"evaluate" is inspected as ./evaluate.
"""

from __future__ import annotations

import sys
from collections.abc import Sequence

from talvaro_inspect.cli import arguments, closing, evaluate_arguments, plan, run
from talvaro_inspect.cli.batch import Batch
from talvaro_inspect.errors import BatchEnded


def main(argv: Sequence[str] | None = None) -> int:
    """The batch, in the order in which nothing on disk changes before the
    networks are loaded and the run can start: the command line parsed,
    the photographs collected and planned, the workers planned and the
    networks loaded; then the summary folder made ready, the videos sampled
    and the output links made; the inspections; the closing lines, the
    summary and the exports. Its exit status. With the word evaluate
    first, the evaluation of a finished batch instead."""
    words = list(sys.argv[1:] if argv is None else argv)
    if words[:1] == [evaluate_arguments.COMMAND]:
        # imported for it alone: a batch starts without matplotlib
        from talvaro_inspect.cli import evaluate

        return evaluate.main(words[1:])
    options = arguments.parse(words)
    with Batch(options) as batch:
        try:
            run.binding_present(batch)
            collected = plan.collect(batch)
            run.networks_present(batch)
            with closing.SummaryFolder(batch) as folder:
                planned = plan.plan_batch(batch, collected)
                with run.loaded(batch, planned):
                    folder.make_ready()
                    plan.prepare_run(batch, planned, collected)
                    run.plan_frames(batch, planned)
                    summary = run.run_batch(batch, planned)
                summary.left_out = collected.left_out
                return closing.report(batch, summary)
        except BatchEnded as ended:
            return ended.status
        except KeyboardInterrupt:
            return run.aborted(batch)
