// The operations against a scripted gateway on loopback: each endpoint answers with the replies a
// test queues, so every row of the decision tables is reached with an exact reply.
#include <gtest/gtest.h>

#include <deque>

#include "support/LoopbackServer.h"
#include "support/TestSupport.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"
#include "veltrane/http/Transport.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// A reply the scripted gateway gives: a body, or a stall past the transport's idle timeout.
struct Reply {
    // The fields are filled by position, so the tables can write a reply as {"retCode=51"} and get
    // one that does not stall.
    std::string body;
    bool stall = false;
};
// The body is empty because the client has given up by the time it would be sent.
Reply stall() {
    return {"", true};
}

// Card data that must never reach a console line in clear.
constexpr const char* kCard = "4000123412341234";
constexpr const char* kExpiry = "2911";
constexpr const char* kCvc = "987";
constexpr const char* kToken = "TOKEN-5f1c9e";

// Replies are used up in the order they were queued, separately for each path. Every request is
// recorded before it is answered, so a stalled one appears in received() as well. Handlers run on
// the server's threads while the test thread queues and reads, so both containers are touched only
// under the mutex.
class ScriptedGateway {
public:
    ScriptedGateway() {
        for (const char* path : {"/verify", "/other"}) {
            server_.server().Post(
                path, [this, path](const httplib::Request& request, httplib::Response& response) {
                    Reply reply;
                    {
                        // The lock covers only the bookkeeping and is released before a stall.
                        // When an authorization times out, the client's query reaches /other while
                        // the /verify handler is still waiting; with the lock held, that query
                        // would block too and look like a second timeout.
                        std::lock_guard lock(mutex_);
                        // T01 is the form field that carries the transaction type, so it tells a
                        // query from a reversal although both go to /other.
                        received_.push_back({path, request.body, request.get_param_value("T01")});
                        auto& queue = replies_[path];
                        // With nothing queued the default Reply stands: an empty body at once. A
                        // request the test did not expect therefore shows up in the record instead
                        // of hanging.
                        if (!queue.empty()) {
                            reply = queue.front();
                            queue.pop_front();
                        }
                    }
                    // Ten seconds is far beyond the 1000 ms without data after which the client
                    // gives up, so the client always times out first. A release ends the wait
                    // early.
                    if (reply.stall) server_.waitForRelease(10s);
                    response.set_content(reply.body, "text/plain");
                });
        }
    }
    void queue(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[path].push_back(std::move(reply));
    }
    struct Received {
        std::string path, body, transType;
    };
    // Returns a copy made under the lock, so a test can walk it while a server thread may still
    // add a request.
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::string url(std::string_view path) const { return server_.url(path); }

private:
    test::LoopbackServer server_;
    std::mutex mutex_;
    std::map<std::string, std::deque<Reply>> replies_;
    std::vector<Received> received_;
};

class OperationsTest : public ::testing::Test {
protected:
    OperationsTest() {
        client_.currency = "TWD";
        // Store S1 is the only merchant the client knows. Authorizations use verifyReqURL, while
        // queries and reversals use otherReqURL, so the path a request arrived on already shows
        // part of the decision taken. S404 in the tests below stands for a store without an entry.
        client_.mersDict["S1"] = {{"currency", "TWD"},
                                  {"verifyReqURL", gateway_.url("/verify")},
                                  {"otherReqURL", gateway_.url("/other")},
                                  {"CVC2", true},
                                  {"installmentList", ""},
                                  {"trxTokenFlag", true},
                                  {"isAE", false}};
        request_.storeID = "S1";
        request_.orderNo = "ORD-1";
        request_.amount = "1500";
        request_.transType = "1";
        request_.creditCard = kCard;
        request_.expiration = kExpiry;
        request_.cvc = kCvc;
        request_.trxToken = kToken;
    }
    // Runs after each test while the capture still exists, so every test here also checks that
    // neither the card number nor the token was printed in clear.
    ~OperationsTest() override { test::expectCardDataMasked(console_, {kCard, kToken}); }

    // One text for each request in order of arrival, path and type together: a query gives "/other
    // 7", a reversal "/other 9".
    std::vector<std::string> transTypesSent() {
        std::vector<std::string> types;
        for (const auto& r : gateway_.received()) types.push_back(r.path + " " + r.transType);
        return types;
    }

