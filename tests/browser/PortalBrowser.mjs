// Opens a page in headless Chromium over the DevTools protocol, with a chosen
// Accept-Language and a phone-sized window, and prints what the page shows as JSON:
// { "title": ..., "text": ... }. With a screenshot path it writes a PNG there.
//
// node --experimental-websocket PortalBrowser.mjs <url> <accept-language> [screenshot.png]
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [url, language, screenshot] = process.argv.slice(2);
if (!url || !language) {
  console.error("usage: PortalBrowser.mjs <url> <accept-language> [screenshot.png]");
  process.exit(2);
}
const chromium = process.env.QW_CHROMIUM || "/usr/bin/chromium";
const profile = mkdtempSync(join(tmpdir(), "qw-chromium-"));
// Headless, no sandbox (tests run as root), and nothing that reaches outside the machine.
const browser = spawn(chromium, [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--disable-extensions", "--disable-default-apps", "--mute-audio",
  `--user-data-dir=${profile}`, "--remote-debugging-port=0", "--window-size=412,915",
  "about:blank",
], { stdio: ["ignore", "ignore", "pipe"] });
browser.stderr.on("data", () => {});

const deadline = Date.now() + 30000;
function fail(message) {
  console.error(message);
  finish(1);
}
function finish(code) {
  browser.kill("SIGKILL");
  try { rmSync(profile, { recursive: true, force: true }); } catch {}
  process.exit(code);
}
const timer = setTimeout(() => fail("timed out"), 40000);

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

try {
  const cdp = await connect(await waitForPort());
  const { targetId } = await cdp.send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await cdp.send("Target.attachToTarget", { targetId, flatten: true });
  const send = (method, params) => cdp.send(method, params, sessionId);
  await send("Page.enable");
  await send("Network.enable");
  await send("Network.setExtraHTTPHeaders", { headers: { "Accept-Language": language } });
  await send("Emulation.setDeviceMetricsOverride",
             { width: 412, height: 915, deviceScaleFactor: 1, mobile: true });
  const loaded = new Promise((resolve) => cdp.on((m) => {
    if (m.sessionId === sessionId && m.method === "Page.loadEventFired") resolve();
  }));
  const nav = await send("Page.navigate", { url });
  if (nav.errorText) throw new Error(`navigation failed: ${nav.errorText}`);
  await loaded;
  const page = await send("Runtime.evaluate", {
    expression: "JSON.stringify({title: document.title, text: document.body.innerText})",
    returnByValue: true,
  });
  if (screenshot) {
    const shot = await send("Page.captureScreenshot", { format: "png" });
    writeFileSync(screenshot, Buffer.from(shot.data, "base64"));
  }
  console.log(page.result.value);
  clearTimeout(timer);
  cdp.close();
  finish(0);
} catch (e) {
  fail(String(e && e.message ? e.message : e));
}
