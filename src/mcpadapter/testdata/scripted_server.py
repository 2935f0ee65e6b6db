"""A scripted MCP server for the client and adapter tests (standard library only).

Usage: scripted_server.py MODE

It answers "initialize" and "tools/list" normally (except in mode "silent_init") and answers
every "tools/call" the way MODE says. With MCP_SCRIPT_RECORD set, every line received is
appended to that file; MCP_SCRIPT_TOOLS, a JSON list, replaces the tool list. In mode "flood"
the server, after each answer, writes 4 MiB of notifications and then creates the file
MCP_SCRIPT_MARK: that file appears only when the client reads the output while no call waits.
In mode "notes" the server writes 4 KiB notifications without pause from its start while
answering every call as "normal" does.
"""
import json
import os
import sys
import threading

MODE = sys.argv[1] if len(sys.argv) > 1 else "normal"
RECORD = os.environ.get("MCP_SCRIPT_RECORD", "")
EOL = b"\r\n" if MODE == "crlf" else b"\n"
out = sys.stdout.buffer


LOCK = threading.Lock()


def send(obj):
    with LOCK:
        out.write(json.dumps(obj).encode() + EOL)
        out.flush()


def send_raw(text):
    with LOCK:
        out.write(text.encode() + EOL)
        out.flush()


def flood_notes():
    note = json.dumps({"jsonrpc": "2.0", "method": "notifications/message",
                       "params": {"level": "info", "data": "n" * 4000}}).encode() + EOL
    try:
        while True:
            with LOCK:
                out.write(note)
                out.flush()
    except (BrokenPipeError, OSError):
        os._exit(0)


TOOLS = [
    {"name": "echo", "description": "Echoes its text",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}},
                     "required": ["text"]}},
    {"name": "decide"},
]
if os.environ.get("MCP_SCRIPT_TOOLS"):
    TOOLS = json.loads(os.environ["MCP_SCRIPT_TOOLS"])
# MCP_SCRIPT_TOOL_COUNT=N adds the tools t0 .. tN-1, each taking a text, to the list.
for i in range(int(os.environ.get("MCP_SCRIPT_TOOL_COUNT", "0"))):
    TOOLS.append({"name": "t%d" % i, "description": "Scripted tool number %d of many" % i,
                  "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}},
                                  "required": ["text"]}})


def call_result(req):
    rid = req["id"]
    args = req.get("params", {}).get("arguments")
    if MODE == "string_id":
        send({"jsonrpc": "2.0", "id": str(rid), "result": {"content": [{"type": "text", "text": "str"}]}})
    elif MODE == "float_id":
        send_raw('{"result": {"content": [{"type": "text", "text": "float"}]}, "id": %d.0, "jsonrpc": "2.0"}' % rid)
    elif MODE == "null_id":
        send({"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "parse error"}})
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": "after null"}]}})
    elif MODE == "chatter":
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "working"}})
        send({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"})
        send({"jsonrpc": "2.0", "id": rid - 1, "result": {"content": [{"type": "text", "text": "stale"}]}})
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": "after chatter"}]}})
    elif MODE == "mixed":
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [
            {"type": "text", "text": "a"},
            {"type": "image", "mimeType": "image/png", "data": "iVBO"},
            {}]}})
    elif MODE == "iserror":
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": "boom"}], "isError": True}})
    elif MODE == "nocontent":
        send({"jsonrpc": "2.0", "id": rid, "result": {"answer": 42}})
    elif MODE == "rpcerror":
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": "tool exploded", "data": {"x": 1}}})
    elif MODE == "longline":
        # One line past the client's 32 MiB cap, then the answer to the next call is normal.
        if not getattr(call_result, "sent_long", False):
            call_result.sent_long = True
            chunk = b"x" * (1 << 20)
            out.write(b'{"jsonrpc": "2.0", "id": %d, "result": {"pad": "' % rid)
            for _ in range(33):
                out.write(chunk)
            out.write(b'"}}' + EOL)
            out.flush()
        else:
            send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": "short"}]}})
    elif MODE == "flood":
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": "before flood"}]}})
        note = json.dumps({"jsonrpc": "2.0", "method": "notifications/message",
                           "params": {"level": "info", "data": "x" * 4000}}).encode() + EOL
        for _ in range(1024):
            out.write(note)
        out.flush()
        mark = os.environ.get("MCP_SCRIPT_MARK", "")
        if mark:
            with open(mark, "w") as f:
                f.write("flushed")
    elif MODE == "exit":
        sys.exit(3)
    elif MODE == "silent":
        pass
    elif MODE == "env":
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": json.dumps(dict(os.environ))}]}})
    elif MODE == "decision":
        # The "decide" tool answers with the decision its arguments carry.
        text = (args or {}).get("answer", '{"decision": "allow"}')
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": text}]}})
    else:
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": json.dumps(args)}]}})


def main():
    if MODE == "notes":
        threading.Thread(target=flood_notes, daemon=True).start()
    while True:
        line = sys.stdin.buffer.readline()
        if not line:
            return
        if RECORD:
            with open(RECORD, "ab") as f:
                f.write(line)
        try:
            req = json.loads(line)
        except ValueError:
            continue
        method = req.get("method")
        if "id" not in req:
            continue
        if method == "initialize":
            if MODE == "silent_init":
                continue
            send({"jsonrpc": "2.0", "id": req["id"], "result": {
                "protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                "serverInfo": {"name": "scripted", "version": "1"}}})
        elif method == "tools/list":
            send({"jsonrpc": "2.0", "id": req["id"], "result": {"tools": TOOLS}})
        elif method == "tools/call":
            call_result(req)
        else:
            send({"jsonrpc": "2.0", "id": req["id"], "error": {"code": -32601, "message": "method not found"}})


main()
