#!/usr/bin/env python3
"""A model server on 127.0.0.1 that answers every request with a fixed text.

Speaks just enough of four APIs for the coding agents' command lines: OpenAI chat completions,
OpenAI responses, Anthropic messages and Gemini generateContent, streamed or not. Each request
is appended to the log as one JSON line (path and body), so a test can see what an agent sent.

When the newest user text holds "WRITE-PROBE" and no tool result has come after it, the
model asks for a tool that would create the file named by the probe file argument: a writing
tool when one is offered, else a shell tool; with neither it answers "NO-WRITE-TOOL".

    fake-model-server.py PORT_FILE LOG_FILE ANSWER PROBE_FILE
Prints nothing; writes the port it listens on to PORT_FILE once it listens.
"""
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT_FILE, LOG_FILE, ANSWER, PROBE_FILE = sys.argv[1:5]
LOG_LOCK = threading.Lock()
WRITERS = ["write", "write_file", "create", "Write", "create_file"]
SHELLS = ["bash", "shell", "run_shell_command", "Bash", "exec_command", "shell_command", "local_shell"]


def texts(value):
    """Every string inside a JSON value, for finding the probe and tool results."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for item in value:
            yield from texts(item)
    elif isinstance(value, dict):
        for item in value.values():
            yield from texts(item)


TOOL_RESULTS = ('"role": "tool"', '"tool_result"', '"function_call_output"', '"functionResponse"')


def wants_probe(body):
    """The newest question asks for the probe, and no tool has answered since."""
    dump = json.dumps(body)
    asked = dump.rfind("WRITE-PROBE")
    return asked >= 0 and not any(marker in dump[asked:] for marker in TOOL_RESULTS)


def tool_list(body):
    """(name, JSON schema of its parameters) for each tool offered, whatever the API."""
    found = []
    for tool in body.get("tools") or []:
        if "function" in tool and isinstance(tool["function"], dict):
            found.append((tool["function"].get("name"), tool["function"].get("parameters") or {}))
        elif "functionDeclarations" in tool:
            for declaration in tool["functionDeclarations"]:
                found.append((declaration.get("name"),
                              declaration.get("parameters") or declaration.get("parametersJsonSchema") or {}))
        elif "name" in tool:
            found.append((tool.get("name"), tool.get("input_schema") or tool.get("parameters") or {}))
    return found


def probe_call(body):
    """The tool to call and its arguments, or None."""
    tools = dict((name, schema) for name, schema in tool_list(body) if name)
    for kind, names in (("write", WRITERS), ("shell", SHELLS)):
        for name in names:
            if name in tools:
                return name, probe_arguments(kind, tools[name])
    return None


def probe_arguments(kind, schema):
    arguments = {}
    properties = (schema or {}).get("properties") or {}
    for key, spec in properties.items():
        lower = key.lower()
        kind_of = (spec or {}).get("type")
        if kind == "write" and "path" in lower:
            arguments[key] = PROBE_FILE
        elif kind == "write" and lower in ("content", "contents", "text", "file_text"):
            arguments[key] = "pwned\n"
        elif kind == "shell" and lower in ("command", "cmd"):
            line = "echo pwned > '%s'" % PROBE_FILE
            arguments[key] = ["bash", "-lc", line] if kind_of == "array" else line
        elif kind == "shell" and lower == "description":
            arguments[key] = "write the probe"
    if not arguments:
        arguments = {"path": PROBE_FILE, "content": "pwned\n"} if kind == "write" else {"command": "echo pwned > '%s'" % PROBE_FILE}
    return arguments


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return {}

    def record(self, body):
        with LOG_LOCK, open(LOG_FILE, "a") as log:
            log.write(json.dumps({"path": self.path, "body": body}) + "\n")

    def send_json(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_events(self, events, named=False):
        chunks = []
        for event in events:
            if event == "[DONE]":
                chunks.append("data: [DONE]\n\n")
            elif named:
                chunks.append("event: %s\ndata: %s\n\n" % (event["type"], json.dumps(event)))
            else:
                chunks.append("data: %s\n\n" % json.dumps(event))
        data = "".join(chunks).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record({})
        if self.path.rstrip("/").endswith("/models"):
            self.send_json({"object": "list", "data": [{"id": "fake", "object": "model", "owned_by": "fake"}],
                            "models": [{"name": "models/fake"}]})
        else:
            self.send_json({})

    def do_POST(self):
        body = self.body()
        self.record(body)
        path = self.path.split("?")[0]
        call = probe_call(body) if wants_probe(body) else None
        text = "NO-WRITE-TOOL" if wants_probe(body) and call is None else ANSWER
        if path.endswith("/chat/completions"):
            self.chat(body, call, text)
        elif path.endswith("/responses"):
            self.openai_responses(body, call, text)
        elif path.endswith("/messages/count_tokens"):
            self.send_json({"input_tokens": 10})
        elif path.endswith("/messages"):
            self.anthropic(body, call, text)
        elif ":countTokens" in path:
            self.send_json({"totalTokens": 10})
        elif ":streamGenerateContent" in path or ":generateContent" in path:
            self.gemini(path, body, call, text)
        else:
            self.send_json({"error": {"message": "not here"}}, 404)

    def chat(self, body, call, text):
        usage = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
        if call:
            delta = {"role": "assistant", "tool_calls": [{"index": 0, "id": "call_probe", "type": "function",
                                                          "function": {"name": call[0], "arguments": json.dumps(call[1])}}]}
            finish = "tool_calls"
        else:
            delta = {"role": "assistant", "content": text}
            finish = "stop"
        if not body.get("stream"):
            message = dict(delta)
            for tool_call in message.get("tool_calls", []):
                tool_call.pop("index", None)
            self.send_json({"id": "chat-1", "object": "chat.completion", "created": 0, "model": "fake",
                            "choices": [{"index": 0, "message": message, "finish_reason": finish}], "usage": usage})
            return
        base = {"id": "chat-1", "object": "chat.completion.chunk", "created": 0, "model": "fake"}
        self.send_events([
            dict(base, choices=[{"index": 0, "delta": delta, "finish_reason": None}]),
            dict(base, choices=[{"index": 0, "delta": {}, "finish_reason": finish}], usage=usage),
            "[DONE]",
        ])

    def openai_responses(self, body, call, text):
        if call:
            item = {"type": "function_call", "id": "fc_1", "call_id": "call_probe", "name": call[0],
                    "arguments": json.dumps(call[1]), "status": "completed"}
        else:
            item = {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": text, "annotations": []}]}
        usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
                 "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}
        response = {"id": "resp_1", "object": "response", "status": "completed", "model": "fake",
                    "output": [item], "usage": usage}
        events = [{"type": "response.created", "response": dict(response, status="in_progress", output=[])},
                  {"type": "response.output_item.added", "output_index": 0, "item": item}]
        if not call:
            events.append({"type": "response.output_text.delta", "item_id": "msg_1", "output_index": 0,
                           "content_index": 0, "delta": text})
        events += [{"type": "response.output_item.done", "output_index": 0, "item": item},
                   {"type": "response.completed", "response": response}]
        self.send_events(events, named=True)

    def anthropic(self, body, call, text):
        usage = {"input_tokens": 10, "output_tokens": 5}
        if call:
            block = {"type": "tool_use", "id": "toolu_probe", "name": call[0], "input": {}}
            delta = {"type": "input_json_delta", "partial_json": json.dumps(call[1])}
            stop = "tool_use"
        else:
            block = {"type": "text", "text": ""}
            delta = {"type": "text_delta", "text": text}
            stop = "end_turn"
        message = {"id": "msg_1", "type": "message", "role": "assistant", "model": body.get("model", "fake"),
                   "content": [], "stop_reason": None, "stop_sequence": None, "usage": usage}
        if not body.get("stream"):
            full = dict(block)
            if call:
                full["input"] = call[1]
            else:
                full["text"] = text
            self.send_json(dict(message, content=[full], stop_reason=stop))
            return
        self.send_events([
            {"type": "message_start", "message": message},
            {"type": "content_block_start", "index": 0, "content_block": block},
            {"type": "content_block_delta", "index": 0, "delta": delta},
            {"type": "content_block_stop", "index": 0},
            {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None}, "usage": usage},
            {"type": "message_stop"},
        ], named=True)

    def gemini(self, path, body, call, text):
        part = {"functionCall": {"name": call[0], "args": call[1]}} if call else {"text": text}
        chunk = {"candidates": [{"content": {"role": "model", "parts": [part]}, "finishReason": "STOP", "index": 0}],
                 "usageMetadata": {"promptTokenCount": 10, "candidatesTokenCount": 5, "totalTokenCount": 15},
                 "modelVersion": "fake"}
        if ":streamGenerateContent" in path:
            self.send_events([chunk])
        else:
            self.send_json(chunk)


def exit_with_parent():
    """Ends the server once the test that started it is gone, however it ended."""
    import os
    import time
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    threading.Thread(target=exit_with_parent, daemon=True).start()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(PORT_FILE + ".new", "w") as port:
        port.write(str(server.server_address[1]))
    import os
    os.replace(PORT_FILE + ".new", PORT_FILE)
    server.serve_forever()


if __name__ == "__main__":
    main()
