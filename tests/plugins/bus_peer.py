#!/usr/bin/env python3
"""A test plug-in that speaks the plug-in bus over its standard streams (standard library only).

Frames: a 4-byte big-endian length, then that many bytes of one JSON envelope. The host writes
to our standard input and reads our standard output; standard error is free text.

Usage: bus_peer.py [MODE] [--id ID] [--caps A,B] [--delay-ms N] [--lines N] [--name NAME]
                   [--after-load CALLS]

The plug-in id defaults to $MAVREL_PLUGIN_ID (or empty); --caps lists the capabilities asked
for in "system.hello" ("caps_want"), default none.

--after-load takes a JSON list of {"method", "params"} requests that are sent to the host one
after another once the first "lifecycle.load" has been answered. A text value "$N.KEY" in the
params stands for the member KEY of the result of request N (from 0). Each answer is written to
standard error as one line "after-load N METHOD: <answer envelope as compact JSON>".

Modes (the first argument; default "normal"):
  normal            send "system.hello" (REQUEST), wait for its answer, then serve requests
  no-hello          never send "system.hello"; serve requests
  crash-before-hello  write "crashing before hello" to stderr and exit with status 3
  slow              as normal, but every answer is held back --delay-ms (default 2000)
  malformed         after the hello, send one frame whose body is not JSON
  oversize          after the hello, send a length field of 16777217 (and some bytes)
  ignore-sigint     as normal, with SIGINT ignored (only SIGKILL ends it)
  stderr-flood      write --lines (default 10000) lines to stderr first, then as normal
  exit-after-load   as normal, but exits (status 0) right after answering "lifecycle.load"
  react             as normal, and every "event.deliver" received is answered by one
                    "system.log" request to the host (sent one after another, never waiting
                    in the reading thread)

Subjects served (REQUESTs from the host):
  lifecycle.load            {"ok": true, "platform_name": "testpt"}; keeps the params
  lifecycle.config.update   {"ok": true}
  lifecycle.unload          {"ok": true}
  transmission.send         {"success": true, "platform_message_id": "m-<n>"}
  test.echo                 the params unchanged ("delay_ms" in the params waits first)
  test.stream               {"parts": n}: first n EVENTs "test.stream.part" with "reply_to"
                            set to the request id and params {"index": i}, then the answer
                            {"parts": n}
  test.sleep                {"ms": n}: waits n ms or until a CANCEL for the request, answers
                            {"cancelled": bool} (a cancelled answer arrives late on purpose)
  test.cancelled            {"ids": [...]}: the request ids for which a CANCEL arrived
  test.fail                 answers ERROR with {"code", "message", "retryable"} from params
  test.call_host            {"method", "params", "kind", "meta"}: sends that REQUEST (or EVENT,
                            with "meta" as the envelope's metadata) to the host and answers {"answer": <the host's answer envelope>} (null
                            for an EVENT)
  test.emit                 sends "perception.emit" with the params to the host, answers
                            {"answer": <the host's answer envelope>}
  test.hello_again          sends "system.hello" again, answers {"answer": ...}
  test.events               {"events": [{"method", "params", "reply_to"?, "meta"?}...]}:
                            EVENTs received so far (chunks of a host call included);
                            "reply_to" and "meta" only when not empty
  test.malformed            answers {"ok": true}, then sends a frame that is not JSON
  test.event_count          {"method": m}: {"count": number of EVENTs received with that method}
  test.stop_reading         answers {"ok": true}, then never reads its standard input again
  test.flood_host           {"method", "params", "count"}: sends count such REQUESTs to the host
                            at once, each from a thread of its own, and answers {"started": count}
                            without waiting for their answers
  test.flood_result         {"answers": {kind or error code: number}, "messages": {error
                            code: the message of one such answer}}: the answers of the
                            flooded requests that have come so far ("blob_bytes" in the
                            params of test.flood_host sends {"blob": that many "x"} instead
                            of "params")
  test.log_flood            {"seconds", "message_bytes", "data_entries", "value_bytes"}: sends
                            "system.log" requests one after another for that long, answers
                            {"sent": n, "answers": {kind: number}}
  test.stderr_flood         {"seconds": s}: writes lines to stderr as fast as it can for s
                            seconds, then answers {"lines": number written}
  test.deaf_flood           {"method", "params", "seconds"}: answers {"ok": true}, never reads
                            its standard input again, and sends such REQUESTs to the host
                            without waiting for answers for that long (or until its output
                            fails)
  test.empty_arrays         {"frames": n}: sends n "system.ping" REQUESTs one after another, each
                            a frame of 16 MiB whose params are a list of empty lists, and
                            answers {"answers": [kind or error code...], "messages": [error
                            message or ""...]}
  tool.execute              the "reply" member of "args" when it is an object, else
                            {"success": true, "output": "ran <name>",
                             "data": {"args": <args>, "ctx": <ctx>}}; "delay_ms" in the
                            args waits first
  anything else             ERROR "SUBJECT_NOT_FOUND", "unknown subject: <method>"

The plug-in exits when its standard input ends.
"""

