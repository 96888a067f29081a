#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"
#include "veltrane/AppCoordinator.h"
#include "veltrane/Appearance.h"
#include "veltrane/Bundle.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/Veltrane.h"
#include "veltrane/ViewController.h"
#include "veltrane/platform/headless.h"
#include "veltrane/platform/ui.h"

namespace veltrane {
namespace {

// Keeps every record it is handed, in order.
class ResultLog : public ProcessResultDelegate {
public:
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override {
        results.push_back(std::move(result));
    }
    std::vector<std::shared_ptr<VeltraneReturnArgs>> results;
};

// What the coordinator asked of the clients it made.
struct ClientCalls {
    std::vector<std::string> operations;
    std::vector<const VeltraneParams*> requests;
    std::vector<std::shared_ptr<VeltraneReturnArgs>> returned;
};

// The one merchant of the scripted clients: USD, so that the check's currency differs from any
// the request names.
MerchantEntry merchantEntry() {
    return {{"currency", "USD"},
            {"verifyReqURL", "http://127.0.0.1:1/v"},
            {"otherReqURL", "http://127.0.0.1:1/o"},
            {"CVC2", false},
            {"installmentList", "3,6"},
            {"trxTokenFlag", true},
            {"isAE", true}};
}

// A request for merchant "S1" that passes the check.
VeltraneParams passingOrder() {
    VeltraneParams p;
    p.storeID = "S1";
    p.orderNo = "ORD-7";
    p.amount = "1500";
    p.currency = "JPY";
    p.orderDesc = "Tea & <b>Cake</b>";
    p.depositFlag = "1";
    p.trxTokenFlag = "1";
    p.transType = "1";
    p.language = "2";
    p.queryFlag = "0";
    p.cvc2Flag = true;
    return p;
}

// A client with merchant "S1" and no configuration file (the check is the real one) that answers
// each gateway operation with a new record named after it, without an exchange.
class ScriptedClient : public Veltrane {
public:
    explicit ScriptedClient(ClientCalls& calls) : Veltrane(std::string()), calls_(calls) {
        mersDict["S1"] = merchantEntry();
    }

    std::shared_ptr<VeltraneReturnArgs> auth(VeltraneParams& p) override { return answer("auth", p); }
    std::shared_ptr<VeltraneReturnArgs> query(VeltraneParams& p) override { return answer("query", p); }
    std::shared_ptr<VeltraneReturnArgs> payWithTrxToken(VeltraneParams& p) override {
        return answer("payWithTrxToken", p);
    }
    std::shared_ptr<VeltraneReturnArgs> payWithApplePay(VeltraneParams& p) override {
        return answer("payWithApplePay", p);
    }

private:
    std::shared_ptr<VeltraneReturnArgs> answer(const std::string& operation, VeltraneParams& p) {
        auto result = std::make_shared<VeltraneReturnArgs>();
        result->retcode = "00";
        result->resultCode = operation;
        calls_.operations.push_back(operation);
        calls_.requests.push_back(&p);
        calls_.returned.push_back(result);
        return result;
    }
    ClientCalls& calls_;
};

// Points the SDK's bundle at a directory for one test and restores it at scope end.
class SdkBundleScope : public Scoped<std::filesystem::path> {
public:
    explicit SdkBundleScope(const std::filesystem::path& directory) : Scoped(&Bundle::setSdk, directory) {}
};

// Every test starts and ends with no delegate2, on the headless backend, with clients that record
// their calls and an SDK bundle holding a one-line template.
class Coordinator : public ::testing::Test {
protected:
    void SetUp() override {
        headless::install();
        setDelegate2(nullptr);
        sdk.write("demo.html", "<p>@=ordernumber=@</p>");
    }
    void TearDown() override { setDelegate2(nullptr); }

    // A visible key window whose root controller is the app's screen.
    std::shared_ptr<ui::ViewController> appScreen() {
        auto root = std::make_shared<ui::ViewController>();
        windows.push_back(std::make_shared<ui::Window>());
        windows.back()->setRootViewController(root);
        windows.back()->makeKeyAndVisible();
        return root;
    }
    static std::shared_ptr<ViewController> pageOver(const std::shared_ptr<ui::ViewController>& controller) {
        return std::dynamic_pointer_cast<ViewController>(controller->presentedViewController());
    }

