// Random scenarios, each run against the model and against the firmware on the emulated board,
// the two runs required to agree. A bounded campaign by default; a longer one, or the replay of
// one scenario, on demand:
//   ROBOT_CAMPAIGN_COUNT=N   scenarios (default 200, 50 under the sanitizers)
//   ROBOT_CAMPAIGN_SEED=S    the first scenario's seed (default: the suite's own, printed)
//   ROBOT_CAMPAIGN_JOBS=J    scenarios run at once (default: one per core)
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <set>
#include <thread>

#include "tests/board/campaign.h"

namespace {

std::uint64_t from_env(const char* name, std::uint64_t otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
}

std::string told(const scenario& s, const std::vector<std::string>& found) {
    std::string text = "scenario " + std::to_string(s.seed) + " (replay it alone with " +
                       "ROBOT_CAMPAIGN_SEED=" + std::to_string(s.seed) +
                       " ROBOT_CAMPAIGN_COUNT=1):\n";
    for (const std::string& line : found) {
        text += "  " + line + "\n";
    }
    return text + "  " + replay_command(s, false) + "\n  " + replay_command(s, true) + "\n";
}

// The suite draws the same scenarios every run: runs in virtual time are exact, so its verdict
// is the code's and not the draw's. Fresh seeds are for the longer campaigns run by hand.
constexpr std::uint64_t suite_seed = 5;

TEST(campaign, the_model_and_the_firmware_agree_on_random_scenarios) {
    const std::uint64_t count = from_env("ROBOT_CAMPAIGN_COUNT", CAMPAIGN_SCENARIOS);
    const std::uint64_t seed = from_env("ROBOT_CAMPAIGN_SEED", suite_seed);
    const std::uint64_t jobs = std::max<std::uint64_t>(
        1, from_env("ROBOT_CAMPAIGN_JOBS", std::thread::hardware_concurrency()));
    std::cout << "campaign: " << count << " scenarios from seed " << seed << std::endl;
    std::vector<scenario> scenarios;
    for (std::uint64_t i = 0, next = seed; i < count; ++i, next = next_scenario_seed(next)) {
        scenarios.push_back(make_scenario(next));
    }
    xmlInitParser();  // once, before the pictures are read on several threads
    // Each scenario's disagreements in its own place, told in the scenarios' order.
    std::vector<std::vector<std::string>> found(scenarios.size());
    std::atomic<std::size_t> taken = 0;
    std::vector<std::thread> workers;
    for (std::uint64_t j = 0; j < jobs; ++j) {
        workers.emplace_back([&] {
            for (std::size_t i = taken++; i < scenarios.size(); i = taken++) {
                found[i] = disagreements(run_scenario(scenarios[i]));
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::size_t agreed = 0;
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        if (found[i].empty()) {
            ++agreed;
        } else {
            ADD_FAILURE() << told(scenarios[i], found[i]);
        }
    }
    std::cout << "campaign: " << agreed << " of " << count << " scenarios agreed (seed " << seed
              << ")" << std::endl;
}

TEST(campaign, a_scenario_is_made_from_its_seed_alone) {
    const scenario first = make_scenario(42);
    const scenario again = make_scenario(42);
    EXPECT_EQ(again.program, first.program);
    EXPECT_EQ(again.flags, first.flags);
    EXPECT_EQ(again.input, first.input);
    // Across seeds, every kind of scenario comes up.
    std::set<std::string> kinds;
    for (std::uint64_t i = 0, seed = 1; i < 100; ++i, seed = next_scenario_seed(seed)) {
        const scenario s = make_scenario(seed);
        kinds.insert(s.program == BUTTONDRIVE ? "buttons" : s.input.substr(0, 1));
        for (const char* fault : {"--noise", "--drop-replies", "--late-replies", "--unplug-at"}) {
            if (std::find(s.flags.begin(), s.flags.end(), fault) != s.flags.end()) {
                kinds.insert(fault);
            }
        }
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"buttons", "3", "4", "6", "--noise", "--drop-replies",
                                            "--late-replies", "--unplug-at"}));
}

// A motion under way when the program ends runs on without it: to its end, or as far as the
// run follows it (60 s past the program's end), on the board as in the model.
TEST(campaign, a_motion_under_way_at_the_programs_end_runs_on_alike) {
    struct run_on {
        const char* what;
        scenario s;
        double end_x;  // cm, the model's
        double within;
    };
    const run_on cases[] = {
        {"a hand test's straight run", {0, BENCHCHECK, {}, "3\n1\n37\n112\n"}, 112, 0.1},
        {"a test course's last run, its replies late",
         {0, BENCHCHECK, {"--late-replies", "120", "--seed", "518"}, "4\n26\n"},
         50,
         0.1},
        // From 0.3 s to 60 s past the program's end at 1.5 s at 20 cm/s, less the ramp up.
        {"a 300 m run, the controller unplugged",
         {0,
          BUTTONDRIVE,
          {"--buttons", "0.3:decide 1.0:none 1.5:all", "--unplug-at", "0.6"},
          "20\n30\n0\n0\n"},
         1224,
         2},
    };
    for (const run_on& c : cases) {
        SCOPED_TRACE(c.what);
        const compared_runs runs = run_scenario(c.s);
        const std::vector<std::string> found = disagreements(runs);
        EXPECT_TRUE(found.empty()) << told(c.s, found);
        EXPECT_NEAR(end_pose(runs.model.svg).x, c.end_x, c.within);
    }
}

// Two runs that do differ, each way the comparison looks: the model against itself with
// something changed in one of the runs.
TEST(campaign, a_disagreement_is_found) {
    struct differing {
        const char* what;
        std::string input;
        // The second run's options, program and input.
        std::vector<std::string> changed_flags;
        std::string changed_program;
        std::string changed_input;
        const char* found;
    };
    const differing cases[] = {
        {"another speed reported",
         "4\n40\n",
         {"--report-speed", "7"},
         BENCHCHECK,
         "4\n40\n",
         "replies "},
        {"another request", "3\n1\n30\n20\n", {}, BENCHCHECK, "3\n1\n30\n21\n", "requests "},
        {"another end pose", "3\n1\n30\n20\n", {}, BENCHCHECK, "3\n1\n30\n21\n", "end pose: "},
        {"other lines", "4\n40\n", {}, BENCHCHECK, "0\n", "console lines "},
        {"another end", "0\n", {}, "/bin/false", "", "robotsim's end: "},
    };
    for (const differing& d : cases) {
        SCOPED_TRACE(d.what);
        const scenario s{.seed = 0, .program = BENCHCHECK, .flags = {}, .input = d.input};
        std::vector<std::string> changed = {"--virtual-time"};
        changed.insert(changed.end(), d.changed_flags.begin(), d.changed_flags.end());
        const compared_runs runs{run_sim({"--virtual-time"}, BENCHCHECK, typed(d.input)),
                                 run_sim(changed, d.changed_program, typed(d.changed_input))};
        const std::vector<std::string> found = disagreements(runs);
        EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& f) {
            return f.rfind(d.found, 0) == 0;
        })) << told(s, found);
    }
}

}  // namespace
