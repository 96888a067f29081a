#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrane/export.h"

namespace veltrane::internal {
struct PlatformAccess;
class ViewPeer;
class WindowPeer;
}  // namespace veltrane::internal

// The UI toolkit as the SDK's controllers use it: views, view controllers with modal presentation,
// navigation items and bars, windows and the application's window list. What appears on a screen is
// up to the installed backend (see headless.h, gtk.h and qt.h); the state described here is the same with
// every backend.
//
// Threads: none of these types is thread-safe. Use them on the backend's main thread only (the
// thread that installed the backend; with the default headless backend, the thread that uses them).
//
// Ownership: views, view controllers and windows live in std::shared_ptr (std::make_shared).
// Holding is strong downwards and weak upwards: a view holds its subviews, a window its root
// controller, a controller its root view and the controller it presents; a subview's superview, a
// presented controller's presenter and a child's navigation controller are weak.
//
// Errors: none are raised; a presentation that cannot apply (over a controller that already
// presents one, of a controller presented already) changes nothing, with a console line.
//
// Kept names: the toolkit's own names, its prefixes dropped (ViewController, view, addSubview,
// presentedViewController, rootViewController, isKeyWindow, safeAreaLayoutGuide ...; docs/api.md
// lists them), as the SDK's controllers call them. The SDK's own: isSafeArea, performAction,
// showRoot.
//
// Example (docs/integration.md):
//     auto screen = std::make_shared<veltrane::ui::ViewController>();  // the app's own screen
//     auto window = std::make_shared<veltrane::ui::Window>();
//     window->setRootViewController(screen);
//     window->makeKeyAndVisible();
namespace veltrane::ui {

// An sRGB colour with components in 0...1.
struct VELTRANE_EXPORT Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static constexpr Color white() { return {1, 1, 1, 1}; }
    static constexpr Color black() { return {0, 0, 0, 1}; }
    static constexpr Color systemBlue() { return {0, 122.0 / 255, 1, 1}; }
    static constexpr Color clear() { return {0, 0, 0, 0}; }

    friend bool operator==(const Color&, const Color&) = default;
};

// A rectangle in points; the zero rectangle is the default.
struct VELTRANE_EXPORT Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

// A width and a height in points.
struct VELTRANE_EXPORT Size {
    double width = 0;
    double height = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

class View;

// The edges that anchors and constraints name.
enum class Edge { top, left, bottom, right };

// One edge of a view, or of its safe area. Made by View; ties to another anchor with constraint().
// Top and bottom anchors only tie to top and bottom ones, left and right only to left and right
// ones, which the two anchor types enforce.
struct LayoutConstraint;
template <bool Vertical>
class LayoutAnchor {
public:
    // The constraint "this edge = other edge + constant"; inactive until LayoutConstraint::activate.
    [[nodiscard]] LayoutConstraint constraint(const LayoutAnchor& other, double constant = 0) const;

    [[nodiscard]] std::shared_ptr<View> view() const { return view_.lock(); }
    [[nodiscard]] bool isSafeArea() const { return safeArea_; }
    [[nodiscard]] Edge edge() const { return edge_; }

private:
    friend class View;
    friend class LayoutGuide;
    LayoutAnchor(std::weak_ptr<View> view, bool safeArea, Edge edge)
        : view_(std::move(view)), safeArea_(safeArea), edge_(edge) {}

    std::weak_ptr<View> view_;
    bool safeArea_;
    Edge edge_;
};
using LayoutXAxisAnchor = LayoutAnchor<false>;
using LayoutYAxisAnchor = LayoutAnchor<true>;

// "first edge = second edge + constant". Both ends are held weakly, so constraints make no cycles.
struct VELTRANE_EXPORT LayoutConstraint {
    struct End {
        std::weak_ptr<View> view;
        bool safeArea = false;
        Edge edge = Edge::top;
    };
    End first;
    End second;
    double constant = 0;

    // Activates the constraints together: each is kept by the view of its first end (see
    // View::constraints). A constraint whose first view is gone is skipped.
    static void activate(std::initializer_list<LayoutConstraint> constraints);
};

// The area of a view that bars and the screen's edges leave free.
class VELTRANE_EXPORT LayoutGuide {
public:
    [[nodiscard]] LayoutYAxisAnchor topAnchor() const { return {view_, true, Edge::top}; }
    [[nodiscard]] LayoutYAxisAnchor bottomAnchor() const { return {view_, true, Edge::bottom}; }
    [[nodiscard]] LayoutXAxisAnchor leftAnchor() const { return {view_, true, Edge::left}; }
    [[nodiscard]] LayoutXAxisAnchor rightAnchor() const { return {view_, true, Edge::right}; }

private:
    friend class View;
    explicit LayoutGuide(std::weak_ptr<View> view) : view_(std::move(view)) {}
    std::weak_ptr<View> view_;
};

// A rectangle on screen with subviews. Constraints are recorded as activated; the backends lay a
// subview out over the whole of its superview, the one layout the SDK's controllers ask for.
class VELTRANE_EXPORT View : public std::enable_shared_from_this<View> {
public:
    explicit View(Rect frame = {});
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    Rect frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }

    // None (the default) lets what is behind show through.
    std::optional<Color> backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<Color> color);

    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);

    // A number of the app's choosing; 0 by default.
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }

    // True by default; controllers that lay a view out by constraints set it to false.
    bool translatesAutoresizingMaskIntoConstraints() const { return translatesAutoresizingMask_; }
    void setTranslatesAutoresizingMaskIntoConstraints(bool translates) {
        translatesAutoresizingMask_ = translates;
    }

    // Adds `view` on top of the subviews, taking it from its earlier superview. Adding a null view,
    // the view itself or one of its superviews does nothing.
    void addSubview(std::shared_ptr<View> view);
    void removeFromSuperview();
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    std::shared_ptr<View> superview() const { return superview_.lock(); }

    LayoutYAxisAnchor topAnchor() { return {weak_from_this(), false, Edge::top}; }
    LayoutYAxisAnchor bottomAnchor() { return {weak_from_this(), false, Edge::bottom}; }
    LayoutXAxisAnchor leftAnchor() { return {weak_from_this(), false, Edge::left}; }
    LayoutXAxisAnchor rightAnchor() { return {weak_from_this(), false, Edge::right}; }
    LayoutGuide safeAreaLayoutGuide() { return LayoutGuide(weak_from_this()); }

    // The active constraints whose first end is this view, in the order of activation.
    const std::vector<LayoutConstraint>& constraints() const { return constraints_; }

protected:
    // For views that the backend draws in a form of their own (the web view).
    View(Rect frame, std::unique_ptr<internal::ViewPeer> peer);

private:
    friend struct internal::PlatformAccess;
    friend struct LayoutConstraint;

    Rect frame_;
    std::optional<Color> backgroundColor_;
    bool hidden_ = false;
    int tag_ = 0;
    bool translatesAutoresizingMask_ = true;
    std::vector<std::shared_ptr<View>> subviews_;
    std::weak_ptr<View> superview_;
    std::vector<LayoutConstraint> constraints_;
    std::unique_ptr<internal::ViewPeer> peer_;
};

template <bool Vertical>
LayoutConstraint LayoutAnchor<Vertical>::constraint(const LayoutAnchor& other, double constant) const {
    return {{view_, safeArea_, edge_}, {other.view_, other.safeArea_, other.edge_}, constant};
}

// A button of a navigation bar. It owns its action: an owner that keeps the item (as a controller
// keeps its bar items) may let the action reach it by a plain or weak pointer, never by a
// shared_ptr, which would make a cycle.
class VELTRANE_EXPORT BarButtonItem {
public:
    enum class Style { plain };

    BarButtonItem(std::string title, Style style, std::function<void()> action);

    [[nodiscard]] const std::string& title() const { return title_; }
    [[nodiscard]] Style style() const { return style_; }
    // Runs the action as a press of the button does. The action may destroy the item.
    void performAction() const;

private:
    std::string title_;
    Style style_;
    std::function<void()> action_;
};

// What a controller shows in the navigation bar of a navigation controller it sits in.
struct VELTRANE_EXPORT NavigationItem {
    std::shared_ptr<BarButtonItem> leftBarButtonItem;
    std::shared_ptr<BarButtonItem> rightBarButtonItem;
};

struct VELTRANE_EXPORT NavigationBar {
    // The bar's background; none is the backend's default.
    std::optional<Color> barTintColor;
    // The colour of the bar's items; none is the backend's default.
    std::optional<Color> tintColor;
};

class NavigationController;

// The base of the SDK's controllers. Override the lifecycle hooks and call the base's first.
class VELTRANE_EXPORT ViewController : public std::enable_shared_from_this<ViewController> {
public:
    ViewController() = default;
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // The root view, made on first call: a plain view, then viewDidLoad.
    const std::shared_ptr<View>& view();
    bool isViewLoaded() const { return view_ != nullptr; }

    // Once, right after the root view is made.
    virtual void viewDidLoad() {}
    // Each time the controller is about to come on screen: presented, or the root of a window made
    // key and visible.
    virtual void viewWillAppear(bool /*animated*/) {}

