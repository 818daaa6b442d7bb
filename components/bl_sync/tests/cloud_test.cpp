/*
 * Checks the sync code, the choice of endpoint and the cloud transport against local HTTP servers.
 * Most transport tests create an account on a fresh TestServer, tell that server how to treat the
 * next request, and then compare the error's kind and exact message. RawHttpServer stands in where
 * a reply has to break off or hang. The exact messages are part of what is tested, so a change of
 * wording in the transport has to be made here as well.
 */
#include "bl_sync/cloud.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bl_sync/test_server.hpp"
#include "support/json.hpp"
#include "support/testing/raw_http_server.hpp"

using namespace bl_sync::cloud;
using bl_sync::Error;
using bl_sync::testing::TestServer;
using bl_sync::transport::Bytes;
using bl_sync::transport::ObjectInfo;

namespace {

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The account has 16 characters and the token 32 hexadecimal digits, the form that
// CreatedAccountMustHaveTheServicesForm demands of the service.
const Account sample{"abcdefgh23456789", "00112233445566778899aabbccddeeff"};

// BL_SYNC_URL for the length of one test.
class EnvVar {
public:
    // A null value removes the variable for the test. The old value is copied into a string, since
    // the pointer from getenv may stop being valid once the environment changes. The environment
    // belongs to the whole process, so tests using this must not run at the same time in one
    // process.
    explicit EnvVar(const char* value) {
        if (const char* old = std::getenv("BL_SYNC_URL")) old_ = old;
        if (value) setenv("BL_SYNC_URL", value, 1);
        else unsetenv("BL_SYNC_URL");
    }
    ~EnvVar() {
        if (old_) setenv("BL_SYNC_URL", old_->c_str(), 1);
        else unsetenv("BL_SYNC_URL");
    }

private:
    std::optional<std::string> old_;
};

}  // namespace

TEST(SyncCode, WellFormedAccountRoundTrips) {
    std::string code = sample.sync_code();
    // After the prefix, the first 16 characters are the account id in upper case, and the
    // remaining 26 carry the token. The dashes only split the text into groups of six.
    EXPECT_EQ(code, "BL1-ABCDEF-GH2345-6789AA-ISEM2E-KVTHPC-EZVK54-ZXPO74");
    auto back = Account::from_sync_code(code);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->account, sample.account);
    EXPECT_EQ(back->token, sample.token);
}

TEST(SyncCode, ForgivingForms) {
    std::string code = sample.sync_code();
    std::string lower = code, spaced = code;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : spaced)
        if (c == '-') c = ' ';
    // The forms are lower case, spaces for dashes, no "BL1-" prefix, and white space around the
    // code. Each must give the same account and token.
    for (const auto& form : {lower, spaced, code.substr(4), "  " + code + "\n"}) {
        auto parsed = Account::from_sync_code(form);
        ASSERT_TRUE(parsed) << form;
        EXPECT_EQ(parsed->account, sample.account) << form;
        EXPECT_EQ(parsed->token, sample.token) << form;
    }
    // An account id that itself begins with the prefix's letters needs the prefix to parse right.
    Account tricky{"bl1xyzabcdefghij", sample.token};
    EXPECT_EQ(Account::from_sync_code(tricky.sync_code())->account, tricky.account);
    // Without its prefix this code starts "BL1XYZ-", and its first three characters look just like
    // the prefix. Either a refusal or a different account is accepted here, but not the right
    // account.
    auto without = Account::from_sync_code(tricky.sync_code().substr(4));
    EXPECT_TRUE(!without || without->account != tricky.account);
}

