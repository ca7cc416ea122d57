/*
 * Tests how messages travel from native code to callbacks in the page. A small payload is written
 * straight into the script that runs the callback; a large one is stored in a ChannelDataQueue
 * under its document, and the script fetches it by id. Further tests cover parsing channel ids,
 * numbering messages sent from several threads, and the fallback that answers an invoke by script,
 * which reuses the same queue unless the page reports the scheme blocked.
 */
#include "bridge/channels/page_channel.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace kivo {
namespace {

std::string jsonOfSize(std::size_t size) {
    // A JSON string literal of exactly `size` bytes.
    return "\"" + std::string(size - 2, 'a') + "\"";
}

const std::string kOwner = "d0c0";

// Stops before the arguments, so it matches a fetching script whatever its data id or callback is.
constexpr char kFetchPrefix[] = "window.__LUMEN_INTERNALS__.invoke('plugin:__LUMEN_CHANNEL__|fetch'";

TEST(ChannelMessage, InlineLimits) {
    struct Case {
        const char* name;
        ChannelData data;
        bool inlined;
    };
    // The limits are exclusive: JSON is inlined below 8192 bytes and raw data below 1024. Raw data
    // gets the lower limit; it is written out as decimal numbers, so one byte can take up to four
    // characters with its comma.
    const Case cases[] = {
        {"json 8191 bytes", ChannelJson{jsonOfSize(8191)}, true},
        {"json 8192 bytes", ChannelJson{jsonOfSize(8192)}, false},
        {"json 9000 bytes", ChannelJson{jsonOfSize(9000)}, false},
        {"raw 1023 bytes", Bytes(1023, 7), true},
        {"raw 1024 bytes", Bytes(1024, 7), false},
        {"raw empty", Bytes{}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelDataQueue queue;
        const std::string script = channelMessageScript(queue, kOwner, 5, 2, c.data);
        EXPECT_EQ(script.starts_with(kFetchPrefix), !c.inlined);
        // An inlined message must leave nothing behind in the queue, since no fetch would come to
        // collect it.
        EXPECT_EQ(queue.size(), c.inlined ? 0u : 1u);
    }
}

TEST(ChannelMessage, ScriptForms) {
    ChannelDataQueue queue;
    // Without an index the callback receives the bare payload; with one it receives an object
    // holding message and index.
    EXPECT_EQ(channelMessageScript(queue, kOwner, 5, std::nullopt, ChannelJson{"{\"a\":1}"}),
              "window.__LUMEN_INTERNALS__.runCallback(5, {\"a\":1})");
    EXPECT_EQ(channelMessageScript(queue, kOwner, 5, 3, ChannelJson{"[1]"}),
              "window.__LUMEN_INTERNALS__.runCallback(5, { message: [1], index: 3 })");
    EXPECT_EQ(channelMessageScript(queue, kOwner, 5, 0, Bytes{1, 255}),
              "window.__LUMEN_INTERNALS__.runCallback(5, { message: new Uint8Array([1,255]).buffer, index: 0 })");
    // A queued message names its data id; the page fetches exactly that entry.
    const std::string fetched = channelMessageScript(queue, kOwner, 9, std::nullopt, ChannelJson{jsonOfSize(9000)});
    const std::string idStart = "'Lumen-Channel-Id': '";
    const auto at = fetched.find(idStart);
    ASSERT_NE(at, std::string::npos);
    // stoul stops at the closing quote, so the rest of the script after the id does no harm.
    const auto dataId = std::stoul(fetched.substr(at + idStart.size()));
    EXPECT_EQ(fetched,
              "window.__LUMEN_INTERNALS__.invoke('plugin:__LUMEN_CHANNEL__|fetch', null, { headers: { "
              "'Lumen-Channel-Id': '" + std::to_string(dataId) +
                  "' } }).then((response) => window.__LUMEN_INTERNALS__.runCallback(9, response))"
                  ".catch(console.error)");
    // Taking the entry with the id read from the script proves that the script names what was
    // really stored, under the same owner.
    EXPECT_TRUE(queue.take(static_cast<std::uint32_t>(dataId), kOwner));
    // 2000 raw bytes are over the limit, so the indexed wrapper is built around the fetched
    // response instead of a literal.
    EXPECT_NE(channelMessageScript(queue, kOwner, 9, 4, Bytes(2000, 1))
                  .find("window.__LUMEN_INTERNALS__.runCallback(9, { message: response, index: 4 })"),
              std::string::npos);
}

// A "__proto__" key in a message must arrive as an own property, which an
// object literal would not give it.
TEST(ChannelMessage, ProtoKeysGoThroughJsonParse) {
    ChannelDataQueue queue;
    // The payload becomes a quoted string literal inside the script, so its quotes are escaped
    // once more.
    EXPECT_EQ(channelMessageScript(queue, kOwner, 5, std::nullopt, ChannelJson{R"({"__proto__":{"x":1}})"}),
              R"(window.__LUMEN_INTERNALS__.runCallback(5, JSON.parse("{\"__proto__\":{\"x\":1}}")))");
    EXPECT_EQ(channelMessageScript(queue, kOwner, 5, 1, ChannelJson{R"({"\u005f_proto__":1})"}),
              R"(window.__LUMEN_INTERNALS__.runCallback(5, { message: JSON.parse("{\"\\u005f_proto__\":1}"), index: 1 }))");
}

