#!/usr/bin/env python3
"""The example program's main job, run as scripts/run-example.sh runs it (through the namespace
wrapper) and checked from its output, its home and the packets on the namespace's lo.

    example_test.py --wrapper examples/run-in-namespace.sh --example build/examples/trelk_example
"""
import argparse
import concurrent.futures
import html.parser
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDER = os.path.join(HERE, "lo_recorder.py")
DEVICE = "dev1.example.test"
NAMESPACE_ADDRESS = "198.18.0.1"
UNUSED_ADDRESS = "198.18.9.9"
STREAM_BYTES = 8 * 1024 * 1024
RUN_LIMIT_S = 60
# maxConnectTimeCP in the example's configuration, and the slack the failure may take past it.
CONNECT_LIMIT_S = 8.0 + 3.0
# A call that fails before anything is sent.
AT_ONCE_S = 1.0
BROWSER = "/usr/bin/chromium"
BROWSER_LIMIT_S = 60
# One page of the served web UI, asked without the browser.
PAGE_LIMIT_S = 30
# Straight to the loopback address, whatever proxy the environment names.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))
# Each function's form on the served device root: the fields it submits, and its answer.
SUBMITS = {
    "add.json": ({"a": "2", "b": "40"}, {"sum": 42}),
    "get_name.json": ({}, {"name": "Example device dev1"}),
}
ERROR_LINE = re.compile(r"\[[A-Z_]+,(error|fatal|aderr)\]")
WARNING_LINE = re.compile(r"\[[A-Z_]+,warn_?\]")
# The first line of the login: what comes before it is the start-up.
LOGIN_LINE = "Create new ClientPeerRootAutomata"
# The stream's pulse logs an event it reaches late at error level; on a loaded machine (the
# sanitizer build) one comes a few milliseconds late now and then: no fault of the run.
LATE_PULSE = re.compile(r"streamc\.cpp\(\d+\): +negative timeout -(\d+)ms changing timeout to 100ms$")
LATE_PULSE_MS = 50
REUSE_LINE = "Re-using cached micro connection to " + DEVICE
STAMP = re.compile(r"^\[ *(\d+\.\d\d) s\] (.*)$")
# The step, the status by name and number, the event by name and number.
FAILED = re.compile(r"^FAILED: (.*): (TRELK_[A-Z_]+|status -?\d+) \((-?\d+)\)(?:, event (\S+) \((\d+)\))?(?:: .*)?$")
SERVING = re.compile(r"^web UI: open (http://127\.0\.0\.1:(\d+)/\S+) \(the device's pages: (http://\S+)\); Ctrl-C ends$")
CALL = re.compile(r"^call (trelk://\S+) \((\d+\.\d+) s\): (.*)$")

ARGS = None


