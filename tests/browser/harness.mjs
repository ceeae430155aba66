// What the browser tests share: robotsim started with --view on a free port, Debian's chromium
// started headless by puppeteer-core, and a screenshot of each page kept in the build folder.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

export const programs = {
  robotsim: process.env.ROBOTSIM,
  benchcheck: process.env.BENCHCHECK,
  buttondrive: process.env.BUTTONDRIVE,
};
const screenshots = process.env.SCREENSHOT_DIR ?? tmpdir();

// Polls `probe` until it gives something truthy; fails with `what` after `seconds`.
export async function eventually(what, probe, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const got = await probe();
    if (got) {
      return got;
    }
    if (Date.now() > end) {
      throw new Error("never happened: " + what);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// robotsim --view --port 0 [flags] -- program, in a folder of its own; resolves once the page's
// address is printed.
export async function startRobotsim(flags, program) {
  const folder = mkdtempSync(join(tmpdir(), "robotsim-browser-"));
  const trace = join(folder, "trace.txt");
  const child = spawn(
    programs.robotsim,
    ["--view", "--port", "0", "--trace", trace, ...flags, "--", program],
    { cwd: folder, stdio: ["ignore", "pipe", "pipe"] },
  );
  const run = { child, folder, trace, out: "", err: "", exit: null };
  child.stdout.on("data", (d) => (run.out += d));
  child.stderr.on("data", (d) => (run.err += d));
  run.ended = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve((run.exit = { code, signal }))),
  );
  const address = await eventually(
    "robotsim printing the page's address",
    () => run.exit ? Promise.reject(new Error("robotsim ended: " + run.err)) :
      /the page: (http:\/\/127\.0\.0\.1:\d+\/)/.exec(run.err)?.[1],
    20,
  );
  run.address = address;
  // The trace's frames from the program, as "straight 30 cm/s 30000 cm".
  run.requests = () =>
    existsSync(trace)
      ? readFileSync(trace, "utf8")
          .split("\n")
          .filter((line) => line.includes(" prog>ctl "))
          .map((line) => line.replace(/^.*prog>ctl +([0-9a-f]{2} ){6}[0-9a-f]{2} +/, ""))
          .filter((meaning) => !meaning.endsWith("?"))
      : [];
  // As Ctrl-C; a program that is still running takes a second one as the order to end at once,
  // and a run that still has not ended after that is killed.
  run.stop = async () => {
    for (const signal of ["SIGINT", "SIGINT", "SIGKILL"]) {
      if (run.exit !== null) {
        break;
      }
      child.kill(signal);
      await Promise.race([run.ended, new Promise((r) => setTimeout(r, 5000))]);
    }
    const end = await run.ended;
    rmSync(folder, { recursive: true, force: true });
    return end;
  };
  return run;
}

export async function launchBrowser() {
  const executablePath = execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"])
    .toString()
    .trim();
  const userDataDir = mkdtempSync(join(tmpdir(), "robotsim-chromium-"));
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  // Chromium's sandbox refuses to start as root; anyone else keeps it.
  if (process.getuid?.() === 0) {
    args.push("--no-sandbox");
  }
  const browser = await puppeteer.launch({ executablePath, headless: true, userDataDir, args });
  browser.cleanUp = async () => {
    await browser.close();
    rmSync(userDataDir, { recursive: true, force: true });
  };
  return browser;
}

// A page at robotsim's address, failing the test on any script error or refused resource; once
// its feed is live unless `live` is false. `viewport` as puppeteer takes it. Waits on a page poll
// on a timer: a page behind another one gets no animation frames.
export async function openPage(browser, address,
                               { live = true, viewport = { width: 1400, height: 1000 } } = {}) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push("page error: " + e.message));
  page.on("console", (m) => {
    if (m.type() === "error") {
      page.problems.push("console error: " + m.text() + " " + (m.location()?.url ?? ""));
    }
  });
  page.on("requestfailed", (r) =>
    page.problems.push("request failed: " + r.url() + " " + r.failure()?.errorText));
  await page.goto(address, { waitUntil: "load" });
  if (live) {
    await page.waitForFunction(() => document.getElementById("link").textContent === "live",
      { polling: 100 });
  }
  return page;
}

// The whole page, or with fullPage false what the window shows.
export async function keepScreenshot(page, name, { fullPage = true } = {}) {
  mkdirSync(screenshots, { recursive: true });
  const file = join(screenshots, name + ".png");
  await page.screenshot({ path: file, fullPage });
  console.log("screenshot: " + file);
  return file;
}

export const consoleText = (page) => page.$eval("#lines", (el) => el.textContent);

// Types a line into the page's console input and sends it.
export async function answer(page, text) {
  await page.click("#line", { clickCount: 3 });
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("line").value === "", { polling: 100 });
}

// The picture's legend, as { "distance travelled": "12.3 cm", ... }.
export const legend = (page) =>
  page.$$eval("#picture #legend text", (texts) =>
    Object.fromEntries(
      texts.map((t) => t.textContent).filter((t) => t.includes(": ")).map((t) => t.split(": ")),
    ),
  );
