#!/usr/bin/python3
"""The web console in a real browser, against real hosts.

    browser_test.py PBXHOST WORK_DIRECTORY

A `pbxhost record` host fills a store from the built-in simulated exchange,
a `pbxhost command` host sends its jobs to a simulated command port, and
`pbxhost serve` serves the store with a clerk and a viewer. Debian's
chromium, driven by chromedriver through python3-selenium (headless, a fresh
profile, nothing fetched from outside), then: logs in, filters the calls and
checks the rows against the store, downloads the CSV and checks it against
`pbxhost calls --csv`, looks at the report, queues a bar job through the
confirmation and waits until the command host has executed it, sends a
forged form without the CSRF token and sees it refused, logs out, and as the
viewer sees no job form and a posted one refused. No page may log an error
in the browser's console. A screenshot of each page goes to
WORK_DIRECTORY/screenshots; their names are printed. Exit 0 when all holds.
"""
import csv
import io
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

PATIENCE = 60


class Fault(Exception):
    pass


def wait_for(condition, what, patience=PATIENCE):
    deadline = time.time() + patience
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    raise Fault("gave up waiting for " + what)


class Hosts:
    def __init__(self, pbxhost, directory):
        self.pbxhost = pbxhost
        self.directory = directory
        self.processes = []

    def run(self, *arguments, stdin=None):
        return subprocess.run([self.pbxhost, *arguments, "--config", "pbxhost.toml"], cwd=self.directory,
                              input=stdin, capture_output=True, text=True, check=True).stdout

    def start(self, name, *arguments):
        log = open(os.path.join(self.directory, name + ".log"), "w+")
        process = subprocess.Popen([self.pbxhost, *arguments, "--config", "pbxhost.toml"], cwd=self.directory,
                                   stdout=log, stderr=subprocess.STDOUT)
        self.processes.append((name, process, log))
        return process, log

    def stop(self):
        for name, process, log in self.processes:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
            log.close()


def query(database, sql, *parameters):
    with sqlite3.connect("file:%s?mode=ro" % database, uri=True) as store:
        return store.execute(sql, parameters).fetchall()


class Browser:
    def __init__(self, base, screenshots, downloads):
        self.base = base
        self.screenshots = screenshots
        self.taken = []
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        self.profile = tempfile.mkdtemp(prefix="pbxhost-chromium-")
        for switch in ("--headless=new", "--disable-gpu", "--disable-background-networking",
                       "--disable-component-update", "--disable-sync", "--no-first-run",
                       "--disable-default-apps", "--window-size=1280,900", "--user-data-dir=" + self.profile):
            options.add_argument(switch)
        # Chromium refuses root unless its sandbox is off; anyone else keeps it.
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.set_page_load_timeout(30)
        self.driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})

    def open(self, path):
        self.driver.get(self.base + path)
        self.check_console(path)

    def check_console(self, where):
        errors = [entry["message"] for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]
        if errors:
            raise Fault("%s: the browser's console shows errors: %s" % (where, errors))

    def shot(self, name):
        path = os.path.join(self.screenshots, name + ".png")
        self.driver.save_screenshot(path)
        self.taken.append(path)

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def table_column(self, table, column):
        rows = self.driver.find_elements(By.CSS_SELECTOR, "table#%s tbody tr" % table)
        return [row.find_elements(By.TAG_NAME, "td")[column].text for row in rows]

    def log_in(self, user, password):
        self.open("/login")
        self.driver.find_element(By.NAME, "user").send_keys(user)
        self.driver.find_element(By.NAME, "password").send_keys(password)
        self.driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
        wait_for(lambda: self.driver.current_url.endswith("/calls"), "the calls after logging in as " + user)
        self.check_console("/calls after the login")

    def post_without_page(self, fields):
        """A form that no page of the console made, posted from the browser."""
        self.driver.execute_script(
            "const form = document.createElement('form'); form.method = 'post'; form.action = '/jobs';"
            "for (const [name, value] of Object.entries(arguments[0])) {"
            "  const input = document.createElement('input'); input.type = 'hidden';"
            "  input.name = name; input.value = value; form.appendChild(input); }"
            "document.body.appendChild(form); form.submit();", fields)
        wait_for(lambda: "Refused" in self.driver.title or "Jobs" in self.driver.title, "the forged form's answer")

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