class Run:
    """One run of the example through the wrapper: exit status, output, its step lines."""

    def __init__(self, args, home, recorder_report=None, env=None):
        self.home = home
        command = [ARGS.wrapper]
        if home is None:
            home = []
        else:
            home = [home]
        if recorder_report:
            command += [sys.executable, RECORDER, recorder_report, "--"]
        command += [ARGS.example] + args + home
        started = time.monotonic()
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True, env=env)
        self.killed = False
        try:
            self.stdout, self.stderr = process.communicate(timeout=RUN_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.killed = True
            os.killpg(process.pid, signal.SIGKILL)
            self.stdout, self.stderr = process.communicate()
        self.seconds = time.monotonic() - started
        self.status = process.returncode
        self.steps = []  # (seconds, text)
        for line in self.stdout.splitlines():
            m = STAMP.match(line)
            if m:
                self.steps.append((float(m.group(1)), m.group(2)))

    def last_step(self):
        return self.steps[-1][1] if self.steps else "(no step line)"

    def describe(self):
        return "exit %s after %.2f s; stdout:\n%s\nstderr:\n%s" % (self.status, self.seconds, self.stdout,
                                                                     self.stderr)

    def failure(self):
        """The FAILED line's step, status, event code and name."""
        for _, text in self.steps:
            m = FAILED.match(text)
            if m:
                return m.group(1), int(m.group(3)), int(m.group(5) or 0), m.group(4)
        return None

    def calls(self):
        """URL -> (seconds, JSON text) for each call line, failed or not."""
        found = {}
        for _, text in self.steps:
            failed = FAILED.match(text)
            m = CALL.match(failed.group(1) if failed else text)
            if m:
                found[m.group(1)] = (float(m.group(2)), m.group(3))
        return found


def figures(run):
    """The run's times and rates, for the test's output."""
    stream = re.search(r"stream: \d+ bytes each way, (\S+) MB/s up, (\S+) MB/s down", run.stdout)
    calls = ", ".join("%s %.3f s" % (url.rsplit("/", 1)[1], seconds) for url, (seconds, _) in run.calls().items())
    return "run in %s: exit %s after %.2f s; %s; stream %s MB/s up, %s MB/s down" % (
        run.home, run.status, run.seconds, calls, stream.group(1) if stream else "-", stream.group(2) if stream else "-")


def late_pulse(line):
    m = LATE_PULSE.search(line)
    return m is not None and int(m.group(1)) <= LATE_PULSE_MS


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def log_path(home):
    return os.path.join(home, "logs", "trelk-api-log.txt")


# The healthy run's step lines in order: each a pattern of the whole text after the time.
def healthy_steps(home):
    h = re.escape(home)
    pages = h + "/example-pages"
    url = re.escape("trelk://%s/" % DEVICE)
    steps = [
        r"start-up: status 0, home " + h,
        r'device: %s \("(?P<name>[^"]+)"\), basestation: %s:\d+ UDP, data code 8970' % (re.escape(DEVICE),
                                                                                      re.escape(NAMESPACE_ADDRESS)),
        r"interface: get_name\.json \(raw name\), add\.json \(uint32 a, b -> uint32 sum\)",
        r"user: guest2, client peer \S+",
        r"call %sget_name\.json\? \(\d+\.\d+ s\): .*" % url,
        r"call %sadd\.json\?a=2&b=40 \(\d+\.\d+ s\): .*" % url,
        r"stream: 8 MiB each way on tag \d+, time-out 68 s",
    ]
    steps += [r"stream: %d %%, \d+\.\d MiB sent, \d+\.\d MiB received" % (10 * m) for m in range(1, 11)]
    steps += [
        r"stream: (?P<bytes>\d+) bytes each way, (?P<up>\d+\.\d) MB/s up, (?P<down>\d+\.\d) MB/s down, "
        r"SHA-256 (?P<hashes>\S+)",
        r"page %s: \d+ bytes, text/html, saved to %s/device\.html" % (url, pages),
        r"page %sget_name\.json\?: \d+ bytes, text/html(; charset=utf-8)?, saved to %s/get_name\.html" % (url, pages),
        r"pages saved in " + pages,
        r"basestation: (?P<handshakes>\d+) handshake\(s\), \d+ STATS packets",
        r"shut-down: status (?P<shutdown>-?\d+); total \d+\.\d\d s",
    ]
    return [re.compile("^" + s + "$") for s in steps]


class LinkTexts(html.parser.HTMLParser):
    """The texts of the DOM's links."""

    def __init__(self):
        super().__init__()
        self.texts = []
        self._in_link = False

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self._in_link = True
            self.texts.append("")

    def handle_endtag(self, tag):
        if tag == "a":
            self._in_link = False

    def handle_data(self, data):
        if self._in_link:
            self.texts[-1] += data.strip()


class Links(LinkTexts):
    """The DOM's links: their texts and their targets, resolved against the page's address."""

    def __init__(self, base):
        super().__init__()
        self.base = base
        self.urls = []

    def handle_starttag(self, tag, attrs):
        super().handle_starttag(tag, attrs)
        if tag == "a":
            self.urls.append(urllib.parse.urljoin(self.base, dict(attrs).get("href") or ""))


def dump_dom(path):
    """The DOM of a file (or a URL) as headless Chromium builds it, run as the C++ tests' helper runs it."""
    with tempfile.TemporaryDirectory() as profile:
        command = [BROWSER, "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                   "--disable-extensions", "--user-data-dir=" + profile, "--virtual-time-budget=5000",
                   "--disable-background-networking"]
        if os.geteuid() == 0:
            command.append("--no-sandbox")
        command += ["--dump-dom", path if "://" in path else "file://" + path]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   stdin=subprocess.DEVNULL, text=True, start_new_session=True)
        try:
            dom, _ = process.communicate(timeout=BROWSER_LIMIT_S)
        except subprocess.TimeoutExpired:
            dom = None
        finally:
            # Helpers the browser left behind go with its group.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        return dom if process.returncode == 0 or dom else None


class Work:
    """A folder for the whole test, removed at its end; made before any class runs."""
    root = None

    @classmethod
    def path(cls, *names):
        return os.path.join(cls.root, *names)