    // Declared first, so the capture is in place before the transport, the gateway and the client
    // are built and is the last to go.
    test::ConsoleCapture console_;
    test::TransportScope transport_;
    ScriptedGateway gateway_;
    Veltrane client_{"test"};
    VeltraneParams request_;
};

// Only the code TO starts a follow-up, whether the client made it up after a stall or the gateway
// sent it. The query's R05 then decides: "02" or "03" leads to a reversal, anything else or
// nothing leaves TO. Only a reversal answered "00" turns the result into kReversedAfterTimeout; a
// refused, empty or timed-out one leaves TO, since the order may still be authorized.
TEST_F(OperationsTest, AuthDecisionTable) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, Reply>> replies;
        std::string_view retcode;
        std::vector<std::string> sent;
        // auth() writes each step's type into the caller's request, so the value left behind tells
        // how far it went: "1" for the authorization alone, "7" after a query, "9" after a
        // reversal was tried.
        const char* transTypeAfter;
    } cases[] = {
        {"approved", {{"/verify", {"retCode=00&resultCode=0000"}}}, codes::kSuccess, {"/verify 1"}, "1"},
        {"gateway code", {{"/verify", {"retCode=51"}}}, "51", {"/verify 1"}, "1"},
        {"gateway 04 starts nothing",
         {{"/verify", {"retCode=04"}}},
         codes::kTransportFailed,
         {"/verify 1"},
         "1"},
        {"no retCode",
         {{"/verify", {"R34=T&R35=2512&R37=M&resultCode=R"}}},
         codes::kNoUsableAnswer,
         {"/verify 1"},
         "1"},
        {"empty retCode",
         {{"/verify", {"retCode=&resultCode=R"}}},
         codes::kNoUsableAnswer,
         {"/verify 1"},
         "1"},
        {"empty body", {{"/verify", {""}}}, codes::kNoUsableAnswer, {"/verify 1"}, "1"},
        {"timeout, authorized, reversed",
         {{"/verify", stall()}, {"/other", {"retCode=00&R05=02"}}, {"/other", {"retCode=00"}}},
         codes::kReversedAfterTimeout,
         {"/verify 1", "/other 7", "/other 9"},
         "9"},
        {"timeout, captured, reversed",
         {{"/verify", stall()}, {"/other", {"retCode=00&R05=03"}}, {"/other", {"retCode=00"}}},
         codes::kReversedAfterTimeout,
         {"/verify 1", "/other 7", "/other 9"},
         "9"},
        {"timeout, not authorized",
         {{"/verify", stall()}, {"/other", {"retCode=00&R05=01"}}},
         codes::kTimedOut,
         {"/verify 1", "/other 7"},
         "7"},
        {"timeout, no status",
         {{"/verify", stall()}, {"/other", {"retCode=00"}}},
         codes::kTimedOut,
         {"/verify 1", "/other 7"},
         "7"},
        {"timeout, query times out too",
         {{"/verify", stall()}, {"/other", stall()}},
         codes::kTimedOut,
         {"/verify 1", "/other 7"},
         "7"},
        {"timeout, reversal refused",
         {{"/verify", stall()}, {"/other", {"retCode=00&R05=02"}}, {"/other", {"retCode=12"}}},
         codes::kTimedOut,
         {"/verify 1", "/other 7", "/other 9"},
         "9"},
        {"timeout, reversal empty",
         {{"/verify", stall()}, {"/other", {"retCode=00&R05=02"}}, {"/other", {"R05=05"}}},
         codes::kTimedOut,
         {"/verify 1", "/other 7", "/other 9"},
         "9"},
        {"timeout, reversal times out",
         {{"/verify", stall()}, {"/other", {"retCode=00&R05=02"}}, {"/other", stall()}},
         codes::kTimedOut,
         {"/verify 1", "/other 7", "/other 9"},
         "9"},
        {"gateway's own TO",
         {{"/verify", {"retCode=TO"}}, {"/other", {"retCode=00&R05=02"}}, {"/other", {"retCode=00"}}},
         codes::kReversedAfterTimeout,
         {"/verify 1", "/other 7", "/other 9"},
         "9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new gateway for each case starts with empty queues and an empty record, so a reply
        // that one case did not use cannot answer the next. It listens at an address of its own,
        // which is why both URLs are set again.
        ScriptedGateway gateway;
        client_.mersDict["S1"]["verifyReqURL"] = gateway.url("/verify");
        client_.mersDict["S1"]["otherReqURL"] = gateway.url("/other");
        for (const auto& [path, reply] : c.replies) gateway.queue(path, reply);
        // auth() changes transType, so each case works on a copy. With request_ itself, the case
        // after a reversal would begin as type "9" instead of "1".
        VeltraneParams request = request_;
        EXPECT_EQ(client_.auth(request)->retcode, c.retcode);
        std::vector<std::string> sent;
        for (const auto& r : gateway.received()) sent.push_back(r.path + " " + r.transType);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(request.transType, c.transTypeAfter);
    }
}

