#!/usr/bin/env python3
"""A fake application for tests: an instance process on the application bus (standard library
only), built on the bus peer of tests/plugins (frames, calls and answers).

Usage: fake_app.py MODE [--caps A,B]

"caps_want" of the hello defaults to the four tool and hook subjects. Modes:
  notes          registers the tools "search" and "state" and one pre_execute hook (on the tool
                 named by the loaded config's "deny_tool", default "blocked_tool") before it
                 answers lifecycle.load; the hook denies every call it sees. Then it sends each
                 {"method", "params"} of the config's "requests" list and keeps the answers
  env            registers the tool "env", which answers the process's environment as data
  no-tools       answers lifecycle.load without registering anything
  exit-before-hello  writes a line to stderr and exits with status 3
  never-hello    never sends system.hello
  slow-unload    as notes, but lifecycle.unload is answered only after 10 s
  slow-hook      as notes, but hook.execute is never answered (the process sleeps until ended)
  kill-self      registers the tool "die", which kills the process with SIGKILL
  long-stderr    writes a 2 MiB line and then the line "after the long line" to stderr, then
                 as notes
  react          as notes, and every "event.deliver" received is answered by one "system.log"
                 request to the host (sent one after another from a thread of its own)

Tool calls ("tool.execute"):
  search   {"success": true, "output": "found <query>", "data": {"args", "ctx", "config"}}
  state    {"success": true, "data": {"events": [hook events seen],
                                      "answers": [answers to the config's requests],
                                      "delivered": [types of the events delivered]}}
  env      {"success": true, "data": {"env": {name: value}}}
  die      never answers: the process kills itself

Every call and hook event is also written to stderr as one line "seen <method> <json>".
"""

import json
import os
import signal
import sys
import threading
import time

sys.dont_write_bytecode = True  # no cache files beside the bus peer in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "plugins"))
from bus_peer import Bus, answer  # noqa: E402

DEFAULT_CAPS = ["tool.register", "tool.unregister", "hook.register", "hook.unregister"]


def main(argv):
    args = argv[1:]
    mode = args.pop(0) if args and not args[0].startswith("--") else "notes"
    caps = DEFAULT_CAPS
    if "--caps" in args:
        v = args[args.index("--caps") + 1]
        caps = [c for c in v.split(",") if c]

    if mode == "exit-before-hello":
        sys.stderr.write("exiting before hello\n")
        sys.stderr.flush()
        os._exit(3)
    if mode == "long-stderr":
        sys.stderr.write("x" * (2 << 20) + "\n")
        sys.stderr.write("after the long line\n")
        sys.stderr.flush()

    bus = Bus(sys.stdin.buffer, sys.stdout.buffer)
    state = {"config": None, "hook_events": [], "answers": [], "delivered": []}
    reactions = []
    reaction_ready = threading.Condition(lock := threading.Lock())

    def log(method, value):
        sys.stderr.write("seen %s %s\n" % (method, json.dumps(value, sort_keys=True)))
        sys.stderr.flush()

    def register_tools():
        if mode == "no-tools":
            return
        if mode == "env":
            tools = [{"name": "env", "description": "The process environment."}]
        elif mode == "kill-self":
            tools = [{"name": "die", "description": "Ends the process at once."}]
        else:
            tools = [
                {"name": "search", "description": "Search the notes.\n  By text.",
                 "parameters": [{"name": "query", "type": "string",
                                 "description": "What to look for", "required": True}]},
                {"name": "state", "description": "What this instance saw."},
            ]
        got = bus.call("tool.register", {"tools": tools})
        log("tool.register", got)
        if mode in ("notes", "slow-unload", "long-stderr", "react", "slow-hook"):
            cfg = state["config"] or {}
            got = bus.call("hook.register", {"hooks": [
                {"id": "guard", "type": "pre_execute",
                 "tool_name": cfg.get("deny_tool", "blocked_tool")}]})
            log("hook.register", got)
            for r in cfg.get("requests", []):
                got = bus.call(r.get("method", ""), r.get("params"))
                with lock:
                    state["answers"].append(got)

    def handle(req):
        method = req.get("method", "")
        params = req.get("params") or {}
        log(method, params)
        if method == "lifecycle.load":
            state["config"] = params.get("config")
            register_tools()
            return answer(bus, req, {"ok": True})
        if method == "lifecycle.unload":
            if mode == "slow-unload":
                time.sleep(10)
            return answer(bus, req, {"ok": True})
        if method == "hook.execute":
            if mode == "slow-hook":
                time.sleep(3600)
            with lock:
                state["hook_events"].append(params.get("event"))
            return answer(bus, req, {"decision": "deny", "reason": "denied by notes"})
        if method == "tool.execute":
            name = params.get("name", "")
            targs = params.get("args") or {}
            if name == "search":
                return answer(bus, req, {"success": True,
                                         "output": "found %s" % targs.get("query", ""),
                                         "data": {"args": targs, "ctx": params.get("ctx"),
                                                  "config": state["config"]}})
            if name == "state":
                with lock:
                    data = {"events": list(state["hook_events"]),
                            "answers": list(state["answers"]),
                            "delivered": list(state["delivered"])}
                return answer(bus, req, {"success": True, "output": "state", "data": data})
            if name == "env":
                return answer(bus, req, {"success": True, "output": "env",
                                         "data": {"env": dict(os.environ)}})
            if name == "die":
                os.kill(os.getpid(), signal.SIGKILL)
            return answer(bus, req, {"success": False, "error": "unknown tool " + name})
        return answer(bus, req, error={"code": "SUBJECT_NOT_FOUND",
                                       "message": "unknown subject: " + method,
                                       "retryable": False})

    def reader():
        while True:
            env = bus.read_frame()
            if env is None:
                os._exit(0)
            kind = env.get("kind")
            if kind in ("RESPONSE", "ERROR"):
                with bus.lock:
                    slot = bus.pending.get(env.get("id"))
                if slot is not None:
                    slot[1] = env
                    slot[0].set()
            elif kind == "REQUEST":
                threading.Thread(target=handle, args=(env,), daemon=True).start()
            elif kind == "EVENT" and env.get("method") == "event.deliver":
                event = (env.get("params") or {}).get("event") or {}
                with lock:
                    state["delivered"].append(event.get("type"))
                    if mode == "react":
                        reactions.append(event.get("type"))
                        reaction_ready.notify()

    def reactor():
        while True:
            with lock:
                while not reactions:
                    reaction_ready.wait()
                kind = reactions.pop(0)
            bus.call("system.log", {"message": "got event", "data": {"type": kind}})

    threading.Thread(target=reader, daemon=True).start()
    if mode == "react":
        threading.Thread(target=reactor, daemon=True).start()
    if mode != "never-hello":
        hello = {"plugin_id": os.environ.get("MAVREL_APPLICATION_ID", ""), "name": "fake-app",
                 "version": "0.1.0", "protocol_version": 1, "transport": "stdio",
                 "caps_want": caps}
        log("system.hello", bus.call("system.hello", hello))
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except KeyboardInterrupt:
        os._exit(130)
