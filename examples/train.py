"""A small PyTorch training job profiled with _qvprof.

Trains a two-layer network on synthetic regression data, loading batches
with a DataLoader whose two worker processes are forked. Every step is an
annotated range, with forward, backward and optimizer ranges inside it; the
workers annotate each sample they load. The profiler also samples the CPU
time of the training process (software cpu-clock, every millisecond of user
CPU time, with call chains). With fork following on, each worker writes a
trace file of its own.

    PYTHONPATH=build/python python3 examples/train.py --out /tmp/traces

Prints the loss over the whole data set after training ("final loss: ...")
and, when profiling, where the trace files are.
"""

import argparse
import multiprocessing.util
import os
import sys

import torch
from torch.utils.data import DataLoader, Dataset

_qvprof = None  # the module, imported only when profiling


def annotate_begin(text):
    return _qvprof.annotation_begin(text) if _qvprof else 0


def annotate_end(corr):
    if _qvprof:
        _qvprof.annotation_end(corr)


class SyntheticRegression(Dataset):
    """y = x @ w + noise, fixed by the seed."""

    def __init__(self, n, features, seed):
        g = torch.Generator().manual_seed(seed)
        self.x = torch.randn(n, features, generator=g)
        w = torch.randn(features, 1, generator=g)
        self.y = self.x @ w + 0.1 * torch.randn(n, 1, generator=g)

    def __len__(self):
        return len(self.x)

    def __getitem__(self, i):
        corr = annotate_begin("load sample")
        item = (self.x[i], self.y[i])
        annotate_end(corr)
        return item


def _stop_profiling_in_worker():
    status = _qvprof.QVProfiler.instance().stop_profiling()
    if repr(status) != "OK":
        print("worker %d: stop_profiling: %r" % (os.getpid(), status), file=sys.stderr)


def worker_init(_worker_id):
    # DataLoader workers end with os._exit, which skips the exit-time stop
    # that completes a trace file; a multiprocessing finalizer still runs.
    # Persistent workers are ended at the interpreter's exit with SIGTERM,
    # which skips the finalizer too: before that, the profiler of the
    # training process has them write their records.
    if _qvprof:
        multiprocessing.util.Finalize(None, _stop_profiling_in_worker, exitpriority=10)


# Software cpu-clock (type 1, config 0) every 1,000,000 ns of CPU time,
# sample type 743 (ip, tid, time, call chain, id, cpu, stream id), no
# precise ip, no extra configs: the user-space call chain of the thread that
# starts profiling, every millisecond it runs (each forked worker samples
# itself). Software events exist wherever perf events do, also on virtual
# machines without a hardware performance monitoring unit.
CPU_CLOCK_EVERY_MS = "1,0,1000000,743,0,0,0"


def start_profiler(out_dir, cpu_sampling):
    global _qvprof
    import _qvprof as module
    _qvprof = module
    os.makedirs(out_dir, exist_ok=True)
    config = _qvprof.Config()
    config.profiler = {
        "EnablePerf": "1" if cpu_sampling else "0",
        "EnableCuda": "0",   # no GPU capture
        "EnableForkFollow": "1",  # DataLoader workers write traces too
        "BucketCount": "8",
        "BucketSizeMB": "1",
        "RecordFile": os.path.join(out_dir, "train_%h_%p_%t"),
    }
    if cpu_sampling:
        config.perf = {"EventConfigs": CPU_CLOCK_EVERY_MS}
    profiler = _qvprof.QVProfiler.instance()
    for what, status in (("configure", profiler.configure(config)),
                         ("start_profiling", profiler.start_profiling())):
        if repr(status) != "OK":
            sys.exit("%s failed: %r" % (what, status))
    return profiler


def train(steps, workers, seed, epochs=1, persistent_workers=False):
    torch.manual_seed(seed)
    data = SyntheticRegression(n=steps * 32, features=16, seed=seed)
    loader = DataLoader(data, batch_size=32, shuffle=True, num_workers=workers,
                        worker_init_fn=worker_init,
                        persistent_workers=persistent_workers and workers > 0,
                        generator=torch.Generator().manual_seed(seed),
                        multiprocessing_context="fork" if workers else None)
    model = torch.nn.Sequential(torch.nn.Linear(16, 32), torch.nn.ReLU(), torch.nn.Linear(32, 1))
    optimizer = torch.optim.SGD(model.parameters(), lr=0.05)
    loss_fn = torch.nn.MSELoss()

    step = 0
    for _ in range(epochs):
        for x, y in loader:
            step_id = annotate_begin("step %d" % step)
            corr = annotate_begin("forward")
            loss = loss_fn(model(x), y)
            annotate_end(corr)
            corr = annotate_begin("backward")
            optimizer.zero_grad()
            loss.backward()
            annotate_end(corr)
            corr = annotate_begin("optimizer")
            optimizer.step()
            annotate_end(corr)
            annotate_end(step_id)
            step += 1

    with torch.no_grad():
        return loss_fn(model(data.x), data.y).item()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", default="qvprof-traces", help="directory for the trace files")
    parser.add_argument("--steps", type=int, default=400)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--epochs", type=int, default=1)
    parser.add_argument("--persistent-workers", action="store_true",
                        help="keep the workers between epochs; the interpreter's exit ends them")
    parser.add_argument("--no-profiler", action="store_true", help="run without _qvprof")
    parser.add_argument("--cpu-sampling", choices=("auto", "on", "off"), default="auto",
                        help="sample the CPUs (auto: when this process may open perf events)")
    args = parser.parse_args()

    torch.set_num_threads(1)
    sampling = args.cpu_sampling == "on"
    if args.cpu_sampling == "auto" and not args.no_profiler:
        from perf_probe import perf_events_missing
        why = perf_events_missing()
        sampling = why is None
        if why:
            print("CPU sampling off: " + why, file=sys.stderr)
    profiler = None if args.no_profiler else start_profiler(args.out, sampling)
    final_loss = train(args.steps, args.workers, args.seed, args.epochs, args.persistent_workers)
    if profiler is not None:
        status = profiler.stop_profiling()
        if repr(status) != "OK":
            sys.exit("stop_profiling failed: %r" % status)
        print("trace files in %s (training process %d; each DataLoader worker "
              "writes its own)" % (os.path.abspath(args.out), os.getpid()))
    print("final loss: %r" % final_loss)


if __name__ == "__main__":
    main()
