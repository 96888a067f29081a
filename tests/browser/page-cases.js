#!/usr/bin/env node
// The SDK's payment page in headless Chromium, driven by puppeteer-core: each case of the table
// that the WebKitGTK tests share (tests/support/page/cases.json), typed with real key events, with
// the messages the page posts to "ToApp" (a stand-in for the web view's handler, installed before
// the page's script), the page's state, an accessibility audit and screenshots. Every case also
// fails on any request the page makes, any script error and any console error (such as a
// Content-Security-Policy refusal).
"use strict";
const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const {pathToFileURL} = require("node:url");
const {after, before, test} = require("node:test");
const {parseArgs} = require("node:util");

const {values: options} = parseArgs({
  options: {
    tools: {type: "string"},        // the directory whose node_modules has puppeteer-core and axe-core
    fill: {type: "string"},         // veltrane-page-fill
    template: {type: "string"},     // resources/demo.html
    support: {type: "string"},      // tests/support/page
    screenshots: {type: "string"},  // where the screenshot cases write their pictures
    chromium: {type: "string", default: "/usr/bin/chromium"},
    only: {type: "string"},         // a pattern: run the cases whose names it matches
  },
});
for (const name of ["tools", "fill", "template", "support", "screenshots"]) {
  if (!options[name]) throw new Error(`--${name} is required`);
  options[name] = path.resolve(options[name]);
}

const packagePath = (name) => path.join(options.tools, "node_modules", name);
for (const name of ["puppeteer-core", "axe-core"]) {
  if (!fs.existsSync(packagePath(name))) throw new Error(`${packagePath(name)} is missing: run scripts/bootstrap.sh`);
}
if (!fs.existsSync(options.chromium)) throw new Error(`no Chromium at ${options.chromium}: run scripts/bootstrap.sh`);

const puppeteer = require(packagePath("puppeteer-core"));
const axeSource = fs.readFileSync(path.join(packagePath("axe-core"), "axe.min.js"), "utf8");
const axeVersion = require(path.join(packagePath("axe-core"), "package.json")).version;
const driverSource = fs.readFileSync(path.join(options.support, "driver.js"), "utf8");
const PageDriver = require(path.join(options.support, "driver.js"));
const table = JSON.parse(fs.readFileSync(path.join(options.support, "cases.json"), "utf8"));

const workDir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrane-page-"));
let browser;

before(async () => {
  const profile = path.join(workDir, "profile");
  fs.mkdirSync(profile);
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`];
  // Chromium refuses to run as root with its sandbox; CI runs as root.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await puppeteer.launch({executablePath: options.chromium, args, ignoreDefaultArgs: true, pipe: true});
});

after(async () => {
  if (browser) await browser.close();
  fs.rmSync(workDir, {recursive: true, force: true});
});

// The page as the SDK fills it for the case, and whether the SDK refused the case's appearance.
function filledPage(spec) {
  const appearance = typeof spec.appearance === "string" ? table.appearances[spec.appearance] : spec.appearance;
  const values = {...table.order, ...(spec.order || {}), appearance: appearance || {}, base: options.support,
                  toolkit: spec.toolkit || "light", toolkitFont: spec.toolkitFont || ""};
  const filled = childProcess.spawnSync(options.fill, [options.template], {input: JSON.stringify(values)});
  if (filled.status !== 0) throw new Error(`veltrane-page-fill failed: ${filled.stderr}`);
  return {page: filled.stdout, refused: String(filled.stderr).includes("appearance refused")};
}

// Stands in for the web view's script message handler "ToApp": the body goes to the test, text
// as it is and any other value marked as such (as the SDK's web view tells them apart).
function installToAppShim() {
  const handler = Object.freeze({
    postMessage(body) {
      window.__veltraneToApp(typeof body === "string" ? body : `(not text) ${JSON.stringify(body)}`);
    },
  });
  Object.defineProperty(window, "webkit", {value: Object.freeze({messageHandlers: Object.freeze({ToApp: handler})})});
}

async function runStep(page, step) {
  if (step.type !== undefined) {
    await page.focus(step.type);
    await page.keyboard.press("End");
    await page.keyboard.type(step.text);
  } else if (step.focus !== undefined) {
    await page.focus(step.focus);
  } else if (step.press !== undefined) {
    await page.keyboard.press(step.press);
  } else if (step.click !== undefined) {
    await page.click(step.click);
  } else {
    throw new Error(`unknown step ${Object.keys(step)}`);
  }
}

async function waitForMessages(posted, count) {
  for (const deadline = Date.now() + 20000; posted.length < count && Date.now() < deadline;) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  await new Promise((resolve) => setTimeout(resolve, 200));  // for any that must not come
}

const cases = table.cases.filter((spec) => !options.only || new RegExp(options.only).test(spec.name));
assert.ok(cases.length > 0, `no case matches ${options.only}`);

for (const spec of cases) {
  test(spec.name, async () => {
    const expanded = PageDriver.expand(spec);
    const file = path.join(workDir, `${spec.name}.html`);
    const filled = filledPage(spec);
    assert.equal(filled.refused, Boolean(spec.refused), "whether the SDK refused the appearance");
    fs.writeFileSync(file, filled.page);
    const address = pathToFileURL(file).href;

    const page = await browser.newPage();
    try {
      const posted = [];
      const problems = [];
      page.on("request", (request) => {
        // The logo is a data URL of the page's own.
        if (request.url() !== address && !request.url().startsWith("data:image/")) {
          problems.push(`the page fetched ${request.url().slice(0, 80)}`);
        }
      });
      page.on("pageerror", (error) => problems.push(`script error: ${error.message}`));
      page.on("console", (message) => {
        if (message.type() === "error") problems.push(`console error: ${message.text()}`);
      });
      await page.setViewport({width: spec.width || 375, height: spec.height || 812});
      if (spec.handler !== false) {
        await page.exposeFunction("__veltraneToApp", (body) => posted.push(body));
        await page.evaluateOnNewDocument(installToAppShim);
      }
      await page.goto(address, {waitUntil: "load"});

      for (const step of expanded.steps) await runStep(page, step);
      await waitForMessages(posted, expanded.posted.length);

      await page.evaluate(driverSource);
      const failures = PageDriver.comparePosted(posted, expanded.posted);
      failures.push(...await page.evaluate((expect) => window.PageDriver.verify(expect), expanded.expect));

      if (spec.audit) {
        await page.evaluate(axeSource);
        const audit = await page.evaluate(async (settings) => {
          const results = await window.axe.run(document, settings);
          return window.PageDriver.summarizeAudit(results);
        }, PageDriver.AUDIT);
        console.log(`axe-core ${axeVersion} WCAG 2.1 A/AA in Chromium, ${spec.name}: ` +
                    `${audit.violations.length} violations, ${audit.passes} rules passed`);
        for (const violation of audit.violations) failures.push(`axe: ${JSON.stringify(violation)}`);
      }
      if (spec.screenshot) {
        fs.mkdirSync(options.screenshots, {recursive: true});
        // The whole page in a viewport as tall as it, so that no scroll bar takes from its width.
        const height = await page.evaluate(() => document.documentElement.scrollHeight);
        await page.setViewport({width: spec.width || 375, height: Math.max(height, spec.height || 812)});
        await page.screenshot({path: path.join(options.screenshots, `chromium-${spec.screenshot}.png`)});
      }
      assert.deepEqual([...problems, ...failures], []);
    } finally {
      await page.close();
    }
  });
}
