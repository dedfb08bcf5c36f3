"""talvaro-inspect evaluate: a finished batch (or two) judged against
labelled truth; the figures printed as a table, what could not be judged
said in sentences, and the files written (evaluation.files).

Exit status (errors.ExitStatus): 0 when every photograph of the truth and
of the summary was judged (truth boxes and detections with labels that are
not the module's, detections past --max-detections, and with
--labelled-only the photographs the truth lacks, are said and left out), 1
when some could not be (they are said, and listed in the files) or the
files could not be written, 2 for a wrong command line, a summary or a
truth that cannot be read, or a --to folder that is no evaluation (said
before anything is read).
"""

from __future__ import annotations

import os
from collections.abc import Sequence

from talvaro_inspect.cli import evaluate_arguments
from talvaro_inspect.cli.evaluate_arguments import Options
from talvaro_inspect.cli.printer import Printer, shown
from talvaro_inspect.errors import BatchEnded, ExitStatus
from talvaro_inspect.evaluation import files, tables
from talvaro_inspect.evaluation.comparison import compare
from talvaro_inspect.evaluation.metrics import evaluate
from talvaro_inspect.evaluation.model import Evaluation, TruthError
from talvaro_inspect.evaluation.truth import read_truth, truth_from_summary
from talvaro_inspect.results.provenance import Provenance
from talvaro_inspect.results.summary import Summary
from talvaro_inspect.results.summary_reader import SUMMARY_JSON, SummaryError, read_summary
from talvaro_inspect.wording import plural

# How many names a sentence about what could not be judged gives; the files
# list them all.
NAMES_SHOWN = 5


def _summary(folder: str, printer: Printer) -> Summary:
    try:
        return read_summary(folder)
    except FileNotFoundError:
        printer.problem("%s holds no summary.json: give the --summary folder of a batch" % shown(folder))
    except SummaryError as exc:
        printer.problem(str(exc))
    except OSError as exc:
        printer.problem("the summary in %s cannot be read: %s" % (shown(folder), exc.strerror or exc))
    raise BatchEnded(ExitStatus.USAGE)


def _evaluation(summary: Summary, options: Options, printer: Printer) -> Evaluation:
    """The summary judged against the truth: a file or folder of labels, or
    the summary folder of a batch whose detections are the truth (a site's
    reviewed results), matched by the photographs' paths."""
    try:
        if os.path.isfile(os.path.join(options.truth, SUMMARY_JSON)):
            samples, unmatched = truth_from_summary(_summary(options.truth, printer), summary, options.labelled_only)
        else:
            samples, unmatched = read_truth(options.truth, summary, options.truth_root, options.labelled_only)
    except TruthError as exc:
        printer.problem(str(exc))
        raise BatchEnded(ExitStatus.USAGE) from None
    return evaluate(samples, unmatched, summary.provenance, options.max_detections)


def _names_text(names: Sequence[str]) -> str:
    listed = [shown(name) for name in names[:NAMES_SHOWN]]
    more = len(names) - len(listed)
    return ", ".join(listed) + (" and %d more" % more if more else "")


def _say_unmatched(evaluation: Evaluation, printer: Printer, run: str = "") -> None:
    for finding in tables.evaluation_findings(evaluation):
        printer.problem("%s%s: %s" % (run and run + " run: ", finding.sentence, _names_text(finding.names)))


def _provenance_lines(run: str, folder: str, provenance: Provenance | None) -> list[str]:
    if provenance is None:
        return ["%s: %s, its provenance not recorded" % (run, shown(folder))]
    lines = ["%s: %s, talvaro-inspect %s, network set %s" % (run, shown(folder), provenance.version,
                                                             provenance.networks_sha256 or "not known")]
    return lines + ["  %s %s" % (f.name, f.sha256) for f in provenance.networks]


def _written(printer: Printer, paths: list[str], what: str) -> None:
    printer.tell("%s: %s" % (what, ", ".join(shown(p) for p in paths)))


