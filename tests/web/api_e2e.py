#!/usr/bin/env python3
"""The runner's HTTP server end to end: the built runner polls the simulator
with --http; every endpoint answers with the scenario's values, bad requests
get 4xx with a message, /metrics passes Prometheus' own text parser, and
control works only when switched on and with the token.

usage: api_e2e.py RUNNER EXAMPLES WORKDIR"""
import base64
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

from e2e_checks import FAILS, check, free_port

RUNNER, EXAMPLES, WORK = sys.argv[1], sys.argv[2], sys.argv[3]


def request(port, path, method="GET", body=None, headers=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method,
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=15) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def get_json(port, path, status=200):
    code, headers, body = request(port, path)
    check(code == status, f"GET {path}: status {code}, wanted {status}: {body[:200]!r}")
    check(headers.get("Content-Type", "").startswith("application/json"), f"GET {path}: JSON type")
    return json.loads(body)


def start(port, extra, work):
    site = os.path.join(work, "site.json")
    with open(os.path.join(EXAMPLES, "site.json")) as f:
        s = json.load(f)
    s["devices"][0]["name"] = 'power "1" <b>x</b>\n'
    with open(site, "w") as f:
        json.dump(s, f)
    log = open(os.path.join(work, "runner.log"), "w")
    p = subprocess.Popen([RUNNER, "--site", site, "--simulate", os.path.join(EXAMPLES, "scenario.json"),
                          "--db", os.path.join(work, "h.db"), "--http", f"127.0.0.1:{port}", "--json"] + extra,
                         stdout=subprocess.DEVNULL, stderr=log)
    end = time.time() + 20
    while time.time() < end:
        try:
            if get_json(port, "/api/devices")["devices"][0]["rounds"] >= 10:
                return p
        except (OSError, KeyError, IndexError, ValueError):
            pass
        time.sleep(0.2)
    p.kill()
    raise SystemExit("runner did not come up with 10 rounds")


def stop(p):
    p.terminate()
    check(p.wait(timeout=20) == 0, "runner exits 0 on SIGTERM")