    ClientCalls calls;
    ClientFactoryScope factory{[this] { return std::make_unique<ScriptedClient>(calls); }};
    test::TempDir sdk;
    SdkBundleScope sdkBundle{sdk.path()};
    std::vector<std::shared_ptr<ui::Window>> windows;
};

TEST_F(Coordinator, DirectOperationsRunTheirGatewayOperationAndDeliverItsRecord) {
    const struct {
        const char* name;
        std::function<void(AppCoordinator&, VeltraneParams&)> call;
        const char* line;
        const char* operation;
    } cases[] = {
        // The coordinator's token payment goes straight to auth, skipping the client's token checks.
        {"token payment", [](auto& c, auto& p) { c.payWithTrxToken(p); }, "pay with trxtoken", "auth"},
        {"query", [](auto& c, auto& p) { c.query(p); }, "query order", "query"},
        {"wallet payment", [](auto& c, auto& p) { c.payWithApplePay(p); }, "pay with apple pay",
         "payWithApplePay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls = {};
        for (const bool withDelegate : {true, false}) {
            SCOPED_TRACE(withDelegate ? "with a delegate" : "without a delegate");
            const auto log = std::make_shared<ResultLog>();
            AppCoordinator coordinator;
            if (withDelegate) coordinator.delegate = log;
            VeltraneParams request;
            test::ConsoleCapture console;

            c.call(coordinator, request);

            EXPECT_EQ(console.lines(), std::vector<std::string>{c.line});
            ASSERT_EQ(calls.operations.size(), withDelegate ? 1u : 2u);
            EXPECT_EQ(calls.operations.back(), c.operation);
            EXPECT_EQ(calls.requests.back(), &request);
            if (withDelegate) {
                ASSERT_EQ(log->results.size(), 1u);
                EXPECT_EQ(log->results[0], calls.returned.back());
            }
            EXPECT_EQ(delegate2(), nullptr);
        }
    }
}

TEST_F(Coordinator, PageResultsGoToDelegate2AsTheVeryRecord) {
    const auto receiver = std::make_shared<ResultLog>();
    const auto own = std::make_shared<ResultLog>();
    const auto record = std::make_shared<VeltraneReturnArgs>();
    record->retcode = "G51";
    record->resultCode = "declined";

    const struct {
        const char* name;
        std::shared_ptr<ProcessResultDelegate> delegate2;
        std::vector<std::string> lines;
        std::size_t delivered;
    } cases[] = {
        {"delegate2 set",
         receiver,
         {"retrieveVeltraneResult", "vlrtn retcode... G51", "vlrtn resultcode... declined",
          "delegate2 is not null"},
         1},
        {"delegate2 empty",
         nullptr,
         {"retrieveVeltraneResult", "vlrtn retcode... G51", "vlrtn resultcode... declined",
          "delegate2 is null"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receiver->results.clear();
        setDelegate2(c.delegate2);
        // A new coordinator with a delegate of its own: the result still goes to delegate2 only.
        AppCoordinator coordinator;
        coordinator.delegate = own;
        test::ConsoleCapture console;

        coordinator.retrieveVeltraneResult(record);

        EXPECT_EQ(console.lines(), c.lines);
        ASSERT_EQ(receiver->results.size(), c.delivered);
        if (c.delivered) {
            EXPECT_EQ(receiver->results[0], record);
        }
        EXPECT_TRUE(own->results.empty());
        EXPECT_TRUE(calls.operations.empty());
    }
}

TEST_F(Coordinator, Delegate2OutlivesTheCoordinatorThatSetIt) {
    std::weak_ptr<ResultLog> watched;
    {
        auto log = std::make_shared<ResultLog>();
        watched = log;
        setDelegate2(std::move(log));
    }
    ASSERT_FALSE(watched.expired());
    AppCoordinator().retrieveVeltraneResult(std::make_shared<VeltraneReturnArgs>());
    EXPECT_EQ(watched.lock()->results.size(), 1u);
    setDelegate2(nullptr);
    EXPECT_TRUE(watched.expired());
}

// A one-shot delegate: on its first record it takes itself off the coordinator, then goes on
// using its own members.
class OneShot : public ProcessResultDelegate {
public:
    explicit OneShot(AppCoordinator& coordinator) : coordinator_(coordinator) {}
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override {
        coordinator_.delegate.reset();
        results.push_back(std::move(result));
    }
    std::vector<std::shared_ptr<VeltraneReturnArgs>> results;

private:
    AppCoordinator& coordinator_;
};

TEST_F(Coordinator, ADelegateMayLetGoOfItselfWhileItIsCalled) {
    appScreen();
    const struct {
        const char* name;
        std::function<void(AppCoordinator&)> call;
    } cases[] = {
        {"direct operation",
         [](auto& c) {
             VeltraneParams p;
             c.query(p);
         }},
        {"failed check",
         [](auto& c) {
             VeltraneParams p;
             c.show(p);
         }},
        {"page launch",
         [](auto& c) {
             VeltraneParams p = passingOrder();
             c.show(p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppCoordinator coordinator;
        std::weak_ptr<OneShot> watched;
        {
            // Not make_shared: its storage would outlive the object as long as `watched` does, and
            // hide a use after the end from AddressSanitizer.
            std::shared_ptr<OneShot> delegate(new OneShot(coordinator));
            watched = delegate;
            coordinator.delegate = std::move(delegate);
        }
        c.call(coordinator);
        EXPECT_EQ(coordinator.delegate, nullptr);
        // Only delegate2 may still hold it, after a launch.
        EXPECT_EQ(watched.expired(), delegate2() == nullptr);
        setDelegate2(nullptr);
        EXPECT_TRUE(watched.expired());
    }
}

TEST_F(Coordinator, GetResutReturnsWhatTheAppStored) {
    AppCoordinator coordinator;
    EXPECT_EQ(coordinator.getResut(), nullptr);
    coordinator.returnArgs = std::make_shared<VeltraneReturnArgs>();
    EXPECT_EQ(coordinator.getResut(), coordinator.returnArgs);
}

TEST_F(Coordinator, ShowDeliversAndPresentsByTheCheckAndTheTemplate) {
    const auto earlier = std::make_shared<ResultLog>();
    const struct {
        const char* name;
        std::function<void(VeltraneParams&)> change;
        bool withDelegate;
        bool withTemplate;
        const char* deliveredRetcode;  // nullptr: nothing delivered
        bool presented;
        bool delegate2Replaced;
    } cases[] = {
        {"check passes", [](auto&) {}, true, true, "", true, true},
        {"check passes, no delegate", [](auto&) {}, false, true, nullptr, true, true},
        {"order number missing", [](auto& p) { p.orderNo.clear(); }, true, true, "A0008", false, false},
        {"unknown merchant", [](auto& p) { p.storeID = "S9"; }, true, true, "A0002", false, false},
        {"check fails, no delegate", [](auto& p) { p.orderNo.clear(); }, false, true, nullptr, false, false},
        {"no template", [](auto&) {}, true, false, "V0001", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        windows.clear();
        const auto root = appScreen();
        setDelegate2(earlier);
        if (!c.withTemplate) std::filesystem::remove(sdk.path() / "demo.html");
        const auto log = std::make_shared<ResultLog>();
        AppCoordinator coordinator;
        if (c.withDelegate) coordinator.delegate = log;
        VeltraneParams request = passingOrder();
        c.change(request);

        coordinator.show(request);

        if (c.deliveredRetcode) {
            ASSERT_EQ(log->results.size(), 1u);
            EXPECT_EQ(log->results[0]->retcode, c.deliveredRetcode);
        } else {
            EXPECT_TRUE(log->results.empty());
        }
        EXPECT_EQ(pageOver(root) != nullptr, c.presented);
        EXPECT_EQ(delegate2(), c.delegate2Replaced ? coordinator.delegate : earlier);
        EXPECT_TRUE(earlier->results.empty());
        EXPECT_TRUE(calls.operations.empty());
        sdk.write("demo.html", "<p>@=ordernumber=@</p>");
    }
}

TEST_F(Coordinator, ShowHandsOverTheVeryCheckRecordAndABlankNoticeLast) {
    // The check record of a failed launch is the client's own object.
    std::shared_ptr<VeltraneReturnArgs> checkRecord;
    class CheckingClient : public ScriptedClient {
    public:
        CheckingClient(ClientCalls& calls, std::shared_ptr<VeltraneReturnArgs>& kept)
            : ScriptedClient(calls), kept_(kept) {}
        std::shared_ptr<VeltraneReturnArgs> chkForAuth(VeltraneParams& p) override {
            return kept_ = ScriptedClient::chkForAuth(p);
        }

    private:
        std::shared_ptr<VeltraneReturnArgs>& kept_;
    };
    const ClientFactoryScope checking([&] { return std::make_unique<CheckingClient>(calls, checkRecord); });
    appScreen();
    const auto log = std::make_shared<ResultLog>();
    AppCoordinator coordinator;
    coordinator.delegate = log;

    VeltraneParams failing = passingOrder();
    failing.language = "3";
    coordinator.show(failing);
    ASSERT_EQ(log->results.size(), 1u);
    EXPECT_EQ(log->results[0], checkRecord);
    EXPECT_EQ(log->results[0]->retcode, "A0007");

    // A passing launch: the console shows the notice after the page is up, and the notice is a
    // record at its defaults, not the check record.
    log->results.clear();
    test::ConsoleCapture console;
    VeltraneParams passing = passingOrder();
    coordinator.show(passing);
    ASSERT_EQ(log->results.size(), 1u);
    EXPECT_NE(log->results[0], checkRecord);
    EXPECT_TRUE(log->results[0]->retcode.empty());
    EXPECT_TRUE(log->results[0]->currency.empty());
    EXPECT_FALSE(log->results[0]->isAE);
    EXPECT_EQ(console.lines().back(), "delegate is not null");
}

TEST_F(Coordinator, ShowFillsEveryPlaceholderFromTheRequestAndTheMerchant) {
    sdk.write("demo.html",
              "@=ordernumber=@|@=amount=@|@=merid=@|@=currency=@|@=realCurrency=@|@=orderdesc=@|"
              "@=depositFlag=@|@=trxTokenFlag=@|@=trxType=@|@=language=@|@=queryFlag=@|"
              "@=cvc2Flag=@|@=isAE=@|@=ordernumber=@|@=Amount=@");
    const auto root = appScreen();
    AppCoordinator coordinator;
    VeltraneParams request = passingOrder();
    coordinator.show(request);
    const auto page = pageOver(root);
    ASSERT_NE(page, nullptr);
    // Currency, CVC2 and isAE come from the merchant entry (USD, false, true), not the request
    // (JPY, cvc2Flag true); values are HTML-escaped; the second order number is replaced too and
    // the placeholder in another case is not.
    EXPECT_EQ(
        page->html(),
        "ORD-7|1500|S1|USD|USD|Tea &amp; &lt;b&gt;Cake&lt;/b&gt;|1|1|1|2|0|false|true|ORD-7|@=Amount=@");

    // A value holding a later placeholder is replaced again by the later step.
    root->dismiss(false);
    sdk.write("demo.html", "@=orderdesc=@ @=ordernumber=@");
    request.orderDesc = "@=language=@";
    request.orderNo = "@=merid=@";
    coordinator.show(request);
    ASSERT_NE(pageOver(root), nullptr);
    EXPECT_EQ(pageOver(root)->html(), "2 S1");
}

TEST_F(Coordinator, ShowFillsTheAppearanceInUse) {
    sdk.write("demo.html", "@=scheme=@|@=merchantName=@|@=cornerRadius=@|@=ordernumber=@");
    Appearance appearance;
    appearance.scheme = ColorScheme::dark;
    appearance.merchantName = "Tea & Cake";
    appearance.cornerRadius = 3;
    ASSERT_TRUE(setAppearance(appearance));
    const auto root = appScreen();
    AppCoordinator coordinator;
    VeltraneParams request = passingOrder();
    coordinator.show(request);
    ASSERT_TRUE(setAppearance(Appearance{}));
    ASSERT_NE(pageOver(root), nullptr);
    EXPECT_EQ(pageOver(root)->html(), "dark|Tea &amp; Cake|3|ORD-7");
}

TEST_F(Coordinator, ShowPresentsOverTheTopOfTheKeyWindowOnly) {
    const auto presents = [](const std::shared_ptr<ui::ViewController>& under) {
        auto over = std::make_shared<ui::ViewController>();
        under->present(over, false);
        return over;
    };
    const auto first = appScreen();
    const auto second = appScreen();  // made key: the first window stops being key
    const auto a = presents(second);
    const auto b = presents(a);
    AppCoordinator coordinator;
    VeltraneParams request = passingOrder();
    coordinator.show(request);
    EXPECT_NE(pageOver(b), nullptr);
    EXPECT_EQ(first->presentedViewController(), nullptr);
    EXPECT_EQ(a->presentedViewController(), b);

    // A key window without a root controller, or no key window: nothing is presented, yet
    // delegate2 is replaced and the notice sent.
    for (const bool keyWindowWithoutRoot : {true, false}) {
        SCOPED_TRACE(keyWindowWithoutRoot ? "key window without root" : "no key window");
        windows.clear();
        if (keyWindowWithoutRoot) {
            windows.push_back(std::make_shared<ui::Window>());
            windows.back()->makeKeyAndVisible();
        }
        const auto log = std::make_shared<ResultLog>();
        coordinator.delegate = log;
        setDelegate2(nullptr);
        const auto before = headless::transitions().size();
        coordinator.show(request);
        EXPECT_EQ(headless::transitions().size(), before);
        EXPECT_EQ(delegate2(), log);
        ASSERT_EQ(log->results.size(), 1u);
        EXPECT_TRUE(log->results[0]->retcode.empty());
    }
}

TEST_F(Coordinator, PageResultsGoToTheLatestLaunchersDelegate) {
    const auto root = appScreen();
    const auto firstLog = std::make_shared<ResultLog>();
    const auto secondLog = std::make_shared<ResultLog>();
    auto first = std::make_unique<AppCoordinator>();
    first->delegate = firstLog;
    AppCoordinator second;
    second.delegate = secondLog;
    VeltraneParams request = passingOrder();
    first->show(request);
    root->dismiss(false);
    second.show(request);
    // The first launcher is gone by the time its page delivers.
    first.reset();

    const auto pageResult = std::make_shared<VeltraneReturnArgs>();
    pageResult->retcode = "00";
    AppCoordinator().retrieveVeltraneResult(pageResult);

    ASSERT_EQ(firstLog->results.size(), 1u);  // its blank notice only
    ASSERT_EQ(secondLog->results.size(), 2u);
    EXPECT_TRUE(secondLog->results[0]->retcode.empty());
    EXPECT_EQ(secondLog->results[1], pageResult);
}

// Page results read delegate2 on one thread while the app replaces it on another; run under
// ThreadSanitizer this shows the slot is guarded, and with any build that no result is lost.
TEST_F(Coordinator, Delegate2CanBeReplacedWhilePageResultsReadIt) {
    const test::ConsoleCapture console;
    const auto first = std::make_shared<ResultLog>();
    const auto second = std::make_shared<ResultLog>();
    setDelegate2(first);
    constexpr int kResults = 2000;
    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (int i = 0; !done; ++i) setDelegate2(i % 2 ? first : second);
    });
    for (int i = 0; i < kResults; ++i) {
        AppCoordinator().retrieveVeltraneResult(std::make_shared<VeltraneReturnArgs>());
    }
    done = true;
    writer.join();
    EXPECT_EQ(first->results.size() + second->results.size(), static_cast<std::size_t>(kResults));
}

}  // namespace
}  // namespace veltrane
