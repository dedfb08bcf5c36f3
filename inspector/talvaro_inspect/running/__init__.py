"""Where and how the inspections run: the workers and threads planned from
the machine and the networks' footprint (planning, footprint, weights), the
module in a worker (worker), the one interface of every runner (runner) and
the runners in this process, in local worker processes or on a Dask cluster
(runners, daskrunner), the start-up of Dask's nannies and workers
(dasknanny, daskworker), and each photograph from its plan to its summary
entry (jobs)."""