def _cannot_write(printer: Printer, options: Options, exc: OSError) -> ExitStatus:
    if isinstance(exc, FileExistsError):
        printer.problem("%s exists and is no %s that talvaro-inspect wrote: give another --to"
                        % (shown(options.folder), files.COMPARISON if options.two_runs else files.EVALUATION))
        return ExitStatus.USAGE
    printer.problem("the files cannot be written into %s: %s" % (shown(options.folder), exc.strerror or exc))
    return ExitStatus.SOME_FAILED


def _refuse_a_foreign_folder(options: Options, printer: Printer) -> None:
    """Ends the command at once when the files could not take their
    folder's name (BatchEnded): before any work."""
    try:
        files.refuse_foreign_folder(options.folder, files.COMPARISON if options.two_runs else files.EVALUATION)
    except FileExistsError as exc:
        raise BatchEnded(_cannot_write(printer, options, exc)) from None


def _one_run(options: Options, printer: Printer) -> ExitStatus:
    _refuse_a_foreign_folder(options, printer)
    evaluation = _evaluation(_summary(options.summaries[0], printer), options, printer)
    printer.tell("%s judged against %s at IoU %g" % (
        plural(len(evaluation.photographs), "photograph"), shown(options.truth), evaluation.iou))
    for line in tables.text_table(tables.figures_table(evaluation.labels, evaluation.overall)):
        printer.tell(line)
    worst = [p for p in evaluation.photographs if p.errors][:options.worst]
    if worst:
        printer.tell("worst photographs:")
        for photograph in worst:
            printer.tell("  %s: %s" % (photograph.name, tables.photograph_errors(photograph)))
    _say_unmatched(evaluation, printer)
    try:
        paths = files.write_evaluation(evaluation, options.folder, options.summaries[0], options.truth)
    except OSError as exc:
        return _cannot_write(printer, options, exc)
    _written(printer, paths, "evaluation")
    return ExitStatus.SOME_FAILED if tables.photographs_not_judged(evaluation.unmatched) else ExitStatus.OK


def _two_runs(options: Options, printer: Printer) -> ExitStatus:
    _refuse_a_foreign_folder(options, printer)
    summaries = [_summary(folder, printer) for folder in options.summaries]
    first, second = (_evaluation(summary, options, printer) for summary in summaries)
    comparison = compare(first, second)
    for run, folder, evaluation in zip(tables.RUNS, options.summaries, (first, second)):
        for line in _provenance_lines(run, folder, evaluation.provenance):
            printer.tell(line)
    printer.tell("judged against %s at IoU %g: %s in the first run, %s in the second" % (
        shown(options.truth), first.iou, plural(len(first.photographs), "photograph"),
        plural(len(second.photographs), "photograph")))
    for line in tables.text_table(tables.comparison_table(comparison)):
        printer.tell(line)
    most = comparison.disagreements[:options.worst]
    if most:
        printer.tell("judged most differently:")
        for disagreement in most:
            printer.tell("  %s: first %s; second %s" % (
                disagreement.name, tables.photograph_errors(disagreement.first),
                tables.photograph_errors(disagreement.second)))
    else:
        printer.tell("both runs judge every photograph alike")
    for run, evaluation in zip(tables.RUNS, (first, second)):
        _say_unmatched(evaluation, printer, run)
    for run, names in zip(tables.RUNS, (comparison.only_in_first, comparison.only_in_second)):
        if names:
            printer.problem("%s judged in the %s run only: %s"
                            % (plural(len(names), "photograph"), run, _names_text(names)))
    try:
        paths = files.write_comparison(comparison, options.folder, (options.summaries[0], options.summaries[1]),
                                       options.truth)
    except OSError as exc:
        return _cannot_write(printer, options, exc)
    _written(printer, paths, "comparison")
    unjudged = (tables.photographs_not_judged(first.unmatched) or tables.photographs_not_judged(second.unmatched)
                or comparison.only_in_first or comparison.only_in_second)
    return ExitStatus.SOME_FAILED if unjudged else ExitStatus.OK


def main(argv: Sequence[str]) -> int:
    """`talvaro-inspect evaluate ARGV...`: its exit status."""
    options = evaluate_arguments.parse(argv)
    printer = Printer()
    try:
        return _two_runs(options, printer) if options.two_runs else _one_run(options, printer)
    except BatchEnded as stop:
        return stop.status
    except KeyboardInterrupt:
        return ExitStatus.INTERRUPTED
