#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kit/Presentation.h"
#include "support/TestSupport.h"
#include "veltrane/platform/headless.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

namespace veltrane {
namespace {

using ui::ViewController;

// Writes each lifecycle hook it gets into a shared log, prefixed with its name.
class LoggingController : public ViewController {
public:
    LoggingController(std::string name, std::shared_ptr<std::vector<std::string>> log)
        : name_(std::move(name)), log_(std::move(log)) {}

    // The base hook runs first and the entry is written afterwards, so the log shows the order in
    // which hooks ended.
    void viewDidLoad() override {
        ViewController::viewDidLoad();
        log_->push_back(name_ + " viewDidLoad");
    }
    void viewWillAppear(bool animated) override {
        ViewController::viewWillAppear(animated);
        log_->push_back(name_ + " viewWillAppear " + (animated ? "animated" : "still"));
    }

private:
    std::string name_;
    // Shared with the fixture, so that entries of several controllers land in one sequence and can
    // be compared as a whole.
    std::shared_ptr<std::vector<std::string>> log_;
};

class Ui : public ::testing::Test {
protected:
    // Tests count transitions from zero, so each one needs a freshly installed backend.
    void SetUp() override { headless::install(); }

    std::shared_ptr<ViewController> controller(const std::string& name) {
        return std::make_shared<LoggingController>(name, log);
    }

    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
};

// The completion writes into the same log as the hooks, which makes their relative order visible.
// The links between the two controllers are checked in both directions, and the backend must have
// seen exactly one transition, with the animated flag passed through.
TEST_F(Ui, PresentLoadsTheViewThenAppearsThenCompletes) {
    const auto root = controller("root");
    const auto page = controller("page");
    root->present(page, true, [&] { log->push_back("completion"); });

    EXPECT_EQ(*log,
              (std::vector<std::string>{"page viewDidLoad", "page viewWillAppear animated", "completion"}));
    EXPECT_EQ(root->presentedViewController(), page);
    EXPECT_EQ(page->presentingViewController(), root);
    const auto transitions = headless::transitions();
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_EQ(transitions[0].kind, headless::Transition::Kind::present);
    EXPECT_EQ(transitions[0].presenter.lock(), root);
    EXPECT_EQ(transitions[0].controller.lock(), page);
    EXPECT_TRUE(transitions[0].animated);
}

// Asking isViewLoaded must not load anything, whereas view() does. The second call returns the
// same view, and the hook has run once.
TEST_F(Ui, TheViewIsMadeOnceOnFirstAccess) {
    const auto page = controller("page");
    EXPECT_FALSE(page->isViewLoaded());
    const auto view = page->view();
    EXPECT_EQ(page->view(), view);
    EXPECT_EQ(*log, std::vector<std::string>{"page viewDidLoad"});
}

// Which controller is dismissed depends on the caller's place in the chain. One that presents
// something takes off all above itself and stays; one that presents nothing passes the request to
// its presenter. Called on root, both a and b have to go, b first, so that no controller is taken
// off while it still presents another.
TEST_F(Ui, DismissTakesEverythingAboveThePresenterOff) {
    // root presents a, a presents b. Each case calls dismiss on one of them.
    const struct {
        const char* caller;
        const char* stillPresentedByRoot;     // "" for none
        std::vector<std::string> dismissals;  // "presenter>controller", in the backend's order
    } cases[] = {
        {"b", "a", {"a>b"}},              // b is presented: its presenter dismisses it
        {"a", "a", {"a>b"}},              // a presents b: a dismisses b and stays
        {"root", "", {"a>b", "root>a"}},  // the top one goes first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caller);
        // Starts the transition list again for each case; otherwise the dismissals of earlier rows
        // would be counted in this one.
        headless::install();
        std::map<std::string, std::shared_ptr<ViewController>> all{
            {"root", controller("root")}, {"a", controller("a")}, {"b", controller("b")}};
        // Presented without animation but dismissed with it, so the animated check below can only
        // pass if the flag comes from the dismiss call.
        all["root"]->present(all["a"], false);
        all["a"]->present(all["b"], false);
        // Turns a controller back into its letter for comparison; "?" stands for null or a
        // controller outside this chain.
        const auto name = [&](const std::shared_ptr<ViewController>& vc) {
            for (const auto& [n, candidate] : all) {
                if (candidate == vc) return n;
            }
            return std::string("?");
        };

        bool completed = false;
        all[c.caller]->dismiss(true, [&] {
            completed = true;
            // The links are gone before the completion runs.
            EXPECT_EQ(all["a"]->presentedViewController(), nullptr);
        });

        EXPECT_TRUE(completed);
        const auto still = all["root"]->presentedViewController();
        EXPECT_EQ(still ? name(still) : "", c.stillPresentedByRoot);
        EXPECT_EQ(all["b"]->presentingViewController(), nullptr);
        std::vector<std::string> dismissals;
        for (const auto& t : headless::transitions()) {
            // The two presents that built the chain are in the same list and are skipped.
            if (t.kind != headless::Transition::Kind::dismiss) continue;
            EXPECT_TRUE(t.animated);
            dismissals.push_back(name(t.presenter.lock()) + ">" + name(t.controller.lock()));
        }
        EXPECT_EQ(dismissals, c.dismissals);
    }
}

// The completion must run even when there is nothing to take off, or a caller waiting for it would
// hang. The backend is not asked for a transition.
TEST_F(Ui, DismissWithNothingPresentedStillCompletes) {
    const auto alone = controller("alone");
    bool completed = false;
    alone->dismiss(false, [&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_TRUE(headless::transitions().empty());
}

// A controller has at most one presenter and presents at most one other, and the chain must not
// loop. Three chains are set up first: other presents b, c presents d, and root presents a. Each
// row then breaks one of the rules, mostly with a as presenter, since it is free to present. A
// refusal changes no link, prints a line and leaves the completion uncalled, so callers must not
// count on the completion for cleanup.
TEST_F(Ui, PresentIsRefusedWhenItWouldBreakTheChain) {
    const auto root = controller("root");
    const auto a = controller("a");
    const auto b = controller("b");
    const auto other = controller("other");
    other->present(b, false);  // b is presented elsewhere
    const auto c = controller("c");
    const auto d = controller("d");
    c->present(d, false);  // c presents one itself
    root->present(a, false);

    const struct {
        const char* name;
        std::shared_ptr<ViewController> presenter;
        std::shared_ptr<ViewController> controller;
    } cases[] = {
        {"presenter already presents", root, controller("fresh")},
        {"null", a, nullptr},
        {"itself", a, a},
        {"presented elsewhere", a, b},
        {"presenting itself", a, c},
        {"its own presenter", a, root},
    };
    // This c is a table row and hides the controller c above, which the table has already taken
    // in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ConsoleCapture console;
        // For root this is a and for a it is null; a refused call must leave either as it was.
        const auto before = c.presenter->presentedViewController();
        bool completed = false;
        c.presenter->present(c.controller, false, [&] { completed = true; });
        EXPECT_FALSE(completed);
        EXPECT_EQ(c.presenter->presentedViewController(), before);
        EXPECT_TRUE(console.contains("cannot present:")) << console.text();
    }
    EXPECT_EQ(root->presentedViewController(), a);
    EXPECT_EQ(b->presentingViewController(), other);
}

// The test still holds page after root is gone, so the presenter's destruction has to clear the
// back link and tell the backend, or the page would stay on screen with no one to dismiss it.
// Entry 0 is the present, entry 1 the dismissal.
TEST_F(Ui, ADestroyedPresenterTakesWhatItPresentsOff) {
    auto root = controller("root");
    const auto page = controller("page");
    root->present(page, false);
    root.reset();
    EXPECT_EQ(page->presentingViewController(), nullptr);
    const auto transitions = headless::transitions();
    ASSERT_EQ(transitions.size(), 2u);
    EXPECT_EQ(transitions[1].kind, headless::Transition::Kind::dismiss);
    EXPECT_EQ(transitions[1].controller.lock(), page);
}

// A page controller as the SDK's are made: it owns its web view, is its navigation and UI
// delegate and handles its "ToApp" messages, closes itself on "close" and reads pages with scripts.
class PageController : public ViewController,
                       public web::ScriptMessageHandler,
                       public web::NavigationDelegate,
                       public web::UIDelegate {
public:
    // The action captures this and no shared pointer: the controller owns the item, so an owning
    // capture would keep both alive forever, and shared_from_this cannot be used in a constructor
    // anyway. The web view is tested first because the button exists before the view is loaded.
    PageController() {
        navigationItem().rightBarButtonItem =
            std::make_shared<ui::BarButtonItem>("Forward", ui::BarButtonItem::Style::plain, [this] {
                if (webView && webView->canGoForward()) webView->goForward();
            });
    }

    void viewDidLoad() override {
        ViewController::viewDidLoad();
        web::WebViewConfiguration configuration;
        // Works only once a shared pointer owns the controller, which is why this happens on
        // loading and not in the constructor. The cast is needed as shared_from_this yields the
        // base type.
        const auto self = std::dynamic_pointer_cast<PageController>(shared_from_this());
        // The controller owns the web view, and the web view keeps its message handlers.
        // Registering the controller directly would close that circle, so a wrapper that holds it
        // weakly stands in between.
        configuration.userContentController->addScriptMessageHandler(
            std::make_shared<web::WeakScriptMessageHandler>(self), "ToApp");
        webView = std::make_shared<web::WebView>(ui::Rect{}, configuration);
        webView->setNavigationDelegate(self);
        webView->setUIDelegate(self);
        view()->addSubview(webView);
    }

    void userContentController(web::UserContentController&, const web::ScriptMessage& message) override {
        // Dismissing can drop the last lasting reference to this controller, so no member is
        // touched after the call.
        if (message.body.text() == "close") dismiss(true);
    }

    void didFinish(web::WebView& finished) override {
        // The answer may arrive long after the page was dismissed, or not at all. A weak capture
        // keeps a waiting evaluation from holding the page alive, and lock() turns a late answer
        // into nothing.
        std::weak_ptr<PageController> self = std::dynamic_pointer_cast<PageController>(shared_from_this());
        finished.evaluateJavaScript("returnRST()", [self](auto, auto) {
            if (const auto page = self.lock()) page->dismiss(true);
        });
    }

    std::shared_ptr<web::WebView> webView;
};

// Runs the three ways in which a page can end and checks each time that nothing still owns the
// controller: not the presenter, the web view, its handler or the waiting script.
TEST_F(Ui, ADismissedPageControllerIsDestroyed) {
    const auto root = controller("root");
    const auto cases = {"closed by its page", "dismissed by its presenter", "closed while reading a result"};
    // The loop variable is a std::string so that the comparisons below compare text and not
    // pointer values.
    for (const std::string how : cases) {
        SCOPED_TRACE(how);
        auto page = std::make_shared<PageController>();
        const std::weak_ptr<PageController> watch = page;
        // Presenting loads the view, and loading makes the web view that is fetched next.
        root->present(page, true);
        const auto webView = page->webView;  // kept by the test, to drive it afterwards
        ASSERT_TRUE(webView);
        // From here on the presenter's link is what keeps the page alive; without the check below,
        // a page that died too early would pass the final test as well.
        page.reset();
        ASSERT_FALSE(watch.expired());

        const auto url = web::URL::fromString("https://gateway.test/returnURL.jsp").value();
        // Ends in didFinish, which asks for returnRST(). Two of the three cases never answer it,
        // so the page must be destroyed with the evaluation still waiting.
        ASSERT_TRUE(headless::finishNavigation(*webView, url));  // leaves a pending evaluation
        if (how == "closed by its page") {
            ASSERT_TRUE(headless::postScriptMessage(*webView, "ToApp", web::ScriptValue::fromText("close")));
        } else if (how == "dismissed by its presenter") {
            root->dismiss(false);
        } else {
            ASSERT_TRUE(headless::answerScriptEvaluation(*webView, web::ScriptValue::fromText("retcode=00")));
        }

        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(root->presentedViewController(), nullptr);
        // The web view outlives its controller here and reaches no one.
        EXPECT_TRUE(headless::postScriptMessage(*webView, "ToApp", web::ScriptValue::fromText("close")));
    }
}

// The callback resets the pointer that owns its own item, so performAction has to keep the
// callable alive until it returns. If it ran the copy stored in the item, reading text after the
// reset would touch freed memory.
TEST_F(Ui, ABarButtonActionMayDestroyItsItem) {
    // A pointer to a pointer, so that the lambda can clear the owner from within. The lambda is
    // stored in the item it refers to, and the reset also breaks that circle.
    auto item = std::make_shared<std::shared_ptr<ui::BarButtonItem>>();
    std::string seen;
    *item = std::make_shared<ui::BarButtonItem>("Backward", ui::BarButtonItem::Style::plain,
                                                [item, &seen, text = std::string("pressed")] {
                                                    item->reset();
                                                    seen = text;  // still there after the item went
                                                });
    // A raw pointer on purpose: a second owning one would keep the item alive and the test would
    // prove nothing. It must not be used after the action.
    const auto* raw = item->get();
    raw->performAction();
    EXPECT_EQ(seen, "pressed");
    EXPECT_EQ(*item, nullptr);
}

// Draws the windows as a string, K for the key window and a dot for the others, in the order they
// were made, not in the order they became key.
TEST_F(Ui, OneKeyWindowAtATimeInTheOrderOfMaking) {
    auto first = std::make_shared<ui::Window>();
    auto second = std::make_shared<ui::Window>();
    auto third = std::make_shared<ui::Window>();
    const auto keys = [] {
        std::string pattern;
        for (const auto& window : ui::Application::shared().windows())
            pattern += window->isKeyWindow() ? 'K' : '.';
        return pattern;
    };
    EXPECT_EQ(keys(), "...");
    second->makeKeyAndVisible();
    EXPECT_EQ(keys(), ".K.");
    third->makeKeyAndVisible();
    EXPECT_EQ(keys(), "..K");
    second->makeKeyAndVisible();  // visible already: becomes key again
    EXPECT_EQ(keys(), ".K.");
    // The application's list does not keep a window alive: dropping the last reference removes it.
    // No other window becomes key in its place, hence "..".
    second.reset();
    EXPECT_EQ(keys(), "..");
    EXPECT_EQ(ui::Application::shared().windows(), (std::vector<std::shared_ptr<ui::Window>>{first, third}));
}

// A root set on a hidden window waits: its view is loaded when the window is shown. On a visible
// window, a new root is loaded and told to appear at once. Both appear without animation.
TEST_F(Ui, AWindowShowsItsRootWhenVisible) {
    const auto window = std::make_shared<ui::Window>();
    window->setRootViewController(controller("first"));
    EXPECT_TRUE(log->empty());  // not visible yet: nothing loads
    window->makeKeyAndVisible();
    window->setRootViewController(controller("second"));
    EXPECT_EQ(*log, (std::vector<std::string>{"first viewDidLoad", "first viewWillAppear still",
                                              "second viewDidLoad", "second viewWillAppear still"}));
    EXPECT_TRUE(window->isVisible());
}

// The navigation controller has no logging of its own, so the page's two entries show that
// appearance and the animated flag are handed down to the child.
TEST_F(Ui, ANavigationControllerHoldsItsChildAndPassesAppearanceOn) {
    const auto page = controller("page");
    EXPECT_EQ(page->navigationController(), nullptr);
    const auto navigation = ui::NavigationController::create(page);
    EXPECT_EQ(page->navigationController(), navigation);
    EXPECT_EQ(navigation->topViewController(), page);

    const auto root = controller("root");
    root->present(navigation, true);
    EXPECT_EQ(*log, (std::vector<std::string>{"page viewDidLoad", "page viewWillAppear animated"}));
    EXPECT_EQ(navigation->view()->subviews(), std::vector<std::shared_ptr<ui::View>>{page->view()});

    navigation->navigationBar().barTintColor = ui::Color::systemBlue();
    navigation->navigationBar().tintColor = ui::Color::white();
    // Read back through the page, which shows that both ways lead to the same bar and not to a
    // copy.
    EXPECT_EQ(page->navigationController()->navigationBar().barTintColor, ui::Color::systemBlue());
}

// A view has one superview at most, so adding it elsewhere takes it out of the first. Adding a
// superview, the view itself or null is ignored without an error; a cycle of owning pointers would
// never be freed.
TEST_F(Ui, SubviewsMoveAndNeverFormACycle) {
    const auto a = std::make_shared<ui::View>();
    const auto b = std::make_shared<ui::View>();
    auto child = std::make_shared<ui::View>();
    a->addSubview(child);
    b->addSubview(child);  // moves
    EXPECT_TRUE(a->subviews().empty());
    EXPECT_EQ(b->subviews(), std::vector<std::shared_ptr<ui::View>>{child});
    EXPECT_EQ(child->superview(), b);

    child->addSubview(b);      // b is child's superview
    child->addSubview(child);  // itself
    child->addSubview(nullptr);
    EXPECT_TRUE(child->subviews().empty());

    const std::weak_ptr<ui::View> watch = child;
    child.reset();
    // The temporary from lock() owns the view until the statement ends, so the call runs on a live
    // object although its superview lets go of it midway. Right afterwards the view is gone.
    watch.lock()->removeFromSuperview();  // the superview held the last reference
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(b->subviews().empty());
}

// Ties the four edges of an inner view to the safe area of its superview. Each constraint is
// stored with the view on its left side and refers to both views weakly; an owning reference would
// make the inner view keep itself alive.
TEST_F(Ui, ConstraintsAreKeptByTheirFirstViewAndHoldNoView) {
    const auto root = std::make_shared<ui::View>();
    auto inner = std::make_shared<ui::View>();
    root->addSubview(inner);
    inner->setTranslatesAutoresizingMaskIntoConstraints(false);
    const auto guide = root->safeAreaLayoutGuide();
    ui::LayoutConstraint::activate({inner->topAnchor().constraint(guide.topAnchor()),
                                    inner->leftAnchor().constraint(guide.leftAnchor()),
                                    inner->bottomAnchor().constraint(guide.bottomAnchor()),
                                    inner->rightAnchor().constraint(guide.rightAnchor(), 8)});

    // A reference into the inner view: it must not be read once that view is released at the end.
    const auto& constraints = inner->constraints();
    // Stops the test on a wrong count, since the loop and the check of constraint 3 index into the
    // list.
    ASSERT_EQ(constraints.size(), 4u);
    // Same order as in the activate call, because constraints are kept in the order they were
    // given.
    const ui::Edge edges[] = {ui::Edge::top, ui::Edge::left, ui::Edge::bottom, ui::Edge::right};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(constraints[i].first.view.lock(), inner);
        EXPECT_FALSE(constraints[i].first.safeArea);
        EXPECT_EQ(constraints[i].second.view.lock(), root);
        EXPECT_TRUE(constraints[i].second.safeArea);
        EXPECT_EQ(constraints[i].first.edge, edges[i]);
        EXPECT_EQ(constraints[i].second.edge, edges[i]);
    }
    EXPECT_EQ(constraints[3].constant, 8);
    EXPECT_TRUE(root->constraints().empty());

    const std::weak_ptr<ui::View> watch = inner;
    inner->removeFromSuperview();
    inner.reset();
    EXPECT_TRUE(watch.expired());
}

// A background never set is nullopt, which is not the same as the clear colour, a real colour with
// alpha 0.
TEST_F(Ui, ViewDefaults) {
    const ui::View view;
    EXPECT_EQ(view.backgroundColor(), std::nullopt);
    EXPECT_FALSE(view.isHidden());
    EXPECT_EQ(view.tag(), 0);
    EXPECT_TRUE(view.translatesAutoresizingMaskIntoConstraints());
    EXPECT_EQ(view.frame(), ui::Rect{});
    EXPECT_EQ(ui::Color::clear().alpha, 0);
}

// A presented window is centred over its presenter's window, of the size asked, and kept on the
// screen's free area: made smaller where the screen is, moved in where it would stand out.
TEST(Presentation, APresentedWindowIsCentredOverItsParentAndKeptOnTheScreen) {
    const ui::Rect screen{0, 0, 1280, 1024};
    const struct {
        const char* name;
        ui::Rect over;
        ui::Size size;
        ui::Rect screen;
        ui::Rect expected;
    } cases[] = {
        {"centred", {100, 80, 900, 760}, {480, 720}, screen, {310, 100, 480, 720}},
        {"larger than the screen", {100, 80, 900, 760}, {3000, 3000}, screen, {0, 0, 1280, 1024}},
        {"over a window at the screen's corner",
         {1000, 900, 400, 300},
         {480, 720},
         screen,
         {800, 304, 480, 720}},
        {"on a second screen", {1300, 50, 200, 100}, {480, 720}, {1280, 0, 1920, 1080}, {1280, 0, 480, 720}},
        {"with no screen known", {0, 0, 100, 100}, {480, 720}, {}, {-190, -310, 480, 720}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ui::Rect placed = internal::placeOver(c.over, c.size, c.screen);
        EXPECT_EQ(placed, c.expected)
            << placed.x << "," << placed.y << " " << placed.width << "x" << placed.height;
    }
}

// An adopted window's root presents; a controller presented over what it presents stands over that
// one's window, at the adopted window's presentation size; a presented controller's first web view
// is given the keyboard focus.
TEST_F(Ui, AnAdoptedWindowPresentsOverItsRootAndThePagesWebViewIsFocused) {
    const auto window = headless::adoptWindow();
    window->makeKeyAndVisible();
    ASSERT_TRUE(window->rootViewController());
    EXPECT_EQ(window->presentationSize(), ui::Window::kDefaultPresentationSize);
    window->setPresentationSize({400, 500});

    const auto first = std::make_shared<ViewController>();
    const auto webView = std::make_shared<web::WebView>(ui::Rect{}, web::WebViewConfiguration{});
    const auto holder = std::make_shared<ui::View>();
    holder->addSubview(webView);
    first->view()->addSubview(holder);
    window->rootViewController()->present(first, false);
    EXPECT_TRUE(headless::hasKeyboardFocus(*webView));
    ASSERT_EQ(headless::transitions().size(), 1U);
    EXPECT_EQ(headless::transitions()[0].presenter.lock(), window->rootViewController());

    const auto overRoot = internal::presentationParent(*window->rootViewController());
    EXPECT_EQ(overRoot.presented, nullptr);
    EXPECT_EQ(overRoot.window, window.get());
    const auto child = std::make_shared<ViewController>();
    const auto navigation = ui::NavigationController::create(child);
    first->present(navigation, false);
    const auto overChild = internal::presentationParent(*child);
    EXPECT_EQ(overChild.presented, navigation.get());
    EXPECT_EQ(overChild.window, window.get());
    EXPECT_EQ(overChild.size, (ui::Size{400, 500}));
}

}  // namespace
}  // namespace veltrane
