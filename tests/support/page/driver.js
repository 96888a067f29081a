// What the page tests of both engines share: the table's date tokens, script events that type
// and press keys as a person would (for engines whose tests have no real keyboard), and the checks
// of a case's expectations. Runs in the page (window.PageDriver) and in Node (module.exports).
// Failure texts never show card data: card numbers, expiry dates and security codes are masked.
(function (root) {
  "use strict";

  const CARD_KEYS = ["card", "expiration", "cvc"];
  const CARD_FIELDS = ["#card-number", "#card-expiry", "#card-cvc"];

  // {{MMYY+12}} and {{YYMM-1}}: the card expiry that many months from this month, as typed on the
  // page (MM/YY) or as posted (YYMM).
  function expand(value, now = new Date()) {
    if (typeof value === "string") {
      return value.replace(/\{\{(MMYY|YYMM)([+-]\d+)\}\}/g, (whole, form, offset) => {
        const at = new Date(now.getFullYear(), now.getMonth() + Number(offset), 1);
        const mm = String(at.getMonth() + 1).padStart(2, "0");
        const yy = String(at.getFullYear() % 100).padStart(2, "0");
        return form === "MMYY" ? `${mm}/${yy}` : yy + mm;
      });
    }
    if (Array.isArray(value)) return value.map((item) => expand(item, now));
    if (value && typeof value === "object") {
      const expanded = {};
      for (const [key, item] of Object.entries(value)) expanded[key] = expand(item, now);
      return expanded;
    }
    return value;
  }

  function maskValue(value) {
    return value.replace(/\d/g, "•");
  }

  function maskMessage(body) {
    if (typeof body !== "string") return String(body);
    return body.split("&").map((item) => {
      const equals = item.indexOf("=");
      const key = equals < 0 ? item : item.slice(0, equals);
      return CARD_KEYS.includes(key) ? `${key}=${maskValue(item.slice(equals + 1))}` : item;
    }).join("&");
  }

  // Says how the posted message bodies differ from the expected ones.
  function comparePosted(actual, expected) {
    const failures = [];
    if (actual.length !== expected.length) {
      failures.push(`posted ${actual.length} message(s), expected ${expected.length}: ` +
                    JSON.stringify(actual.map(maskMessage)));
    }
    for (let i = 0; i < Math.min(actual.length, expected.length); ++i) {
      if (actual[i] === expected[i]) continue;
      const items = (body) => new Map(String(body).split("&").map((item) => {
        const equals = item.indexOf("=");
        return equals < 0 ? [item, undefined] : [item.slice(0, equals), item.slice(equals + 1)];
      }));
      const got = items(actual[i]);
      const want = items(expected[i]);
      const keys = [...new Set([...want.keys(), ...got.keys()])];
      const wrong = keys.filter((key) => got.get(key) !== want.get(key)).map((key) =>
          CARD_KEYS.includes(key) ? `${key} (value masked)` : `${key}: ${JSON.stringify(got.get(key))} ` +
                                                                `instead of ${JSON.stringify(want.get(key))}`);
      const order = [...got.keys()].join(",") === [...want.keys()].join(",") ? "" : " (order of keys differs)";
      failures.push(`message ${i + 1} differs: ${wrong.join("; ") || "in form"}${order}: ${maskMessage(actual[i])}`);
    }
    return failures;
  }

  // ---- in the page ----

  function element(selector) {
    const found = document.querySelector(selector);
    if (!found) throw new Error(`no element ${selector}`);
    return found;
  }

  function key(target, type, name) {
    const event = new KeyboardEvent(type, {key: name, bubbles: true, cancelable: true, composed: true});
    return target.dispatchEvent(event);
  }

  function tabbables() {
    return [...document.querySelectorAll("input, button, select, textarea, a[href], [tabindex]")].filter(
        (candidate) => !candidate.disabled && candidate.tabIndex >= 0 && !candidate.closest("[hidden]") &&
                       candidate.getClientRects().length > 0);
  }

  function focusOn(target) {
    const active = document.activeElement;
    if (active && active !== target && active !== document.body) active.blur();
    target.focus();
  }

  // One key as a person presses it: keydown, the key's default action unless the page prevented
  // it (through the editing commands, which fire beforeinput and input as typing does), keyup.
  function press(name) {
    const target = document.activeElement || document.body;
    if (key(target, "keydown", name)) {
      if (name.length === 1) {
        if (key(target, "keypress", name)) document.execCommand("insertText", false, name);
      } else if (name === "Backspace") {
        document.execCommand("delete", false);
      } else if (name === "Tab") {
        const order = tabbables();
        const next = order[(order.indexOf(target) + 1) % order.length];
        if (next) focusOn(next);
      } else if (name === "Enter" && target.form && target.tagName === "INPUT") {
        // Implicit submission: a click on the form's default button, when it is enabled.
        const submit = target.form.querySelector("button[type=submit], input[type=submit]");
        if (submit && !submit.disabled) submit.click();
      } else if (name === "Enter" && target.tagName === "BUTTON") {
        target.click();
      }
    }
    key(target, "keyup", name);
  }

  // A step of a case, for engines that type by script events.
  function step(action) {
    if (action.type !== undefined) {
      const field = element(action.type);
      focusOn(field);
      field.setSelectionRange(field.value.length, field.value.length);
      for (const character of action.text) press(character);
    } else if (action.focus !== undefined) {
      focusOn(element(action.focus));
    } else if (action.press !== undefined) {
      press(action.press);
    } else if (action.click !== undefined) {
      const target = element(action.click);
      // A click moves focus first (mousedown), then clicks; a disabled control takes neither.
      if (!target.disabled) {
        focusOn(target);
        target.click();
      } else if (document.activeElement) {
        document.activeElement.blur();
      }
    } else {
      throw new Error(`unknown step ${JSON.stringify(action)}`);
    }
    return true;
  }

  const shown = (target) => !target.closest("[hidden]") && target.getClientRects().length > 0;

  // Checks the page against a case's "expect" and returns what differs.
  function verify(expect) {
    const failures = [];
    const check = (what, got, want) => {
      if (got !== want) failures.push(`${what}: ${JSON.stringify(got)} instead of ${JSON.stringify(want)}`);
    };
    const maskedCheck = (what, got, want) => {
      if (got !== want) failures.push(`${what}: ${JSON.stringify(maskValue(got))} instead of ` +
                                      `${JSON.stringify(maskValue(want))} (digits masked)`);
    };

    if (expect.lang !== undefined) check("lang", document.documentElement.lang, expect.lang);
    if (expect.title !== undefined) check("title", document.title, expect.title);
    for (const [selector, want] of Object.entries(expect.texts || {})) {
      check(`text of ${selector}`, element(selector).textContent.trim(), want);
    }
    for (const [selector, want] of Object.entries(expect.values || {})) {
      (CARD_FIELDS.includes(selector) ? maskedCheck : check)(`value of ${selector}`, element(selector).value, want);
    }
    for (const [selector, want] of Object.entries(expect.shown || {})) {
      check(`${selector} shown`, shown(element(selector)), want);
    }
    // Computed values, as every engine writes them ("rgb(r, g, b)", "12px").
    for (const [selector, want] of Object.entries(expect.styles || {})) {
      const style = getComputedStyle(element(selector));
      for (const [property, value] of Object.entries(want)) {
        check(`${property} of ${selector}`, style.getPropertyValue(property).trim(), value);
      }
    }
    for (const [selector, want] of Object.entries(expect.count || {})) {
      check(`number of ${selector}`, document.querySelectorAll(selector).length, want);
    }
    for (const [selector, want] of Object.entries(expect.attributes || {})) {
      for (const [name, value] of Object.entries(want)) {
        check(`${name} of ${selector}`, element(selector).getAttribute(name), value);
      }
    }
    if (expect.errors !== undefined) {
      // Fields not named have no error; a named one shows its text, is marked invalid, and is
      // described by its error.
      for (const field of CARD_FIELDS) {
        const input = element(field);
        const error = element(`${field}-error`);
        const want = expect.errors[field] || "";
        check(`error of ${field}`, error.textContent, want);
        if (!shown(input)) continue;
        check(`aria-invalid of ${field}`, input.getAttribute("aria-invalid"), want ? "true" : "false");
        const described = (input.getAttribute("aria-describedby") || "").split(" ").includes(error.id);
        check(`${field} described by its error`, described, Boolean(want));
        if (want) check(`${field}'s error announced`, error.getAttribute("aria-live"), "polite");
      }
    }
    if (expect.pay !== undefined) {
      const pay = element("#pay");
      const state = pay.getAttribute("aria-busy") === "true" ? "busy" : pay.disabled ? "disabled" : "enabled";
      check("Pay", state, expect.pay);
    }
    if (expect.focused !== undefined) {
      const active = document.activeElement;
      check("focused", active && active.id ? `#${active.id}` : String(active && active.tagName), expect.focused);
    }
    if (expect.fitsWidth) {
      const scroller = document.scrollingElement;
      if (scroller.scrollWidth > scroller.clientWidth) {
        failures.push(`scrolls sideways: ${scroller.scrollWidth} px of content in ${scroller.clientWidth} px`);
      }
    }
    return failures;
  }

  // The WCAG 2.1 A and AA rules of axe-core, on the whole page.
  const AUDIT = {runOnly: {type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]}};

  function summarizeAudit(results) {
    return {
      passes: results.passes.length,
      violations: results.violations.map((violation) => ({
        id: violation.id,
        impact: violation.impact,
        help: violation.help,
        targets: violation.nodes.map((node) => node.target.join(" ")),
      })),
    };
  }

  // For engines whose evaluation does not wait for a promise: startAudit, then poll auditResult.
  function startAudit() {
    root.__pageAudit = "";
    root.axe.run(document, AUDIT).then(
        (results) => { root.__pageAudit = JSON.stringify(summarizeAudit(results)); },
        (error) => { root.__pageAudit = JSON.stringify({error: String(error)}); });
    return true;
  }

  const PageDriver = {expand, maskMessage, comparePosted, step, verify, AUDIT, summarizeAudit, startAudit,
                      auditResult: () => root.__pageAudit || ""};
  if (typeof module === "object" && module.exports) {
    module.exports = PageDriver;
  } else {
    root.PageDriver = PageDriver;
  }
})(typeof window !== "undefined" ? window : globalThis);