def check_calls_page(browser, database, extension):
    browser.open("/calls")
    browser.driver.find_element(By.NAME, "extension").send_keys(extension)
    browser.driver.find_element(By.CSS_SELECTOR, "form.filters button").click()
    wait_for(lambda: "extension=" + extension in browser.driver.current_url, "the filtered calls")
    browser.check_console("/calls filtered")
    shown = [int(cell) for cell in browser.table_column("calls", 0)]
    stored = [row[0] for row in query(database, "SELECT id FROM calls WHERE calling = ? "
                                                "ORDER BY start DESC, id DESC LIMIT 50", extension)]
    if not stored or shown != stored:
        raise Fault("the calls of extension %s shown %s are not the store's %s" % (extension, shown, stored))
    numbers = browser.table_column("calls", 4)
    for (called,), number in zip(query(database, "SELECT called FROM calls WHERE calling = ? "
                                                 "ORDER BY start DESC, id DESC LIMIT 50", extension), numbers):
        if called != number:
            raise Fault("call to %s shown as %s" % (called, number))
    return len(shown)


def check_download(browser, hosts, downloads, extension):
    browser.driver.find_element(By.LINK_TEXT, "CSV").click()
    target = os.path.join(downloads, "calls.csv")
    wait_for(lambda: os.path.exists(target) and not os.path.exists(target + ".crdownload") and
             os.path.getsize(target) > 0, "the CSV download")
    downloaded = open(target, newline="").read()
    expected = hosts.run("calls", "--csv", "--extension", extension)
    rows = list(csv.reader(io.StringIO(downloaded)))
    expected_rows = list(csv.reader(io.StringIO(expected)))
    if rows[0] != expected_rows[0] or sorted(rows[1:]) != sorted(expected_rows[1:]):
        raise Fault("the downloaded CSV (%d rows) is not `pbxhost calls --csv` (%d rows)" %
                    (len(rows) - 1, len(expected_rows) - 1))
    return len(rows) - 1


