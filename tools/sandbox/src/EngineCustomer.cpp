// The customer in a real web engine: script events in the page, as a person's typing makes them.
#include <nlohmann/json.hpp>
#include <optional>

#include "veltrane/ViewController.h"
#include "veltrane/sandbox/Customer.h"

namespace veltrane::sandbox {
namespace {

using namespace std::chrono_literals;

// A script string literal for any text.
std::string literal(std::string_view text) {
    // The JSON dump adds the quotes and escapes quotes, backslashes and control characters, so the
    // text cannot end the literal early: a"b becomes "a\"b". It throws on text that is not valid
    // UTF-8.
    return nlohmann::json(std::string(text)).dump();
}

std::string byId(std::string_view id) {
    return "#" + std::string(id);
}

}  // namespace

// Null when nothing is presented or the presented controller is of another type. The returned
// pointer shares ownership, so a caller that holds it keeps the web view alive.
std::shared_ptr<web::WebView> presentedPage(const ui::ViewController& appScreen) {
    const auto controller = std::dynamic_pointer_cast<ViewController>(appScreen.presentedViewController());
    if (!controller) return nullptr;
    return controller->webView();
}

EngineCustomer::EngineCustomer(std::shared_ptr<ui::ViewController> appScreen, RunUntil runUntil)
    : appScreen_(std::move(appScreen)), runUntil_(std::move(runUntil)) {}

bool EngineCustomer::pageIsUp() const {
    return presentedPage(*appScreen_) != nullptr;
}

// The condition never holds, so the wait ends by its length alone.
void EngineCustomer::pause(std::chrono::milliseconds length) {
    runUntil_([] { return false; }, length);
}

// Runs the script and waits for its text. An empty result stands for no page, an answer that is
// not text, or none within `patience`; callers compare with a word of their own, so each of these
// reads as a failure. The answer lives in shared memory because the callback may still run after a
// timed-out call has returned.
std::string EngineCustomer::evaluate(const std::string& script, std::chrono::milliseconds patience) {
    auto webView = presentedPage(*appScreen_);
    if (!webView) return "";
    const auto answer = std::make_shared<std::optional<std::string>>();
    webView->evaluateJavaScript(script, [answer](auto value, auto /*error*/) {
        *answer = value && value->isText() ? *value->text() : std::string();
    });
    // Held weakly while waiting: the SDK may dismiss the page meanwhile.
    const std::weak_ptr<web::WebView> watched = webView;
    // Without this release our own reference would keep `watched` from expiring, and a dismissed
    // page would cost the full patience.
    webView.reset();
    runUntil_([&] { return answer->has_value() || watched.expired(); }, patience);
    return answer->value_or("");
}

bool EngineCustomer::waitForElement(std::string_view selector, std::chrono::milliseconds patience) {
    const std::string script = "document.readyState === 'complete' && document.querySelector(" +
                               literal(selector) + ") ? 'ready' : 'not yet'";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The deadline is checked between tries only, so a last try can overrun `patience` by its own
    // 2 s limit and the pause. With zero patience the page is not looked at.
    while (std::chrono::steady_clock::now() < deadline) {
        if (pageIsUp() && evaluate(script, 2s) == "ready") return true;
        pause(50ms);
    }
    return false;
}

// A page handler that cancels keydown or beforeinput keeps that character out, though keyup still
// follows. Input types without a text selection make setRangeText throw, and the character is then
// appended. True means that the events were sent, not that the field holds the whole text.
bool EngineCustomer::type(std::string_view selector, std::string_view text) {
    // Each character as a key press: keydown, beforeinput, the character at the caret, input, keyup.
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
    return evaluate(script, 5s) == "typed";
}

// Hidden means a `hidden` attribute on the element or one of its ancestors; hiding by style is not
// noticed.
bool EngineCustomer::shows(std::string_view selector) {
    const std::string script =
        "(() => { const target = document.querySelector(" + literal(selector) +
        "); return target && !target.closest('[hidden]') ? 'shown' : 'not shown'; })()";
    return evaluate(script, 5s) == "shown";
}

// Looks once: `patience` limits the wait for the script's answer, not a wait for the element to
// become busy.
bool EngineCustomer::seesBusy(std::string_view selector, std::chrono::milliseconds patience) {
    const std::string script = "(() => { const target = document.querySelector(" + literal(selector) +
                               "); return target && target.getAttribute('aria-busy') === 'true' ? 'busy' : "
                               "'idle'; })()";
    return evaluate(script, patience) == "busy";
}

bool EngineCustomer::press(std::string_view selector) {
    const std::string script = "(() => { const target = document.querySelector(" + literal(selector) +
                               "); if (!target) return 'missing'; target.click(); return 'pressed'; })()";
    // Needed because a missing page counts as success below: without this test, pressing with no
    // page at all would return true.
    if (!pageIsUp()) return false;
    // A button that ends the page (Pay without a challenge, Cancel) may take the page away before
    // the click's answer comes back.
    return evaluate(script, 5s) == "pressed" || !pageIsUp();
}

// The page counts as ready once its document is complete and the card number field exists.
bool EngineCustomer::waitForPage(std::chrono::milliseconds patience) {
    return waitForElement(byId(element::kCardNumber), patience);
}

// Stops at the first field that fails. A CVC field that is not shown is skipped and the result is
// still true.
bool EngineCustomer::typeCard(std::string_view number, std::string_view expiry, std::string_view cvc) {
    return type(byId(element::kCardNumber), number) && type(byId(element::kCardExpiry), expiry) &&
           (!shows(byId(element::kCardCvc)) || type(byId(element::kCardCvc), cvc));
}

bool EngineCustomer::pressPay() {
    return press(byId(element::kPay));
}

bool EngineCustomer::pressCancel() {
    return press(byId(element::kCancel));
}

// The button may appear some time after Pay, so `patience` covers its arrival; the press has its
// own limit.
bool EngineCustomer::answerChallenge(bool approve, std::chrono::milliseconds patience) {
    const std::string button = byId(approve ? element::kApprove : element::kDecline);
    return waitForElement(button, patience) && press(button);
}

// Waits for any presented controller to go, not just one with a web view, so it is stricter than
// pageIsUp() turning false.
bool EngineCustomer::waitUntilPageIsGone(std::chrono::milliseconds patience) {
    return runUntil_([this] { return !appScreen_->presentedViewController(); }, patience);
}

}  // namespace veltrane::sandbox
