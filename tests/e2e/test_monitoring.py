"""The alerting rules and the Grafana dashboard that ship with the service: promtool checks the
rules and runs their unit tests; then a real Prometheus on loopback scrapes the real service, with
an emulated panel, every second and loads the shipped rules, and its HTTP API shows that no alert
expression matches while all is well, that the unlinked-panel expression follows the panel's
link, and that every query of the dashboard returns data. This keeps both files true to the
metrics the service serves."""
import json
import re
import shutil
import signal
import subprocess
import tempfile
import urllib.parse
import urllib.request
from pathlib import Path

import pytest
import yaml

from conftest import free_port, wait_for_port, wait_until

ROOT = Path(__file__).resolve().parents[2]
RULES = ROOT / "packaging/monitoring/alvorin-alerts.yml"
DASHBOARD = ROOT / "packaging/monitoring/alvorin-dashboard.json"
RULE_TESTS = ROOT / "tests/monitoring/alvorin-alerts-test.yml"
INSTALL_HINT = "install Debian's prometheus package (scripts/install-deps.sh does)"

# The dashboard's time variables as Grafana fills them, sized for a scrape every second.
TIME_VARIABLES = {"$__rate_interval": "10s", "$__interval": "2s", "$__range": "1m"}


def program(name):
    """The path of one of Prometheus's programs; the test fails, never skips, without it."""
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is not installed, so the shipped monitoring files are not checked: "
                    f"{INSTALL_HINT}")
    return path


def alert_rules():
    return [rule for group in yaml.safe_load(RULES.read_text())["groups"]
            for rule in group["rules"]]


def dashboard_targets():
    """(panel title, query) of every query of the dashboard."""
    panels = json.loads(DASHBOARD.read_text())["panels"]
    return [(panel["title"], target["expr"]) for panel in panels
            for target in panel.get("targets", [])]


def dashboard_variable_queries():
    """(variable name, series selector, label) of each `label_values(selector, label)` variable."""
    variables = json.loads(DASHBOARD.read_text())["templating"]["list"]
    found = [(v["name"], re.fullmatch(r"label_values\((.+), *(\w+)\)", v["query"]))
             for v in variables if v["type"] == "query"]
    assert all(match for _, match in found), found
    return [(name, match.group(1), match.group(2)) for name, match in found]


def filled(query, variables):
    for name in sorted(variables, key=len, reverse=True):
        query = query.replace(name, variables[name])
    assert "$" not in query, f"a variable is left in {query!r}"
    return query