TEST(SyncCode, MalformedCodesAreRefused) {
    std::string code = sample.sync_code();
    // Besides an empty code and a bare prefix, the list has an account with no token, a code one
    // character short and one a character long. The last two have the right length but end in a
    // character the token part does not take: a "1" is fine in an account id, as the tricky one
    // above shows, but not there.
    for (const std::string& bad :
         {std::string("BL1-"), std::string(""), std::string("BL1-ABCDEF-GH2345-6789"), code.substr(0, code.size() - 1),
          code + "A", code.substr(0, code.size() - 1) + "1", code.substr(0, code.size() - 1) + "!"}) {
        auto parsed = Account::from_sync_code(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().kind, Error::Kind::Invalid);
        EXPECT_EQ(parsed.error().message(), "that is not a Brimlatch sync code");
    }
}

TEST(Endpoint, EnvironmentOverridesUnlessBlank) {
    {
        EnvVar env(nullptr);
        EXPECT_TRUE(endpoint().starts_with("https://"));
    }
    std::string built_in = endpoint();
    {
        // A value of nothing but white space counts as not set.
        EnvVar env(" \t ");
        EXPECT_EQ(endpoint(), built_in);
    }
    {
        // White space is looked at only to tell whether the value is blank; a value that is used
        // comes back unchanged, with its spaces and final slash.
        EnvVar env(" http://127.0.0.1:9000/ ");
        EXPECT_EQ(endpoint(), " http://127.0.0.1:9000/ ");
    }
    {
        // These two bytes cannot occur in UTF-8, and a value that is not valid text is passed over
        // like a blank one.
        EnvVar env("\xff\xfe");
        EXPECT_EQ(endpoint(), built_in);
    }
}

TEST(ObjectUrl, SegmentsAreFormEncodedAndSlashesKept) {
    // The slashes that end the base address are all dropped, so the path does not begin with an
    // empty segment.
    CloudTransport cloud("https://sync.example.com///", sample);
    EXPECT_EQ(cloud.object_url("v1/log/my laptop/00000001"),
              "https://sync.example.com/v1/abcdefgh23456789/objects/v1/log/my+laptop/00000001");
    // A plus sign has to become %2B, because in this encoding a bare plus stands for a space, as
    // in "my+laptop" above.
    EXPECT_EQ(cloud.object_url("a+b/c~d"), "https://sync.example.com/v1/abcdefgh23456789/objects/a%2Bb/c%7Ed");
}

