/*
 * Checks the decision whether a call may run, and the steps that follow it. The fixture builds a
 * small permission table, and its helper puts together a request and asks for the verdict:
 * forward, reject with a text for the caller, or drop with a diagnostic line. The other tests
 * cover the pieces around that decision: comparing keys, splitting a command name, finding the
 * service that owns it and making sure a call is answered once.
 */
#include "bridge/trust/dispatch.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

constexpr char kKey[] = "0123456789abcdefghij";

class Dispatch : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // table.
    void SetUp() override {
        auto built = PermissionTable::fromJson(nlohmann::json::parse(R"({
            "remoteUrls": ["https://app.example/*"], "windows": ["main"],
            "allow": {"app": ["version"], "window": ["set_focus"]}})"));
        ASSERT_TRUE(built) << built.error();
        table = std::move(*built);
    }

    // The defaults describe a call that passes the key and page checks, so a test overrides just
    // the part it is about. The page must be a valid URL, because the parse result is dereferenced
    // unchecked.
    DispatchDecision decide(std::string command, std::string key = kKey, std::string page = "https://app.example") {
        InvokeRequest request;
        request.command = std::move(command);
        request.invokeKey = std::move(key);
        request.pageUrl = *Url::parse(page);
        return decideDispatch(request, kKey, table, "main", "main");
    }

    PermissionTable table;
};

