// The PIN check: wrong PINs counted per address, lock-out after three.
#include <gtest/gtest.h>

#include <ostream>

#include "http/server/common/pin.hpp"

namespace quillvane::http::server {
namespace {

// Sends check_pin a scripted row of query values from one address and compares each answer, then
// the count the store keeps for that address. The steps of a case share one store, so an answer
// depends on the wrong PINs before it, while each case starts with a new store. A separate test
// overfills a store to see which address is dropped.
const IpAddress kClient = util::Ipv4Address{{192, 168, 1, 20}};

struct Step {
  std::optional<std::string> given;  // the "pin" query value; none: absent
  std::uint16_t status;              // 0: passes
  const char* message;
};

struct PinCase {
  const char* name;
  std::optional<std::string> configured;
  std::vector<Step> steps;
  std::optional<std::uint32_t> count_after;  // the address's stored count; none: no entry
  friend std::ostream& operator<<(std::ostream& os, const PinCase& c) { return os << c.name; }
};

class PinCheck : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinCheck, AnswersEachRequestInTurn) {
  const auto& c = GetParam();
  std::mutex mutex;
  PinAttemptStore store(200);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const auto& step = c.steps[i];
    // The unrelated key keeps the query from being empty, so a missing PIN shows only in the
    // absent "pin" key.
    std::map<std::string, std::string> query{{"other", "1"}};
    if (step.given) query["pin"] = *step.given;
    auto result = check_pin(c.configured, mutex, store, query, kClient);
    if (step.status == 0) {
      EXPECT_TRUE(result.has_value()) << "step " << i << ": " << result.error().debug();
    } else {
      ASSERT_FALSE(result.has_value()) << "step " << i;
      EXPECT_EQ(result.error(), ServerError::message(step.status, step.message)) << "step " << i;
    }
  }
  const std::uint32_t* stored = store.peek(kClient);
  if (c.count_after) {
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, *c.count_after);
  } else {
    EXPECT_EQ(stored, nullptr);
    // A right PIN takes the entry out of the store; it does not leave a zero behind.
    EXPECT_EQ(store.size(), 0u);
  }
}

// In ThreeWrongLockTheAddressOut the count goes 1, 2, 3. The fourth step has the right PIN and the
// fifth has none, yet both get 429: the lock-out is tested before the PIN. The count stays at 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinCheck,
    ::testing::Values(
        PinCase{"NoPinConfigured", std::nullopt, {{std::nullopt, 0, ""}, {"anything", 0, ""}}, std::nullopt},
        PinCase{"WrongWrongRight",
                "1234",
                {{"1", 401, "Invalid PIN"}, {"2", 401, "Invalid PIN"}, {"1234", 0, ""}},
                std::nullopt},
        PinCase{"CountStartsAgainAfterSuccess",
                "1234",
                {{"1", 401, "Invalid PIN"}, {"1234", 0, ""}, {"2", 401, "Invalid PIN"}},
                1},
        PinCase{"ThreeWrongLockTheAddressOut",
                "1234",
                {{"1", 401, "Invalid PIN"},
                 {"2", 401, "Invalid PIN"},
                 {"3", 401, "Invalid PIN"},
                 {"1234", 429, "Too many requests"},
                 {std::nullopt, 429, "Too many requests"}},
                3},
        PinCase{"MissingPinIsNotCounted",
                "1234",
                {{"1", 401, "Invalid PIN"}, {"2", 401, "Invalid PIN"}, {std::nullopt, 401, "PIN required"}},
                2},
        PinCase{"LetterCaseMatters", "abc", {{"ABC", 401, "Invalid PIN"}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// kClient goes in first and is not seen again; with 200 others after it there are 201 addresses
// for 200 places.
TEST(PinStore, TheLeastRecentlyUsedAddressIsEvicted) {
  std::mutex mutex;
  PinAttemptStore store(200);
  const std::optional<std::string> pin = "1234";
  const std::map<std::string, std::string> wrong{{"pin", "0"}};
  ASSERT_FALSE(check_pin(pin, mutex, store, wrong, kClient));
  for (int i = 0; i < 200; ++i) {
    // i stays below 256, so the third byte is 0 and the last byte alone makes the 200 addresses
    // differ.
    const IpAddress other = util::Ipv4Address{{10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)}};
    ASSERT_FALSE(check_pin(pin, mutex, store, wrong, other));
  }
  EXPECT_EQ(store.size(), 200u);
  EXPECT_EQ(store.peek(kClient), nullptr);
}

}  // namespace
}  // namespace quillvane::http::server