    // Presents `controller` modally over this one; it then lives as long as this one presents it.
    // Its view is loaded, it gets viewWillAppear, the backend shows it, then `completion` runs,
    // all before present returns. Refused with a console line, and without completion, when this
    // controller already presents one, or `controller` is null, this one, presented elsewhere or
    // presenting one itself.
    void present(std::shared_ptr<ViewController> controller, bool animated,
                 const std::function<void()>& completion = {});
    // When this controller presents one, dismisses that one (and any it presents in turn);
    // otherwise, when it is presented, asks its presenter to dismiss it. The backend takes the
    // dismissed controllers off screen, top first, then `completion` runs, all before dismiss
    // returns; the presenter drops them then, so a dismissed controller that nothing else holds is
    // destroyed when dismiss returns. When there is nothing to dismiss, `completion` still runs.
    void dismiss(bool animated, const std::function<void()>& completion = {});

    std::shared_ptr<ViewController> presentedViewController() const { return presented_; }
    std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }

    NavigationItem& navigationItem() { return navigationItem_; }
    // The navigation controller this one sits in, if any.
    std::shared_ptr<NavigationController> navigationController() const {
        return navigationController_.lock();
    }

private:
    friend class NavigationController;

    std::shared_ptr<View> view_;
    std::shared_ptr<ViewController> presented_;
    std::weak_ptr<ViewController> presenting_;
    NavigationItem navigationItem_;
    std::weak_ptr<NavigationController> navigationController_;
};

// A controller that shows one child controller under a navigation bar. The child's view fills the
// navigation controller's view, and the child gets viewWillAppear with it.
class VELTRANE_EXPORT NavigationController : public ViewController {
public:
    static std::shared_ptr<NavigationController> create(std::shared_ptr<ViewController> rootViewController);

    NavigationBar& navigationBar() { return navigationBar_; }
    const std::shared_ptr<ViewController>& topViewController() const { return root_; }

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

protected:
    NavigationController() = default;

private:
    std::shared_ptr<ViewController> root_;
    NavigationBar navigationBar_;
};

// A top-level window. Joins the application's window list when made and leaves it when destroyed;
// the list does not own it, so the app keeps its windows.
//
// A window made by adoptWindow (gtk.h, qt.h, headless.h) stands for a window of the app's own: the
// backend neither owns nor destroys that window, and never puts a view in it (the app's own content
// stays). It comes with a plain root controller, over which a controller is presented modally over
// the app's window: AppCoordinator::show presents its page there once the window is key.
class VELTRANE_EXPORT Window : public std::enable_shared_from_this<Window> {
public:
    // A controller presented over a window is shown in a window of this size by default, centred over
    // it: about a phone's screen, room for the payment page without scrolling.
    static constexpr Size kDefaultPresentationSize{480, 720};

    // `frame` gives the window's size where the backend lets it (gtk: its default size).
    explicit Window(Rect frame = {});
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    std::shared_ptr<ViewController> rootViewController() const { return root_; }
    // Shows the controller's view in the window, once the window is visible; the controller gets
    // viewWillAppear then. An adopted window shows no view of ours: the controller only presents.
    void setRootViewController(std::shared_ptr<ViewController> controller);

    // The size of the window a controller presented over this one opens in (kDefaultPresentationSize
    // until set), never larger than the screen's free area: the backend makes it smaller to fit.
    [[nodiscard]] Size presentationSize() const { return presentationSize_; }
    void setPresentationSize(Size size) { presentationSize_ = size; }

    // Shows the window and makes it the key window; the earlier key window stops being key.
    void makeKeyAndVisible();
    bool isKeyWindow() const { return key_; }
    bool isVisible() const { return visible_; }

private:
    friend struct internal::PlatformAccess;
    // A window of the app's own, drawn by `peer`.
    explicit Window(std::unique_ptr<internal::WindowPeer> peer);

    // Puts the root controller's view in the window and tells the controller it appears.
    void showRoot();

    std::shared_ptr<ViewController> root_;
    bool key_ = false;
    bool visible_ = false;
    Size presentationSize_ = kDefaultPresentationSize;
    std::unique_ptr<internal::WindowPeer> peer_;
};

// The running app, one per process.
class VELTRANE_EXPORT Application {
public:
    static Application& shared();

    // The app's windows, in the order they were made.
    [[nodiscard]] std::vector<std::shared_ptr<Window>> windows() const;

private:
    friend class Window;
    Application() = default;

    std::vector<Window*> windows_;
};

}  // namespace veltrane::ui
