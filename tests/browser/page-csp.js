#!/usr/bin/env node
// Writes the hashes of the page's one <style> and one <script> block into its
// Content-Security-Policy, so that the policy allows exactly the page's own code.
// Usage: node tests/browser/page-csp.js [resources/demo.html]   (--check: only compare)
"use strict";
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");

const args = process.argv.slice(2);
const check = args.includes("--check");
const file = args.find((arg) => !arg.startsWith("--")) ||
             path.join(__dirname, "..", "..", "resources", "demo.html");
const page = fs.readFileSync(file, "utf8");

function blockHash(tag) {
  const blocks = [...page.matchAll(new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`, "g"))];
  if (blocks.length !== 1) throw new Error(`${file}: expected one <${tag}> block, found ${blocks.length}`);
  return "sha256-" + crypto.createHash("sha256").update(blocks[0][1], "utf8").digest("base64");
}

const updated = page
  .replace(/(script-src ')[^']*(')/, `$1${blockHash("script")}$2`)
  .replace(/(style-src ')[^']*(')/, `$1${blockHash("style")}$2`);
if (updated === page) {
  console.log(`${file}: the policy's hashes match the page`);
} else if (check) {
  console.error(`${file}: the policy's hashes do not match the page; run node ${path.relative(process.cwd(), __filename)}`);
  process.exit(1);
} else {
  fs.writeFileSync(file, updated);
  console.log(`${file}: hashes written`);
}