TEST(CloudTransportTest, StoresListsAndDeletesObjects) {
    TestServer server;
    // The extra slashes must not reach the request, whose target is checked below to be exactly
    // "/v1/accounts".
    auto account = create_account(server.url() + "///");
    ASSERT_TRUE(account) << account.error().message();
    EXPECT_EQ(account->account.size(), 16u);
    EXPECT_EQ(account->token.size(), 32u);
    EXPECT_EQ(server.requests().back().target, "/v1/accounts");

    CloudTransport cloud(server.url(), *account);
    auto rev0 = cloud.revision();
    ASSERT_TRUE(rev0) << rev0.error().message();
    ASSERT_TRUE(*rev0);

    // The result tells whether the key was already taken: false for the first write, true for the
    // second, which must leave the first body in place.
    EXPECT_FALSE(*cloud.put_if_absent("v1/log/my laptop/1", bytes_of("first")));
    EXPECT_TRUE(*cloud.put_if_absent("v1/log/my laptop/1", bytes_of("second")));
    EXPECT_EQ(server.object(account->account, "v1/log/my laptop/1"), "first");
    EXPECT_EQ(server.requests().back().target, "/v1/" + account->account + "/objects/v1/log/my+laptop/1");
    EXPECT_EQ(server.requests().back().if_none_match, "*");
    EXPECT_EQ(server.requests().back().authorization, "Bearer " + account->token);

    ASSERT_TRUE(cloud.put("v1/log/my laptop/2", bytes_of("two")));
    // The bytes 0 and 255 show that a body is treated neither as a C string nor as text.
    ASSERT_TRUE(cloud.put("v1/snap/a", Bytes{0, 1, 2, 255}));
    EXPECT_EQ(**cloud.get("v1/snap/a"), (Bytes{0, 1, 2, 255}));
    // A missing object is a success with an empty optional, not an error, so the outer result can
    // be dereferenced here.
    EXPECT_FALSE(*cloud.get("v1/snap/missing"));
    // The writes since rev0 must have changed the revision.
    EXPECT_NE(**cloud.revision(), **rev0);

    auto all = cloud.list("v1/log/", std::nullopt);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].key, "v1/log/my laptop/1");
    EXPECT_EQ((*all)[1].key, "v1/log/my laptop/2");
    EXPECT_GT((*all)[0].uploaded, 0);
    // The starting key is itself left out, so of keys 1 and 2 only 2 comes back.
    auto after = cloud.list("v1/log/", "v1/log/my laptop/1");
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0].key, "v1/log/my laptop/2");
    // In the query the slashes are encoded as %2F, while in the path of an object they are kept.
    EXPECT_TRUE(server.requests().back().target.ends_with("?prefix=v1%2Flog%2F&start_after=v1%2Flog%2Fmy+laptop%2F1"))
        << server.requests().back().target;

    ASSERT_TRUE(cloud.remove("v1/snap/a"));
    // Removing an object that is already gone succeeds, so a removal can be repeated; deleting the
    // account twice below follows the same rule.
    ASSERT_TRUE(cloud.remove("v1/snap/a"));
    EXPECT_FALSE(*cloud.get("v1/snap/a"));

    ASSERT_TRUE(delete_account(server.url(), *account));
    EXPECT_FALSE(server.has_account(account->account));
    ASSERT_TRUE(delete_account(server.url(), *account));
    // With the account gone, the same transport gets an Auth error from each of these calls, not
    // an empty listing or a missing revision.
    for (auto failed : {cloud.list("v1/", std::nullopt).error(), cloud.revision().error()}) {
        EXPECT_EQ(failed.kind, Error::Kind::Auth);
        EXPECT_EQ(failed.message(), "storage rejected the credentials: this sync account no longer exists");
    }
}

TEST(CloudTransportTest, StatusClasses) {
    TestServer server;
    Account account = *create_account(server.url());
    CloudTransport cloud(server.url(), account);
    struct Case {
        int status;
        std::string body;
        Error::Kind kind;
        std::string message;
    };
    // In these cases 429, 500 and 503 are network errors, 401 and 403 are refused credentials, and
    // the rest are storage errors, among them 507 although it is a 5xx status. The message takes
    // the "error" member of the body if that is a string; HTML, an empty body or the number 7
    // gives "HTTP" and the status instead. The ten million letters of the last case are cut to 299
    // and an ellipsis, 300 characters in all.
    const Case cases[] = {
        {503, R"({"error":"down for maintenance"})", Error::Kind::Network, "network error: down for maintenance"},
        {500, "oops", Error::Kind::Network, "network error: HTTP 500"},
        {429, R"({"error":"slow down"})", Error::Kind::Network, "network error: slow down"},
        {507, "<html>full</html>", Error::Kind::Storage, "storage error: HTTP 507"},
        {400, R"({"error":"bad key"})", Error::Kind::Storage, "storage error: bad key"},
        {409, R"({"error":7})", Error::Kind::Storage, "storage error: HTTP 409"},
        {401, R"({"error":"expired token"})", Error::Kind::Auth, "storage rejected the credentials: expired token"},
        {403, "", Error::Kind::Auth, "storage rejected the credentials: HTTP 403"},
        {302, "", Error::Kind::Storage, "storage error: HTTP 302"},
        // A service's words are kept to a line of them, however many it sent.
        {500, R"({"error":")" + std::string(10'000'000, 'e') + R"("})", Error::Kind::Network,
         "network error: " + std::string(299, 'e') + "\u2026"},
    };
    for (const auto& c : cases) {
        // The canned reply is used up by one request, so it is set again for each case.
        server.fail_next(c.status, c.body);
        auto got = cloud.get("k");
        ASSERT_FALSE(got) << c.status;
        EXPECT_EQ(got.error().kind, c.kind) << c.status;
        EXPECT_EQ(got.error().message(), c.message) << c.status;
        // The engine tells a refused size apart by it.
        EXPECT_EQ(got.error().status, c.status);
    }
}

