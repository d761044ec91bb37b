#!/usr/bin/python3
"""Output figures of the runner against a control server of another make.

A small control server on Python's grpcio (Debian's python3-grpcio), with its
stubs generated from proto/ at start (python3-grpc-tools) into a temporary
folder. It starts the runner on its own settings file and measures:

  throughput  a task writes 64 MiB to stdout: time from assignment to the final
              status, and the task_log messages that carried it;
  backlog     the server stops reading while a task writes 256 MiB, and reads
              on once the task's container is gone (all output in the
              runner's queue): the task_log messages of the drain and its time.

Each runs with outbound_merge on and off. Prints Markdown.

  /usr/bin/python3 bench/py_control_server.py --ombrel build/bench/src/ombrel
"""

import argparse
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from concurrent import futures

import grpc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20


def load_stubs(out_dir):
    from grpc_tools import protoc
    import grpc_tools

    os.makedirs(out_dir, exist_ok=True)
    well_known = os.path.join(os.path.dirname(grpc_tools.__file__), "_proto")
    args = ["protoc", "-I" + os.path.join(ROOT, "proto"), "-I" + well_known, "-I/usr/include",
            "--python_out=" + out_dir, "--grpc_python_out=" + out_dir, "runner/v1/runner.proto"]
    if protoc.main(args) != 0:
        sys.exit("py_control_server: protoc failed")
    sys.path.insert(0, out_dir)
    from runner.v1 import runner_pb2, runner_pb2_grpc
    return runner_pb2, runner_pb2_grpc


class Task:
    def __init__(self):
        self.assigned = time.monotonic()
        self.first_log = None
        self.log_bytes = 0
        self.log_messages = 0
        self.final = None
        self.done = threading.Event()


class Control:
    """One runner, one stream at a time; reading can be paused."""

    def __init__(self, pb):
        self.pb = pb
        self.lock = threading.Lock()
        self.tasks = {}
        self.hello = threading.Event()
        self.reading = threading.Event()
        self.reading.set()
        self.outgoing = queue.Queue()

    def Connect(self, requests, context):
        reader = threading.Thread(target=self._read, args=(requests,), daemon=True)
        reader.start()
        while context.is_active():
            try:
                msg = self.outgoing.get(timeout=0.2)
            except queue.Empty:
                continue
            yield msg

    def _read(self, requests):
        pb = self.pb
        final = {pb.JOB_STATUS_COMPLETED, pb.JOB_STATUS_FAILED, pb.JOB_STATUS_STOPPED}
        try:
            for m in requests:
                kind = m.WhichOneof("payload")
                if kind == "hello":
                    self.outgoing.put(pb.ServerToRunner(message_id=str(uuid.uuid4()),
                                                        hello_ack=pb.HelloAck(connect_id=str(uuid.uuid4()))))
                    self.hello.set()
                elif kind == "task_log":
                    with self.lock:
                        t = self.tasks.get(m.task_log.task_id)
                        if t:
                            t.first_log = t.first_log or time.monotonic()
                            t.log_bytes += len(m.task_log.data)
                            t.log_messages += 1
                elif kind == "task_status" and m.task_status.status in final:
                    with self.lock:
                        t = self.tasks.get(m.task_status.task_id)
                    if t:
                        t.final = m.task_status.status
                        t.done.set()
                # Stops taking messages from the transport: its window fills and
                # the runner's writes back up.
                self.reading.wait()
        except grpc.RpcError:
            pass

    def assign(self, command):
        pb = self.pb
        task_id = str(uuid.uuid4())
        with self.lock:
            self.tasks[task_id] = Task()
        a = pb.TaskAssignment(task_id=task_id, command=command)
        v = a.variables.add(name="CODE_LANGUAGE")
        v.value.string_value = "bash"
        self.outgoing.put(pb.ServerToRunner(message_id=str(uuid.uuid4()), task_assignment=a))
        return task_id

    def wait(self, task_id, timeout=900):
        t = self.tasks[task_id]
        if not t.done.wait(timeout):
            raise SystemExit("py_control_server: task %s did not end" % task_id)
        return t