TEST(ChannelDataQueue, EntriesBelongToTheirDocumentAndGoWhenTaken) {
    ChannelDataQueue queue;
    const auto first = queue.store("a", ChannelJson{"1"});
    const auto second = queue.store("a", ChannelJson{"2"});
    const auto other = queue.store("b", ChannelJson{"3"});
    EXPECT_NE(first, second);
    EXPECT_FALSE(queue.take(first, "b"));  // another document cannot take it
    // The refused attempt above must not have consumed the entry: its owner can still take it, but
    // just once.
    auto taken = queue.take(first, "a");
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::get<ChannelJson>(*taken).text, "1");
    EXPECT_FALSE(queue.take(first, "a"));
    // Dropping an owner discards what it never fetched, here the second entry, and leaves the
    // other document's entry queued.
    queue.dropOwner("a");
    EXPECT_FALSE(queue.take(second, "a"));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue.take(other, "b"));
}

// Data ids are not a sequence another document could walk.
TEST(ChannelDataQueue, IdsAreUnpredictable) {
    ChannelDataQueue queue;
    std::set<std::uint32_t> ids;
    std::uint32_t previous = queue.store("a", ChannelJson{"0"});
    int consecutive = 0;
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t id = queue.store("a", ChannelJson{"0"});
        // The comparison adds 1 when an id directly follows the one before. A single such pair is
        // tolerated below, as it can happen by chance.
        consecutive += id == previous + 1;
        previous = id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 64u);
    EXPECT_LT(consecutive, 2);
}

TEST(ChannelId, Decoding) {
    // A wrong prefix or a value that is not a string gives "invalid channel string"; a right
    // prefix followed by a bad number gives "invalid channel ID". 4294967296 is 2^32, one more
    // than 32 bits can hold.
    EXPECT_EQ(*parseChannelId("__CHANNEL__:42"), 42u);
    EXPECT_EQ(parseChannelId("__CHANNEL__:x").error(), "invalid channel ID");
    EXPECT_EQ(parseChannelId("__CHANNEL__:").error(), "invalid channel ID");
    EXPECT_EQ(parseChannelId("__CHANNEL__:4294967296").error(), "invalid channel ID");
    EXPECT_EQ(parseChannelId("CHANNEL:1").error(), "invalid channel string");
    EXPECT_EQ(parseChannelId(7).error(), "invalid channel string");
}

// Keeps the id and index of a message and drops its data. The lock is needed because the sending
// threads share one sink. A message without an index is stored as UINT32_MAX, which the range
// check in the test below would expose.
class RecordingSink : public ChannelSink {
public:
    void sendChannelMessage(std::uint32_t id, std::optional<std::uint32_t> index, ChannelData) override {
        std::lock_guard lock(mutex);
        seen.emplace_back(id, index.value_or(UINT32_MAX));
    }
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
};