TEST(CloudTransportTest, BodiesGoAsOpaqueBytes) {
    TestServer server;
    Account account = *create_account(server.url());
    CloudTransport cloud(server.url(), account);
    // Sealed bytes that a form parser would take apart and decode.
    const std::string form_like = std::string("a=b&c=%41+d\0\xff", 13);
    ASSERT_TRUE(cloud.put("k1", bytes_of(form_like)));
    ASSERT_TRUE(cloud.put_if_absent("k2", bytes_of(form_like)));
    EXPECT_EQ(server.object(account.account, "k1"), form_like);
    EXPECT_EQ(server.object(account.account, "k2"), form_like);
    int bodies = 0;
    for (const auto& seen : server.requests()) {
        if (seen.method != "PUT" && seen.method != "POST") continue;
        ++bodies;
        EXPECT_EQ(seen.content_type, "application/octet-stream") << seen.method << " " << seen.target;
    }
    // The three are the creation of the account and the two writes; the creation must carry the
    // same content type.
    EXPECT_EQ(bodies, 3);
}

// Some statuses are an answer for one operation and a failure for another: 404 means "not there"
// to get and remove, but it is an error for a write. The cases give operations a status that has
// no such meaning for them and check that it comes out as a storage error, for object operations
// with the method and key named.
TEST(CloudTransportTest, HandedBackStatusesPerOperation) {
    TestServer server;
    Account account = *create_account(server.url());
    CloudTransport cloud(server.url(), account);
    struct Case {
        int status;
        std::function<bl_sync::Result<void>()> op;
        std::string message;
    };
    // Reduces results of different types to success or error, so that the operations fit one
    // function type in the table.
    auto drop = [](auto r) -> bl_sync::Result<void> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    // The lambdas hold references to the locals above and run only in the loop below, while those
    // are alive. In the cases with status 200 the request itself succeeds and the body "{}" is at
    // fault, because it lacks the field the operation reads.
    const Case cases[] = {
        {404, [&] { return drop(cloud.put_if_absent("a/b", {})); }, "storage error: conditional PUT a/b: HTTP 404"},
        {404, [&] { return cloud.put("a/b", {}); }, "storage error: PUT a/b: HTTP 404"},
        {412, [&] { return cloud.put("a/b", {}); }, "storage error: PUT a/b: HTTP 412"},
        {412, [&] { return drop(cloud.get("a/b")); }, "storage error: GET a/b: HTTP 412"},
        {412, [&] { return drop(cloud.list("a/", std::nullopt)); }, "storage error: LIST a/: HTTP 412"},
        {412, [&] { return cloud.remove("a/b"); }, "storage error: DELETE a/b: HTTP 412"},
        {412, [&] { return drop(cloud.revision()); }, "storage error: GET account: HTTP 412"},
        {200, [&] { return drop(cloud.list("a/", std::nullopt)); },
         "storage error: bad response from the sync server: missing field `objects`"},
        {200, [&] { return drop(cloud.revision()); },
         "storage error: bad response from the sync server: missing field `rev`"},
        {404, [&] { return drop(create_account(server.url())); },
         "storage error: could not create a sync account: HTTP 404"},
        {412, [&] { return delete_account(server.url(), account); }, "storage error: HTTP 412"},
    };
    for (const auto& c : cases) {
        server.fail_next(c.status, "{}");
        auto r = c.op();
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // For remove a 404 is success, since the object is gone either way.
    server.fail_next(404, "{}");
    EXPECT_TRUE(cloud.remove("a/b"));
}

// A listing is read object by object; what it says of each body is what reading the document whole says.
TEST(CloudTransportTest, ListingBodies) {
    TestServer server;
    Account account = *create_account(server.url());
    CloudTransport cloud(server.url(), account);
    const std::string bad = "storage error: bad response from the sync server: ";
    struct Case {
        std::string body;
        std::string expect;
    };
    // An expected listing is written as key@uploaded with a space after each object, and "syntax"
    // stands for whatever the JSON parser says of that body. A repeated member counts with its
    // last value, so "objects":7 followed by "objects":[] is a good, empty listing. An "objects"
    // member deeper in the document is ignored. One bad object fails the whole listing, even after
    // good ones.
    const Case cases[] = {
        {R"({"objects":[{"key":"a","uploaded":1},{"uploaded":-2,"key":"b/c"}]})", "a@1 b/c@-2 "},
        {R"({"x":{"objects":5},"objects":[],"y":[{"objects":1}]})", ""},
        {R"({"objects":[{"key":"a","uploaded":1,"more":{"key":5,"deep":[[{}]]}}]})", "a@1 "},
        {R"({"objects":[{"key":"a","uploaded":1}],"objects":[{"key":"b","uploaded":2}]})", "b@2 "},
        {R"({"objects":7,"objects":[]})", ""},
        {R"({})", bad + "missing field `objects`"},
        {R"({"x":{"objects":[]}})", bad + "missing field `objects`"},
        {R"([])", bad + "invalid type: expected an object, found array"},
        {R"(5)", bad + "invalid type: expected an object, found number"},
        {R"(null)", bad + "invalid type: expected an object, found null"},
        {R"({"objects":{}})", bad + "invalid type: expected a sequence, found object"},
        {R"({"objects":"x"})", bad + "invalid type: expected a sequence, found string"},
        {R"({"objects":[5]})", bad + "invalid type: expected an object, found number"},
        {R"({"objects":[[]]})", bad + "invalid type: expected an object, found array"},
        {R"({"objects":[{"key":1,"uploaded":1}]})", bad + "invalid type: expected a string, found number"},
        {R"({"objects":[{"key":"a","uploaded":1},{"key":"b"},{"uploaded":3}]})", bad + "missing field `uploaded`"},
        {R"({"objects":[{"key":"a","uploaded":1.5}]})", bad + "invalid type: expected i64, found number"},
        {R"({"objects":[{"key":"a","key":"b","uploaded":1,"uploaded":2}]})", "b@2 "},
        {R"({"objects":[{"key":{"key":"a"},"uploaded":1}]})", bad + "invalid type: expected a string, found object"},
        {R"({"objects":[{"key":"a","uploaded":[1]}]})", bad + "invalid type: expected i64, found array"},
        {R"({"objects":[[{"key":"a","uploaded":1}]]})", bad + "invalid type: expected an object, found array"},
        // A syntax error anywhere is the reader's own text, as for any reply.
        {R"({"objects":[{"key":"a","uploaded":1}]} x)", "syntax"},
        {R"({"objects":[{"key":"a","uploaded":1},)", "syntax"},
        {R"({"objects":5,)", "syntax"},
    };
    // Each body is read as it arrives: whole, and a byte at a time, so that every token is cut somewhere.
    for (std::size_t piece : {std::string::npos, std::size_t{1}, std::size_t{5}}) {
        for (const auto& c : cases) {
            // The size npos sends the body in one piece. The result must be the same for each
            // size, so the reader may not depend on where a piece ends.
            server.send_next_in_pieces(200, c.body, piece);
            auto listed = cloud.list("v1/", std::nullopt);
            // A listing and an error message are both turned into one string, so a single
            // comparison serves both kinds of case.
            std::string got;
            if (!listed) got = listed.error().message();
            else
                for (const auto& o : *listed) got += o.key + "@" + std::to_string(o.uploaded) + " ";
            EXPECT_EQ(got, c.expect == "syntax" ? bad + support::json::parse(c.body).error() : c.expect)
                << c.body << " in pieces of " << piece;
        }
    }
}

// A listing that ends before its announced length is a failed transfer, never the objects read so far, and one past
// the limit ends there, though its pieces are read as they come and never kept.
TEST(CloudTransportTest, ListingCutShortOrTooLong) {
    const std::string body = R"({"objects":[{"key":"a/1","uploaded":1},{"key":"a/2","uploaded":2}]})";
    // Of the 67 bytes announced, the server sends 1, 48, 38 or 66. At 48 the text ends inside the
    // second key, at 38 just after the first complete object, and at 66 only the last brace is
    // missing.
    for (std::size_t sent : {std::size_t{1}, body.find("a/2") + 1, body.find("},{") + 1, body.size() - 1}) {
        auto server = support::testing::RawHttpServer::tcp(
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body.substr(0, sent)));
        auto listed = CloudTransport(server->url(), sample).list("a/", std::nullopt);
        ASSERT_FALSE(listed) << sent;
        EXPECT_EQ(listed.error().kind, Error::Kind::Network) << sent << ": " << listed.error().message();
    }

    TestServer service;
    CloudTransport cloud(service.url(), *create_account(service.url()));
    // The padding alone is 64 * 1048576 = 67108864 bytes, exactly the limit, and the 23 bytes of
    // JSON around it take the reply over.
    service.fail_next(200, R"({"objects":[],"pad":")" + std::string(64u << 20, 'x') + "\"}");
    auto long_one = cloud.list("a/", std::nullopt);
    ASSERT_FALSE(long_one);
    EXPECT_EQ(long_one.error().message(), "network error: the reply is over 67108864 bytes");

    // Any other reply is not a listing: its own words are kept.
    service.fail_next(503, R"({"error":"the store is busy"})");
    auto busy = cloud.list("a/", std::nullopt);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "network error: the store is busy");
}

