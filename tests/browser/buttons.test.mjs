// buttondrive steered from the page: its speeds typed into the page, and each control held by
// the mouse, by touch or by a key for as long as it is held. What reaches the wire is read from
// robotsim's trace.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import {
  answer, consoleText, eventually, keepScreenshot, launchBrowser, openPage, programs,
  startRobotsim,
} from "./harness.mjs";

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.cleanUp());

const forward = "straight 30 cm/s 30000 cm";
const back = "straight 30 cm/s -30000 cm";
const stop = ["stop", "line 0"];

// Waits until the trace holds `want` after the first `from` requests, and nothing else.
async function wire(run, from, want) {
  await eventually("on the wire: " + want.join(", "), () => {
    const now = run.requests().slice(from);
    return now.length >= want.length;
  }, 15);
  await new Promise((r) => setTimeout(r, 400));  // and nothing more comes of it
  assert.deepEqual(run.requests().slice(from), want);
  return from + want.length;
}

async function centre(page, name) {
  const box = await (await page.$(`[data-button=${name}]`)).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

test("holding decide drives buttondrive forward and letting go stops it", async () => {
  const run = await startRobotsim([], programs.buttondrive);
  try {
    const page = await openPage(browser, run.address);
    await eventually("the speed prompt", async () => (await consoleText(page)).includes("str_speed? [cm/s]"));
    await answer(page, "30");
    await eventually("the turn prompt", async () => (await consoleText(page)).includes("rot_speed? [deg]"));
    await answer(page, "45");
    await new Promise((r) => setTimeout(r, 300));
    let sent = 0;

    // The mouse: held for a second, then let go.
    const decide = await centre(page, "decide");
    await page.mouse.move(decide.x, decide.y);
    await page.mouse.down();
    await page.waitForFunction(() => document.getElementById("held").textContent === "decide held");
    await new Promise((r) => setTimeout(r, 1000));
    sent = await wire(run, sent, [forward]);
    await keepScreenshot(page, "buttondrive-decide-held");
    await page.mouse.up();
    sent = await wire(run, sent, stop);

    // Keys with their own press and release, once the console line is left: S, then D as
    // well, then one after the other let go.
    await page.keyboard.press("Escape");
    await page.keyboard.down("s");
    sent = await wire(run, sent, [forward]);
    await page.keyboard.down("d");
    sent = await wire(run, sent, [back]);
    await page.keyboard.up("d");
    sent = await wire(run, sent, [forward]);
    await page.keyboard.up("s");
    sent = await wire(run, sent, stop);

    // Touch on the left control: a turn while the finger stays.
    const left = await centre(page, "left");
    await page.touchscreen.touchStart(left.x, left.y);
    sent = await wire(run, sent, ["turn 45 deg/s 25536 deg"]);
    await page.touchscreen.touchEnd();
    sent = await wire(run, sent, stop);

    // All three for new speeds, 0 and 0 to end.
    for (const key of ["a", "s", "d"]) {
      await page.keyboard.down(key);
    }
    await eventually("new prompts", async () => (await consoleText(page)).split("str_speed? [cm/s]").length === 3);
    for (const key of ["a", "s", "d"]) {
      await page.keyboard.up(key);
    }
    await answer(page, "0");
    await answer(page, "0");
    await page.waitForFunction(() => document.body.dataset.ended === "true");
    assert.match(await consoleText(page), /break\n$/);
    assert.deepEqual(run.requests().slice(-2), stop);
    assert.deepEqual(page.problems, []);
    // Ctrl-C ends robotsim, with the program's exit status.
    assert.deepEqual(await run.stop(), { code: 0, signal: null }, run.err);
  } finally {
    await run.stop();
  }
});

test("a page closed while decide is held lets go of it", async () => {
  const run = await startRobotsim([], programs.buttondrive);
  try {
    const page = await openPage(browser, run.address);
    await eventually("the speed prompt", async () => (await consoleText(page)).includes("str_speed? [cm/s]"));
    await answer(page, "30");
    await answer(page, "45");
    await page.keyboard.press("Escape");
    await page.keyboard.down("s");
    const sent = await wire(run, 0, [forward]);
    await page.close();
    await wire(run, sent, stop);
  } finally {
    await run.stop();
  }
});

// buttondrive under way with its speeds typed from `page`.
async function speedsTyped(page) {
  await eventually("the speed prompt", async () => (await consoleText(page)).includes("str_speed? [cm/s]"));
  await answer(page, "30");
  await eventually("the turn prompt", async () => (await consoleText(page)).includes("rot_speed? [deg]"));
  await answer(page, "45");
  await page.keyboard.press("Escape");
}

const classes = (page, name) =>
  page.$eval(`[data-button=${name}]`, (el) => ({ down: el.classList.contains("down"), held: el.classList.contains("held") }));

test("a button is held while any of two pages holds it", async () => {
  const run = await startRobotsim([], programs.buttondrive);
  try {
    // The speeds typed before the second page is opened, which then has the focus: the first
    // is held by its keys from behind it.
    const first = await openPage(browser, run.address);
    await speedsTyped(first);
    const second = await openPage(browser, run.address);
    await first.keyboard.down("s");
    let sent = await wire(run, 0, [forward]);
    // The second page shows decide held on the header, not pressed on it.
    await second.waitForFunction(() => document.getElementById("held").textContent === "decide held",
      { polling: 100 });
    assert.deepEqual(await classes(second, "decide"), { down: false, held: true });
    assert.deepEqual(await classes(first, "decide"), { down: true, held: true });
    await second.keyboard.down("s");
    await new Promise((r) => setTimeout(r, 300));
    await first.keyboard.up("s");
    sent = await wire(run, sent, []);  // still held by the second
    await second.keyboard.up("s");
    await wire(run, sent, stop);
    assert.deepEqual([...first.problems, ...second.problems], []);
  } finally {
    await run.stop();
  }
});

test("a page whose renderer dies while decide is held lets go of it", async () => {
  const run = await startRobotsim([], programs.buttondrive);
  try {
    const page = await openPage(browser, run.address);
    await speedsTyped(page);
    await page.keyboard.down("s");
    const sent = await wire(run, 0, [forward]);
    // No pagehide, no last order: only the feed's end tells.
    const session = await page.createCDPSession();
    // The renderer never answers the order that kills it.
    await Promise.race([session.send("Page.crash").catch(() => {}),
      new Promise((r) => setTimeout(r, 2000))]);
    await wire(run, sent, stop);
  } finally {
    await run.stop();
  }
});

const pressed = (page, name) => page.$eval(`[data-button=${name}]`, (el) => el.getAttribute("aria-pressed"));

test("Space and Enter on a focused button hold it while they are down", async () => {
  const run = await startRobotsim([], programs.buttondrive);
  try {
    const page = await openPage(browser, run.address);
    await speedsTyped(page);
    let sent = 0;
    // Tab from the console line's buttons back to the push buttons, as a keyboard user does.
    await page.focus("[data-button=right]");
    await page.keyboard.down("Shift");
    await page.keyboard.press("Tab");
    await page.keyboard.up("Shift");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.button), "decide");
    for (const key of ["Space", "Enter"]) {
      await page.keyboard.down(key);
      sent = await wire(run, sent, [forward]);
      assert.equal(await pressed(page, "decide"), "true");
      assert.equal(await pressed(page, "left"), "false");
      await page.keyboard.up(key);
      sent = await wire(run, sent, stop);
      await page.waitForFunction(
        () => document.querySelector("[data-button=decide]").getAttribute("aria-pressed") === "false",
        { polling: 50 });
    }
    // What a screen reader is told: the lines that change are live, the picture an image.
    const roles = await page.evaluate(() => ({
      link: document.getElementById("link").getAttribute("role"),
      held: document.getElementById("held").getAttribute("aria-live"),
      status: document.getElementById("status").getAttribute("role"),
      picture: document.getElementById("picture").getAttribute("role"),
      pictureName: document.getElementById("picture").getAttribute("aria-label"),
    }));
    assert.deepEqual(roles, { link: "status", held: "polite", status: "status", picture: "img",
      pictureName: "the course as drawn" });
    assert.deepEqual(page.problems, []);
  } finally {
    await run.stop();
  }
});

test("a tab that hangs while decide is held lets go within about a second", async () => {
  const run = await startRobotsim([], programs.buttondrive);
  try {
    const page = await openPage(browser, run.address);
    await speedsTyped(page);
    await page.keyboard.down("s");
    let sent = await wire(run, 0, [forward]);
    // A script busy for 6 s: no timer runs, the feed stays open.
    const hangs = Date.now();
    const hung = page.evaluate(() => {
      const end = Date.now() + 6000;
      while (Date.now() < end) {
        // busy
      }
    });
    await eventually("the stop while the tab hangs", () => run.requests().length > sent, 5);
    const letGo = Date.now() - hangs;
    console.log("let go after " + letGo + " ms of a hung tab");
    assert.ok(letGo < 5000);
    sent = await wire(run, sent, stop);
    await hung;
    // Awake again, with S still down: held again, and let go with the key.
    sent = await wire(run, sent, [forward]);
    await page.keyboard.up("s");
    await wire(run, sent, stop);
  } finally {
    await run.stop();
  }
});