import json
import os
import signal
import struct
import sys
import threading
import time
import uuid

MAX_FRAME = 16777216


class Bus:
    def __init__(self, inp, out):
        self.inp = inp
        self.out = out
        self.write_lock = threading.Lock()
        self.lock = threading.Lock()
        self.pending = {}      # call id -> [threading.Event, answer]
        self.cancels = {}      # request id -> threading.Event
        self.cancelled = []
        self.events = []
        self.sends = 0
        self.stop_reading = threading.Event()
        self.pause_reading = threading.Event()
        self.flood_answers = {}
        self.flood_messages = {}
        self.reactions = []
        self.reaction_ready = threading.Condition(self.lock)

    def write_raw(self, data):
        with self.write_lock:
            self.out.write(data)
            self.out.flush()

    def send(self, env):
        env.setdefault("jsonrpc", "2.0")
        env.setdefault("flags", {})
        env.setdefault("meta", {})
        body = json.dumps(env, separators=(",", ":")).encode("utf-8")
        self.write_raw(struct.pack(">I", len(body)) + body)

    def read_frame(self):
        head = self.inp.read(4)
        if len(head) < 4:
            return None
        (n,) = struct.unpack(">I", head)
        if n == 0 or n > MAX_FRAME:
            sys.stderr.write("bad frame length %d\n" % n)
            return None
        body = self.inp.read(n)
        if len(body) < n:
            return None
        return json.loads(body.decode("utf-8"))

    def call(self, method, params, timeout=30.0, kind="REQUEST", meta=None):
        if kind == "EVENT":
            self.send({"kind": "EVENT", "method": method, "params": params})
            return None
        cid = str(uuid.uuid4())
        slot = [threading.Event(), None]
        with self.lock:
            self.pending[cid] = slot
        env = {"id": cid, "kind": "REQUEST", "method": method, "params": params}
        if meta:
            env["meta"] = meta
        self.send(env)
        ok = slot[0].wait(timeout)
        with self.lock:
            self.pending.pop(cid, None)
        if not ok:
            self.send({"id": cid, "reply_to": cid, "kind": "CANCEL"})
            return {"kind": "TIMEOUT"}
        return slot[1]


def answer(bus, req, result=None, error=None, delay_ms=0):
    if delay_ms > 0:
        time.sleep(delay_ms / 1000.0)
    env = {"id": req.get("id", ""), "method": req.get("method", "")}
    if error is not None:
        env["kind"] = "ERROR"
        env["error"] = error
    else:
        env["kind"] = "RESPONSE"
        if result is not None:
            env["result"] = result
    bus.send(env)


def send_malformed(bus):
    body = b"{not json"
    bus.write_raw(struct.pack(">I", len(body)) + body)