// The id becomes part of each request path and the token part of a header, so a reply in another
// form must be refused before either is used.
TEST(CloudTransportTest, CreatedAccountMustHaveTheServicesForm) {
    TestServer server;
    const std::string id = "abcdefgh23456789", token = "00112233445566778899aabbccddeeff";
    const std::string bad_id =
        "storage error: bad response from the sync server: the account id is not 16 lower-case "
        "letters and digits";
    const std::string bad_token =
        "storage error: bad response from the sync server: the token is not 32 lower-case "
        "hexadecimal digits";
    struct Case {
        std::string account;
        std::string token;
        std::string error;
    };
    // Several bad values have the right length, such as "../../v1/victim1" with its 16 characters,
    // so a check of length alone would let them through. Others are one character short or long,
    // or differ only in case. The doubled backslashes put JSON escapes into the body, which the
    // parser turns into a real line break inside the token.
    const Case cases[] = {
        {id, token, ""},
        {"abcdefgh/3456789", token, bad_id},
        {"../../v1/victim1", token, bad_id},
        {"ABCDEFGH23456789", token, bad_id},
        {"abcdefgh2345678", token, bad_id},
        {"abcdefgh234567890", token, bad_id},
        {"abcdefgh2345678\u00e9", token, bad_id},
        {id, "00112233445566778899aabbccddee\\r\\nx-injected: 1", bad_token},
        {id, "00112233445566778899AABBCCDDEEFF", bad_token},
        {id, "00112233445566778899aabbccddeef", bad_token},
        {id, "00112233445566778899aabbccddeeff0", bad_token},
        {id, "0011223344556677 8899aabbccddeef", bad_token},
    };
    for (const auto& c : cases) {
        // A status of 200 makes the canned body pass as the service's normal reply.
        server.fail_next(200, R"({"account":")" + c.account + R"(","token":")" + c.token + R"("})");
        auto got = create_account(server.url());
        // An empty error marks the case that must be accepted, with both values unchanged.
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->account, c.account);
            EXPECT_EQ(got->token, c.token);
            continue;
        }
        ASSERT_FALSE(got) << c.account << " " << c.token;
        EXPECT_EQ(got.error().kind, Error::Kind::Storage);
        EXPECT_EQ(got.error().message(), c.error) << c.account << " " << c.token;
    }
}