TEST_F(OperationsTest, AuthReadsTheAuthorizationFields) {
    gateway_.queue("/verify", {"retCode=00&redirectUrl=U&checktoken=C"});
    const auto redirect = client_.auth(request_);
    EXPECT_EQ(redirect->retcode, codes::kSuccess);
    EXPECT_EQ(redirect->redirectUrl, "U");
    EXPECT_EQ(redirect->checktoken, "C");
    EXPECT_TRUE(redirect->trxToken.empty());
    EXPECT_TRUE(redirect->MaskPan.empty());
    EXPECT_TRUE(redirect->Expiry.empty());

    // Without a retCode the result is kNoUsableAnswer, but the other fields are still read: R34
    // into trxToken, R35 into Expiry and R37 into MaskPan. The caller can thus see what the
    // gateway did send.
    gateway_.queue("/verify",
                   {std::string("R34=") + kToken + "&R35=" + kExpiry + "&R37=400012******1234&resultCode=R"});
    const auto noCode = client_.auth(request_);
    EXPECT_EQ(noCode->retcode, codes::kNoUsableAnswer);
    EXPECT_EQ(noCode->trxToken, kToken);
    EXPECT_EQ(noCode->Expiry, kExpiry);
    EXPECT_EQ(noCode->MaskPan, "400012******1234");
    EXPECT_EQ(noCode->resultCode, "R");
    EXPECT_TRUE(console_.contains("return empty retcode.\n"));
}

