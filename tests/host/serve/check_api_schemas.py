#!/usr/bin/python3
"""Checks every answer of pbxhost serve's API against its OpenAPI description.

    check_api_schemas.py PBXHOST WORK_DIRECTORY

Fills a store with `pbxhost demo`, adds status rows, alerts and an API token, runs
`pbxhost serve` on a free loopback port, and asks each path of the API
with good and bad parameters. Each answer's JSON must match the schema
the description gives for its path, method and status (JSON Schema 2020-12,
checked with Debian's python3-jsonschema), and every schema of the
description must itself be a valid schema. Exit 0 when all hold.
"""
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time
import urllib.error
import urllib.request

import jsonschema


def start_serve(pbxhost, directory):
    errors = open(os.path.join(directory, "serve.err"), "w+")
    serve = subprocess.Popen([pbxhost, "serve", "--config", "pbxhost.toml", "--port", "0"], cwd=directory,
                             stderr=errors, stdout=subprocess.DEVNULL)
    deadline = time.time() + 20
    while time.time() < deadline:
        errors.seek(0)
        found = re.search(r"serving http://127\.0\.0\.1:(\d+)/", errors.read())
        if found:
            return serve, int(found.group(1))
        if serve.poll() is not None:
            break
        time.sleep(0.05)
    errors.seek(0)
    sys.exit("serve did not start: " + errors.read())


def ask(port, method, path, token, body=None, content_type="application/json"):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method,
                                     data=body.encode() if body is not None else None)
    if token:
        request.add_header("Authorization", "Bearer " + token)
    if body is not None:
        request.add_header("Content-Type", content_type)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.headers, refused.read()


def schema_for(document, template, method, status):
    operation = document["paths"][template][method.lower()]
    response = operation["responses"].get(str(status))
    if response is None:
        return None
    if "$ref" in response:
        response = document["components"]["responses"][response["$ref"].rsplit("/", 1)[1]]
    return response["content"]["application/json"]["schema"]