def handle(bus, req, opts):
    method = req.get("method", "")
    params = req.get("params") or {}
    delay = opts["answer_delay_ms"]
    rid = req.get("id", "")
    if method == "lifecycle.load":
        first = not hasattr(bus, "loaded")
        bus.loaded = params
        answer(bus, req, {"ok": True, "platform_name": "testpt"}, delay_ms=delay)
        if opts["mode"] == "exit-after-load":
            os._exit(0)
        if first and opts["after_load"]:
            run_after_load(bus, opts["after_load"])
        return None
    if method in ("lifecycle.config.update", "lifecycle.unload"):
        return answer(bus, req, {"ok": True}, delay_ms=delay)
    if method == "transmission.send":
        with bus.lock:
            bus.sends += 1
            n = bus.sends
        return answer(bus, req, {"success": True, "platform_message_id": "m-%d" % n},
                      delay_ms=delay)
    if method == "test.echo":
        d = params.get("delay_ms", 0) if isinstance(params, dict) else 0
        if d:
            time.sleep(d / 1000.0)
        return answer(bus, req, req.get("params"), delay_ms=delay)
    if method == "test.stream":
        n = int(params.get("parts", 0))
        for i in range(n):
            bus.send({"kind": "EVENT", "reply_to": rid, "method": "test.stream.part",
                      "params": {"index": i}})
        return answer(bus, req, {"parts": n}, delay_ms=delay)
    if method == "test.sleep":
        ev = threading.Event()
        with bus.lock:
            bus.cancels[rid] = ev
        got = ev.wait(params.get("ms", 1000) / 1000.0)
        with bus.lock:
            bus.cancels.pop(rid, None)
        return answer(bus, req, {"cancelled": got}, delay_ms=delay)
    if method == "test.cancelled":
        with bus.lock:
            ids = list(bus.cancelled)
        return answer(bus, req, {"ids": ids}, delay_ms=delay)
    if method == "test.fail":
        return answer(bus, req, error={"code": params.get("code", "INTERNAL"),
                                       "message": params.get("message", ""),
                                       "retryable": bool(params.get("retryable", False))},
                      delay_ms=delay)
    if method == "test.call_host":
        got = bus.call(params.get("method", ""), params.get("params"), timeout=120.0,
                       kind=params.get("kind", "REQUEST"), meta=params.get("meta"))
        return answer(bus, req, {"answer": got}, delay_ms=delay)
    if method == "test.emit":
        got = bus.call("perception.emit", params)
        return answer(bus, req, {"answer": got}, delay_ms=delay)
    if method == "test.hello_again":
        got = bus.call("system.hello", hello_params(opts))
        return answer(bus, req, {"answer": got}, delay_ms=delay)
    if method == "test.events":
        with bus.lock:
            evs = list(bus.events)
        return answer(bus, req, {"events": evs}, delay_ms=delay)
    if method == "test.event_count":
        with bus.lock:
            n = sum(1 for e in bus.events if e["method"] == params.get("method"))
        return answer(bus, req, {"count": n}, delay_ms=delay)
    if method == "test.flood_host":
        n = int(params.get("count", 0))
        flood_params = params.get("params")
        if params.get("blob_bytes"):
            flood_params = {"blob": "x" * int(params["blob_bytes"])}

        def one():
            got = bus.call(params.get("method", ""), flood_params, timeout=120.0)
            key = got.get("kind", "")
            if key == "ERROR":
                key = (got.get("error") or {}).get("code", "ERROR")
            with bus.lock:
                bus.flood_answers[key] = bus.flood_answers.get(key, 0) + 1
                if got.get("error"):
                    bus.flood_messages[key] = got["error"].get("message", "")

        for _ in range(n):
            threading.Thread(target=one, daemon=True).start()
        return answer(bus, req, {"started": n}, delay_ms=delay)
    if method == "test.flood_result":
        with bus.lock:
            got = dict(bus.flood_answers)
            messages = dict(bus.flood_messages)
        return answer(bus, req, {"answers": got, "messages": messages}, delay_ms=delay)
    if method == "test.log_flood":
        end = time.monotonic() + float(params.get("seconds", 1))
        message = "log flood " + "m" * int(params.get("message_bytes", 100))
        data = {"k%d" % i: "v" * int(params.get("value_bytes", 10))
                for i in range(int(params.get("data_entries", 0)))}
        sent = 0
        answers = {}
        while time.monotonic() < end:
            got = bus.call("system.log", {"level": "warn", "message": message, "data": data})
            sent += 1
            key = got.get("kind", "")
            answers[key] = answers.get(key, 0) + 1
        return answer(bus, req, {"sent": sent, "answers": answers}, delay_ms=delay)
    if method == "test.stderr_flood":
        end = time.monotonic() + float(params.get("seconds", 1))
        n = 0
        line = "stderr flood line " + "x" * 80 + " %d\n"
        while time.monotonic() < end:
            for _ in range(100):
                sys.stderr.write(line % n)
                n += 1
        sys.stderr.flush()
        return answer(bus, req, {"lines": n}, delay_ms=delay)
    if method == "test.deaf_flood":
        bus.stop_reading.set()
        answer(bus, req, {"ok": True}, delay_ms=delay)
        end = time.monotonic() + float(params.get("seconds", 10))
        n = 0
        try:
            while time.monotonic() < end:
                n += 1
                bus.send({"id": "deaf-%d" % n, "kind": "REQUEST", "method": params.get("method", ""),
                          "params": params.get("params")})
        except OSError:
            pass
        return None
    if method == "test.empty_arrays":
        kinds, messages = [], []
        for i in range(int(params.get("frames", 1))):
            cid = "arrays-%d-%s" % (i, uuid.uuid4())
            head = ('{"id":"%s","kind":"REQUEST","method":"system.ping","params":[' % cid).encode()
            tail = b'[]]}'
            count = (MAX_FRAME - len(head) - len(tail)) // 3
            body = head + b"[]," * count + tail
            slot = [threading.Event(), None]
            with bus.lock:
                bus.pending[cid] = slot
            bus.write_raw(struct.pack(">I", len(body)) + body)
            del body
            ok = slot[0].wait(60.0)
            with bus.lock:
                bus.pending.pop(cid, None)
            got = slot[1] if ok else {"kind": "TIMEOUT"}
            err = got.get("error") or {}
            kinds.append(err.get("code", got.get("kind", "")) if got.get("kind") == "ERROR"
                         else got.get("kind", ""))
            messages.append(err.get("message", ""))
        return answer(bus, req, {"answers": kinds, "messages": messages}, delay_ms=delay)
    if method == "test.burst":
        # Writes `count` requests at once and reads their answers only `read_after_ms` later,
        # as a plug-in that pipelines its calls and is busy meanwhile.
        n = int(params.get("count", 0))
        slots, frames = [], []
        for i in range(n):
            cid = "burst-%d-%s" % (i, uuid.uuid4())
            slot = [threading.Event(), None]
            slots.append((cid, slot))
            env = {"jsonrpc": "2.0", "id": cid, "kind": "REQUEST",
                   "method": params.get("method", ""), "params": params.get("params"),
                   "flags": {}, "meta": {}}
            body = json.dumps(env, separators=(",", ":")).encode("utf-8")
            frames.append(struct.pack(">I", len(body)) + body)
        with bus.lock:
            for cid, slot in slots:
                bus.pending[cid] = slot
        bus.pause_reading.set()
        bus.write_raw(b"".join(frames))
        time.sleep(float(params.get("read_after_ms", 500)) / 1000.0)
        bus.pause_reading.clear()
        answers = {}
        deadline = time.monotonic() + 60.0
        for cid, slot in slots:
            ok = slot[0].wait(max(0.0, deadline - time.monotonic()))
            key = slot[1].get("kind", "") if ok else "TIMEOUT"
            answers[key] = answers.get(key, 0) + 1
        with bus.lock:
            for cid, _ in slots:
                bus.pending.pop(cid, None)
        return answer(bus, req, {"answers": answers}, delay_ms=delay)
    if method == "test.stop_reading":
        bus.stop_reading.set()
        return answer(bus, req, {"ok": True}, delay_ms=delay)
    if method == "tool.execute":
        args = params.get("args") if isinstance(params, dict) else None
        if isinstance(args, dict) and args.get("delay_ms"):
            time.sleep(args["delay_ms"] / 1000.0)
        if isinstance(args, dict) and isinstance(args.get("reply"), dict):
            return answer(bus, req, args["reply"], delay_ms=delay)
        return answer(bus, req, {"success": True, "output": "ran " + params.get("name", ""),
                                 "data": {"args": args, "ctx": params.get("ctx")}},
                      delay_ms=delay)
    if method == "test.malformed":
        answer(bus, req, {"ok": True})
        return send_malformed(bus)
    return answer(bus, req, error={"code": "SUBJECT_NOT_FOUND",
                                   "message": "unknown subject: " + method,
                                   "retryable": False})


