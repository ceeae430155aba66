// robotsim's page: the live feed from /events drawn into the page, and the page's buttons and
// console line sent back. A button is held for as long as a pointer or a key holds it; the page
// sends the whole set held at each change, one order at a time and again until it is taken, so
// the last one taken is always what the page shows, and says it again every few hundred ms while
// anything is held. The feed gives the page its number, which its button orders carry: what a
// page holds is let go when its feed closes, or when the page goes quiet (a hung tab).
"use strict";

const buttonNames = ["decide", "left", "right"];
const keyButtons = { a: "left", s: "decide", d: "right" };
const keptLines = 500;
const keptFrames = 16;

const $ = (id) => document.getElementById(id);

const orderRetry = 250;  // ms between tries of an order robotsim could not take
const feedRetry = 250;   // ms between tries of a feed refused
const heldAgain = 300;   // ms between the orders that say again what is held

// An order to robotsim: the answer's status, 0 when none came. The answer is read to its end, so
// the request is complete rather than dropped half-read.
async function post(path, body) {
  try {
    const answer = await fetch(path, { method: "POST", body });
    await answer.text();
    return answer.status;
  } catch (e) {
    return 0;
  }
}

const taken = (status) => status >= 200 && status < 300;
// A busy server (503) or none (0) may take the order on a later try; any other answer stands.
const worthRetrying = (status) => status === 0 || status === 503;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// --- the buttons ---------------------------------------------------------------------------

const byPointer = new Map();  // pointer id -> button name
const byKey = new Map();      // key -> button name: A, S, D, or Space and Enter on a button
let page = null;              // this page's number, from its feed
let ended = false;            // the program has ended
let posted = "none";          // as robotsim holds it for this page; null: to be said again
let posting = false;

function heldNow() {
  const by = [...byKey.values(), ...byPointer.values()];
  const held = buttonNames.filter((b) => by.includes(b));
  return held.length ? held.join("+") : "none";
}

const buttonsLive = () => page !== null && !ended;

// The buttons work only while the page has its feed and the program runs; otherwise they are
// disabled, with the reason beside them, and nothing is held from here.
function showButtonsState() {
  const live = buttonsLive();
  for (const el of document.querySelectorAll("[data-button]")) {
    el.disabled = !live;
  }
  $("buttons-state").textContent = live ? "" : ended
    ? "The program has ended: the buttons reach nothing."
    : "Waiting for robotsim's feed: the buttons reach nothing yet.";
  if (!live && (byKey.size || byPointer.size)) {
    byKey.clear();
    byPointer.clear();
    showHeld();
  }
}

function showHeld() {
  const held = heldNow().split("+");
  for (const el of document.querySelectorAll("[data-button]")) {
    el.classList.toggle("down", held.includes(el.dataset.button));
  }
}

async function postButtons() {
  if (posting) {
    return;  // the order under way is followed by the latest state when it is answered
  }
  posting = true;
  while (page !== null && heldNow() !== posted) {
    const want = heldNow();
    const asked = page;
    const status = await post("buttons?page=" + asked, want);
    if (asked !== page) {
      continue;  // a new feed meanwhile: robotsim holds nothing for this page yet
    }
    if (taken(status)) {
      posted = want;
    } else if (worthRetrying(status)) {
      await pause(orderRetry);
    } else {
      break;
    }
  }
  posting = false;
}

function changed() {
  showHeld();
  postButtons();
}

// A page that stops saying what it holds (its tab busy in a script) is let go by robotsim.
setInterval(() => {
  if (page !== null && heldNow() !== "none" && !posting) {
    posted = null;
    postButtons();
  }
}, heldAgain);

for (const el of document.querySelectorAll("[data-button]")) {
  el.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    if (!buttonsLive()) {
      return;
    }
    el.setPointerCapture(e.pointerId);
    byPointer.set(e.pointerId, el.dataset.button);
    changed();
  });
  const release = (e) => {
    if (byPointer.delete(e.pointerId)) {
      changed();
    }
  };
  el.addEventListener("pointerup", release);
  el.addEventListener("pointercancel", release);
  el.addEventListener("lostpointercapture", release);
  el.addEventListener("contextmenu", (e) => e.preventDefault());
}

function typing(e) {
  return e.target instanceof HTMLInputElement;
}

// The button a key holds: A, S or D anywhere but in the console line; Space or Enter on a
// focused button, which it holds while the key is down (not a click).
function keyButton(e) {
  if (e.key === " " || e.key === "Enter") {
    return e.target.dataset?.button;
  }
  return typing(e) ? undefined : keyButtons[e.key.toLowerCase()];
}

document.addEventListener("keydown", (e) => {
  const button = keyButton(e);
  if (!button || e.ctrlKey || e.altKey || e.metaKey) {
    return;
  }
  e.preventDefault();
  const key = e.key.toLowerCase();
  if (!e.repeat && !byKey.has(key) && buttonsLive()) {
    byKey.set(key, button);
    changed();
  }
});

document.addEventListener("keyup", (e) => {
  const key = e.key.toLowerCase();
  if (byKey.has(key)) {
    e.preventDefault();
    byKey.delete(key);
    changed();
  }
});

// A page that loses the focus never hears of the keys let go meanwhile.
window.addEventListener("blur", () => {
  if (byKey.size || byPointer.size) {
    byKey.clear();
    byPointer.clear();
    changed();
  }
});

// A page closed while a button is held would leave the robot driving: let go on the way out.
window.addEventListener("pagehide", () => {
  if (page !== null && (heldNow() !== "none" || posted !== "none")) {
    fetch("buttons?page=" + page, { method: "POST", body: "none", keepalive: true });
  }
});