def api_without_control(work):
    port = free_port()
    p = start(port, [], work)
    try:
        devs = get_json(port, "/api/devices")["devices"]
        check(len(devs) == 1 and devs[0]["id"] == 100, "one device, 100")
        check(devs[0]["name"] == 'power "1" <b>x</b>\n', "device name carried as text")
        check(devs[0]["answering"] is True, "device answering")
        check(0 < devs[0]["round"]["ratio"] < 5, f"round ratio {devs[0]['round']}")
        d = get_json(port, "/api/devices/100")
        units = {u["data_id"]: u for u in d["units"]}
        check(devs[0]["health"] == "healthy" and devs[0]["severity"] == "none", f"healthy: {devs[0]}")
        check(abs(units[21]["values"]["v"] - 53.5) < 1e-3, "DC 21 voltage 53.5")
        check(abs(units[22]["values"]["i"] - 80.0) < 1e-3, "DC 22 current 80")
        check(abs(units[11]["values"]["channel_0_a"] - 380.1) < 1e-3, "AC input 1 back at 380.1")
        check([f["key"] for f in units[100]["fields"] if f["key"].endswith("_current")] ==
              ["total_current", "module_0_current", "module_1_current", "module_2_current"],
              "three rectifier modules")
        check(units[100]["values"]["module_2_state"] == "off", "module 3 off, as a word")
        check(get_json(port, "/api/alarms")["alarms"] == [], "no alarm active after the timeline")
        now = int(time.time())
        ev = get_json(port, f"/api/events?device=100&from={now - 3600}&to={now + 5}")["events"]
        states = [(e["data_id"], e["state"]) for e in ev]
        check((11, "raised") in states and (11, "cleared") in states, f"AC alarm raised and cleared: {states}")
        check(any(e["data_id"] == 22 and e["state"] == "raised" for e in ev), "fuse alarm of DC 22 raised")
        h = get_json(port, f"/api/history?unit=21&from={now - 3600}&to={now + 5}")
        # Stored on change: DC 21 holds still, so its first round is its record,
        # carried as a step to now while the device answers.
        check(h["records"] >= 1 and h["stepped"] and h["series"][0]["key"] == "v", f"history of DC 21: {h}")
        check(h["held_to_now"] and h["time"][-1] >= now - 2, "the last value is carried to now")
        check(all(abs(v - 53.5) < 1e-3 for v in h["series"][0]["values"]), "DC history values")
        h = get_json(port, f"/api/history?unit=21&from={now - 7200}&to={now - 3600}")
        check(h["records"] == 0 and h["time"] == [] and h["note"] == "no record in this range",
              f"a range without a record says so: {h}")
        h = get_json(port, f"/api/history?unit=100&from={now - 7 * 86400}&to={now + 5}")
        # A week holding few records: every one is sent, so nothing is thinned.
        check(not h["thinned"] and h["points"] == len(h["time"]) <= 2000
              and 1 <= h["records"] <= h["points"], f"a week of few records is not thinned: {h}")
        # Bad inputs.
        for path, status in [("/api/devices/7", 404), ("/api/devices/x", 400), ("/api/devices/100/x", 404),
                             ("/api/events?from=5&to=1", 400), ("/api/events?from=0&to=99999999999", 400),
                             ("/api/events?from=x", 400), ("/api/history?unit=9&from=0&to=10", 404),
                             ("/api/history", 400), ("/api/history?unit=21&from=0&to=4000000000", 400),
                             ("/api/history?unit=21&unit=22", 400), ("/api/nope", 404),
                             ("/%2e%2e/%2e%2e/etc/passwd", 404), ("/..%2fsite.json", 404),
                             ("/api/events?from=%zz", 400)]:
            body = get_json(port, path, status)
            check(isinstance(body.get("error"), str) and body["error"], f"{path}: error message")
        code, _, body = request(port, "/api/devices/100/control", "POST", b'{"code":100}',
                                {"Content-Type": "application/json", "Authorization": "Bearer x" * 4})
        check(code == 403, f"control off: 403, got {code}")
        code, hdrs, _ = request(port, "/api/devices", "DELETE")
        check(code == 405 and hdrs.get("Allow") == "GET", "DELETE: 405 with Allow")
        code, _, page = request(port, "/")
        check(code == 200 and b"<title>K417T" in page, "page served")
        code, _, js = request(port, "/vendor/uplot/uPlot.iife.min.js")
        check(code == 200 and b"uPlot" in js, "uPlot served from the binary")
        # /metrics through Prometheus' parser.
        code, hdrs, text = request(port, "/metrics")
        check(code == 200 and "version=0.0.4" in hdrs.get("Content-Type", ""), "metrics type")
        fams = {f.name: f for f in text_string_to_metric_families(text.decode())}
        def value(metric, **labels):
            for f in fams.values():
                for s in f.samples:
                    if s.name == metric and all(s.labels.get(k) == v for k, v in labels.items()):
                        return s.value
            return None
        check(value("k417t_up", device="100") == 1, "k417t_up 1")
        check(abs(value("k417t_dc_voltage_volts", device="100", unit="21") - 53.5) < 1e-3, "dc voltage metric")
        check(abs(value("k417t_ac_voltage_volts", unit="11", input="1", phase="a") - 380.1) < 1e-3, "ac voltage metric")
        check(value("k417t_rectifier_module_current_amperes", device="100", module="1") is not None, "module metric")
        check(value("k417t_device_info", device="100", name='power "1" <b>x</b>\n', line=devs[0]["line"]) == 1,
              "device info with the site's name")
        check(fams["k417t_round_duration_seconds"].type == "histogram", "round duration is a histogram")
        check(value("k417t_round_duration_seconds_count", device="100") >= 10, "histogram count")
        check(fams.get("k417t_line_timeouts", fams.get("k417t_line_timeouts_total")).type == "counter", "timeouts counter")
        check(value("k417t_history_pending_writes") is not None, "pending writes gauge")
        for f in fams.values():
            check(f.documentation and f.type in ("gauge", "counter", "histogram"), f"{f.name} has HELP and TYPE")
    finally:
        stop(p)