def main():
    pbxhost, directory = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    subprocess.run([pbxhost, "demo", "--trace-dir", directory], cwd=directory, check=True, stdout=subprocess.DEVNULL)
    database = os.path.join(directory, "pbxhost-demo.db")
    with sqlite3.connect(database) as store:
        now = time.strftime("%Y-%m-%d %H:%M:%S")
        store.execute("INSERT INTO link_status VALUES ('default', 'record', 'sim:', 'pbx1', 7, ?, ?, 1, ?, 4, 0, 0, NULL)",
                      (now, now, now))
        store.execute("INSERT INTO link_status VALUES ('default', 'command', 'sim:', 'pbx1', 8, ?, "
                      "'2001-01-01 00:00:00', 0, NULL, 0, 2, 5, 'link lost')", (now,))
        for number, (rule, state, subject) in enumerate([("premium", "fired", "201"), ("premium", "still", "201"),
                                                         ("link-down", "cleared", "link")]):
            store.execute("INSERT INTO alerts (exchange, alert_id, at, rule, kind, severity, state, subject, text, body) "
                          "VALUES ('default', ?, ?, ?, 'number', 'critical', ?, ?, 'said \"%d\"', '{}')" % number,
                          ("alert-%d" % number, now, rule, state, subject))
    with open(os.path.join(directory, "pbxhost.toml"), "w") as settings:
        settings.write('state_dir = "%s"\ndb = "pbxhost-demo.db"\n' % directory)
    token = subprocess.run([pbxhost, "token", "pms", "--role", "clerk", "--config", "pbxhost.toml"], cwd=directory,
                           check=True, capture_output=True, text=True).stdout.strip()
    viewer = subprocess.run([pbxhost, "token", "reader", "--config", "pbxhost.toml"], cwd=directory,
                            check=True, capture_output=True, text=True).stdout.strip()
    serve, port = start_serve(pbxhost, directory)
    faults = []
    try:
        status, _, body = ask(port, "GET", "/api/v1/openapi.json", None)
        document = json.loads(body)
        if status != 200 or document.get("openapi") != "3.1.0":
            faults.append("the description is not served as OpenAPI 3.1")
        for name, schema in document["components"]["schemas"].items():
            try:
                jsonschema.Draft202012Validator.check_schema(schema)
            except jsonschema.SchemaError as error:
                faults.append("schema %s is not valid: %s" % (name, error.message))
        resolver = jsonschema.RefResolver.from_schema(document)

        queued = ask(port, "POST", "/api/v1/jobs", token, '{"job": "bar", "extension": "201"}')
        job_path = queued[1].get("Location", "/api/v1/jobs/1")
        cases = [
            ("GET", "/api/v1/calls", "/api/v1/calls", token, None, 200),
            ("GET", "/api/v1/calls?limit=2", "/api/v1/calls", viewer, None, 200),
            ("GET", "/api/v1/calls?sort=cost&order=desc&min_cost=0.5", "/api/v1/calls", token, None, 200),
            ("GET", "/api/v1/calls?from=2000-01-01&to=2099-12-31&extension=&prefix=", "/api/v1/calls", token, None, 200),
            ("GET", "/api/v1/calls?from=2026-02-30", "/api/v1/calls", token, None, 400),
            ("GET", "/api/v1/calls?colour=red", "/api/v1/calls", token, None, 400),
            ("GET", "/api/v1/calls", "/api/v1/calls", None, None, 401),
            ("GET", "/api/v1/report", "/api/v1/report", token, None, 200),
            ("GET", "/api/v1/report?period=day", "/api/v1/report", token, None, 200),
            ("GET", "/api/v1/report?period=month&extension=201", "/api/v1/report", token, None, 200),
            ("GET", "/api/v1/report?period=week", "/api/v1/report", token, None, 400),
            ("GET", "/api/v1/alerts", "/api/v1/alerts", viewer, None, 200),
            ("GET", "/api/v1/alerts?rule=premium&limit=1", "/api/v1/alerts", token, None, 200),
            ("GET", "/api/v1/alerts?from=2000-01-01&to=2099-12-31&rule=&before=3", "/api/v1/alerts", token, None, 200),
            ("GET", "/api/v1/alerts?rule=nothing", "/api/v1/alerts", token, None, 200),
            ("GET", "/api/v1/alerts?to=2026-02-30", "/api/v1/alerts", token, None, 400),
            ("GET", "/api/v1/alerts?limit=0", "/api/v1/alerts", token, None, 400),
            ("GET", "/api/v1/alerts", "/api/v1/alerts", None, None, 401),
            ("GET", "/api/v1/jobs", "/api/v1/jobs", token, None, 200),
            ("GET", "/api/v1/jobs?limit=1", "/api/v1/jobs", token, None, 200),
            ("GET", "/api/v1/jobs?limit=9999", "/api/v1/jobs", token, None, 400),
            ("POST", "/api/v1/jobs", "/api/v1/jobs", token, '{"job": "allow", "extension": "202", "category": "1"}', 201),
            ("POST", "/api/v1/jobs", "/api/v1/jobs", token, '{"job": "allow", "extension": "2;02"}', 400),
            ("POST", "/api/v1/jobs", "/api/v1/jobs", token, '{"job": "allow", "extension": "202", "x": "1"}', 400),
            ("POST", "/api/v1/jobs", "/api/v1/jobs", viewer, '{"job": "allow", "extension": "202"}', 403),
            ("POST", "/api/v1/jobs", "/api/v1/jobs", token, '{' + '"a": "b",' * 8000 + '"c": "d"}', 413),
            ("GET", job_path, "/api/v1/jobs/{id}", token, None, 200),
            ("GET", "/api/v1/jobs/999999", "/api/v1/jobs/{id}", token, None, 404),
            ("GET", "/api/v1/status", "/api/v1/status", token, None, 200),
        ]
        for method, path, template, key, body, expected in [("POST", "/api/v1/jobs", "/api/v1/jobs", token, None,
                                                             queued[0])] + cases:
            if body is None and method == "POST":
                status, headers, answer = queued
            else:
                status, headers, answer = ask(port, method, path, key, body)
            where = "%s %s (%s)" % (method, path[:60], status)
            if status != expected:
                faults.append("%s: status %d, not %d: %s" % (where, status, expected, answer[:200]))
                continue
            if not headers.get("Content-Type", "").startswith("application/json"):
                faults.append("%s: not JSON but %s" % (where, headers.get("Content-Type")))
                continue
            schema = schema_for(document, template, method, status)
            if schema is None:
                faults.append("%s: the description has no answer %d" % (where, status))
                continue
            try:
                jsonschema.Draft202012Validator(schema, resolver=resolver).validate(json.loads(answer))
            except jsonschema.ValidationError as error:
                faults.append("%s: %s at %s" % (where, error.message, list(error.absolute_path)))
        status_answer = json.loads(ask(port, "GET", "/api/v1/status", token)[2])
        # The rows written above (the demo's own hosts write theirs too).
        states = {link["process"]: link["state"] for link in status_answer["links"] if link["link"] == "sim:"}
        if states != {7: "up", 8: "silent"}:
            faults.append("status: the links' states are %s, not up and silent" % states)
        alerts = json.loads(ask(port, "GET", "/api/v1/alerts?rule=premium&limit=1", token)[2])
        if [alert["state"] for alert in alerts["alerts"]] != ["still"] or not alerts["next"]:
            faults.append("alerts: the newest premium alert and a next page are not answered: %s" % alerts)
        elif [alert["state"] for alert in json.loads(ask(port, "GET", alerts["next"], token)[2])["alerts"]] != ["fired"]:
            faults.append("alerts: the next page is not the older premium alert")
    finally:
        serve.terminate()
        serve.wait(timeout=10)
    for fault in faults:
        print("api: " + fault)
    if not faults:
        print("api: %d answers match the OpenAPI description" % (len(cases) + 1))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