TEST_F(OperationsTest, AuthConsoleLines) {
    gateway_.queue("/verify", stall());
    gateway_.queue("/other", {"retCode=00&R05=02"});
    gateway_.queue("/other", {"retCode=00"});
    client_.auth(request_);
    const std::string text = console_.text();
    // rfind with position 0 can match only at the start, so this checks that the output begins
    // with these lines.
    EXPECT_EQ(text.rfind("veltraneParams.trxType =>  1\notherReqURL =>  " + gateway_.url("/other") +
                             "\nCreatSN start...",
                         0),
              0u)
        << text;
    // The whole line is compared, which fixes the order of the fields as well as the masking: T13,
    // T14, T16, E01 and checktoken appear as stars, while store, order and amount stay readable.
    // T01=1 marks it as the authorization's line.
    EXPECT_NE(
        text.find(
            "post data =>  T03=S1&T02=ORD-1&T06=1500&T04=&T05=TWD&T01=1&T09=&T10=&T13=****&T14=****&E03=&E04="
            "&E55=&T16=****&E01=****&E60=&E61=&E62=&&checktoken=****\n"),
        std::string::npos)
        << text;
    // The gateway sent nothing here. On a timeout the client puts "retCode=TO" in place of the
    // reply, which is the 10 bytes counted, and parses it like any other. That is why a stall and
    // the gateway's own TO take the same path.
    EXPECT_NE(
        text.find("receive data =>  10 bytes\nresponseString =>  retCode=TO\nkey =>  retCode\nval =>  TO\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("query store id ->  S1\n"), std::string::npos);
    EXPECT_NE(text.find("order is auth\n"), std::string::npos);
    EXPECT_NE(text.find("veltraneParams.trxType =>  9\n"), std::string::npos);
}

// What an app with its console off still learns of a failed exchange.
TEST_F(OperationsTest, TransportErrorSaysWhyTheExchangeFailed) {
    // Nothing listens on this port, so the connection is refused at once and the test need not
    // wait for a timeout.
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/x";
    gateway_.queue("/verify", {"retCode=00"});
    EXPECT_EQ(client_.auth(request_)->transportError, "") << "empty when the exchange went through";
    gateway_.queue("/verify", {"retCode=04"});
    EXPECT_EQ(client_.auth(request_)->transportError, "") << "the gateway's own 04 is no transport failure";

    // The query and the reversal that follow both succeed, so an error text still present at the
    // end can only come from the first exchange.
    gateway_.queue("/verify", stall());
    gateway_.queue("/other", {"retCode=00&R05=02"});
    gateway_.queue("/other", {"retCode=00"});
    const auto recovered = client_.auth(request_);
    EXPECT_EQ(recovered->retcode, "07");
    EXPECT_EQ(recovered->transportError, "timeout: no data for 1000 ms")
        << "the authorization's own exchange";

    // Both addresses are replaced because the three operations do not share one: auth uses the
    // first, authRev and query the second.
    client_.mersDict["S1"]["verifyReqURL"] = refused;
    client_.mersDict["S1"]["otherReqURL"] = refused;
    const auto authorization = client_.auth(request_);
    EXPECT_EQ(authorization->retcode, "04");
    EXPECT_EQ(authorization->transportError.rfind("refused: ", 0), 0u) << authorization->transportError;
    EXPECT_EQ(client_.authRev(request_)->transportError.rfind("refused: ", 0), 0u);
    EXPECT_EQ(client_.query(request_)->transportError.rfind("refused: ", 0), 0u);
    VeltraneParams unknown = request_;
    // A query for an unknown store goes on with an empty address, so it fails as a bad address and
    // not as a refused connection.
    unknown.storeID = "S404";
    EXPECT_EQ(client_.query(unknown)->transportError.rfind("bad address: ", 0), 0u);
}

// At the default level the operations print the lines they always printed, and no more.
TEST_F(OperationsTest, AtInfoOnlyTheDocumentedLines) {
    test::ConsoleCapture console(console::Level::info);
    gateway_.queue("/verify", stall());
    gateway_.queue("/other", {"retCode=00&R05=02"});
    gateway_.queue("/other", {"retCode=00"});
    client_.auth(request_);
    const auto post = [](std::string_view transType) {
        return "post data =>  T03=S1&T02=ORD-1&T06=1500&T04=&T05=TWD&T01=" + std::string(transType) +
               "&T09=&T10=&T13=****&T14=****&E03=&E04=&E55=&T16=****&E01=****&E60=&E61=&E62=&&checktoken=***"
               "*";
    };
    const std::string other = gateway_.url("/other");
    const std::vector<std::string> expected = {
        "veltraneParams.trxType =>  1", "otherReqURL =>  " + other, "CreatSN start...", "****", post("1"),
        "veltraneParams.trxType =>  1", "-1001", "receive data =>  10 bytes", "responseString =>  retCode=TO",
        "key =>  retCode", "val =>  TO",
        // the query, whose "otherReqURL => " line is a debug line
        "query store id ->  S1", "CreatSN start...", "****", post("7"), "veltraneParams.trxType =>  7",
        "data =17 bytes", "url =  " + other, "response =  HTTP 200, text/plain", "response code =  200",
        "receive data =>  17 bytes", "responseString =>  retCode=00&R05=02", "order is auth",
        // the reversal
        "CreatSN start...", "****", post("9"), "veltraneParams.trxType =>  9", "otherReqURL =>  " + other,
        "data =10 bytes", "url =  " + other, "response =  HTTP 200, text/plain", "response code =  200",
        "receive data =>  10 bytes", "responseString =>  retCode=00"};
    EXPECT_EQ(console.lines(), expected);
}

// Without a digest there is no check token (sha1 gives the empty text), and a request the gateway
// cannot verify is not sent.
TEST_F(OperationsTest, AFailedDigestSendsNothingAndSaysWhy) {
    class FailingDigest : public Veltrane {
    public:
        FailingDigest() : Veltrane("test") {}
        // sha1 is virtual, so the inherited operations call this version and get an empty digest;
        // everything else in them runs unchanged.
        std::string sha1(const Bytes& /*data*/) override { return {}; }
    } client;
    client.currency = client_.currency;
    client.mersDict = client_.mersDict;
    using Operation = std::shared_ptr<VeltraneReturnArgs> (Veltrane::*)(VeltraneParams&);
    const struct {
        const char* name;
        Operation operation;
    } cases[] = {{"auth", &Veltrane::auth}, {"query", &Veltrane::query}, {"authRev", &Veltrane::authRev}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The member pointers are of the base class but are called on the failing client, so all
        // three operations go through its sha1.
        const auto result = (client.*c.operation)(request_);
        EXPECT_EQ(result->retcode, codes::kTransportFailed);
        // The code is the same as for a network failure. Only the prefix of transportError tells
        // the app that the request was never sent.
        EXPECT_EQ(result->transportError.rfind("no check token: ", 0), 0u) << result->transportError;
    }
    EXPECT_TRUE(gateway_.received().empty());
}

TEST_F(OperationsTest, AnOrderDescriptionOfAnyLengthIsNoException) {
    VeltraneParams request = request_;
    request.orderDesc = std::string(10'000'001, ' ');
    request.storeID = "S404";  // the empty address: nothing goes on the wire
    // Declared outside the macro, because the statement inside ASSERT_NO_THROW has a scope of its
    // own and the result is needed after it.
    std::shared_ptr<VeltraneReturnArgs> result;
    ASSERT_NO_THROW(result = client_.query(request));
    EXPECT_EQ(result->retcode, "04");
    // The description is over ten million characters, so a line that quoted it whole would be far
    // too long. The 40 bytes leave room beyond the limit on a line's content.
    for (const auto& line : console_.lines()) EXPECT_LE(line.size(), console::kMaxLineBytes + 40);
}

TEST_F(OperationsTest, UnknownMerchantSendsNothingToAnUnknownPlace) {
    VeltraneParams request = request_;
    request.storeID = "S404";
    // Both operations that could change an order stop before sending when the store has no entry,
    // so their code differs from the transport failure that a query gives below.
    EXPECT_EQ(client_.auth(request)->retcode, codes::kNoMerchantEntry);
    EXPECT_EQ(client_.authRev(request)->retcode, codes::kNoMerchantEntry);
    EXPECT_TRUE(gateway_.received().empty());
    // A query has no such guard: the empty address fails at the transport.
    EXPECT_EQ(client_.query(request)->retcode, codes::kTransportFailed);
    EXPECT_TRUE(console_.contains("merDict null, storeID ->  S404\n"));
}

TEST_F(OperationsTest, EmptyStoreIdIsRefusedBeforeAnything) {
    VeltraneParams request = request_;
    request.storeID = "";
    EXPECT_EQ(client_.authRev(request)->retcode, codes::kNoStoreId);
    // Has to be checked before the query, which prints the store id line even when it then refuses
    // the empty id.
    EXPECT_TRUE(console_.lines().empty()) << "authRev says nothing";
    EXPECT_EQ(client_.query(request)->retcode, codes::kNoStoreId);
    EXPECT_EQ(console_.lines(), std::vector<std::string>{"query store id ->  "});
    EXPECT_TRUE(gateway_.received().empty());
}

TEST_F(OperationsTest, QueryAndReversalReadTheStatusReply) {
    // The five replies are taken in turn: three by the queries, two by the reversals. The type
    // sent is the one the caller set, so transType must be "7" before query() and "9" before
    // authRev(); neither sets it itself.
    gateway_.queue("/other", {"retCode=00&R05=02&R09=100"});
    gateway_.queue("/other", {"R05=02"});
    gateway_.queue("/other", stall());
    gateway_.queue("/other", {"retCode=00&R05=05"});
    gateway_.queue("/other", {"R05=05"});
    request_.transType = "7";
    const auto found = client_.query(request_);
    EXPECT_EQ(found->retcode, codes::kSuccess);
    EXPECT_EQ(found->orderstatus, "02");
    EXPECT_EQ(found->approveamount, "100");
    // A reply without retCode leaves the code empty here, whereas auth() turns the same case into
    // kNoUsableAnswer. Callers of query() and authRev() must be ready for an empty code.
    EXPECT_EQ(client_.query(request_)->retcode, "");
    // A timed-out query is reported and not repeated: the list at the end holds exactly three
    // requests of type 7.
    EXPECT_EQ(client_.query(request_)->retcode, codes::kTimedOut);
    request_.transType = "9";
    const auto reversed = client_.authRev(request_);
    EXPECT_EQ(reversed->retcode, codes::kSuccess);
    EXPECT_EQ(reversed->orderstatus, "05");
    EXPECT_EQ(client_.authRev(request_)->retcode, "") << "an empty code stays empty";
    EXPECT_EQ(request_.transType, "9") << "neither changes the request";
    EXPECT_EQ(transTypesSent(),
              (std::vector<std::string>{"/other 7", "/other 7", "/other 7", "/other 9", "/other 9"}));
}

}  // namespace
}  // namespace veltrane