def control(work):
    # Refused set-ups: exit 2 with a message.
    site = os.path.join(EXAMPLES, "site.json")
    r = subprocess.run([RUNNER, "--site", site, "--http", "127.0.0.1:1", "--http-control"], capture_output=True)
    check(r.returncode == 2 and b"--http-token-file" in r.stderr, "--http-control needs a token file")
    short = os.path.join(work, "short.token")
    with open(short, "w") as f:
        f.write("abc\n")
    # A token file others may read is refused before its token is looked at.
    os.chmod(short, 0o644)
    r = subprocess.run([RUNNER, "--site", site, "--http", "1", "--http-control", "--http-token-file", short],
                       capture_output=True)
    check(r.returncode == 2 and short.encode() in r.stderr and b"group or others" in r.stderr,
          f"loose token file refused: {r.stderr!r}")
    os.chmod(short, 0o600)
    r = subprocess.run([RUNNER, "--site", site, "--http", "1", "--http-control", "--http-token-file", short],
                       capture_output=True)
    check(r.returncode == 2 and b"the token is 3 characters" in r.stderr, f"short token refused: {r.stderr!r}")
    r = subprocess.run([RUNNER, "--site", site, "--http", "localhost:99999"], capture_output=True)
    check(r.returncode == 2 and b"port" in r.stderr, "bad port refused")
    token = os.path.join(work, "token")
    with open(token, "w") as f:
        f.write("s3cret-token-0123456789\n")
    os.chmod(token, 0o600)
    # Control beyond loopback without HTTPS, and a key file others may read.
    r = subprocess.run([RUNNER, "--site", site, "--http", "0.0.0.0:1", "--http-control",
                        "--http-token-file", token], capture_output=True)
    check(r.returncode == 2 and b"beyond loopback" in r.stderr and b"HTTPS" in r.stderr,
          f"control beyond loopback without TLS refused: {r.stderr[-300:]!r}")
    key = os.path.join(work, "open.key")
    with open(key, "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\n")
    os.chmod(key, 0o644)
    r = subprocess.run([RUNNER, "--site", site, "--http", "1", "--http-cert", key, "--http-key", key],
                       capture_output=True)
    check(r.returncode == 2 and key.encode() in r.stderr and b"0644" in r.stderr,
          f"a key file others may read refused: {r.stderr[-300:]!r}")
    port = free_port()
    p = start(port, ["--http-control", "--http-token-file", token], work)
    try:
        hdr = {"Content-Type": "application/json", "Authorization": "Bearer s3cret-token-0123456789"}
        check(get_json(port, "/api/config")["control"] is True, "config says control on")
        code, _, body = request(port, "/api/devices/100/control", "POST", b'{"code":100}', hdr)
        check(code == 200 and json.loads(body)["result"] == 0, f"command 100: {code} {body!r}")
        code, _, body = request(port, "/api/devices/100/control", "POST", b'{"code":110,"byte":1}', hdr)
        check(code == 200 and json.loads(body)["result"] == 4, f"command 110 (E4): {body!r}")
        bad = dict(hdr, Authorization="Bearer s3cret-token-0123456788")
        code, hdrs, _ = request(port, "/api/devices/100/control", "POST", b'{"code":100}', bad)
        check(code == 401 and hdrs.get("WWW-Authenticate") == 'Basic realm="k417t"', "wrong token: 401")
        try:
            code, _, _ = request(port, "/api/devices/100/control", "POST", b'{"code":100' + b" " * 5000 + b"}", hdr)
        except urllib.error.URLError:
            code = 413  # refused before the body was read: the client's write fails
        check(code == 413, f"big body: 413, got {code}")
        code, _, _ = request(port, "/api/devices/100/control", "GET")
        check(code == 405, "control by GET: 405")
    finally:
        stop(p)


