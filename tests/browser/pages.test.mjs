// The page as its users meet it: more pages than robotsim serves at once, a phone's screen, and
// the help for the program that runs.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import {
  answer, consoleText, eventually, keepScreenshot, launchBrowser, openPage, programs,
  startRobotsim,
} from "./harness.mjs";

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.cleanUp());

const linkText = (page) => page.$eval("#link", (el) => el.textContent);

test("a page past the four served gets its place once one is free, without a reload", async () => {
  const run = await startRobotsim([], programs.benchcheck);
  try {
    const served = [];
    for (let i = 0; i < 4; ++i) {
      served.push(await openPage(browser, run.address));
    }
    const fifth = await openPage(browser, run.address, { live: false });
    await new Promise((r) => setTimeout(r, 3000));
    assert.equal(await linkText(fifth), "reconnecting");
    await served.pop().close();
    await eventually("the fifth page live", async () => (await linkText(fifth)) === "live", 20);
    await eventually("the menu on the fifth page",
      async () => (await consoleText(fifth)).includes("走行テストv4:6"));
    // The refused tries showed as failed requests; nothing else went wrong.
    assert.deepEqual(fifth.problems.filter((p) => !/503|events/.test(p)), []);
  } finally {
    await run.stop();
  }
});

// How wide the page is, and its element that reaches furthest right.
const widths = (page) => page.evaluate(() => ({
  page: document.documentElement.scrollWidth,
  widest: [...document.querySelectorAll("body *")]
    .map((el) => [el.getBoundingClientRect().right, el.tagName + "#" + el.id])
    .sort((a, b) => b[0] - a[0])[0],
}));

test("the page fits a phone's screen, the frames and the long start note included", async () => {
  const run = await startRobotsim([], programs.benchcheck);
  try {
    const page = await openPage(browser, run.address,
      { viewport: { width: 375, height: 667, isMobile: true, hasTouch: true } });
    await eventually("the menu", async () => (await consoleText(page)).includes("走行テストv4:6"));
    await page.waitForFunction(() => document.getElementById("frame-rows").childElementCount > 0,
      { polling: 100 });
    const atStart = await widths(page);
    assert.ok(atStart.page <= 375, JSON.stringify(atStart));
    await answer(page, "4");
    await eventually("the speed prompt", async () => (await consoleText(page)).includes("speed?"));
    await answer(page, "50");
    await page.waitForFunction(() => document.body.dataset.ended === "true",
      { polling: 100, timeout: 30000 });
    await keepScreenshot(page, "phone");
    const atEnd = await widths(page);
    assert.ok(atEnd.page <= 375, JSON.stringify(atEnd));
    assert.deepEqual(page.problems, []);
  } finally {
    await run.stop();
  }
});

test("the buttons' help is that of the program that runs", async () => {
  const help = async (program) => {
    const run = await startRobotsim([], program);
    try {
      const page = await openPage(browser, run.address);
      await page.waitForFunction(() => document.title !== "robotsim");
      return await page.$eval("#panel", (el) => el.textContent.replace(/\s+/g, " "));
    } finally {
      await run.stop();
    }
  };
  const bench = await help(programs.benchcheck);
  assert.match(bench, /benchcheck reads the buttons in its push-button test \(menu 2\) only/);
  assert.doesNotMatch(bench, /buttondrive/);
  const drive = await help(programs.buttondrive);
  assert.match(drive, /buttondrive, once its two speeds are typed: decide forward/);
  assert.doesNotMatch(drive, /benchcheck/);
});