class MainJobTest(unittest.TestCase):
    """Two healthy runs in one home, each under the packet recorder."""

    @classmethod
    def setUpClass(cls):
        cls.home = Work.path("home")
        cls.runs = []
        cls.logs = []  # what each run added to the log
        for n in range(2):
            report = Work.path("traffic-%d.json" % n)
            before = read(log_path(cls.home)) if os.path.exists(log_path(cls.home)) else ""
            run = Run([], cls.home, recorder_report=report)
            after = read(log_path(cls.home)) if os.path.exists(log_path(cls.home)) else ""
            run.log = after[len(before):] if after.startswith(before) else after
            run.traffic = read_json(report) if os.path.exists(report) else None
            # The pages of this run, before the next one overwrites them.
            run.pages = {}
            for name in ("device.html", "get_name.html"):
                page = os.path.join(cls.home, "example-pages", name)
                if os.path.exists(page):
                    kept = Work.path("run-%d-%s" % (n, name))
                    shutil.copyfile(page, kept)
                    run.pages[name] = kept
            cls.runs.append(run)
            print(figures(run), file=sys.stderr)

    def each_run(self):
        """The runs, each checked in a subtest of its own."""
        for n, run in enumerate(self.runs):
            yield self.subTest(run=n + 1), run

    def matched(self, run):
        """The step lines against the healthy run's patterns, in order; the named parts found."""
        patterns = healthy_steps(self.home)
        texts = [text for _, text in run.steps]
        self.assertEqual(len(texts), len(patterns), run.describe())
        parts = {}
        for text, pattern in zip(texts, patterns):
            m = pattern.match(text)
            self.assertIsNotNone(m, "step line %r does not match %s\n%s" % (text, pattern.pattern, run.describe()))
            parts.update({k: v for k, v in m.groupdict().items() if v is not None})
        return parts

    def test_exits_0_in_time(self):
        for scope, run in self.each_run():
            with scope:
                self.assertFalse(run.killed, "killed after %d s at step: %s" % (RUN_LIMIT_S, run.last_step()))
                self.assertEqual(run.status, 0, run.describe())

    def test_step_lines_in_order_and_times_not_decreasing(self):
        for scope, run in self.each_run():
            with scope:
                self.matched(run)
                times = [t for t, _ in run.steps]
                self.assertEqual(times, sorted(times), run.describe())

    def test_calls_answer_the_device_name_and_42(self):
        for scope, run in self.each_run():
            with scope:
                parts = self.matched(run)
                calls = run.calls()
                name = json.loads(calls["trelk://%s/get_name.json?" % DEVICE][1])
                self.assertEqual(name, {"request": {}, "response": {"name": parts["name"]}})
                add = json.loads(calls["trelk://%s/add.json?a=2&b=40" % DEVICE][1])
                self.assertEqual(add["response"], {"sum": 42})

    def test_second_call_reuses_the_connection_of_the_one_handshake(self):
        for scope, run in self.each_run():
            with scope:
                self.assertIn(REUSE_LINE, run.log)
                self.assertEqual(self.matched(run)["handshakes"], "1")

    def test_stream_carries_8_mib_each_way_unchanged(self):
        for scope, run in self.each_run():
            with scope:
                parts = self.matched(run)
                self.assertEqual(int(parts["bytes"]), STREAM_BYTES)
                self.assertEqual(parts["hashes"], "match")
                self.assertGreater(float(parts["up"]), 0)
                self.assertGreater(float(parts["down"]), 0)

    def test_device_page_names_both_functions_in_the_browser(self):
        if not os.access(BROWSER, os.X_OK):
            self.skipTest("chromium is not installed (scripts/install-deps.sh)")
        for scope, run in self.each_run():
            with scope:
                dom = dump_dom(run.pages["device.html"])
                self.assertTrue(dom, "the browser did not render " + run.pages["device.html"])
                links = LinkTexts()
                links.feed(dom)
                self.assertIn("get_name.json", links.texts, dom)
                self.assertIn("add.json", links.texts, dom)

    def test_web_ui_json_is_the_rpc_json(self):
        for scope, run in self.each_run():
            with scope:
                rpc = run.calls()["trelk://%s/get_name.json?" % DEVICE][1]
                self.assertEqual(json.loads(read(run.pages["get_name.html"])), json.loads(rpc))

    def test_shut_down_0(self):
        for scope, run in self.each_run():
            with scope:
                self.assertEqual(self.matched(run)["shutdown"], "0")

    def test_log_holds_no_error_line(self):
        for scope, run in self.each_run():
            with scope:
                self.assertTrue(run.log)
                errors = [line for line in run.log.splitlines() if ERROR_LINE.search(line) and not late_pulse(line)]
                self.assertEqual(errors, [])

    def test_start_up_logs_no_warning_or_error(self):
        for scope, run in self.each_run():
            with scope:
                lines = run.log.splitlines()
                login = next((i for i, line in enumerate(lines) if LOGIN_LINE in line), None)
                self.assertIsNotNone(login, "no login in the log")
                complaints = [line for line in lines[:login] if WARNING_LINE.search(line) or ERROR_LINE.search(line)]
                self.assertEqual(complaints, [])

    def test_only_namespace_traffic(self):
        for scope, run in self.each_run():
            with scope:
                self.assertIsNotNone(run.traffic, run.describe())
                self.assertEqual(run.traffic["drops"], 0, "the recorder missed packets")
                self.assertGreater(run.traffic["packets"], 0)
                self.assertEqual(run.traffic["other"], [])
                outside = [a for a in run.traffic["addresses"] if not a.startswith("127.") and a != NAMESPACE_ADDRESS]
                self.assertEqual(outside, [], run.traffic)


