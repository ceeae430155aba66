// The page's live feed on its own: what a stream opened late is shown, that a reader which falls
// behind is cut off instead of holding up the publisher or growing without end, and the event
// and JSON texts it carries.
#include <gtest/gtest.h>

#include <thread>

#include "view/view_feed.h"

namespace {

using namespace std::chrono_literals;

// A cut-off stream gives no batch at all, and value() then throws, so the test fails instead of
// taking it for an empty batch.
std::vector<std::string> texts(const std::optional<std::vector<view_feed::message>>& batch) {
    std::vector<std::string> out;
    for (const auto& m : batch.value()) {
        out.push_back(*m);
    }
    return out;
}

TEST(view_feed, a_late_stream_gets_the_retained_messages_in_the_order_published) {
    view_feed feed;
    // The last argument is how many of the newest messages under that name are retained: 2 for
    // console drops c1 once c3 comes, 1 for picture drops p1, and 0 keeps nothing for late
    // streams.
    feed.publish("console", "c1", 2);
    feed.publish("picture", "p1", 1);
    feed.publish("console", "c2", 2);
    feed.publish("frame", "not kept", 0);
    feed.publish("picture", "p2", 1);
    feed.publish("console", "c3", 2);
    const auto late = feed.open();
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(texts(late->next(0ms)), (std::vector<std::string>{"c2", "p2", "c3"}));
    feed.publish("frame", "live", 0);
    EXPECT_EQ(texts(late->next(0ms)), (std::vector<std::string>{"live"}));
    // An empty batch means nothing is waiting on a stream still open; no batch would mean it had
    // ended.
    EXPECT_TRUE(late->next(0ms)->empty());
}

TEST(view_feed, every_stream_gets_every_message_published_after_it_opened) {
    view_feed feed;
    const auto a = feed.open();
    feed.publish("t", "one", 0);
    const auto b = feed.open();
    feed.publish("t", "two", 0);
    EXPECT_EQ(texts(a->next(0ms)), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(texts(b->next(0ms)), (std::vector<std::string>{"two"}));
}

TEST(view_feed, a_waiting_reader_wakes_when_a_message_comes) {
    view_feed feed;
    const auto s = feed.open();
    std::thread publisher([&feed] {
        // Gives the reader time to be waiting already. Should it be slower, the message is queued
        // for it and the result is the same.
        std::this_thread::sleep_for(50ms);
        feed.publish("t", "hello", 0);
    });
    const auto batch = s->next(60s);
    publisher.join();
    EXPECT_EQ(texts(batch), (std::vector<std::string>{"hello"}));
}

TEST(view_feed, a_reader_that_falls_behind_is_cut_off_and_the_others_go_on) {
    view_feed feed({.queue_bytes = 1000, .streams = 4});
    const auto slow = feed.open();
    const auto quick = feed.open();
    const std::string hundred(100, 'x');
    // The slow stream is sent 30 * 100 = 3000 bytes against a limit of 1000, while the quick one
    // is emptied each round and so never holds more than 100.
    for (int i = 0; i < 30; ++i) {
        feed.publish("t", hundred, 0);
        ASSERT_EQ(texts(quick->next(0ms)).size(), 1u) << "message " << i;
    }
    EXPECT_FALSE(slow->next(0ms).has_value());
    EXPECT_FALSE(slow->next(0ms).has_value()) << "stays cut off";
    // Its reconnection starts afresh.
    EXPECT_NE(feed.open(), nullptr);
}

TEST(view_feed, refuses_streams_past_its_limit_and_takes_one_again_when_one_closes) {
    view_feed feed({.queue_bytes = 1000, .streams = 2});
    auto a = feed.open();
    const auto b = feed.open();
    EXPECT_EQ(feed.open(), nullptr);
    EXPECT_EQ(feed.open_streams(), 2u);
    // Letting go of the handle is what frees the place, so a cannot be const as b is.
    a.reset();
    EXPECT_EQ(feed.open_streams(), 1u);
    EXPECT_NE(feed.open(), nullptr);
}

TEST(view_feed, closing_ends_every_stream_at_once_even_a_waiting_one) {
    view_feed feed;
    const auto s = feed.open();
    // Starts out holding a batch, so that finding none after the join can only be the result of
    // next().
    std::optional<std::vector<view_feed::message>> got{std::vector<view_feed::message>{}};
    std::thread reader([&] { got = s->next(60s); });
    std::this_thread::sleep_for(50ms);
    feed.close();
    reader.join();
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(feed.open(), nullptr);
}

TEST(view_feed_text, an_event_puts_each_line_of_its_data_on_a_field_of_its_own) {
    EXPECT_EQ(sse_event("console", "{\"a\":1}"), "event: console\ndata: {\"a\":1}\n\n");
    // Three newlines split the text into four fields, the last one empty, so a client that joins
    // them with newlines gets the final newline back.
    EXPECT_EQ(sse_event("picture", "<svg>\n<g/>\n</svg>\n"),
              "event: picture\ndata: <svg>\ndata: <g/>\ndata: </svg>\ndata: \n\n");
}

TEST(view_feed_text, json_strings_escape_quotes_backslashes_and_control_bytes_only) {
    EXPECT_EQ(json_string(R"(say "hi" \ bye)"), R"("say \"hi\" \\ bye")");
    // Tab is 9 and newline is 10, hence 0009 and 000a: control bytes take the long form even where
    // JSON has a short one.
    EXPECT_EQ(json_string(std::string("a\tb\nc\x01", 6)), R"("a\u0009b\u000ac\u0001")");
    // UTF-8 bytes from 0x80 up are negative where char is signed, yet must not count as control
    // bytes.
    EXPECT_EQ(json_string("決定＋右でバック"), "\"決定＋右でバック\"");
}

}  // namespace