TEST(PageChannel, IndexesAreDistinctAcrossThreads) {
    auto sink = std::make_shared<RecordingSink>();
    Invocation call;
    call.command = "download";
    call.body = nlohmann::json{{"onEvent", "__CHANNEL__:77"}};
    call.channels = sink;
    auto channel = channelArg(call, "onEvent");
    ASSERT_TRUE(channel) << channel.error();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([copy = *channel]() mutable {
            for (int i = 0; i < 100; ++i) copy.send(i);
        });
    // All senders must have finished before the results are read, since that happens without the
    // sink's lock.
    for (auto& t : threads) t.join();
    std::set<std::uint32_t> indexes;
    for (auto [id, index] : sink->seen) {
        EXPECT_EQ(id, 77u);
        indexes.insert(index);
    }
    // 4 threads with 100 messages make 400. As many distinct unsigned values with a maximum of 399
    // must be exactly 0 to 399, so no index is skipped or repeated.
    EXPECT_EQ(indexes.size(), 400u);
    EXPECT_EQ(*indexes.rbegin(), 399u);

    call.body = nlohmann::json{{"onEvent", "nope"}};
    EXPECT_EQ(channelArg(call, "onEvent").error(), "invalid args `onEvent` for command `download`: invalid channel string");
}

TEST(FallbackResponse, AnswersInlineWhenThePageReportsTheSchemeBlocked) {
    InvokeRequest request;
    request.command = "plugin:app|version";
    request.callback = 11;
    request.error = 22;
    // With this flag set a fetch must not be used, so the sizes tested here (20002 bytes of JSON,
    // 5000 raw bytes) stay inline although they exceed the channel limits.
    request.customProtocolIpcBlocked = true;
    ChannelDataQueue queue;
    EXPECT_EQ(fallbackResponseScript(request, InvokeResponse::ok("\"0.1.10\""), queue),
              "window.__LUMEN_INTERNALS__.runCallback(11, \"0.1.10\")");
    const std::string big = "[" + std::string(20000, '1') + "]";
    EXPECT_EQ(fallbackResponseScript(request, InvokeResponse::ok(big), queue),
              "window.__LUMEN_INTERNALS__.runCallback(11, " + big + ")");
    EXPECT_EQ(fallbackResponseScript(request, InvokeResponse::bytes(Bytes(5000, 1)), queue).find("invoke("),
              std::string::npos);
    // A failure runs the error callback, 22, instead of the success callback, 11.
    EXPECT_EQ(fallbackResponseScript(request, InvokeResponse::fail("no"), queue),
              "window.__LUMEN_INTERNALS__.runCallback(22, \"no\")");
    EXPECT_EQ(queue.size(), 0u);
}

TEST(FallbackResponse, StructuredResultsUseTheChannelWhenAllowed) {
    InvokeRequest request;
    request.command = "plugin:app|version";
    request.callback = 11;
    request.error = 22;
    ChannelDataQueue queue;
    // Scalars always go inline; objects and arrays through the channel rules.
    EXPECT_EQ(fallbackResponseScript(request, InvokeResponse::ok("\"" + std::string(9000, 'a') + "\""), queue)
                  .find("invoke("),
              std::string::npos);
    // The array is 9002 bytes with its brackets, over the 8192 limit. rfind with position 0 can
    // match at the start alone, so a result of 0 means the script begins with the prefix.
    EXPECT_EQ(fallbackResponseScript(request, InvokeResponse::ok("[" + std::string(9000, '1') + "]"), queue)
                  .rfind(kFetchPrefix, 0),
              0u);
    // The reply to the fetch command itself stays inline whatever its size; queueing it would make
    // the page answer a fetch with another fetch.
    request.command = "plugin:__LUMEN_CHANNEL__|fetch";
    EXPECT_EQ(fallbackResponseScript(request, InvokeResponse::ok("[" + std::string(9000, '1') + "]"), queue)
                  .find("invoke("),
              std::string::npos);
    // The one entry left is the array from the second call; the scalar and the fetch reply stored
    // nothing.
    EXPECT_EQ(queue.size(), 1u);
}

}  // namespace
}  // namespace kivo
