"""Browser tests of `ddhost ui`: a headless browser opens the page with its token and works through
it against the simulated transmitter. Each step takes a screenshot when it fails; with --shots DIR
the page's views are saved there as PNG files (the README's screenshots).

Run by ctest: /usr/bin/python3 browser_test.py --ddhost build/bin/ddhost --work build/tmp/ui-browser
"""
import argparse
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import traceback
import urllib.error
import urllib.request

SKIP = 77  # ctest's SKIP_RETURN_CODE for this test


def missing(reason):
    # In CI a missing browser is a failure, elsewhere the test is skipped.
    print(f"browser test: {reason}", file=sys.stderr)
    sys.exit(1 if os.environ.get("CI", "").lower() in ("1", "true", "yes") else SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    missing("python3-selenium is not installed")

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


class Steps:
    def __init__(self, driver, work):
        self.driver, self.work, self.failed = driver, work, []

    def run(self, name, fn):
        print(f"browser test: {name}", flush=True)
        try:
            fn()
        except Exception:  # noqa: BLE001 - every failure is reported with its screenshot
            shot = os.path.join(self.work, f"failure-{name}.png")
            try:
                self.driver.save_screenshot(shot)
            except Exception:  # noqa: BLE001
                shot = "(no screenshot)"
            print(f"browser test: FAILED {name} (screenshot {shot})\n{traceback.format_exc()}", file=sys.stderr)
            self.failed.append(name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ddhost", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--shots", help="save a screenshot of each view into this folder")
    args = ap.parse_args()
    if not os.path.exists(CHROMIUM) or not os.path.exists(DRIVER):
        missing("chromium or chromedriver is not installed")
    os.makedirs(args.work, exist_ok=True)
    dataset = os.path.join(args.work, "tank.json")
    # The simulated transmitter keeps its state in a file, with a table of its own (so that a table
    # written that nobody read would show).
    device_state = os.path.join(args.work, "device.json")
    for f in (device_state, device_state + ".lock"):
        if os.path.exists(f):
            os.remove(f)
    device = ["--device", f"sim:{device_state}"]
    first_table = os.path.join(args.work, "first-table.csv")
    with open(first_table, "w", encoding="utf-8") as f:
        f.write("level,volume\n0,0\n0.5,40\n1.5,150\n")
    for step in (["set", "parOperationCode=716"], ["lin", "import", first_table, "--yes"], ["set", "parOperationCode=0"],
                 ["upload", "-o", dataset]):
        subprocess.run([args.ddhost, *device, *step], check=True, stdout=subprocess.DEVNULL)
    # A plant store of the test's own: the simulated transmitter in its inventory, backed up once
    # as it is now. The server records the browser's writes there.
    plant_db = os.path.join(args.work, "plant.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(plant_db + suffix):
            os.remove(plant_db + suffix)
    for step in (["plant", "scan", f"sim:{device_state}"], ["plant", "backup"]):
        subprocess.run([args.ddhost, "--db", plant_db, *step], check=True, stdout=subprocess.DEVNULL)

    server = subprocess.Popen([args.ddhost, "--db", plant_db, *device, "ui", "--dataset", dataset, "--lang", "en"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    url = None
    for _ in range(50):
        line = server.stdout.readline()
        m = re.search(r"(http://127\.0\.0\.1:\d+)/#token=([0-9a-f]{32})", line)
        if m:
            base, token = m.group(1), m.group(2)
            url = f"{base}/#token={token}"
            break
    if not url:
        server.kill()
        print("browser test: ddhost ui printed no address: " + server.stderr.read(), file=sys.stderr)
        return 1

    profile = tempfile.mkdtemp(prefix="ddhost-ui-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # (the HTTPS step's certificate is made by the test, and trusted by no one)
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--window-size=1400,900",
                 "--ignore-certificate-errors"):
        options.add_argument(flag)
    other = None
    driver = None
    try:
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        steps = Steps(driver, args.work)
        # Waits are for conditions; the bound only ends a test that would never see them.
        wait = WebDriverWait(driver, 180)
        by_id = lambda i: driver.find_element(By.ID, i)  # noqa: E731

        def shot(name):
            if args.shots:
                os.makedirs(args.shots, exist_ok=True)
                driver.save_screenshot(os.path.join(args.shots, f"{name}.png"))

        def api(method, path, body=None):
            """The API as a script uses it (not through the page): the device's state as it is."""
            data = json.dumps(body).encode() if body is not None else None
            req = urllib.request.Request(base + path, data=data, method=method,
                                         headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=120) as res:
                    return res.status, json.loads(res.read() or b"null")
            except urllib.error.HTTPError as e:
                return e.code, json.loads(e.read() or b"null")

        def api_job(spec):
            status, job = api("POST", "/api/jobs", spec)
            if status != 202:
                return status, job
            while job["state"] == "running":
                _, job = api("GET", f"/api/jobs/{job['id']}?after={job['version']}")
            return status, job

        def device_table():
            status, job = api_job({"kind": "lin_read"})
            assert status == 202 and job["state"] == "done", (status, job)
            return [tuple(p) for p in job["result"]["points"]]

        last_job = [""]

        def finish_job(state="done"):
            """Waits for the wizard to show a job other than the one before at its end, then closes it."""
            wait.until(lambda d: by_id("wizard").get_attribute("data-state") in ("done", "failed", "refused")
                       and by_id("wizard").get_attribute("data-job") != last_job[0])
            last_job[0] = by_id("wizard").get_attribute("data-job")
            assert by_id("wizard").get_attribute("data-state") == state, by_id("wizard-end").text
            text = by_id("wizard-end").text
            by_id("wizard-close").click()
            wait.until(lambda d: not by_id("wizard").get_attribute("open"))
            return text

        def close_wizard():
            finish_job()

        def open_menu(name):
            link = wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, f".menu-link[data-menu='{name}']")))
            driver.execute_script("for (let d = arguments[0].closest('details'); d; d = d.parentElement.closest('details')) d.open = true;", link)
            link.click()
            wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, f"#entries tr[data-name] ~ tr, #entries tr[data-name]")))
            wait.until(lambda d: by_id("menu-title").text not in ("", "…"))

        def edit(name, value, select=False):
            row = wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, f"#entries tr[data-name='{name}']")))
            row.find_element(By.CSS_SELECTOR, "button.edit").click()
            field = wait.until(EC.presence_of_element_located((By.ID, "edit-value")))
            if select:
                Select(field).select_by_visible_text(value)
            else:
                field.clear()
                field.send_keys(value)
            by_id("edit-send").click()
            close_wizard()
            wait.until(lambda d: by_id("answer").is_displayed())
            return by_id("answer").text

        def open_page():
            driver.get(url)
            wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "1")
            assert "token" not in driver.current_url, "the token stays out of the address once the page has it"
            assert "Sondrix" in by_id("device-name").text
            wait.until(lambda d: "connected" in by_id("connection").text)
            wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#status .chip")) >= 7)

        def walk_menus():
            open_menu("CALIBRATION")
            row = driver.find_element(By.CSS_SELECTOR, "#entries tr[data-name='parEmptyCalibration']")
            assert "15.000" in row.text and " m" in row.text, row.text
            shot("menus")

        def edit_values():
            open_menu("OPERATING_PARAMETER")
            answer = edit("parOperationCode", "716")
            assert "Written" in answer and "parOperationCode" in answer, answer
            open_menu("SYSTEM_PARAMETER")
            answer = edit("parDistanceUnit", "ft", select=True)
            assert "parDistanceUnit = ft" in answer, answer
            open_menu("CALIBRATION")
            row = driver.find_element(By.CSS_SELECTOR, "#entries tr[data-name='parEmptyCalibration']")
            assert "ft" in row.text, row.text
            driver.find_element(By.CSS_SELECTOR, "#entries tr[data-name='parFullCalibration'] button.edit").click()
            wait.until(EC.presence_of_element_located((By.ID, "edit-value")))
            shot("editor")

        def edit_dataset():
            # The data set's offline tree: an edit goes into the data set file, the device is not touched.
            driver.find_element(By.CSS_SELECTOR, "input[name=source][value=dataset]").click()
            open_menu("CALIBRATION_OFFLINE")
            answer = edit("parFullCalibration", "11.5")
            assert "parFullCalibration" in answer and "11.5" in answer, answer
            with open(dataset, encoding="utf-8") as f:
                assert '"parFullCalibration": 11.5' in f.read()
            driver.find_element(By.CSS_SELECTOR, "input[name=source][value=device]").click()
            wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, ".menu-link[data-menu='CALIBRATION']")))

        def run_method():
            button = wait.until(EC.element_to_be_clickable(
                (By.CSS_SELECTOR, "#method-list button[data-method='Reset_Config_changed_Flag']")))
            button.click()
            wait.until(lambda d: by_id("wizard-question").is_displayed())
            assert "Config Changed Flag" in by_id("wizard-prompt").text
            shot("method")
            by_id("wizard-yes").click()
            assert "Completed" in finish_job()

        def trend():
            driver.find_element(By.CSS_SELECTOR, "#tabs button[data-view='trend']").click()
            Select(by_id("trend-interval")).select_by_visible_text("1 s")
            wait.until(lambda d: re.match(r"\d+ samples", by_id("trend-state").text)
                       and int(by_id("trend-state").text.split()[0]) >= 4)
            shot("trend")
            by_id("trend-pause").click()
            assert by_id("trend-pause").text == "Resume"

        def lin_table():
            driver.find_element(By.CSS_SELECTOR, "#tabs button[data-view='lin']").click()
            # Nothing read yet: no table to write, and no zeros shown as if they were one.
            assert not by_id("lin-write").is_enabled(), "Write is offered before a table was read or imported"
            values = {i.get_attribute("value") for i in driver.find_elements(By.CSS_SELECTOR, "#lin-table tbody input")}
            assert values == {""}, values
            # The server does not take the page's word for it either.
            status, answer = api("POST", "/api/jobs", {"kind": "lin_write", "points": [[0, 0]] * 32})
            assert status == 409, (status, answer)
            before = device_table()
            # (levels in feet by now: the distance unit was changed before)
            assert [v for _, v in before[:4]] == [0, 40, 150, 0] and before[2][0] > before[1][0] > 0, before
            by_id("lin-read").click()
            close_wizard()
            wait.until(lambda d: "EXIT_READ_TABLE" in by_id("lin-message").text)
            assert len(driver.find_elements(By.CSS_SELECTOR, "#lin-table tbody tr")) == 32
            assert by_id("lin-write").is_enabled()
            # A table from a CSV file, written to the device (unlocked by the edit before) after
            # the question; No first leaves the device's table as it was.
            rows = [(0.0, 0.0), (1.0, 120.0), (2.0, 260.0), (3.0, 420.0), (4.0, 600.0)]
            csv = os.path.abspath(os.path.join(args.work, "table.csv"))
            with open(csv, "w", encoding="utf-8") as f:
                f.write("level,volume\n" + "".join(f"{a:g},{b:g}\n" for a, b in rows))
            upload = by_id("lin-import")
            driver.execute_script("arguments[0].style.cssText = 'opacity: 1; width: auto; height: auto';", upload)
            upload.send_keys(csv)
            driver.execute_script("arguments[0].style.cssText = '';", upload)  # hidden again behind its button
            wait.until(lambda d: "5 rows imported" in by_id("lin-message").text)
            by_id("lin-write").click()
            wait.until(lambda d: by_id("lin-confirm").get_attribute("open"))
            assert "5 points" in by_id("lin-confirm-text").text, by_id("lin-confirm-text").text
            by_id("lin-confirm-no").click()
            wait.until(lambda d: "not written" in by_id("lin-message").text)
            assert device_table() == before, "the device's table changed though the write was declined"
            by_id("lin-write").click()
            wait.until(lambda d: by_id("lin-confirm").get_attribute("open"))
            by_id("lin-confirm-yes").click()
            assert "Completed" in finish_job()
            wait.until(lambda d: "EXIT_WRITE_TABLE" in by_id("lin-message").text)
            # The device holds the file's table, every row of it, and nothing after it.
            table = device_table()
            assert table[:len(rows)] == rows, table
            assert all(p == (0, 0) for p in table[len(rows):]), table
            shot("lin")

        def other_origin():
            # Another web server on this host (another port: the same site, another origin), whose
            # page the same browser opens after ours: it must not be handed the token, and its
            # page must not get answers of the API.
            received = []

            class Other(http.server.BaseHTTPRequestHandler):
                def do_GET(self):  # noqa: N802 - the library's name
                    received.append(f"{self.requestline}\n{self.headers}")
                    page = f"""<!doctype html><title>other</title><body><script>
                      window.result = {{}};
                      const img = new Image();
                      img.onload = () => {{ window.result.icon = 'loaded'; }};
                      img.onerror = () => {{ window.result.icon = 'refused'; }};
                      img.src = '{base}/api/icon.bmp';
                      fetch('{base}/api/info', {{ credentials: 'include' }})
                        .then((r) => r.text()).then(() => {{ window.result.info = 'read'; }})
                        .catch(() => {{ window.result.info = 'refused'; }});
                      fetch('{base}/api/status', {{ mode: 'no-cors', credentials: 'include' }})
                        .then(() => {{ window.result.status = 'sent'; }}).catch(() => {{ window.result.status = 'refused'; }});
                      fetch('/probe', {{ credentials: 'include' }}).finally(() => {{ window.result.probe = 1; }});
                    </script></body>""".encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(page)))
                    self.end_headers()
                    self.wfile.write(page)

                def log_message(self, *a):
                    pass

            nonlocal other
            other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Other)
            threading.Thread(target=other.serve_forever, daemon=True).start()
            driver.get(f"http://127.0.0.1:{other.server_address[1]}/page.html")
            wait.until(lambda d: d.execute_script(
                "return window.result && window.result.icon && window.result.info && window.result.status && window.result.probe"))
            result = driver.execute_script("return window.result")
            assert result["icon"] == "refused", result
            assert result["info"] == "refused", result
            assert len(received) >= 2, received
            for r in received:
                assert token not in r, f"the other server was handed the token:\n{r}"
            # The page itself goes on working in this tab with the token it kept.
            driver.get(base + "/")
            wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "1")
            wait.until(lambda d: "connected" in by_id("connection").text)

        def compare():
            driver.find_element(By.CSS_SELECTOR, "#tabs button[data-view='datasets']").click()
            wait.until(lambda d: "tank.json" in by_id("dataset-info").text)
            by_id("ds-compare").click()
            wait.until(lambda d: by_id("ds-result").is_displayed())
            names = [td.text for td in driver.find_elements(By.CSS_SELECTOR, "#ds-result tbody tr td:nth-child(2)")]
            assert "parDistanceUnit" in names, names
            by_id("ds-plan").click()
            wait.until(lambda d: "Download plan" in by_id("ds-result-title").text)
            shot("datasets")
            # The download after its plan, verified by reading back.
            by_id("ds-download").click()
            assert "Completed" in finish_job()
            wait.until(lambda d: "verified" in by_id("ds-message").text)
            by_id("ds-compare").click()
            wait.until(lambda d: "difference" in by_id("ds-result-title").text)
            # What is left is the unlock the user made before (the hooks put it back as it was).
            names = {td.text for td in driver.find_elements(By.CSS_SELECTOR, "#ds-result tbody tr td:nth-child(2)")}
            assert names <= {"parOperationCode", "write_protect"}, names

        def report():
            driver.get(base + "/report.html#token=" + token)
            wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "1")
            assert "Configuration report" in by_id("report-title").text
            assert len(driver.find_elements(By.CSS_SELECTOR, "#report-body td.value")) > 5
            shot("report")

        def pending_batch():
            # A batch that changes the distance unit and then a length: the length's field shows the
            # unit the batch sets, the list shows each value with its unit, and the device ends with
            # the length as typed (read from the device, not from the page).
            status, job = api_job({"kind": "set", "assignments": [{"name": "parOperationCode", "value": "716"}]})
            assert job["state"] == "done", job
            status, unit = api("GET", "/api/variable?name=parDistanceUnit")
            assert unit["text"].strip() == "m", unit  # the download of the compare step put m back
            open_page()  # the report step left the page
            open_menu("SYSTEM_PARAMETER")
            row = wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#entries tr[data-name='parDistanceUnit']")))
            row.find_element(By.CSS_SELECTOR, "button.edit").click()
            field = wait.until(EC.presence_of_element_located((By.ID, "edit-value")))
            Select(field).select_by_visible_text("ft")
            by_id("edit-collect").click()
            open_menu("CALIBRATION")
            row = wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#entries tr[data-name='parEmptyCalibration']")))
            assert " m" in row.text, row.text
            row.find_element(By.CSS_SELECTOR, "button.edit").click()
            wait.until(lambda d: d.find_elements(By.ID, "edit-unit") and "ft" == by_id("edit-unit").text.strip())
            field = by_id("edit-value")
            field.clear()
            field.send_keys("50")
            by_id("edit-collect").click()
            items = [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#pending-list li")]
            assert items[-1].endswith("= 50 ft"), items
            by_id("pending-send").click()
            close_wizard()
            status, v = api("GET", "/api/variable?name=parEmptyCalibration")
            assert status == 200 and v["unit"] == "ft" and abs(v["value"] - 50.0) < 1e-4, v

        def plant_page():
            # The Plant page lists the inventory: the device of this window, its backup and status.
            driver.refresh()
            wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "1")
            driver.find_element(By.CSS_SELECTOR, "#tabs button[data-view='plant']").click()
            row = wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#plant-table tbody tr[data-uid]")))
            assert "open in this window" in row.text and "version 1 at" in row.text and "not approved" in row.text, row.text
            assert "plant.db" in by_id("plant-store").text, by_id("plant-store").text
            shot("plant")
            # Its history: the version the backup stored, compared with the device read now.
            row.find_element(By.CSS_SELECTOR, "button.plant-history").click()
            version = wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#history-table tbody tr[data-version='1']")))
            assert "first version" in version.text, version.text
            Select(by_id("history-to")).select_by_value("device")
            by_id("history-compare").click()
            wait.until(lambda d: "against device" in by_id("history-diff-title").text)
            names = {td.text for td in driver.find_elements(By.CSS_SELECTOR, "#history-diff tbody tr td:nth-child(2)")}
            assert "parEmptyCalibration" in names, names  # 50 ft since the batch step
            shot("history")

        def plant_restore():
            # A restore asks first: cancelled, nothing is written.
            version = driver.find_element(By.CSS_SELECTOR, "#history-table tbody tr[data-version='1']")
            version.find_element(By.CSS_SELECTOR, "button.history-restore").click()
            wait.until(lambda d: by_id("restore-confirm").get_attribute("open") is not None)
            by_id("restore-confirm-no").click()
            wait.until(lambda d: "nothing was written" in by_id("history-message").text)
            status, v = api("GET", "/api/variable?name=parEmptyCalibration")
            assert status == 200 and v["unit"] == "ft" and abs(v["value"] - 50.0) < 1e-4, v
            # Confirmed: the version is back on the device, verified, and the device read here says so.
            version.find_element(By.CSS_SELECTOR, "button.history-restore").click()
            wait.until(lambda d: by_id("restore-confirm").get_attribute("open") is not None)
            by_id("restore-confirm-yes").click()
            assert "Completed" in finish_job()
            wait.until(lambda d: "verified: the device holds version 1's values" in by_id("history-message").text)
            status, v = api("GET", "/api/variable?name=parEmptyCalibration")
            assert status == 200 and v["unit"] == "m" and abs(v["value"] - 15.0) < 1e-4, v

        def plant_audit():
            # The device's audit trail, newest first: the restore of this browser session on top.
            driver.find_element(By.CSS_SELECTOR, "#tabs button[data-view='audit']").click()
            wait.until(lambda d: "chain whole" in by_id("audit-chain").text)
            first = wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#audit-table tbody tr[data-seq]")))
            cells = [td.text for td in first.find_elements(By.TAG_NAME, "td")]
            assert cells[5] == "restore" and cells[3].startswith("ui-"), cells
            seqs = [int(r.get_attribute("data-seq")) for r in driver.find_elements(By.CSS_SELECTOR, "#audit-table tbody tr")]
            assert seqs == sorted(seqs, reverse=True), seqs
            shot("audit")

        def https():
            # The page over HTTPS (a certificate made now with the openssl command): it starts, reads
            # the device and keeps no cookie; the server stops cleanly on SIGINT.
            cert, key = os.path.join(args.work, "cert.pem"), os.path.join(args.work, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", key, "-out", cert], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            secure = subprocess.Popen([args.ddhost, "ui", "--lang", "en", "--tls-cert", cert, "--tls-key", key],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                line = secure.stdout.readline()
                m = re.search(r"(https://127\.0\.0\.1:\d+/#token=[0-9a-f]{32})", line)
                assert m, line + secure.stderr.read()
                driver.get(m.group(1))
                wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "1")
                assert driver.execute_script("return location.protocol") == "https:"
                assert "Sondrix" in by_id("device-name").text
                wait.until(lambda d: "connected" in by_id("connection").text)
                assert driver.execute_script("return document.cookie") == ""
                shot("https")
            finally:
                secure.send_signal(signal.SIGINT)
                assert secure.wait(timeout=60) == 0

        steps.run("open_page", open_page)
        for name, fn in (("other_origin", other_origin), ("walk_menus", walk_menus), ("edit_values", edit_values), ("edit_dataset", edit_dataset),
                         ("run_method", run_method),
                         ("trend", trend), ("lin_table", lin_table), ("compare", compare), ("report", report),
                         ("pending_batch", pending_batch), ("plant_page", plant_page), ("plant_restore", plant_restore),
                         ("plant_audit", plant_audit), ("https", https)):
            if "open_page" in steps.failed:
                break
            steps.run(name, fn)
        if steps.failed:
            print(f"browser test: failed: {', '.join(steps.failed)}", file=sys.stderr)
            return 1
        print("browser test: all steps passed")
        return 0
    finally:
        if driver:
            driver.quit()
        if other:
            other.shutdown()
        server.terminate()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
