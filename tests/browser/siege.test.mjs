// robotsim's page under a local attack: 200 clients that never finish a request (heads and
// bodies a byte at a time, connections made and dropped), a page of another loopback origin and
// a file opened from disk that open robotsim's feed in a loop. The page, reloaded 20 times, is
// served and live each time.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { consoleText, eventually, keepScreenshot, launchBrowser, openPage, programs, startRobotsim } from "./harness.mjs";

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.cleanUp());

// `count` clients of each opening, each sending a byte every `gap` ms after it and connecting
// afresh once robotsim ends its connection; churning ones drop theirs every `gap` ms. Stopped
// by the function returned.
function slowClients(port, kinds, gap = 50) {
  const clients = [];
  let stopped = false;
  const connect = (client) => {
    if (stopped) {
      return;
    }
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.on("error", () => {});
    socket.on("close", () => setTimeout(() => connect(client), gap));
    socket.on("connect", () => socket.write(client.opening));
    socket.on("data", () => {});
    client.socket = socket;
  };
  for (const { opening, count, churning } of kinds) {
    for (let i = 0; i < count; ++i) {
      const client = { opening, churning };
      clients.push(client);
      connect(client);
    }
  }
  const timer = setInterval(() => {
    for (const c of clients) {
      if (c.churning) {
        c.socket.destroy();
      } else if (c.socket.readyState === "open") {
        c.socket.write("x");
      }
    }
  }, gap);
  return () => {
    stopped = true;
    clearInterval(timer);
    for (const c of clients) {
      c.socket.destroy();
    }
  };
}

// A script that opens four of robotsim's feeds every 50 ms, for ever.
const feedLoop = (port) => `<!doctype html><title>elsewhere</title><script>
setInterval(() => { for (let i = 0; i < 4; ++i) new EventSource("http://127.0.0.1:${port}/events"); }, 50);
</script>`;

test("under 200 slow clients and pages looping EventSources the page is live at each of 20 reloads", async () => {
  const run = await startRobotsim([], programs.benchcheck);
  const port = Number(new URL(run.address).port);
  const host = `127.0.0.1:${port}`;
  const head = `GET / HTTP/1.1\r\nHost: ${host}\r\nX-Slow: `;
  const body = `POST /line HTTP/1.1\r\nHost: ${host}\r\nOrigin: http://${host}\r\nContent-Length: 4000\r\n\r\n`;
  const stopSlow = slowClients(port, [
    { opening: head, count: 67 }, { opening: body, count: 67 }, { opening: head, count: 66, churning: true },
  ]);
  const elsewhere = http.createServer((req, res) => res.end(feedLoop(port)));
  await new Promise((r) => elsewhere.listen(0, "127.0.0.1", r));
  const folder = mkdtempSync(join(tmpdir(), "robotsim-siege-"));
  const file = join(folder, "feeds.html");
  writeFileSync(file, feedLoop(port));
  const attackers = [];
  try {
    for (const address of [`http://127.0.0.1:${elsewhere.address().port}/`, "file://" + file]) {
      const attacker = await browser.newPage();
      await attacker.goto(address);
      attackers.push(attacker);
    }
    await new Promise((r) => setTimeout(r, 1000));
    const page = await openPage(browser, run.address);
    const times = [];
    for (let i = 0; i < 20; ++i) {
      const begun = Date.now();
      await page.reload({ waitUntil: "load" });
      await page.waitForFunction(() => document.getElementById("link").textContent === "live",
        { polling: 20, timeout: 20000 });
      times.push(Date.now() - begun);
    }
    console.log("reload to live, ms: " + times.join(" ") + "; slowest " + Math.max(...times));
    await eventually("the menu", async () => (await consoleText(page)).includes("走行テストv4:6"));
    await keepScreenshot(page, "siege");
    // A second is the aim (milliseconds here when the machine is idle); a reload that waited
    // for a place or behind the slow clients took their deadlines, seconds.
    assert.ok(Math.max(...times) < 3000, "reload to live, ms: " + times.join(" "));
    assert.deepEqual(page.problems, []);
  } finally {
    stopSlow();
    for (const attacker of attackers) {
      await attacker.close();
    }
    elsewhere.close();
    rmSync(folder, { recursive: true, force: true });
    await run.stop();
  }
});
