// Two threads share the link the way the course program's worker and battery watch do, for
// thousands of exchanges, while the worker is cancelled at random points again and again: every
// frame must reach the controller whole, every query must get the reply to its own question, and
// no cancel may leave the link's lock held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "lib/arduino.h"
#include "lib/request.h"
#include "platform/cancel.h"
#include "platform/platform.h"
#include "tests/unit/fake/fake_platform.h"

namespace {

using namespace std::chrono_literals;

constexpr int battery_queries = 20'000;
constexpr int least_cancels = 300;
constexpr std::int16_t course_speed = 30;

struct tally {
    std::atomic<int> battery_done{0};
    std::atomic<int> worker_queries{0};
    std::atomic<int> wrong_replies{0};
    std::atomic<int> cancels{0};
    std::atomic<int> cancels_in_query{0};
};

// Answers every query at once with a reply that names it: a motion still under way (code 2), and
// the query's own code in both arguments.
void controller(arduino_message request, long long now_us) {
    if (request.code == request_runmode_query || request.code == request_batt_query) {
        fake::rx_push(arduino_message{request_straight, request.code, request.code}, now_us);
    }
}

// Like the course worker: start a straight run, poll for its end with a pause after each poll.
void course_worker(std::stop_token stop, tally* t) {
    cancel_scope scope(std::move(stop));
    bool in_query = false;
    try {
        for (int leg = 0;; ++leg) {
            request_set_runmode(1, course_speed, leg);
            for (int poll = 0; poll < 3; ++poll) {
                int mode = -1;
                int speed = -1;
                int dist = -1;
                in_query = true;
                const int result = request_get_runmode(&mode, &speed, &dist);
                in_query = false;
                if (result != 0 || mode != 1 || speed != request_runmode_query ||
                    dist != request_runmode_query) {
                    ++t->wrong_replies;
                }
                ++t->worker_queries;
                platform_sleep_us(100'000);
            }
        }
    } catch (const cancelled&) {
        ++t->cancels;
        if (in_query) {
            ++t->cancels_in_query;
        }
    }
}

// Like the battery watch, without its pause, so that it presses on the link all the time.
void battery_watch(tally* t) {
    for (int i = 0; i < battery_queries; ++i) {
        arduino_message reply{};
        if (request_query(request_batt_query, &reply) != 0 || reply.arg1 != request_batt_query ||
            reply.arg2 != request_batt_query) {
            ++t->wrong_replies;
        }
        ++t->battery_done;
    }
}

template <typename Mutex>
bool frees_within(Mutex* lock, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!lock->try_lock()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    lock->unlock();
    return true;
}

// The bytes written are whole frames back to back: a start mark every seven bytes, no other.
testing::AssertionResult whole_frames(const std::vector<std::uint8_t>& tx) {
    for (std::size_t i = 0; i < tx.size(); ++i) {
        const bool start = (tx[i] & protocol::start_mark) != 0;
        if (start != (i % 7 == 0)) {
            return testing::AssertionFailure() << "frame cut or mixed at byte " << i;
        }
    }
    if (tx.size() % 7 != 0) {
        return testing::AssertionFailure() << "the last frame is cut short";
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult known_request(arduino_message m) {
    const bool run = m.code == request_straight && m.arg1 == course_speed;
    const bool query =
        (m.code == request_runmode_query || m.code == request_batt_query) && m.arg1 == 0;
    if (run || query) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "unexpected frame " << m.code << "," << m.arg1 << "," << m.arg2;
}

TEST(link_under_contention, exchanges_stay_whole_and_paired_while_the_worker_is_cancelled) {
    fake::reset();
    fake::set_peer(controller);
    auto* link = arduino_exchange().mutex();  // taken once to learn where the lock lives
    tally t;
    std::thread battery(battery_watch, &t);
    std::mt19937 rng(5);
    for (int round = 0; t.battery_done < battery_queries || round < least_cancels; ++round) {
        std::jthread worker(course_worker, &t);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        worker.request_stop();
        worker.join();
        if (!frees_within(link, 10s)) {
            battery.detach();  // it waits on the lock for ever
            FAIL() << "the link's lock stayed held after cancel " << round;
        }
    }
    battery.join();

    EXPECT_EQ(t.wrong_replies, 0);
    EXPECT_GE(t.cancels, least_cancels);
    EXPECT_GT(t.cancels_in_query, 0) << "no cancel came while the worker held the link";
    EXPECT_GT(t.worker_queries, 0);
    EXPECT_TRUE(link->try_lock());
    link->unlock();

    const std::vector<std::uint8_t> tx = fake::tx_bytes();
    ASSERT_TRUE(whole_frames(tx));
    const std::vector<fake::timed_message> sent = fake::sent();
    ASSERT_EQ(sent.size(), tx.size() / 7);
    for (const fake::timed_message& frame : sent) {
        ASSERT_TRUE(known_request(frame.message));
    }
}

}  // namespace