// --- the console ---------------------------------------------------------------------------

function addLine(text, typed) {
  const lines = $("lines");
  const atEnd = lines.scrollTop + lines.clientHeight >= lines.scrollHeight - 4;
  const line = document.createElement("span");
  line.textContent = (typed ? "> " : "") + text + "\n";
  if (typed) {
    line.className = "typed";
  }
  lines.append(line);
  while (lines.childElementCount > keptLines) {
    lines.firstElementChild.remove();
  }
  if (atEnd) {
    lines.scrollTop = lines.scrollHeight;
  }
}

$("input").addEventListener("submit", async (e) => {
  e.preventDefault();
  const field = $("line");
  if (taken(await post("line", field.value))) {
    field.value = "";
  }
});

// Keys hold buttons except while the console line is being typed into; Escape leaves it.
$("line").addEventListener("keydown", (e) => {
  if (e.key === "Escape") {
    e.target.blur();
  }
});

$("end-input").addEventListener("click", () => post("end-input", ""));

function inputOpen(open) {
  for (const el of $("input").elements) {
    el.disabled = !open;
  }
  $("line").placeholder = open ? "a line for the program's prompt" : "the program's input is closed";
}

// --- the feed ------------------------------------------------------------------------------

function showPicture(svgText) {
  const svg = new DOMParser().parseFromString(svgText, "image/svg+xml").documentElement;
  if (svg.nodeName === "svg") {
    $("picture").replaceChildren(document.importNode(svg, true));
  }
}

function frameText(f) {
  return f.bytes + "  " + f.meaning;
}

function addFrame(f) {
  const row = document.createElement("tr");
  for (const text of [f.t.toFixed(3), f.who, f.bytes, f.meaning]) {
    const cell = document.createElement("td");
    cell.textContent = text;
    row.append(cell);
  }
  const rows = $("frame-rows");
  rows.prepend(row);
  while (rows.childElementCount > keptFrames) {
    rows.lastElementChild.remove();
  }
  if (f.who === "prog>ctl") {
    $("latest-out").textContent = frameText(f);
  } else if (f.who === "ctl>prog") {
    $("latest-in").textContent = frameText(f);
  }
}

function startAfresh() {
  $("lines").replaceChildren();
  $("frame-rows").replaceChildren();
}

// What the buttons do in each of the robot's programs.
const buttonHelp = {
  buttondrive: "buttondrive, once its two speeds are typed: decide forward, decide + right back, " +
    "decide + left line tool, left or right turns, all three new speeds.",
  benchcheck: "benchcheck reads the buttons in its push-button test (menu 2) only: it prints " +
    "their levels every 100 ms and ends once all three are held.",
  autocourse: "autocourse never reads the buttons: it drives its course by itself.",
};

const handlers = {
  page: (m) => {
    page = m.id;
    posted = "none";
    showButtonsState();
    postButtons();
  },
  hello: (m) => {
    $("title").textContent = "robotsim: " + m.program;
    document.title = "robotsim: " + m.program;
    $("help").textContent = buttonHelp[m.program] ?? "";
  },
  console: (m) => addLine(m.text, m.from === "typed"),
  input: (m) => inputOpen(m.open),
  frame: addFrame,
  buttons: (m) => {
    const held = buttonNames.filter((b) => m[b]);
    $("held").textContent = held.length ? held.join(" + ") + " held" : "none held";
    for (const el of document.querySelectorAll("[data-button]")) {
      el.classList.toggle("held", !!m[el.dataset.button]);
      el.setAttribute("aria-pressed", m[el.dataset.button] ? "true" : "false");
    }
  },
  cable: (m) => {
    unplugged = "the cable unplugged at " + m.t.toFixed(1) + " s";
    showLink();
  },
  battery: (m) => {
    $("readings").textContent =
      m.first.toFixed(2) + " and " + m.second.toFixed(2) + " (from " + m.t.toFixed(1) + " s on)";
  },
  status: (m) => {
    const status = $("status");
    status.textContent = "The program " + m.text + " after " + m.t.toFixed(1) +
      " s. This page stays until robotsim is ended (Ctrl-C).";
    status.hidden = false;
    document.body.dataset.ended = "true";
    ended = true;
    showButtonsState();
  },
};

let feedLive = false;
let unplugged = null;  // what the feed said of the cable, once it is gone

function showLink() {
  const link = $("link");
  link.textContent = !feedLive ? "reconnecting" : unplugged ? "live, " + unplugged : "live";
  link.classList.toggle("live", feedLive && !unplugged);
  link.classList.toggle("unplugged", feedLive && !!unplugged);
}

// A feed that breaks off is tried again by the browser itself; one refused (too many pages open,
// robotsim gone) is not, so the page tries again itself until it gets a place.
function connect() {
  const feed = new EventSource("events");
  feed.addEventListener("open", () => {
    feedLive = true;
    unplugged = null;
    showLink();
    startAfresh();
  });
  feed.addEventListener("error", () => {
    feedLive = false;
    showLink();
    page = null;
    showButtonsState();
    if (feed.readyState === EventSource.CLOSED) {
      feed.close();
      setTimeout(connect, feedRetry);
    }
  });
  feed.addEventListener("picture", (e) => showPicture(e.data));
  for (const [name, handle] of Object.entries(handlers)) {
    feed.addEventListener(name, (e) => handle(JSON.parse(e.data)));
  }
}

connect();