def https_with_users(work):
    """HTTPS with users, as Prometheus and an operator's script use it: a
    scrape with basic_auth and tls_config, a viewer's command refused and
    audited, an operator's command run once per request id."""
    cert, key = os.path.join(work, "gw.crt"), os.path.join(work, "gw.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True)
    os.chmod(key, 0o600)
    users = os.path.join(work, "users")
    for name, role, pw in (("prom", "viewer", "scrape-pass-1"), ("otto", "operator", "operate-pass-2")):
        r = subprocess.run([RUNNER, "user", "add", name, "--role", role, "--users", users],
                           input=(pw + "\n").encode(), capture_output=True)
        check(r.returncode == 0 and pw.encode() not in r.stdout + r.stderr,
              f"user add {name}: {r.returncode} {r.stderr!r}")
    check(os.stat(users).st_mode & 0o077 == 0, "the users file is its owner's alone")
    port = free_port()
    site = os.path.join(work, "site.json")
    with open(os.path.join(EXAMPLES, "site.json")) as f:
        json.dump(json.load(f), open(site, "w"))
    db = os.path.join(work, "tls.db")
    log = os.path.join(work, "tls.log")
    p = subprocess.Popen([RUNNER, "--site", site, "--simulate", os.path.join(EXAMPLES, "scenario.json"),
                          "--db", db, "--http", f"127.0.0.1:{port}", "--http-cert", cert, "--http-key", key,
                          "--http-users", users, "--http-users-required", "--http-control",
                          "--log", log], stdout=subprocess.DEVNULL)
    tls = ssl.create_default_context(cafile=cert)

    def call(path, method="GET", body=None, who=None, headers=None):
        h = dict(headers or {})
        if who:
            h["Authorization"] = "Basic " + base64.b64encode(who.encode()).decode()
        c = http.client.HTTPSConnection("127.0.0.1", port, context=tls, timeout=15)
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    try:
        end, rounds = time.time() + 30, 0
        while time.time() < end and rounds < 3:
            try:
                code, body = call("/api/devices", who="prom:scrape-pass-1")
                rounds = json.loads(body)["devices"][0]["rounds"] if code == 200 else 0
            except (OSError, ValueError, KeyError, IndexError):
                pass
            time.sleep(0.2)
        check(rounds >= 3, "the HTTPS server answers a viewer")
        code, _ = call("/metrics")
        check(code == 401, f"/metrics without a user: 401, got {code}")
        code, body = call("/metrics", who="prom:scrape-pass-1")
        names = {f.name for f in text_string_to_metric_families(body.decode())} if code == 200 else set()
        check(code == 200 and "k417t_up" in names, f"/metrics with basic_auth over TLS: {code}")
        # Plain HTTP to the TLS port is not served.
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/api/config")
            plain = c.getresponse().status
        except (OSError, http.client.HTTPException):
            plain = None
        check(plain is None, f"plain HTTP on the HTTPS port not served, got {plain}")
        hdr = {"Content-Type": "application/json", "X-Request-Id": "r-1"}
        code, body = call("/api/devices/100/control", "POST", b'{"code":100}', "prom:scrape-pass-1", hdr)
        check(code == 403 and b"may not" in body, f"a viewer's command: 403, got {code} {body!r}")
        code, body = call("/api/devices/100/control", "POST", b'{"code":100}', "otto:operate-pass-2", hdr)
        check(code == 200 and json.loads(body)["result"] == 0, f"the operator's command: {code} {body!r}")
        code, body = call("/api/devices/100/control", "POST", b'{"code":100}', "otto:operate-pass-2", hdr)
        check(code == 200 and json.loads(body)["result"] == -1 and b"already run" in body,
              f"the same request id again is not run: {body!r}")
        code, body = call("/api/audit", who="prom:scrape-pass-1")
        check(code == 403, f"the audit is for operators: {code}")
        code, body = call("/api/audit", who="otto:operate-pass-2")
        rows = json.loads(body)["audit"] if code == 200 else []
        got = [(r["who"], r["peer"], r["outcome"], r["request_id"]) for r in rows]
        check(got == [("prom", "127.0.0.1", "refused", "r-1"), ("otto", "127.0.0.1", "done", "r-1"),
                      ("otto", "127.0.0.1", "refused", "r-1")], f"one audit row per attempt: {got}")
    finally:
        stop(p)
    lines = [l for l in open(log).read().splitlines() if l.startswith("control: http ")]
    check(len(lines) == 3 and "control: http otto from 127.0.0.1: device 100 code 100 request r-1: done result 0"
          in lines, f"one audit line per attempt: {lines}")
    r = subprocess.run([RUNNER, "history", "--audit", "--db", db], capture_output=True, text=True)
    check(r.returncode == 0 and r.stdout.count("control: http ") == 3, f"history --audit: {r.stdout!r}")


with tempfile.TemporaryDirectory(dir=WORK) as work:
    api_without_control(work)
    control(work)
    https_with_users(work)
if FAILS:
    print(f"{len(FAILS)} checks failed")
    sys.exit(1)
print("all API checks passed")
