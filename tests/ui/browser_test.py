"""Browser tests of `ddhost ui`: a headless browser opens the page with its token and works through
it against the simulated transmitter. Each step takes a screenshot when it fails; with --shots DIR
the page's views are saved there as PNG files (the README's screenshots).

Run by ctest: /usr/bin/python3 browser_test.py --ddhost build/bin/ddhost --work build/tmp/ui-browser
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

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
    subprocess.run([args.ddhost, "upload", "-o", dataset], check=True, stdout=subprocess.DEVNULL)

    server = subprocess.Popen([args.ddhost, "ui", "--dataset", dataset, "--lang", "en"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    url = None
    for _ in range(50):
        line = server.stdout.readline()
        m = re.search(r"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{32})", line)
        if m:
            url = m.group(1)
            break
    if not url:
        server.kill()
        print("browser test: ddhost ui printed no address: " + server.stderr.read(), file=sys.stderr)
        return 1

    profile = tempfile.mkdtemp(prefix="ddhost-ui-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--window-size=1400,900"):
        options.add_argument(flag)
    driver = None
    try:
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        steps = Steps(driver, args.work)
        wait = WebDriverWait(driver, 30)
        by_id = lambda i: driver.find_element(By.ID, i)  # noqa: E731

        def shot(name):
            if args.shots:
                os.makedirs(args.shots, exist_ok=True)
                driver.save_screenshot(os.path.join(args.shots, f"{name}.png"))

        def close_wizard():
            wait.until(EC.element_to_be_clickable((By.ID, "wizard-close"))).click()
            wait.until(lambda d: not by_id("wizard").get_attribute("open"))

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
            assert "token" not in driver.current_url, "the token stays out of the address after the first visit"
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
            wait.until(lambda d: "Completed" in by_id("wizard-end").text)
            close_wizard()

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
            by_id("lin-read").click()
            wait.until(lambda d: "Completed" in by_id("wizard-end").text)
            close_wizard()
            wait.until(lambda d: "EXIT_READ_TABLE" in by_id("lin-message").text)
            assert len(driver.find_elements(By.CSS_SELECTOR, "#lin-table tbody tr")) == 32
            # A table from a CSV file, written to the device (unlocked by the edit before).
            csv = os.path.abspath(os.path.join(args.work, "table.csv"))
            with open(csv, "w", encoding="utf-8") as f:
                f.write("level,volume\n0,0\n1,120\n2,260\n3,420\n4,600\n")
            upload = by_id("lin-import")
            driver.execute_script("arguments[0].style.cssText = 'opacity: 1; width: auto; height: auto';", upload)
            upload.send_keys(csv)
            driver.execute_script("arguments[0].style.cssText = '';", upload)  # hidden again behind its button
            wait.until(lambda d: "5 rows imported" in by_id("lin-message").text)
            by_id("lin-write").click()
            wait.until(lambda d: "Completed" in by_id("wizard-end").text)
            close_wizard()
            wait.until(lambda d: "EXIT_WRITE_TABLE" in by_id("lin-message").text)
            level = driver.find_elements(By.CSS_SELECTOR, "#lin-table tbody tr")[2].find_element(By.CSS_SELECTOR, ".volume")
            assert level.get_attribute("value") == "260", level.get_attribute("value")
            shot("lin")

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
            wait.until(lambda d: by_id("wizard-close").is_enabled())
            assert "Completed" in by_id("wizard-end").text, by_id("wizard-end").text
            close_wizard()
            wait.until(lambda d: "verified" in by_id("ds-message").text)
            by_id("ds-compare").click()
            wait.until(lambda d: "difference" in by_id("ds-result-title").text)
            # What is left is the unlock the user made before (the hooks put it back as it was).
            names = {td.text for td in driver.find_elements(By.CSS_SELECTOR, "#ds-result tbody tr td:nth-child(2)")}
            assert names <= {"parOperationCode", "write_protect"}, names

        def report():
            driver.get(url.split("?")[0] + "report.html")
            wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "1")
            assert "Configuration report" in by_id("report-title").text
            assert len(driver.find_elements(By.CSS_SELECTOR, "#report-body td.value")) > 5
            shot("report")

        steps.run("open_page", open_page)
        for name, fn in (("walk_menus", walk_menus), ("edit_values", edit_values), ("edit_dataset", edit_dataset),
                         ("run_method", run_method),
                         ("trend", trend), ("lin_table", lin_table), ("compare", compare), ("report", report)):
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
        server.terminate()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