TEST_F(Dispatch, Outcomes) {
    using Kind = DispatchDecision::Kind;
    struct Case {
        const char* name;
        std::string command;
        Kind kind;
        std::string rejection;
    };
    // An unknown service gets the same text as a known command without a grant, so the answer does
    // not tell which services exist. The prefix must be exactly "plugin:"; "plugins:" counts as no
    // prefix and ends in "not found". The channel fetch is forwarded although the table does not
    // list it.
    const Case cases[] = {
        {"granted", "plugin:app|version", Kind::Forward, ""},
        {"not granted", "plugin:window|close", Kind::Reject, "Command plugin:window|close not allowed by ACL"},
        {"unknown service is refused first", "plugin:nosuch|x", Kind::Reject,
         "Command plugin:nosuch|x not allowed by ACL"},
        {"no plugin prefix", "version", Kind::Reject, "Command version not found"},
        {"no plugin prefix, plugin-like", "plugins:app|version", Kind::Reject, "Command plugins:app|version not found"},
        {"channel fetch is exempt", "plugin:__LUMEN_CHANNEL__|fetch", Kind::Forward, ""},
        {"case matters", "plugin:App|version", Kind::Reject, "Command plugin:App|version not allowed by ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decision = decide(c.command);
        EXPECT_EQ(decision.kind, c.kind);
        EXPECT_EQ(decision.rejection, c.rejection);
    }
}

TEST_F(Dispatch, RefusedForAPageOfAnotherOrigin) {
    EXPECT_EQ(decide("plugin:app|version", kKey, "http://app.example").kind, DispatchDecision::Kind::Reject);
    EXPECT_EQ(decide("plugin:app|version", kKey, "lumen://localhost").kind, DispatchDecision::Kind::Forward);
}

TEST_F(Dispatch, WrongKeyIsDroppedBeforeAnythingElse) {
    // Covers an empty key, a last letter in the wrong case, one character too many and a key far
    // too short. The command is one the table would reject, so Drop rather than Reject shows that
    // the key is checked first.
    for (const char* key : {"", "0123456789abcdefghiJ", "0123456789abcdefghij0", "x"}) {
        SCOPED_TRACE(key);
        auto decision = decide("plugin:window|close", key);
        EXPECT_EQ(decision.kind, DispatchDecision::Kind::Drop);
        EXPECT_EQ(decision.diagnostic, std::string("__LUMEN_INVOKE_KEY__ expected <redacted> but received ") + key);
        // The line echoes what was received, so a key that contains the expected one, as the third
        // does, necessarily shows it. In the other cases the expected key must not appear.
        if (std::string(key).find(kKey) == std::string::npos) {
            EXPECT_EQ(decision.diagnostic.find(kKey), std::string::npos);
        }
    }
}

TEST(InvokeKey, MismatchLineEscapesWhatItEchoes) {
    // Control characters become \x and two hex digits, and a backslash is doubled so that an
    // echoed one cannot be mistaken for the start of an escape. Bytes outside ASCII are escaped
    // one by one, and a long key is cut to keep the line short.
    EXPECT_EQ(invokeKeyMismatchLine("a\x1b[2Jb\nc\\"),
              "__LUMEN_INVOKE_KEY__ expected <redacted> but received a\\x1b[2Jb\\x0ac\\\\");
    EXPECT_EQ(invokeKeyMismatchLine("\xC2\x85"), "__LUMEN_INVOKE_KEY__ expected <redacted> but received \\xc2\\x85");
    const std::string huge(100000, 'k');
    EXPECT_LT(invokeKeyMismatchLine(huge).size(), 400u);
}

TEST(InvokeKey, Comparison) {
    EXPECT_TRUE(invokeKeysEqual("abc", "abc"));
    EXPECT_FALSE(invokeKeysEqual("abc", "abd"));
    // Starts with the whole expected key and repeats it, so the lengths have to be compared too.
    EXPECT_FALSE(invokeKeysEqual("abc", "abcabc"));
    EXPECT_FALSE(invokeKeysEqual("abc", ""));
    EXPECT_FALSE(invokeKeysEqual("abc", "ab"));
}

TEST(SplitCommand, ServiceAndCommand) {
    struct Case {
        const char* text;
        bool plugin;
        const char* service;
        const char* command;
    };
    // Only the first two parts after the prefix count: "plugin:a|b|c" gives "a" and "b", and "c"
    // is dropped. Without a bar the command is empty, and without the prefix the whole text is the
    // command.
    const Case cases[] = {
        {"plugin:window|set_title", true, "window", "set_title"},
        {"plugin:app", true, "app", ""},
        {"plugin:a|b|c", true, "a", "b"},
        {"plugin:|", true, "", ""},
        {"set_title", false, "", "set_title"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto name = splitCommand(c.text);
        EXPECT_EQ(name.plugin, c.plugin);
        EXPECT_EQ(name.service, c.service);
        EXPECT_EQ(name.command, c.command);
    }
}

// The handler does nothing, because only the lookup is tested.
class Echo : public Service {
public:
    Echo() : Service("echo") {
        addCommand("say", RunsOn::WorkerPool, [](Invocation&) {});
    }
};

TEST(RouteCommand, MissingServiceOrCommand) {
    ServiceList services;
    services.add(std::make_shared<Echo>());
    // Routing takes no permission table; it just finds the service and then the command, and the
    // error names whichever of the two is missing.
    EXPECT_TRUE(routeCommand(services, splitCommand("plugin:echo|say")));
    auto noService = routeCommand(services, splitCommand("plugin:nope|say"));
    ASSERT_FALSE(noService);
    EXPECT_EQ(noService.error(), "plugin nope not found");
    auto noCommand = routeCommand(services, splitCommand("plugin:echo|shout"));
    ASSERT_FALSE(noCommand);
    EXPECT_EQ(noCommand.error(), "Command shout not found");
}

TEST(OnceResolver, AnswersOnceFromWhicheverCallComesFirst) {
    std::vector<InvokeResponse> answers;
    // The callback refers to the vector, which is declared first and so outlives the resolver.
    // Later answers are ignored without an error, whatever their kind.
    OnceResolver resolver([&](InvokeResponse r) { answers.push_back(std::move(r)); });
    resolver.reject("first");
    resolver.resolve(1);
    resolver.resolveBytes({1});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].isFailure());
}

TEST(OnceResolver, InvalidUtf8InAResultIsReplaced) {
    std::string text;
    OnceResolver resolver([&](InvokeResponse r) { text = std::get<InvokeResponse::JsonText>(r.outcome).text; });
    // A JSON library such as nlohmann's throws by default when it writes invalid UTF-8, so the bad
    // byte has to be replaced for the caller to get an answer.
    resolver.resolve(std::string("a\xff"));
    EXPECT_EQ(text, "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace kivo