def run_after_load(bus, calls):
    results = []

    def fill(v):
        if isinstance(v, str) and v.startswith("$") and "." in v:
            n, key = v[1:].split(".", 1)
            got = results[int(n)] if n.isdigit() and int(n) < len(results) else None
            res = (got or {}).get("result") or {}
            return res.get(key) if isinstance(res, dict) else None
        if isinstance(v, dict):
            return {k: fill(x) for k, x in v.items()}
        if isinstance(v, list):
            return [fill(x) for x in v]
        return v

    for i, c in enumerate(calls):
        got = bus.call(c.get("method", ""), fill(c.get("params")))
        results.append(got)
        sys.stderr.write("after-load %d %s: %s\n" % (i, c.get("method", ""),
                                                    json.dumps(got, separators=(",", ":"))))
        sys.stderr.flush()


def hello_params(opts):
    p = {"plugin_id": opts["id"], "name": opts["name"], "version": "0.1.0",
         "protocol_version": 1, "transport": "stdio"}
    if opts["caps"]:
        p["caps_want"] = opts["caps"]
    return p


def serve(bus, opts, after_hello):
    def reader():
        while True:
            if bus.stop_reading.is_set():
                while True:
                    time.sleep(3600)
            while bus.pause_reading.is_set():
                time.sleep(0.01)
            try:
                env = bus.read_frame()
            except (ValueError, OSError) as e:
                sys.stderr.write("read failed: %s\n" % e)
                env = None
            if env is None:
                os._exit(0)
            kind = env.get("kind")
            if kind in ("RESPONSE", "ERROR"):
                with bus.lock:
                    slot = bus.pending.get(env.get("id"))
                if slot is not None:
                    slot[1] = env
                    slot[0].set()
            elif kind == "CANCEL":
                with bus.lock:
                    bus.cancelled.append(env.get("id"))
                    ev = bus.cancels.get(env.get("id"))
                if ev is not None:
                    ev.set()
            elif kind == "EVENT":
                with bus.lock:
                    ev = {"method": env.get("method"), "params": env.get("params")}
                    if env.get("reply_to"):
                        ev["reply_to"] = env["reply_to"]
                    if env.get("meta"):
                        ev["meta"] = env["meta"]
                    bus.events.append(ev)
                    if opts["mode"] == "react" and ev["method"] == "event.deliver":
                        bus.reactions.append(ev)
                        bus.reaction_ready.notify()
            elif kind == "REQUEST":
                threading.Thread(target=handle, args=(bus, env, opts), daemon=True).start()

    def reactor():
        while True:
            with bus.lock:
                while not bus.reactions:
                    bus.reaction_ready.wait()
                ev = bus.reactions.pop(0)
            event = (ev.get("params") or {}).get("event") or {}
            bus.call("system.log", {"message": "got event", "data": {"type": event.get("type")}})

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    if opts["mode"] == "react":
        threading.Thread(target=reactor, daemon=True).start()
    if after_hello is not None:
        after_hello()
    while True:
        time.sleep(3600)


