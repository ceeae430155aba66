// benchcheck on the page: its prompts answered from the page's console line, the drawn path
// growing while test course v2 runs, and what a page opened after the end still shows.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import {
  answer, consoleText, eventually, keepScreenshot, launchBrowser, legend, openPage, programs,
  startRobotsim,
} from "./harness.mjs";

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.cleanUp());

const travelled = async (page) => parseFloat((await legend(page))["distance travelled"] ?? "NaN");

test("the page answers benchcheck's prompts and draws test course v2 as it runs", async () => {
  const run = await startRobotsim([], programs.benchcheck);
  try {
    const page = await openPage(browser, run.address);
    await page.waitForFunction(() => document.title === "robotsim: benchcheck");
    await eventually("the menu on the page", async () => (await consoleText(page)).includes("走行テストv4:6"));
    await answer(page, "4");
    await eventually("the speed prompt", async () => (await consoleText(page)).includes("speed?"));
    // 50 cm at 10 cm/s: five seconds of a growing path.
    await answer(page, "10");
    const seen = [];
    await eventually("the run to its end", async () => {
      const now = await travelled(page);
      if (!seen.includes(now)) {
        seen.push(now);
      }
      return now === 50;
    }, 30);
    const growing = seen.filter((d) => d > 0 && d < 50);
    assert.ok(growing.length >= 3, "distances seen on the way: " + seen.join(", "));
    assert.deepEqual(seen.filter(Number.isFinite), [...seen.filter(Number.isFinite)].sort((a, b) => a - b));
    assert.equal((await legend(page))["distance drawn"], "50.0 cm");
    assert.match(await consoleText(page), /> 4\n[^]*speed\?\n> 10\n/);
    await page.waitForFunction(() => document.body.dataset.ended === "true");
    assert.match(await page.$eval("#status", (el) => el.textContent), /ended with exit status 0/);
    assert.deepEqual(run.requests(), ["line 20", "straight 10 cm/s 50 cm", "line 0"]);
    assert.match(await page.$eval("#latest-out", (el) => el.textContent), /line 0$/);
    await keepScreenshot(page, "benchcheck-course");

    // The run is over, robotsim and its page stay: a page opened now shows all of it.
    const late = await openPage(browser, run.address);
    await late.waitForFunction(() => document.body.dataset.ended === "true");
    assert.equal((await legend(late))["distance drawn"], "50.0 cm");
    assert.match(await consoleText(late), /Arduino opened/);
    assert.equal(await late.$eval("#line", (el) => el.disabled), true);
    assert.deepEqual([...page.problems, ...late.problems], []);
    assert.equal(run.exit, null, "robotsim stays until it is ended");
    // Ctrl-C ends robotsim, with the program's exit status.
    assert.deepEqual(await run.stop(), { code: 0, signal: null }, run.err);
  } finally {
    await run.stop();
  }
});

test("ending the input from the page ends benchcheck at its menu", async () => {
  const run = await startRobotsim([], programs.benchcheck);
  try {
    const page = await openPage(browser, run.address);
    await eventually("the menu", async () => (await consoleText(page)).includes("走行テストv4:6"));
    await page.click("#end-input");
    await page.waitForFunction(() => document.body.dataset.ended === "true");
    assert.deepEqual(run.requests(), []);
    assert.deepEqual(page.problems, []);
  } finally {
    await run.stop();
  }
});