def container_exists(task_id):
    out = subprocess.run(["docker", "ps", "-aq", "--filter", "name=solvarin-code-" + task_id],
                         capture_output=True, text=True).stdout
    return out.strip() != ""


def start_runner(ombrel, url, work, merge):
    os.makedirs(work, exist_ok=True)
    config = os.path.join(work, "ombrel.yaml")
    with open(config, "w") as f:
        f.write("url: %s\nname: bench-runner-py\nconcurrency: 1\ntask_timeout: 900000\n"
                "artifact_tmp: %s/artifacts\npull_policy: never\nupload_artifacts: false\n"
                "images:\n  bash: ombrel-test/busybox:1\n" % (url, work))
        if not merge:
            f.write("outbound_merge: false\n")
    log = open(os.path.join(work, "ombrel.log"), "w")
    return subprocess.Popen([ombrel, "-config", config], stdin=subprocess.DEVNULL, stdout=log, stderr=log)


def stream_script(size):
    return "head -c %d /dev/zero | tr '\\0' a" % size


def throughput(control, runs):
    rows = []
    for _ in range(runs):
        tid = control.assign(stream_script(64 * MIB))
        t = control.wait(tid)
        rows.append((time.monotonic() - t.assigned, t.log_messages, t.log_bytes))
    return rows


def backlog(control):
    control.reading.clear()
    tid = control.assign(stream_script(256 * MIB))
    deadline = time.monotonic() + 600
    seen = False
    while time.monotonic() < deadline:
        exists = container_exists(tid)
        if seen and not exists:
            break
        seen = seen or exists
        time.sleep(0.2)
    resumed = time.monotonic()
    control.reading.set()
    t = control.wait(tid)
    return time.monotonic() - resumed, t.log_messages, t.log_bytes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ombrel", required=True)
    parser.add_argument("--runs", type=int, default=3)
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="ombrel-pybench-") as work:
        pb, pb_grpc = load_stubs(os.path.join(work, "stubs"))
        print("## Against a Python grpcio control server (grpcio %s)\n" % grpc.__version__)
        print("load before: %s" % open("/proc/loadavg").read().split(" ", 3)[:3])
        for merge in (True, False):
            control = Control(pb)
            server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
            handler = grpc.method_handlers_generic_handler("solvarin.runner.v1.RunnerService", {
                "Connect": grpc.stream_stream_rpc_method_handler(
                    control.Connect, request_deserializer=pb.RunnerToServer.FromString,
                    response_serializer=pb.ServerToRunner.SerializeToString)})
            server.add_generic_rpc_handlers((handler,))
            port = server.add_insecure_port("127.0.0.1:0")
            server.start()
            runner = start_runner(opts.ombrel, "http://127.0.0.1:%d" % port,
                                  os.path.join(work, "merge-%s" % merge), merge)
            try:
                if not control.hello.wait(30):
                    sys.exit("py_control_server: no Hello from the runner")
                control.wait(control.assign("exit 0"))
                label = "outbound_merge %s" % ("on (default)" if merge else "off")
                for secs, messages, size in throughput(control, opts.runs):
                    print("- %s, 64 MiB: %.2f s (%.1f MiB/s), %d bytes in %d task_log messages"
                          % (label, secs, 64 / secs, size, messages))
                secs, messages, size = backlog(control)
                print("- %s, 256 MiB backlog: %d bytes in %d task_log messages, drained in %.2f s%s"
                      % (label, size, messages, secs, "" if size >= 256 * MIB else " **bytes missing**"))
            finally:
                runner.terminate()
                runner.wait(60)
                server.stop(1)
        print("load after: %s" % open("/proc/loadavg").read().split(" ", 3)[:3])


if __name__ == "__main__":
    main()