def main(argv):
    args = argv[1:]
    mode = "normal"
    if args and not args[0].startswith("--"):
        mode = args.pop(0)
    opts = {"id": os.environ.get("MAVREL_PLUGIN_ID", ""), "caps": [], "name": "bus-peer",
            "answer_delay_ms": 0, "lines": 10000, "after_load": []}
    delay = 2000
    i = 0
    while i < len(args):
        a, v = args[i], (args[i + 1] if i + 1 < len(args) else "")
        if a == "--id":
            opts["id"] = v
        elif a == "--caps":
            opts["caps"] = [c for c in v.split(",")] if v else []
        elif a == "--delay-ms":
            delay = int(v)
        elif a == "--lines":
            opts["lines"] = int(v)
        elif a == "--name":
            opts["name"] = v
        elif a == "--after-load":
            opts["after_load"] = json.loads(v)
        i += 2

    if mode == "crash-before-hello":
        sys.stderr.write("crashing before hello\n")
        sys.stderr.flush()
        os._exit(3)
    if mode == "ignore-sigint":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    if mode == "stderr-flood":
        for n in range(opts["lines"]):
            sys.stderr.write("flood line %d\n" % n)
        sys.stderr.flush()
    if mode == "slow":
        opts["answer_delay_ms"] = delay
    opts["mode"] = mode

    bus = Bus(sys.stdin.buffer, sys.stdout.buffer)

    def after_hello():
        if mode == "no-hello":
            return
        got = bus.call("system.hello", hello_params(opts))
        sys.stderr.write("hello answer: %s\n" % json.dumps(got))
        sys.stderr.flush()
        if mode == "malformed":
            send_malformed(bus)
        elif mode == "oversize":
            bus.write_raw(struct.pack(">I", MAX_FRAME + 1) + b"{}")

    serve(bus, opts, after_hello)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except KeyboardInterrupt:
        os._exit(130)
