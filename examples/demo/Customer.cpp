/*
 * Drives the payment page by sending it small scripts and reading one text value back from each.
 * Calls that act on an element quote the selector with `literal`, then hand the script to
 * `evaluate`, which turns the toolkit's event loop while it waits, so page loads and SDK callbacks
 * go on. The web view is looked up afresh through `appScreen_` for each script, because the page
 * can be dismissed between two calls. A missing page, a late answer or a script error gives "",
 * which matches no expected answer, so those calls report false.
 */
#include "Customer.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "veltrane/ViewController.h"

namespace demo {
namespace {

using namespace std::chrono_literals;

// A script string literal for any text.
std::string literal(std::string_view text) {
    // The JSON form adds the double quotes and escapes any inside, so a selector such as
    // [name="x"] cannot end the script's literal early. dump() throws on text that is not valid
    // UTF-8.
    return nlohmann::json(std::string(text)).dump();
}

}  // namespace

void Customer::pause(std::chrono::milliseconds length) {
    toolkit_.runUntil([] { return false; }, length);
}

std::weak_ptr<veltrane::web::WebView> Customer::page() const {
    const auto controller =
        std::dynamic_pointer_cast<veltrane::ViewController>(appScreen_->presentedViewController());
    // The cast gives null both when nothing is presented and when the controller is of another
    // type.
    if (!controller) return {};
    return controller->webView();
}

std::string Customer::evaluate(const std::string& script, std::chrono::milliseconds patience) {
    auto webView = page().lock();
    if (!webView) return "";
    // Shared with the callback, which may still run after the wait has timed out and this function
    // has returned. An unset optional means no answer yet; an empty string is an answer without
    // text.
    const auto answer = std::make_shared<std::optional<std::string>>();
    webView->evaluateJavaScript(script, [answer](auto value, auto /*error*/) {
        *answer = value && value->isText() ? *value->text() : std::string();
    });
    // Held weakly while waiting: the SDK may dismiss the page meanwhile.
    const std::weak_ptr<veltrane::web::WebView> watched = webView;
    // While this strong reference lived, `watched` could not expire, and a dismissed page would
    // cost the whole `patience`.
    webView.reset();
    toolkit_.runUntil([&] { return answer->has_value() || watched.expired(); }, patience);
    return answer->value_or("");
}

bool Customer::waitForPage(std::string_view selector, std::chrono::milliseconds patience) {
    const std::string script = "document.readyState === 'complete' && document.querySelector(" +
                               literal(selector) + ") ? 'ready' : 'not yet'";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The deadline is checked between rounds only, so a round begun just before it can overrun by
    // the 2 s script wait and the 50 ms pause.
    while (std::chrono::steady_clock::now() < deadline) {
        if (pageIsUp() && evaluate(script, 2s) == "ready") return true;
        pause(50ms);
    }
    return false;
}

bool Customer::waitUntilPageIsGone(std::chrono::milliseconds patience) {
    return toolkit_.runUntil([this] { return !appScreen_->presentedViewController(); }, patience);
}

bool Customer::type(std::string_view selector, std::string_view text) {
    // Each character as a key press: keydown, beforeinput, the character at the caret, input,
    // keyup. A page that cancels a keydown or beforeinput keeps the character out, as it would.
    const std::string script = R"((() => {
  const field = document.querySelector()" +
                               literal(selector) + R"();
  if (!field) return 'missing';
  field.focus();
  for (const key of )" + literal(text) +
                               R"() {
    const down = new KeyboardEvent('keydown', {key, bubbles: true, cancelable: true});
    if (field.dispatchEvent(down) &&
        field.dispatchEvent(new InputEvent('beforeinput',
            {data: key, inputType: 'insertText', bubbles: true, cancelable: true}))) {
      try {
        field.setRangeText(key, field.selectionStart, field.selectionEnd, 'end');
      } catch (e) {
        field.value += key;
      }
      field.dispatchEvent(new InputEvent('input', {data: key, inputType: 'insertText', bubbles: true}));
    }
    field.dispatchEvent(new KeyboardEvent('keyup', {key, bubbles: true}));
  }
  field.dispatchEvent(new Event('change', {bubbles: true}));
  field.blur();
  return 'typed';
})())";
    // "typed" means the events were sent, not that the page kept the characters.
    return evaluate(script, 5s) == "typed";
}

bool Customer::shows(std::string_view selector) {
    // closest() starts at the element itself, so a `hidden` attribute on it or on any ancestor
    // counts. An element hidden by style alone is reported as shown.
    const std::string script =
        "(() => { const target = document.querySelector(" + literal(selector) +
        "); return target && !target.closest('[hidden]') ? 'shown' : 'not shown'; })()";
    return evaluate(script, 5s) == "shown";
}

bool Customer::seesBusy(std::string_view selector, std::chrono::milliseconds patience) {
    const std::string script = "(() => { const target = document.querySelector(" + literal(selector) +
                               "); return target && target.getAttribute('aria-busy') === 'true' ? 'busy' : "
                               "'idle'; })()";
    return evaluate(script, patience) == "busy";
}

bool Customer::press(std::string_view selector) {
    const std::string script = "(() => { const target = document.querySelector(" + literal(selector) +
                               "); if (!target) return 'missing'; target.click(); return 'pressed'; })()";
    // Without this check, the `!pageIsUp()` below would turn a press with no page at all into a
    // success.
    if (!pageIsUp()) return false;
    // A button that ends the page (Pay without a challenge, Cancel) may take the page away before
    // the click's answer comes back.
    return evaluate(script, 5s) == "pressed" || !pageIsUp();
}

bool Customer::photograph(const std::filesystem::path& file) {
    // The locked pointer keeps the view alive until the snapshot is done.
    const auto webView = page().lock();
    return webView && toolkit_.writeSnapshot(*webView, file, 10s);
}

}  // namespace demo
