// The page as its users meet it: more pages than robotsim serves at once, a phone's screen, and
// the help for the program that runs.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  answer, consoleText, eventually, keepScreenshot, launchBrowser, openPage, programs,
  startRobotsim,
} from "./harness.mjs";

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.cleanUp());

const linkText = (page) => page.$eval("#link", (el) => el.textContent);

const buttonsState = (page) => page.evaluate(() => {
  const buttons = [...document.querySelectorAll("[data-button]")];
  return {
    disabled: buttons.map((b) => b.disabled),
    pressed: buttons.map((b) => b.getAttribute("aria-pressed")),
    reason: document.getElementById("buttons-state").textContent,
  };
});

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
    // Without a feed its buttons reach nothing: disabled, and it says why.
    assert.deepEqual(await buttonsState(fifth), {
      disabled: [true, true, true], pressed: ["false", "false", "false"],
      reason: "Waiting for robotsim's feed: the buttons reach nothing yet.",
    });
    await fifth.click("[data-button=decide]");
    assert.equal(await fifth.$eval("[data-button=decide]", (el) => el.classList.contains("down")), false);
    // A place freed is taken within a quarter of a second's retry.
    const freed = Date.now();
    await served.pop().close();
    await eventually("the fifth page live", async () => (await linkText(fifth)) === "live", 20);
    console.log("the fifth page live " + (Date.now() - freed) + " ms after a place was freed");
    assert.equal((await buttonsState(fifth)).reason, "");
    // A reload among four pages: the old feed's place is free as it closes, the new one takes it.
    for (let i = 0; i < 3; ++i) {
      const begun = Date.now();
      await served[0].reload({ waitUntil: "load" });
      await served[0].waitForFunction(() => document.getElementById("link").textContent === "live",
        { polling: 20 });
      const took = Date.now() - begun;
      console.log("a reload among four pages live after " + took + " ms");
      // Milliseconds; a feed refused for a place not yet freed waited 2 s and more.
      assert.ok(took < 2000, "live after " + took + " ms");
    }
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

test("at 200 % zoom the buttons are in sight without scrolling", async () => {
  const run = await startRobotsim([], programs.benchcheck);
  try {
    // A window of 1400 x 1000 at 200 %: 700 x 500 CSS pixels, each drawn twice as large.
    const page = await openPage(browser, run.address,
      { viewport: { width: 700, height: 500, deviceScaleFactor: 2 } });
    await eventually("the menu", async () => (await consoleText(page)).includes("走行テストv4:6"));
    const boxes = await page.$$eval("[data-button]", (buttons) =>
      buttons.map((b) => b.getBoundingClientRect().toJSON()));
    for (const box of boxes) {
      assert.ok(box.top >= 0 && box.bottom <= 500 && box.left >= 0 && box.right <= 700,
        JSON.stringify(box));
    }
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    await keepScreenshot(page, "zoom-200", { fullPage: false });
  } finally {
    await run.stop();
  }
});

test("the page says when the cable is unplugged", async () => {
  const run = await startRobotsim(["--unplug-at", "1"], programs.benchcheck);
  try {
    const page = await openPage(browser, run.address);
    await eventually("the unplugging on the page",
      async () => (await linkText(page)) === "live, the cable unplugged at 1.0 s", 20);
    await keepScreenshot(page, "unplugged", { fullPage: false });
    // A page opened later is told as well.
    const late = await openPage(browser, run.address, { live: false });
    await eventually("the unplugging on a later page",
      async () => (await linkText(late)) === "live, the cable unplugged at 1.0 s", 20);
  } finally {
    await run.stop();
  }
});

test("a program killed by a signal is told in a sentence, and its buttons are disabled", async () => {
  const folder = mkdtempSync(join(tmpdir(), "robotsim-killed-"));
  const program = join(folder, "crash.sh");
  writeFileSync(program, "#!/bin/sh\nsleep 1\nkill -SEGV $$\n", { mode: 0o700 });
  const run = await startRobotsim([], program);
  try {
    const page = await openPage(browser, run.address);
    await page.waitForFunction(() => document.body.dataset.ended === "true", { polling: 100 });
    assert.match(await page.$eval("#status", (el) => el.textContent),
      /^The program was killed by SIGSEGV \(Segmentation fault\) after \d+\.\d s\. /);
    assert.deepEqual(await buttonsState(page), {
      disabled: [true, true, true], pressed: ["false", "false", "false"],
      reason: "The program has ended: the buttons reach nothing.",
    });
    await keepScreenshot(page, "killed", { fullPage: false });
  } finally {
    await run.stop();
    rmSync(folder, { recursive: true, force: true });
  }
});

test("the page works through a tunnel to another port, as ssh -L 9000:127.0.0.1:PORT makes", async () => {
  const run = await startRobotsim([], programs.benchcheck);
  const port = Number(new URL(run.address).port);
  // What ssh -L does on this side: each connection to the tunnel's port carried to robotsim's.
  const tunnel = net.createServer((client) => {
    const server = net.connect({ host: "127.0.0.1", port });
    client.pipe(server).pipe(client);
    for (const end of [client, server]) {
      end.on("error", () => {
        client.destroy();
        server.destroy();
      });
    }
  });
  await new Promise((r) => tunnel.listen(0, "127.0.0.1", r));
  try {
    const page = await openPage(browser, `http://127.0.0.1:${tunnel.address().port}/`);
    await eventually("the menu", async () => (await consoleText(page)).includes("走行テストv4:6"));
    await answer(page, "4");
    await eventually("the speed prompt", async () => (await consoleText(page)).includes("speed?"));
    assert.deepEqual(page.problems, []);
  } finally {
    tunnel.close();
    await run.stop();
  }
});
