// Opens a page in headless Chromium over the DevTools protocol, with a chosen
// Accept-Language and a phone-sized window, and prints what the page shows as JSON:
// { "title": ..., "text": ..., "url": ... } (the address shown, after any redirects). With a
// screenshot path it writes a PNG there.
//
// node --experimental-websocket PortalBrowser.mjs <url> <accept-language> [screenshot.png]
//
// With a steps file instead of a URL ("--steps" <file.json>), it walks through pages as a
// customer does and prints { "pages": { name: { "title", "text", "url" } }, "dialogs": n }; the
// steps are objects run in order:
//   { "go": url }                           open a page and wait for it to load
//   { "fill": { selector: value, ... } }    type into form fields
//   { "click": selector }                   click (a submit button) and wait for the next page
//   { "load": true }                        wait for the next page a page opens by itself
//   { "read": name }                        keep the page's title, text, address and the values
//                                           of its input fields by id ("fields") under name
//   { "shot": path }                        a PNG of the page
//   { "title": text }                       wait until the page's title is text (a page that
//                                           goes on by itself, as a form posted on load)
//   { "wait": ms }                          let the pages go on by themselves for a while
// The output's "documents" counts the pages the browser asked for (a page that leads back
// to itself asks again and again).
// Script dialogs (alert, confirm) are counted and dismissed: a page that opens one ran
// script it should not have.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [url, language, screenshot] = process.argv.slice(2);
const stepsFile = url === "--steps" ? language : null;
if (!url || !language) {
  console.error("usage: PortalBrowser.mjs <url> <accept-language> [screenshot.png]");
  process.exit(2);
}
const chromium = process.env.QW_CHROMIUM || "/usr/bin/chromium";
const profile = mkdtempSync(join(tmpdir(), "qw-chromium-"));
// Headless, no sandbox (tests run as root), and nothing that reaches outside the machine.
// A process group of its own, so that the end takes every process of the browser; its
// temporary files go into the profile, which the end removes.
const browser = spawn(chromium, [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--disable-extensions", "--disable-default-apps", "--mute-audio",
  `--user-data-dir=${profile}`, "--remote-debugging-port=0", "--window-size=412,915",
  "about:blank",
], { stdio: ["ignore", "ignore", "pipe"], detached: true, env: { ...process.env, TMPDIR: profile } });
browser.stderr.on("data", () => {});

// The walk's bound, QW_BROWSER_SECONDS (55 s unless a test on a busy machine asks more);
// the browser has all but 25 s of it to start.
const bound = Number(process.env.QW_BROWSER_SECONDS) > 0 ? Number(process.env.QW_BROWSER_SECONDS) : 55;
const deadline = Date.now() + Math.max(5, bound - 25) * 1000;
let finishing = false;
function fail(message) {
  if (finishing) return;
  console.error(message);
  finish(1);
}
function finish(code) {
  if (finishing) return;
  finishing = true;
  try { process.kill(-browser.pid, "SIGKILL"); } catch { browser.kill("SIGKILL"); }
  const removeAndExit = () => {
    try { rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }); } catch {}
    process.exit(code);
  };
  if (browser.exitCode !== null || browser.signalCode !== null) removeAndExit();
  browser.once("exit", removeAndExit);
  process.exitCode = code;
  setTimeout(removeAndExit, 5000);
}
// The step under way, the requests under way or failed and the pages read so far, for the
// report of a walk that timed out.
const progress = { step: null, pages: null, pending: new Map(), failed: [] };
const timer = setTimeout(() => fail(`timed out at ${JSON.stringify(progress.step)}, waiting for ${
    JSON.stringify([...progress.pending.values()])}, failed ${JSON.stringify(progress.failed)}
after ${JSON.stringify(progress.pages)}`), bound * 1000);

async function waitForPort() {
  const file = join(profile, "DevToolsActivePort");
  while (Date.now() < deadline) {
    if (existsSync(file)) {
      const [port, path] = readFileSync(file, "utf8").split("\n");
      if (port && path) return `ws://127.0.0.1:${port}${path}`;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("chromium did not open its DevTools port");
}

function connect(address) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(address);
    let next = 1;
    const pending = new Map();
    const listeners = [];
    ws.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.id && pending.has(message.id)) {
        const { ok, ko } = pending.get(message.id);
        pending.delete(message.id);
        if (message.error) ko(new Error(JSON.stringify(message.error)));
        else ok(message.result);
      } else {
        listeners.forEach((l) => l(message));
      }
    };
    ws.onerror = () => reject(new Error("cannot reach chromium"));
    ws.onopen = () => resolve({
      send(method, params = {}, sessionId) {
        const id = next++;
        ws.send(JSON.stringify({ id, method, params, sessionId }));
        return new Promise((ok, ko) => pending.set(id, { ok, ko }));
      },
      on(listener) { listeners.push(listener); },
      close() { ws.close(); },
    });
  });
}