def main():
    pbxhost, directory = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(directory, ignore_errors=True)
    screenshots = os.path.join(directory, "screenshots")
    downloads = os.path.join(directory, "downloads")
    for path in (screenshots, downloads):
        os.makedirs(path)
    database = os.path.join(directory, "pbxhost.db")
    with open(os.path.join(directory, "pbxhost.toml"), "w") as settings:
        settings.write('state_dir = "%s"\ndb = "pbxhost.db"\ntrace_dir = "%s"\n'
                       '[tariff]\ncurrency = "EUR"\ndecimals = 2\npulse_price = "0.12"\n' % (directory, directory))
    hosts = Hosts(pbxhost, directory)
    browser = None
    try:
        hosts.run("passwd", "alice", "--role", "clerk", stdin="alice's password\n")
        hosts.run("passwd", "vera", "--role", "viewer", stdin="vera's password\n")
        hosts.start("record", "record", "--link", "sim:rate=0,count=150,seed=7")
        wait_for(lambda: os.path.exists(database) and query(database, "SELECT COUNT(*) FROM calls")[0][0] >= 60,
                 "the recording host's calls")
        hosts.start("command", "command", "--link", "sim:")
        serve, log = hosts.start("serve", "serve", "--port", "0")
        port = wait_for(lambda: (log.seek(0), re.search(r"serving http://127\.0\.0\.1:(\d+)/", log.read()))[1],
                        "serve to listen")
        browser = Browser("http://127.0.0.1:%s" % port.group(1), screenshots, downloads)

        browser.open("/login")
        browser.shot("login")
        browser.log_in("alice", "alice's password")
        browser.shot("calls")
        extension = query(database, "SELECT calling FROM calls GROUP BY calling ORDER BY COUNT(*) DESC LIMIT 1")[0][0]
        shown = check_calls_page(browser, database, extension)
        browser.shot("calls-filtered")
        downloaded = check_download(browser, hosts, downloads, extension)

        browser.open("/report?period=day")
        if not browser.driver.find_elements(By.CSS_SELECTOR, "svg.chart rect"):
            raise Fault("the report has no chart")
        if "total" not in browser.text() or "EUR" not in browser.text():
            raise Fault("the report has no total with its currency")
        browser.shot("report")

        browser.open("/jobs")
        browser.driver.find_element(By.NAME, "extension").send_keys("201")
        Select(browser.driver.find_element(By.NAME, "job")).select_by_value("bar")
        browser.driver.find_element(By.CSS_SELECTOR, "#job-form button").click()
        wait_for(lambda: "Queue a job?" in browser.driver.title, "the confirmation")
        browser.check_console("/jobs/confirm")
        browser.shot("job-confirm")
        if query(database, "SELECT COUNT(*) FROM jobs")[0][0] != 0:
            raise Fault("a job was queued before it was confirmed")
        browser.driver.find_element(By.CSS_SELECTOR, "#confirm-form button").click()
        wait_for(lambda: re.search(r"/jobs/\d+$", browser.driver.current_url), "the job's page")
        browser.check_console("the job's page")
        wait_for(lambda: (browser.driver.refresh(), browser.driver.find_element(By.ID, "job-outcome").text)[1]
                 == "executed", "the command host to execute the job")
        browser.check_console("the job's page, executed")
        browser.shot("job-executed")
        stored = query(database, "SELECT command, directory, category, outcome FROM jobs")
        if stored != [("67", "201", "5", "executed")]:
            raise Fault("the store's jobs are %s" % stored)

        browser.open("/jobs")
        browser.shot("jobs")
        browser.post_without_page({"job": "bar", "extension": "202", "confirm": "yes"})
        if "did not come from this console" not in browser.text():
            raise Fault("a form without the CSRF token was not refused: " + browser.text()[:300])
        browser.shot("forged-form-refused")
        browser.driver.get_log("browser")  # the refusal's own 403 is not a page's error

        browser.open("/status")
        # Each host's status row, as the store holds it.
        stored_links = sorted(query(database, "SELECT exchange, mode, link FROM link_status"))
        shown_links = sorted(tuple(row.find_elements(By.TAG_NAME, "td")[column].text for column in range(3))
                             for row in browser.driver.find_elements(By.CSS_SELECTOR, "table#status tbody tr"))
        if shown_links != stored_links:
            raise Fault("the status page shows %s, the store holds %s" % (shown_links, stored_links))
        browser.shot("status")

        browser.driver.find_element(By.CSS_SELECTOR, "form.who button").click()
        wait_for(lambda: browser.driver.current_url.endswith("/login"), "the login page after logging out")
        browser.check_console("/login after logging out")
        browser.open("/calls")
        if not browser.driver.current_url.endswith("/login"):
            raise Fault("the calls are still shown after logging out")

        browser.log_in("vera", "vera's password")
        browser.open("/jobs")
        if browser.driver.find_elements(By.ID, "job-form"):
            raise Fault("a viewer is shown the job form")
        browser.shot("jobs-viewer")
        csrf = browser.driver.find_element(By.CSS_SELECTOR, "form.who input[name=csrf]").get_attribute("value")
        browser.post_without_page({"csrf": csrf, "job": "bar", "extension": "203", "confirm": "yes"})
        if "Only a clerk may queue jobs." not in browser.text():
            raise Fault("a viewer's job was not refused: " + browser.text()[:300])
        browser.driver.get_log("browser")
        browser.shot("viewer-refused")
        jobs = query(database, "SELECT COUNT(*) FROM jobs")[0][0]
        if jobs != 1:
            raise Fault("%d jobs in the store, not the one the clerk queued" % jobs)

        for path in browser.taken:
            print("screenshot: " + path)
        print("browser: %d calls shown for extension %s, %d in the CSV, the bar job executed, "
              "forged and viewer's forms refused" % (shown, extension, downloaded))
        return 0
    except Fault as fault:
        print("browser: " + str(fault))
        if browser is not None:
            browser.shot("failure")
            print("screenshot: " + browser.taken[-1])
        for name in ("record", "command", "serve"):
            log = os.path.join(directory, name + ".log")
            if os.path.exists(log):
                print("--- %s.log (end)\n%s" % (name, open(log).read()[-2000:]))
        return 1
    finally:
        if browser is not None:
            browser.close()
        hosts.stop()


if __name__ == "__main__":
    sys.exit(main())