TEST(CloudTransportTest, ARedirectedWriteIsNotTakenAsStored) {
    TestServer server;
    Account account = *create_account(server.url());
    CloudTransport cloud(server.url(), account);
    server.redirect_next(server.url() + "/v1/" + account.account + "/objects/elsewhere");
    auto put = cloud.put("v1/snap/a", bytes_of("data"));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, Error::Kind::Storage);
    // The redirect is reported as a plain status and not followed: neither key holds an object
    // afterwards, and the server has seen two requests, the creation of the account and the one
    // PUT.
    EXPECT_EQ(put.error().message(), "storage error: HTTP 307");
    EXPECT_FALSE(server.object(account.account, "v1/snap/a"));
    EXPECT_FALSE(server.object(account.account, "elsewhere"));
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(CloudTransportTest, TimeOutAndDroppedConnectionAreNetworkErrorsWithoutTheToken) {
    TestServer server;
    Account account = *create_account(server.url());
    // The 200 milliseconds limit the whole exchange, far below the 30 seconds the server waits, so
    // the test ends soon.
    CloudTransport cloud(server.url(), account, {std::chrono::milliseconds(1000), std::chrono::milliseconds(200)});
    server.delay_next(std::chrono::seconds(30));
    auto slow = cloud.get("k");
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, Error::Kind::Network);
    EXPECT_NE(slow.error().message().find("timed out"), std::string::npos) << slow.error().message();
    // Error text may be shown or logged, so the token sent with the request must not turn up in
    // it.
    EXPECT_EQ(slow.error().message().find(account.token), std::string::npos);

    server.drop_next();
    auto dropped = cloud.get("k");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, Error::Kind::Network);
    EXPECT_EQ(dropped.error().message().find(account.token), std::string::npos);
}