class RecorderTest(unittest.TestCase):
    def test_sees_a_stun_server_nothing_holds(self):
        report = Work.path("traffic-stun.json")
        run = Run(["--stun-server", UNUSED_ADDRESS, "--megabytes", "1"], Work.path("home-stun"),
                  recorder_report=report)
        self.assertEqual(run.status, 0, run.describe())
        self.assertIn(UNUSED_ADDRESS, read_json(report)["addresses"])


class FailureTest(unittest.TestCase):
    def test_failures(self):
        blocker = Work.path("a-file")
        open(blocker, "w").close()
        unusable = os.path.join(blocker, "home")
        missing_url = "trelk://%s/missing.json?a=2&b=40" % DEVICE
        name_url = "trelk://%s/get_name.json?" % DEVICE
        # name, arguments, home, exit status (None: any but 0), event (None: any, 0: none), URL of
        # the failed call, most seconds that call may take.
        cases = [
            ("no basestation", ["--no-basestation"], "home-nb", 26, None, name_url, CONNECT_LIMIT_S),
            ("no device", ["--no-device"], "home-nd", None, 1000015, name_url, CONNECT_LIMIT_S),
            ("no such function", ["--function", "missing.json"], "home-nf", None, 2000027, missing_url, AT_ONCE_S),
            ("unusable home", [], unusable, 18, 0, None, None),
        ]
        for name, args, home, status, event, url, limit in cases:
            with self.subTest(name):
                run = Run(args, Work.path(home))
                print("%s: exit %s after %.2f s; %s" % (name, run.status, run.seconds, run.failure()), file=sys.stderr)
                self.assertFalse(run.killed, "killed after %d s at step: %s" % (RUN_LIMIT_S, run.last_step()))
                self.assertNotEqual(run.status, 0, run.describe())
                if status is not None:
                    self.assertEqual(run.status, status, run.describe())
                failure = run.failure()
                self.assertIsNotNone(failure, run.describe())
                step, failed_status, failed_event, event_name = failure
                self.assertIn("Last ", run.stdout, "no log lines after the failure")
                if status is not None:
                    self.assertEqual(failed_status, status)
                if event is None:
                    self.assertNotEqual(failed_event, 0, run.describe())
                    self.assertTrue(event_name)
                else:
                    self.assertEqual(failed_event, event, run.describe())
                if url is not None:
                    seconds, _ = run.calls()[url]
                    self.assertLessEqual(seconds, limit, run.describe())
                else:
                    self.assertIn(unusable, step)

    def test_outside_the_namespace_the_missing_address_is_a_failure_not_a_crash(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind((NAMESPACE_ADDRESS, 0))
            self.skipTest("this host holds %s: the example would run here" % NAMESPACE_ADDRESS)
        except OSError:
            pass
        finally:
            probe.close()
        home = Work.path("home-outside")
        process = subprocess.run([ARGS.example, home], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 timeout=RUN_LIMIT_S)
        self.assertEqual(process.returncode, 1, process.stdout + process.stderr)
        self.assertIn("FAILED: no UDP port free on %s (run through examples/run-in-namespace.sh): TRELK_FAILED (1)"
                      % NAMESPACE_ADDRESS, process.stdout)

    def test_no_namespace_exits_2_before_the_program_runs(self):
        # A PATH without unshare: the wrapper cannot make its namespaces.
        bin_dir = Work.path("bin-without-unshare")
        os.makedirs(bin_dir, exist_ok=True)
        for tool in ("bash", "mktemp", "rm"):
            found = shutil.which(tool)
            if found and not os.path.exists(os.path.join(bin_dir, tool)):
                os.symlink(found, os.path.join(bin_dir, tool))
        env = dict(os.environ, PATH=bin_dir)
        env.pop("TRELK_IN_NAMESPACE", None)
        home = Work.path("home-no-namespace")
        run = Run([], home, env=env)
        self.assertEqual(run.status, 2, run.describe())
        # Naming the need: root, or unprivileged user namespaces.
        self.assertIn("run as root", run.stderr)
        self.assertIn("user namespaces", run.stderr)
        self.assertEqual(run.steps, [], run.describe())
        # The example never ran: it would have made its home first.
        self.assertFalse(os.path.exists(home))


class OptionsTest(unittest.TestCase):
    def test_a_dir_that_is_a_file_is_refused(self):
        blocker = Work.path("plain-file")
        open(blocker, "w").close()
        run = Run(["--megabytes", "1"], blocker)
        self.assertEqual(run.status, 64, run.describe())
        self.assertIn(blocker + " is a file", run.stderr)
        self.assertEqual(run.steps, [], run.describe())

    def test_a_run_without_dir_says_it_keeps_its_temporary_folder(self):
        run = Run(["--megabytes", "1"], None)
        self.assertEqual(run.status, 0, run.describe())
        m = re.match(r"^kept the temporary folder (\S+) \(pages and log\); remove it when done$", run.last_step())
        self.assertIsNotNone(m, run.describe())
        kept = m.group(1)
        try:
            self.assertTrue(os.path.isfile(os.path.join(kept, "example-pages", "device.html")))
        finally:
            shutil.rmtree(kept, ignore_errors=True)

    def test_megabytes_outside_its_range_are_refused(self):
        for value in ("0", "4097", "x"):
            with self.subTest(value):
                run = Run(["--megabytes", value], Work.path("home-mb"))
                self.assertEqual(run.status, 64, run.describe())
                self.assertIn("--megabytes takes a number from 1 to 4096", run.stderr)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServeTest(unittest.TestCase):
    """--serve through the wrapper's forward: the web UI opened from outside the namespaces."""

    def setUp(self):
        if not os.access(BROWSER, os.X_OK):
            self.skipTest("chromium is not installed (scripts/install-deps.sh)")
        if not shutil.which("socat"):
            self.skipTest("socat is not installed (scripts/install-deps.sh)")
        self.port = free_port()
        command = [ARGS.wrapper, "--forward", str(self.port), ARGS.example, "--megabytes", "1", "--serve",
                   str(self.port), Work.path("home-serve")]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
        self.lines = []
        self.address = None
        deadline = time.monotonic() + RUN_LIMIT_S
        # Bounded: the output ends when the program does, and the run is bounded by the deadline.
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            self.lines.append(line.rstrip("\n"))
            m = STAMP.match(self.lines[-1])
            served = SERVING.match(m.group(2)) if m else None
            if served:
                self.address, self.device = served.group(1), served.group(3)
                self.assertEqual(int(served.group(2)), self.port)
                break

    def tearDown(self):
        if getattr(self, "process", None) and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.communicate()

    def stop(self):
        """Ctrl-C: SIGINT to the whole group, as a terminal sends it; the rest of the output and the status."""
        os.killpg(self.process.pid, signal.SIGINT)
        try:
            rest, err = self.process.communicate(timeout=RUN_LIMIT_S)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            rest, err = self.process.communicate()
            self.fail("the example did not end after Ctrl-C")
        return self.process.returncode, self.lines + rest.splitlines(), err

    def dom(self, url):
        dom = dump_dom(url)
        self.assertTrue(dom, "the browser did not render " + url)
        return dom

    def answered(self, url):
        """The page's DOM in the browser, once a plain request found it answered: no 4xx or 5xx, no missing template."""
        self.assertTrue(url.startswith(self.origin + "/"), "a link this machine's browser cannot follow: " + url)
        try:
            with DIRECT.open(url, timeout=PAGE_LIMIT_S) as reply:
                status, body = reply.status, reply.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            status, body = e.code, e.read().decode("utf-8", "replace")
        self.assertLess(status, 400, "%s answered %d: %s" % (url, status, body))
        self.assertNotIn("Could not find template", body, url)
        dom = self.dom(url)
        self.assertNotIn("Could not find template", dom, url)
        return dom

    def test_every_link_from_the_start_page_answers_and_each_form_submits_in_the_browser_then_ctrl_c(self):
        self.assertIsNotNone(self.address, "no web UI line in:\n" + "\n".join(self.lines))
        self.origin = "http://127.0.0.1:%d" % self.port
        self.assertTrue(self.address.startswith(self.origin + "/"))
        self.assertEqual(self.device, self.origin + "/")
        # The start page: the web UI's own page, the device it reached among the recent hosts,
        # each of its links (devices found on the LAN, recent hosts) to a page that answers.
        start = self.answered(self.address)
        self.assertIn("<title>", start)
        links = Links(self.address)
        links.feed(start)
        self.assertIn(DEVICE, links.texts, start)
        self.assertEqual(links.urls[links.texts.index(DEVICE)], self.device, start)
        pages = {}
        for url in links.urls:
            pages[url] = self.answered(url)
        # The device root lists both functions, each linking to its form.
        root = pages[self.device]
        links = Links(self.device)
        links.feed(root)
        for name in SUBMITS:
            self.assertIn(name, links.texts, root)
        # Each form, and what submitting it sends: its action with its fields filled, answered
        # by the call's JSON.
        for name, url in zip(links.texts, links.urls):
            with self.subTest(name):
                self.assertIn(name, SUBMITS, root)
                form = self.answered(url)
                action = re.search(r'<form[^>]*method="get"[^>]*action="([^"]+)"', form)
                self.assertIsNotNone(action, form)
                fields, response = SUBMITS[name]
                self.assertEqual(sorted(re.findall(r'<input[^>]*name="([^"]+)"', form)), sorted(fields), form)
                target = urllib.parse.urljoin(url, html.unescape(action.group(1)))
                answer = self.answered(target + "?" + urllib.parse.urlencode(fields))
                text = re.sub(r"<[^>]+>", "", answer)
                self.assertEqual(json.loads(html.unescape(text))["response"], response, answer)
                for link in re.findall(r'href="([^"]+)"', answer):
                    self.answered(urllib.parse.urljoin(target, html.unescape(link)))
        status, lines, err = self.stop()
        self.assertEqual(status, 0, "\n".join(lines) + err)
        steps = [STAMP.match(l).group(2) for l in lines if STAMP.match(l)]
        self.assertIn("web UI: interrupted, shutting down", steps)
        self.assertTrue(steps[-1].startswith("shut-down: status 0;"), steps)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wrapper", required=True)
    parser.add_argument("--example", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the test's folder")
    ARGS, rest = parser.parse_known_args()
    ARGS.wrapper = os.path.abspath(ARGS.wrapper)
    ARGS.example = os.path.abspath(ARGS.example)
    Work.root = tempfile.mkdtemp(prefix="trelk-example-test-")
    try:
        ok = run_classes_at_once(rest)
    finally:
        if Work.root and not ARGS.keep:
            shutil.rmtree(Work.root, ignore_errors=True)
        elif Work.root:
            print("kept " + Work.root)
    return 0 if ok else 1


def run_classes_at_once(names):
    """Each test class in a thread of its own (every run has its own namespaces and home; the
    classes share nothing), its cases in order as before; each class's report printed whole."""
    loader = unittest.defaultTestLoader
    module = sys.modules[__name__]
    suite = loader.loadTestsFromNames(names, module) if names else loader.loadTestsFromModule(module)
    by_class = {}

    def collect(tests):
        for test in tests:
            if isinstance(test, unittest.TestSuite):
                collect(test)
            else:
                by_class.setdefault(type(test), unittest.TestSuite()).addTest(test)

    collect(suite)

    def run(tests):
        stream = io.StringIO()
        started = time.monotonic()
        result = unittest.TextTestRunner(stream=stream, verbosity=2).run(tests)
        return result, stream.getvalue(), time.monotonic() - started

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(by_class))) as pool:
        reports = [(cls.__name__, pool.submit(run, tests)) for cls, tests in by_class.items()]
        ok = True
        for name, future in reports:
            result, text, seconds = future.result()
            print("== %s (%.1f s)\n%s" % (name, seconds, text), file=sys.stderr)
            ok = ok and result.wasSuccessful()
    return ok


if __name__ == "__main__":
    sys.exit(main())