async function openTab(cdp, acceptLanguage) {
  const { targetId } = await cdp.send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await cdp.send("Target.attachToTarget", { targetId, flatten: true });
  const send = (method, params) => cdp.send(method, params, sessionId);
  const tab = { send, dialogs: 0, documents: 0, loadWaiters: [] };
  cdp.on((m) => {
    if (m.sessionId !== sessionId) return;
    if (m.method === "Page.loadEventFired") tab.loadWaiters.splice(0).forEach((w) => w.ok());
    // A page that cannot be had ends the wait at once (a superseded one is only aborted).
    if (m.method === "Network.loadingFailed" && m.params.type === "Document" &&
        m.params.errorText !== "net::ERR_ABORTED") {
      const error = new Error(`${progress.pending.get(m.params.requestId)}: ${m.params.errorText}`);
      tab.loadWaiters.splice(0).forEach((w) => w.ko(error));
    }
    if (m.method === "Network.requestWillBeSent") progress.pending.set(m.params.requestId,
        `${m.params.request.method} ${m.params.request.url}`);
    if (m.method === "Network.requestWillBeSent" && m.params.type === "Document") tab.documents++;
    if (m.method === "Network.loadingFailed")
      progress.failed.push(`${progress.pending.get(m.params.requestId)}: ${m.params.errorText}`);
    if (m.method === "Network.loadingFinished" || m.method === "Network.loadingFailed")
      progress.pending.delete(m.params.requestId);
    if (m.method === "Page.javascriptDialogOpening") {
      tab.dialogs++;
      send("Page.handleJavaScriptDialog", { accept: false }).catch(() => {});
    }
  });
  await send("Page.enable");
  await send("Network.enable");
  await send("Network.setExtraHTTPHeaders", { headers: { "Accept-Language": acceptLanguage } });
  await send("Emulation.setDeviceMetricsOverride",
             { width: 412, height: 915, deviceScaleFactor: 1, mobile: true });
  return tab;
}
function nextLoad(tab) {
  const load = new Promise((ok, ko) => tab.loadWaiters.push({ ok, ko }));
  load.catch(() => {});  // awaited later: a failure before then is not unhandled
  return load;
}
async function navigate(tab, address) {
  const loaded = nextLoad(tab);
  const nav = await tab.send("Page.navigate", { url: address });
  if (nav.errorText) throw new Error(`navigation to ${address} failed: ${nav.errorText}`);
  await loaded;
}
async function evaluate(tab, expression) {
  const r = await tab.send("Runtime.evaluate", { expression, returnByValue: true });
  if (r.exceptionDetails) throw new Error(`script failed: ${expression}`);
  return r.result.value;
}
async function readPage(tab) {
  // A page whose title is already there may still be parsing its body (a busy machine):
  // it is read once parsed. Bounded by the walk's own time-out.
  while (await evaluate(tab, "document.readyState").catch(() => "loading") === "loading")
    await new Promise((r) => setTimeout(r, 100));
  return JSON.parse(await evaluate(tab,
      "JSON.stringify({title: document.title, text: document.body.innerText, url: location.href, " +
      "fields: Object.fromEntries([...document.querySelectorAll('input[id],textarea[id]')]" +
      ".map((e) => [e.id, e.value]))})"));
}
async function shoot(tab, path) {
  const shot = await tab.send("Page.captureScreenshot", { format: "png" });
  writeFileSync(path, Buffer.from(shot.data, "base64"));
}
// A failed step says which page the browser was on, and what the pages read so far showed.
async function runSteps(tab, steps) {
  const pages = {};
  progress.pages = pages;
  try {
    await walk(tab, steps, pages);
  } catch (e) {
    let page = "unknown";
    try { page = JSON.stringify(await readPage(tab)); } catch {}
    throw new Error(`${e.message}\non page ${page}\nafter ${JSON.stringify(pages)}`);
  }
  return { pages, dialogs: tab.dialogs, documents: tab.documents };
}
async function walk(tab, steps, pages) {
  for (const step of steps) {
    progress.step = step;
    if (step.go) {
      await navigate(tab, step.go);
    } else if (step.fill) {
      // A page whose title is in may still be parsing its body: its fields are waited for.
      for (const [selector, value] of Object.entries(step.fill)) {
        const until = Date.now() + 10000;
        let ok = false;
        while (!ok && Date.now() < until) {
          ok = await evaluate(tab, `(() => { const e = document.querySelector(${
              JSON.stringify(selector)}); if (!e) return false; e.value = ${
              JSON.stringify(value)}; return true; })()`).catch(() => false);
          if (!ok) await new Promise((r) => setTimeout(r, 100));
        }
        if (!ok) throw new Error(`no field ${selector}`);
      }
    } else if (step.click) {
      // The page's own load first, so that the wait below is for the next page's.
      const until = Date.now() + 10000;
      while (Date.now() < until &&
             await evaluate(tab, "document.readyState").catch(() => "") !== "complete")
        await new Promise((r) => setTimeout(r, 100));
      const loaded = nextLoad(tab);
      const ok = await evaluate(tab, `(() => { const e = document.querySelector(${
          JSON.stringify(step.click)}); if (!e) return false; e.click(); return true; })()`);
      if (!ok) throw new Error(`nothing to click at ${step.click}`);
      await loaded;
    } else if (step.load) {
      await nextLoad(tab);
    } else if (step.read) {
      pages[step.read] = await readPage(tab);
    } else if (step.shot) {
      await shoot(tab, step.shot);
    } else if (step.wait) {
      await new Promise((r) => setTimeout(r, step.wait));
    } else if (step.title) {
      // Bounded by the walk's own time-out.
      while (await evaluate(tab, "document.title").catch(() => "") !== step.title)
        await new Promise((r) => setTimeout(r, 100));
    } else {
      throw new Error(`unknown step ${JSON.stringify(step)}`);
    }
  }
}

try {
  const cdp = await connect(await waitForPort());
  if (stepsFile) {
    const { acceptLanguage, steps } = JSON.parse(readFileSync(stepsFile, "utf8"));
    const tab = await openTab(cdp, acceptLanguage || "en");
    console.log(JSON.stringify(await runSteps(tab, steps)));
    clearTimeout(timer);
    cdp.close();
    finish(0);
  } else {
    const tab = await openTab(cdp, language);
    await navigate(tab, url);
    const page = await readPage(tab);
    if (screenshot) await shoot(tab, screenshot);
    console.log(JSON.stringify(page));
    clearTimeout(timer);
    cdp.close();
    finish(0);
  }
} catch (e) {
  fail(String(e && e.message ? e.message : e));
}