// A service that sends part of a reply and then nothing, without closing, is given up at the stall limit, not at
// the whole exchange's time-out, with the words every transfer of the program uses.
TEST(CloudTransportTest, AReplyThatStopsComingEndsAtTheStallLimit) {
    // The server announces 1000 bytes, sends 500 and keeps the connection open, so neither the end
    // of the body nor a closed connection can finish the transfer.
    auto server = support::testing::RawHttpServer::holding("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                                                           std::string(500, 'x'));
    CloudTransport cloud(server->url(), sample,
                         {std::chrono::milliseconds(1000), std::chrono::hours(1), {1024, std::chrono::seconds(1)}});
    auto got = cloud.get("k");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Error::Kind::Network);
    EXPECT_EQ(got.error().message(),
              "network error: the transfer stalled: less than 1024 bytes a second for 1 seconds");
}

TEST(CloudTransportTest, PlainHttpOnlyToALoopbackHost) {
    TestServer server;
    for (const char* base : {"http://sync.example.com", "http://127.0.0.1.example.com", "http://localhost@example.com",
                             "ftp://127.0.0.1", "sync.example.com"}) {
        CloudTransport cloud(base, sample);
        auto got = cloud.get("k");
        ASSERT_FALSE(got) << base;
        EXPECT_EQ(got.error().kind, Error::Kind::Invalid) << base;
        EXPECT_EQ(create_account(base).error().kind, Error::Kind::Invalid) << base;
    }
    // Loopback names pass the check (whether anything listens there is another matter).
    for (std::string base : {server.url(), std::string("http://localhost:1"), std::string("http://[::1]:1")}) {
        auto got = CloudTransport(base, sample).get("k");
        // Nothing has to listen on port 1: a failed connection is fine here, and only the Invalid
        // kind would show that the address itself was refused.
        EXPECT_TRUE(got || got.error().kind != Error::Kind::Invalid) << base;
    }
}