@pytest.fixture
def tmp_path():
    """A folder for the programs' files that is removed afterwards, whatever the outcome."""
    folder = Path(tempfile.mkdtemp(prefix="alvorin-monitoring-"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


class Prometheus:
    """A real Prometheus on 127.0.0.1 with a storage folder of its own, scraping one target every
    second and evaluating the shipped rules every second."""

    def __init__(self, folder, target):
        self.folder = folder
        folder.mkdir()
        self.port = free_port()
        config = {
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s",
                       "evaluation_interval": "1s"},
            "rule_files": [str(RULES)],
            "scrape_configs": [{"job_name": "alvorin",
                                "static_configs": [{"targets": [target]}]}],
        }
        self.config = folder / "prometheus.yml"
        self.config.write_text(yaml.safe_dump(config))
        self.process = None

    def start(self):
        # No alertmanager, remote storage or service discovery is configured, so nothing leaves
        # the machine; the admin and lifecycle endpoints stay off.
        self.log = open(self.folder / "prometheus.log", "wb")
        self.process = subprocess.Popen(
            [program("prometheus"), f"--config.file={self.config}",
             f"--storage.tsdb.path={self.folder / 'data'}", "--storage.tsdb.retention.time=1h",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, cwd=self.folder)
        wait_for_port(self.port, timeout=30, process=self.process)
        assert wait_until(lambda: self.ready(), timeout=30), self.output()
        return self

    def ready(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def output(self):
        path = self.folder / "prometheus.log"
        return path.read_text(errors="replace")[-3000:] if path.exists() else ""

    def api(self, path, **parameters):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if parameters:
            url += "?" + urllib.parse.urlencode(parameters, doseq=True)
        with urllib.request.urlopen(url, timeout=10) as response:
            answer = json.load(response)
        assert answer["status"] == "success", answer
        return answer["data"]

    def query(self, expression):
        """The instant vector the expression gives now."""
        data = self.api("query", query=expression)
        assert data["resultType"] == "vector", (expression, data)
        return data["result"]

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        if self.process:
            self.log.close()


@pytest.fixture
def prometheus_for(tmp_path):
    started = []

    def start(target):
        prometheus = Prometheus(tmp_path / "prometheus", target)
        started.append(prometheus)
        return prometheus.start()

    yield start
    for prometheus in started:
        prometheus.stop()


def test_rules_pass_promtool_and_their_unit_tests():
    promtool = program("promtool")
    for command in (["check", "rules", str(RULES)], ["test", "rules", str(RULE_TESTS)]):
        result = subprocess.run([promtool, *command], capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr


def test_every_alert_says_why_what_to_do_and_is_tested_both_ways():
    text = RULES.read_text()
    tests = yaml.safe_load(RULE_TESTS.read_text())["tests"]
    cases = [case for test in tests for case in test.get("alert_rule_test", [])]
    for rule in alert_rules():
        name = rule["alert"]
        # The comment right above the rule gives its threshold and the reason for it.
        comment = re.search(r"((?:^ *#.*\n)+) *- alert: " + name + r"\n", text, re.M)
        assert comment and "Threshold:" in comment.group(1) and "Why:" in comment.group(1), name
        assert rule["labels"]["severity"] in ("warning", "critical"), name
        assert rule.get("for"), name
        annotations = rule["annotations"]
        assert annotations["summary"] and len(annotations["description"]) > 80, name
        # Alerts on a panel's series name the panel.
        if "alvorin_panel_" in rule["expr"]:
            assert "$labels.panel_id" in annotations["summary"], name
        outcomes = [bool(case["exp_alerts"]) for case in cases if case["alertname"] == name]
        assert True in outcomes and False in outcomes, f"{name} is not tested both ways"


def test_dashboard_can_be_imported_as_it_is():
    dashboard = json.loads(DASHBOARD.read_text())
    variables = {v["name"]: v for v in dashboard["templating"]["list"]}
    assert variables["datasource"]["type"] == "datasource"
    assert variables["datasource"]["query"] == "prometheus"
    source = {"type": "prometheus", "uid": "${datasource}"}
    ids = [panel["id"] for panel in dashboard["panels"]]
    assert len(ids) == len(set(ids))
    assert "__inputs" not in dashboard and dashboard.get("id") is None
    for panel in dashboard["panels"]:
        assert {"x", "y", "w", "h"} <= panel["gridPos"].keys(), panel["title"]
        if panel["type"] == "row":
            continue
        assert panel["datasource"] == source, panel["title"]
        assert panel["targets"], panel["title"]
        for target in panel["targets"]:
            assert target["datasource"] == source, panel["title"]
    for name in ("instance", "panel_id"):
        assert variables[name]["datasource"] == source, name


def wait_for_answer(prometheus, expression, wanted, timeout):
    """Waits until the expression's answer satisfies `wanted`; returns the last answer."""
    answers = []

    def check():
        answers.append(prometheus.query(expression))
        return wanted(answers[-1])
    wait_until(check, timeout=timeout, step=0.5)
    return answers[-1]


def panel_ids(result):
    return sorted(sample["metric"].get("panel_id") for sample in result)


def test_a_real_prometheus_reads_the_service_as_the_shipped_files_expect(programs,
                                                                        prometheus_for):
    program("prometheus")
    emulator = programs.emulator()
    status_port = free_port()
    service = programs.service([{"port": emulator.port, "panel_id": 1}],
                               extra_lines=[f"status_port\t{status_port}"])
    service.wait_log(r"Send new tree\n")
    # All is well: the panel linked, a Kestrum server logged in for it, a state change seen.
    watcher = programs.client(service, 1).watch()
    watcher.output.expect(r" tree \d+$", timeout=15)
    emulator.ctl("zone 2 open")
    watcher.output.expect(r"update zone 2 ")
    target = f"127.0.0.1:{status_port}"
    prometheus = prometheus_for(target)

    def of_service(name):
        return f'{name}{{instance="{target}"}}'
    # Rates need a few scrapes: wait until the CPU's rate over the dashboard's window is there.
    settled = wait_for_answer(
        prometheus, f'rate({of_service("process_cpu_seconds_total")}[10s]) and on (instance) '
                    f'{of_service("alvorin_panel_servers_logged_in")} == 1', bool, timeout=30)
    assert settled, prometheus.output()
    assert prometheus.query(f'up{{job="alvorin",instance="{target}"}} == 1')

    # Every alert expression is empty while all is well.
    for rule in alert_rules():
        assert prometheus.query(rule["expr"]) == [], rule["alert"]

    def rules_loaded():
        return [rule for group in prometheus.api("rules")["groups"] for rule in group["rules"]]
    # Every rule evaluated (a second apart) without an error, and none pending or firing.
    assert wait_until(lambda: all(rule["health"] == "ok" for rule in rules_loaded()), timeout=15)
    assert len(rules_loaded()) == len(alert_rules())
    for rule in rules_loaded():
        assert rule["state"] == "inactive", rule

    # Every query of the dashboard returns data, with its variables filled in as Grafana fills
    # them, and its variables' own queries find this service and its panel.
    variables = {"$instance": target, "$panel_id": "1", **TIME_VARIABLES}
    for title, query in dashboard_targets():
        assert prometheus.query(filled(query, variables)), f"{title}: {query}"
    choices = {}
    for name, selector, label in dashboard_variable_queries():
        choices[name] = prometheus.api(f"label/{label}/values",
                                       **{"match[]": filled(selector, variables)})
    assert choices == {"instance": [target], "panel_id": ["1"]}

    # The unlinked-panel expression names the panel once its link drops, and nothing once it is
    # back.
    unlinked = next(r["expr"] for r in alert_rules() if r["alert"] == "AlvorinPanelUnlinked")
    emulator.ctl("link drop")
    assert panel_ids(wait_for_answer(prometheus, unlinked, bool, timeout=15)) == ["1"]
    emulator.ctl("link accept")
    assert wait_for_answer(prometheus, unlinked, lambda result: result == [], timeout=30) == []
